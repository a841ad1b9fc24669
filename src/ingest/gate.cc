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
    // Rounded up: a wait never ends before `ends`, not even by the part of
    // a millisecond a truncation would drop.
    const auto left = *ends - StreamGate::Clock::now();
    if (left <= StreamGate::Clock::duration::zero()) return std::nullopt;
    timeout = std::min(timeout, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
  return timeout;
}

}  // namespace

std::string channel_line(std::string_view word, std::string_view text) {
  std::string line(word);
  if (!text.empty()) {
    line += ' ';
    for (const char c : text) {
      if (c == '\\') {
        line += "\\\\";
      } else if (c == '\n') {
        line += "\\n";
      } else {
        line += c;
      }
    }
  }
  line += '\n';
  return line;
}

bool send_channel_line(int fd, std::string_view word, std::string_view text) {
  const std::string line = channel_line(word, text);
  // One send, not write_all: the line is dropped rather than waited for
  // when the other end does not read, and a short send cannot happen for
  // a line this short on an empty enough socket.
  ssize_t n;
  do {
    n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

bool ChannelReader::read_from(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      buf_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::optional<ChannelLine> ChannelReader::next() {
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (skipping_) {
      if (nl == std::string::npos) {
        buf_.clear();
        return std::nullopt;
      }
      buf_.erase(0, nl + 1);
      skipping_ = false;
      continue;
    }
    if (nl == std::string::npos) {
      if (buf_.size() <= max_line_) return std::nullopt;
      skipping_ = true;
      return ChannelLine{{}, {}, true};
    }
    if (nl > max_line_) {
      buf_.erase(0, nl + 1);
      return ChannelLine{{}, {}, true};
    }
    const std::string_view line(buf_.data(), nl);
    const size_t space = line.find(' ');
    ChannelLine out;
    out.word = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          out.text += line[i] == 'n' ? '\n' : line[i];
        } else {
          out.text += line[i];
        }
      }
    }
    buf_.erase(0, nl + 1);
    return out;
  }
}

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
  if (fds[1].revents != 0) take_signal();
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
  // After a stop signal, the stream's silence may last this long; while
  // the supervisor has not said the training command ended, as long as it
  // takes (a checkpoint saved before the last values; the scheduler that
  // sent the signal ends the job at its own limit).
  std::optional<Clock::time_point> grace_ends;
  if (stop_signal_ != 0 && supervisor_fd() < 0) grace_ends = std::max(silent_since, signal_at_) + kGrace;
  const std::optional<int> timeout = round_timeout(at_most, grace_ends);
  if (!timeout) return core::ZilkError::io_message("stopped by signal");
  pollfd fds[4] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}, {signals_.get(), POLLIN, 0},
                   {supervisor_fd(), POLLIN, 0}};
  if (::poll(fds, 4, *timeout) < 0) {
    if (errno == EINTR) return false;
    return core::ZilkError::io_errno(errno);
  }
  if (fds[2].revents != 0) take_signal();
  if (fds[3].revents != 0) take_supervisor_line();
  if (fds[1].revents != 0) refuse_newcomers();
  return fds[0].revents != 0;
}

void StreamGate::await_training_end(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (supervisor_fd() >= 0) {
    const std::optional<int> timeout = round_timeout(limit, until);
    if (!timeout) return;
    pollfd fds[2] = {{supervisor_fd(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (::poll(fds, 2, *timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) take_signal();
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
  const bool open = supervisor_lines_.read_from(supervisor_.get());
  if (std::optional<ChannelLine> line = supervisor_lines_.next()) {
    // The first line is all it says; one cut short says nothing.
    training_end_ = line->text.empty() ? line->word : line->word + " " + line->text;
  } else if (!open) {
    training_end_ = "";  // the wrapper is gone without a word
  }
}

void StreamGate::take_signal() {
  signalfd_siginfo info{};
  // Every signal waiting is taken, so that none keeps the descriptor
  // readable; the first is the one that counts.
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (stop_signal_ == 0) {
      stop_signal_ = sig;
      signal_at_ = Clock::now();
    }
    if (supervisor_) (void)send_channel_line(supervisor_.get(), "signal", std::to_string(sig));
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
