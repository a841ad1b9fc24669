#include "tui/tty.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zilk::tui {
namespace {

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

core::Status block_exit_signals() {
  const sigset_t set = exit_signal_set();
  // pthread_sigmask returns the error number itself instead of setting errno, so rc is what gets
  // reported.
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return core::ZilkError::io_errno(rc);
  return core::ok();
}

core::Result<ExitSignals> ExitSignals::open() {
  const sigset_t set = exit_signal_set();
  core::Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return core::ZilkError::io_errno(errno);
  return ExitSignals(std::move(fd));
}

core::Result<WakeFd> WakeFd::open() {
  core::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return core::ZilkError::io_errno(errno);
  return WakeFd(std::move(fd));
}

void WakeFd::wake() const {
  const uint64_t one = 1;
  // A full counter (EAGAIN) already wakes the reader; nothing else can fail here.
  (void)core::write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
}

core::Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return core::ZilkError::io_errno(errno);
  termios raw = saved;
  ::cfmakeraw(&raw);
  // With these two values a read returns as soon as one byte is there and waits for it without a
  // timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return core::ZilkError::io_errno(errno);
  return RawMode(fd, saved);
}

RawMode::~RawMode() {
  if (active_) (void)disable();
}

core::Status RawMode::disable() {
  if (!active_) return core::ok();
  // Cleared before the attempt, so after a failed restore the destructor does not try again.
  active_ = false;
  if (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0) return core::ZilkError::io_errno(errno);
  return core::ok();
}

}  // namespace zilk::tui
