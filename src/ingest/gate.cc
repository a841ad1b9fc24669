#include "ingest/gate.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zilk::ingest {

namespace {

// The poll time-out of a round: `at_most`, or just past `ends` when that
// comes sooner; nothing once `ends` has passed.
std::optional<int> round_timeout(std::chrono::milliseconds at_most,
                                 std::optional<StreamGate::Clock::time_point> ends) {
  int timeout = static_cast<int>(at_most.count());
  if (ends) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ends - StreamGate::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    timeout = std::min(timeout, static_cast<int>(left.count()) + 1);
  }
  return timeout;
}

}  // namespace

StreamGate::StreamWait StreamGate::end_wait(std::optional<core::Fd> stream) {
  candidates_.clear();
  return StreamWait{true, std::move(stream)};
}

core::Result<StreamGate::StreamWait> StreamGate::wait_for_stream(std::chrono::milliseconds at_most) {
  // After a stop signal, a stream may still begin within the grace.
  std::optional<Clock::time_point> grace_ends;
  if (stop_signal_ != 0) grace_ends = signal_at_ + kGrace;
  const std::optional<int> timeout = round_timeout(at_most, grace_ends);
  if (!timeout) return end_wait(std::nullopt);
  std::vector<pollfd> fds{{listener_, POLLIN, 0}, {signals_.get(), POLLIN, 0}, {supervisor_fd(), POLLIN, 0}};
  for (const auto& c : candidates_) fds.push_back({c.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), *timeout) < 0) {
    if (errno == EINTR) return StreamWait{};
    return core::ZilkError::io_errno(errno);
  }
  for (size_t i = candidates_.size(); i-- > 0;) {
    if (fds[i + 3].revents == 0) continue;
    char byte;
    const ssize_t n = ::recv(candidates_[i].get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return end_wait(std::move(candidates_[i]));
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) candidates_.erase(candidates_.begin() + i);
  }
  if (fds[1].revents != 0 && stop_signal_ == 0) take_signal();
  if (fds[0].revents != 0) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      candidates_.emplace_back(fd);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      return core::ZilkError::io_errno(errno);
    }
  }
  if (fds[2].revents != 0) {
    take_supervisor_line();
    // The training command is gone: nothing will connect any more. What
    // it sent before it went may still wait in the listener's queue (a
    // short command connects, sends and exits before this wakes): every
    // waiting connection is taken, and one that carries data is the
    // stream.
    if (training_end_) {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        candidates_.emplace_back(fd);
      }
      for (core::Fd& c : candidates_) {
        char byte;
        if (::recv(c.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return end_wait(std::move(c));
      }
      return end_wait(std::nullopt);
    }
  }
  return StreamWait{};
}

core::Result<bool> StreamGate::wait_readable(int fd, Clock::time_point silent_since,
                                             std::chrono::milliseconds at_most) {
  // After a stop signal, the stream's silence may last this long.
  std::optional<Clock::time_point> grace_ends;
  if (stop_signal_ != 0) grace_ends = std::max(silent_since, signal_at_) + kGrace;
  const std::optional<int> timeout = round_timeout(at_most, grace_ends);
  if (!timeout) return core::ZilkError::io_message("stopped by signal");
  pollfd fds[4] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}, {signals_.get(), POLLIN, 0},
                   {supervisor_fd(), POLLIN, 0}};
  if (::poll(fds, 4, *timeout) < 0) {
    if (errno == EINTR) return false;
    return core::ZilkError::io_errno(errno);
  }
  if (fds[2].revents != 0 && stop_signal_ == 0) take_signal();
  if (fds[3].revents != 0) take_supervisor_line();
  if (fds[1].revents != 0) refuse_newcomers();
  return fds[0].revents != 0;
}

void StreamGate::await_training_end(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (supervisor_ && !training_end_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{supervisor_fd(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 && stop_signal_ == 0) take_signal();
    if (fds[0].revents != 0) take_supervisor_line();
  }
}

std::optional<int> StreamGate::training_exit_status() const {
  if (!training_end_) return std::nullopt;
  const char* line = training_end_->c_str();
  int n = 0;
  if (std::sscanf(line, "exit %d", &n) == 1) return n;
  if (std::sscanf(line, "signal %d", &n) == 1) return 128 + n;
  if (std::sscanf(line, "spawn %d", &n) == 1) return 127;
  return std::nullopt;
}

void StreamGate::take_supervisor_line() {
  char buf[64];
  const ssize_t n = ::read(supervisor_.get(), buf, sizeof buf);
  if (n <= 0) {
    // The wrapper is gone without a word: nothing more will come.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (!training_end_) training_end_ = "";
      supervisor_ = core::Fd();
    }
    return;
  }
  supervisor_buf_.append(buf, static_cast<size_t>(n));
  if (const size_t nl = supervisor_buf_.find('\n'); nl != std::string::npos) {
    training_end_ = supervisor_buf_.substr(0, nl);
    supervisor_ = core::Fd();  // one line is all it says
  } else if (supervisor_buf_.size() > 64) {
    training_end_ = "";
    supervisor_ = core::Fd();
  }
}

void StreamGate::take_signal() {
  signalfd_siginfo info{};
  if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    stop_signal_ = static_cast<int>(info.ssi_signo);
    signal_at_ = Clock::now();
  }
}

void StreamGate::refuse_newcomers() {
  for (;;) {
    const core::Fd refused(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!refused) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: none left; other errors: try again at the next wake-up
    }
  }
}

}  // namespace zilk::ingest
