// The real terminal: raw mode, the alternate screen, and the signals that
// must end the dashboard through its normal teardown.
//
// Termination signals (SIGTERM, SIGHUP, SIGINT) are blocked and read from a
// signalfd by the key thread, which turns them into a quit, so the terminal
// is restored whatever ends the program. For that to hold, every thread of
// the process must block them: call block_exit_signals on the main thread
// before any other thread is started (threads inherit the mask).
#pragma once

#include <termios.h>

#include <utility>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::tui {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread (and in the threads
// it starts afterwards). Returns the fd-less outcome of pthread_sigmask.
core::Status block_exit_signals();

// A signalfd for the signals of block_exit_signals; closed on destruction.
class ExitSignals {
 public:
  static core::Result<ExitSignals> open();
  int fd() const { return fd_.get(); }

 private:
  explicit ExitSignals(core::Fd fd) : fd_(std::move(fd)) {}
  core::Fd fd_;
};

// An eventfd used to wake a thread blocked in poll; closed on destruction.
class WakeFd {
 public:
  static core::Result<WakeFd> open();
  int fd() const { return fd_.get(); }
  void wake() const;

 private:
  explicit WakeFd(core::Fd fd) : fd_(std::move(fd)) {}
  core::Fd fd_;
};

// Raw mode on a terminal: no echo, no line buffering, no signal keys, no
// output processing. `disable` restores the settings found by `enable`.
class RawMode {
 public:
  static core::Result<RawMode> enable(int fd);
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_), active_(o.active_) {
    o.active_ = false;
  }
  RawMode& operator=(RawMode&&) = delete;
  // Restores the terminal if `disable` was not called.
  ~RawMode();
  core::Status disable();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool active_ = true;
};

}  // namespace zilk::tui
