#include "store/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zilk::store {
namespace {

core::Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return core::ok();
}

}  // namespace

core::Result<int> open_run_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::ZilkError::io_errno(errno).with_path(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return core::ZilkError::io_errno(err).with_path(path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::ZilkError::io_message("not a regular file").with_path(path);
  }
  return fd;
}

core::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  auto opened = open_run_file(path);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::ZilkError::io_errno(err).with_path(path);
    }
    if (r == 0) break;
    if (out.size() + static_cast<size_t>(r) > max_bytes) {
      ::close(fd);
      return core::ZilkError::io_message("file is larger than " + std::to_string(max_bytes) + " bytes")
          .with_path(path);
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

core::Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::ZilkError::io_errno(errno);
  auto st = write_all(fd, bytes.data(), bytes.size());
  ::close(fd);
  return st;
}

core::Result<BufferedAppender> BufferedAppender::open(const std::filesystem::path& path,
                                                      size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return core::ZilkError::io_errno(errno);
  return BufferedAppender(fd, buffer_size);
}

BufferedAppender::BufferedAppender(BufferedAppender&& o) noexcept
    : fd_(o.fd_), cap_(o.cap_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
}

BufferedAppender::~BufferedAppender() {
  // Owners flush explicitly and handle the error; this only closes.
  if (fd_ >= 0) ::close(fd_);
}

core::Status BufferedAppender::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > cap_) {
    ZILK_TRY(flush());
    if (bytes.size() >= cap_) return write_all(fd_, bytes.data(), bytes.size());
  }
  buf_.append(bytes);
  return core::ok();
}

core::Status BufferedAppender::flush() {
  if (buf_.empty()) return core::ok();
  auto st = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  return st;
}

}  // namespace zilk::store
