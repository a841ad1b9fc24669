// File descriptors: the one owning descriptor type, and whole writes.
//
// Every descriptor the program opens itself (what open, socket, accept4,
// pipe2, signalfd, eventfd, mkstemp or fcntl(F_DUPFD_CLOEXEC) returns) is
// held by an Fd from the moment it is opened, so each error path closes it
// exactly once. Descriptors inside a library's objects (Asio's sockets and
// acceptors, a DIR* of opendir) are owned and closed by those objects.
//
// write_all is the one loop that writes a whole buffer, through short writes
// and EINTR, and the program's writes go through it, but for one kind: a
// single write that must see its error itself rather than loop (EPIPE with
// SIGPIPE held back, say), which is a plain write(2) that says why where it
// is made. write_all reports EAGAIN like any other error, with what was
// written in `done`: on a non-blocking descriptor the caller keeps the rest
// and writes it later (as the terminal's output does).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace zilk::core {

// An owned file descriptor; closed on destruction. Empty (-1) after a move
// or release().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now and reports what close(2) said; EINTR counts as closed (on
  // Linux the descriptor is gone either way). The Fd is empty afterwards.
  Status close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. A
// failure is an Io error carrying the errno.
Status write_all(int fd, std::string_view bytes);
// The same, adding the bytes the file took to `done`, also when it fails
// part way (so the caller knows how much of the data reached the file).
Status write_all(int fd, std::string_view bytes, uint64_t& done);

}  // namespace zilk::core
