/*
 * Closes owned descriptors and writes whole buffers through repeated calls to write(2).
 */
#include "core/fd.h"

#include <unistd.h>

#include <cerrno>

namespace zilk::core {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Status Fd::close() {
  // Released first, so the destructor cannot close the number again even if close(2) fails.
  const int fd = release();
  if (fd < 0) return ok();
  if (::close(fd) != 0 && errno != EINTR) return ZilkError::io_errno(errno);
  return ok();
}

Status write_all(int fd, std::string_view bytes, uint64_t& done) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ZilkError::io_errno(errno);
    }
    // After 3 of 10 bytes, the next turn writes the other 7.
    bytes.remove_prefix(static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  uint64_t done = 0;
  return write_all(fd, bytes, done);
}

}  // namespace zilk::core
