/*
 * Multiplexes the listener, the signal descriptor, the supervisor's pipe and the stream with poll,
 * on the caller's thread. The caller first obtains a stream from wait_for_stream, then has
 * wait_readable called before reads, and may finish with await_training_end. The three share the
 * stop signal and the supervisor's word, so what one wait learns shapes the next: a signal taken
 * while waiting for the stream already limits the silence allowed while reading it.
 */
#include "ingest/gate.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zilk::ingest {

core::Result<std::optional<core::Fd>> StreamGate::wait_for_stream() {
  using Clock = std::chrono::steady_clock;
  std::vector<core::Fd> candidates;
  // After a stop signal, a stream may still begin within the grace.
  std::optional<Clock::time_point> grace_ends;
  for (;;) {
    if (on_wait_) on_wait_();
    int timeout = static_cast<int>(kTick.count());
    if (grace_ends) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace_ends - Clock::now());
      if (left.count() <= 0) return std::optional<core::Fd>();
      // The cast drops the fraction of a millisecond, so one is added to sleep past the deadline:
      // 300.7 ms left becomes 300, then 301.
      timeout = std::min(timeout, static_cast<int>(left.count()) + 1);
    }
    // Slots 0 to 2 are fixed and candidate i sits in slot i + 3. Without a supervisor the
    // descriptor is -1, which poll skips, leaving its revents 0.
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}, {supervisor_fd(), POLLIN, 0}};
    for (const auto& c : candidates) fds.push_back({c.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno);
    }
    // Going backwards, an erase shifts only candidates already looked at, so i + 3 still finds the
    // right slot. This must come before the accept below, which adds candidates that have no slot
    // in fds.
    for (size_t i = candidates.size(); i-- > 0;) {
      if (fds[i + 3].revents == 0) continue;
      char byte;
      // Peeking leaves the byte queued for the stream's reader. MSG_DONTWAIT is needed because
      // accepted sockets are blocking.
      const ssize_t n = ::recv(candidates[i].get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return std::optional<core::Fd>(std::move(candidates[i]));  // the others close
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) candidates.erase(candidates.begin() + i);
    }
    if (fds[1].revents != 0 && stop_signal_ == 0 && take_signal()) grace_ends = Clock::now() + kGrace;
    if (fds[0].revents != 0) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        candidates.emplace_back(fd);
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
          const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          candidates.emplace_back(fd);
        }
        for (core::Fd& c : candidates) {
          char byte;
          if (::recv(c.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return std::optional<core::Fd>(std::move(c));
        }
        return std::optional<core::Fd>();
      }
    }
  }
}

core::Status StreamGate::wait_readable(int fd) {
  using Clock = std::chrono::steady_clock;
  // After a stop signal, the stream's silence may last this long.
  Clock::time_point grace_ends = Clock::now() + kGrace;
  for (;;) {
    if (on_wait_) on_wait_();
    int timeout = static_cast<int>(kTick.count());
    if (stop_signal_ != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_ends - Clock::now());
      if (left.count() <= 0) return core::ZilkError::io_message("stopped by signal");
      timeout = std::min(timeout, static_cast<int>(left.count()) + 1);
    }
    pollfd fds[4] = {{fd, POLLIN, 0}, {listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0},
                     {supervisor_fd(), POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno);
    }
    if (fds[2].revents != 0 && stop_signal_ == 0 && take_signal()) grace_ends = Clock::now() + kGrace;
    if (fds[3].revents != 0) take_supervisor_line();
    if (fds[1].revents != 0) refuse_newcomers();
    // Checked last, so a busy stream cannot keep signals, the supervisor or newcomers from being
    // served. Hang-ups and errors count as readable too, leaving the reader to find the end.
    if (fds[0].revents != 0) return core::ok();
  }
}

void StreamGate::await_training_end(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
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

// Call only after poll reports the pipe readable. Closing the pipe also takes it out of later
// polls, since supervisor_fd() then gives -1. An empty training_end_ means the end is known but
// not how it came.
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
  // A line may arrive in pieces: "exi" stays buffered until "t 0\n" completes "exit 0".
  supervisor_buf_.append(buf, static_cast<size_t>(n));
  if (const size_t nl = supervisor_buf_.find('\n'); nl != std::string::npos) {
    training_end_ = supervisor_buf_.substr(0, nl);
    supervisor_ = core::Fd();  // one line is all it says
  } else if (supervisor_buf_.size() > 64) {
    training_end_ = "";
    supervisor_ = core::Fd();
  }
}

// True once a stop signal is known; a failed or short read leaves stop_signal_ unchanged.
bool StreamGate::take_signal() {
  signalfd_siginfo info{};
  if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    stop_signal_ = static_cast<int>(info.ssi_signo);
  return stop_signal_ != 0;
}

void StreamGate::refuse_newcomers() {
  for (;;) {
    // Each accepted connection closes when this goes out of scope at the end of the pass.
    const core::Fd refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!refused) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: none left; other errors: try again at the next wake-up
    }
  }
}

}  // namespace zilk::ingest
