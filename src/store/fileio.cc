#include "store/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zilk::store {
namespace {

// Adds the bytes the file took to `done`, also when it fails part way.
core::Status write_all(int fd, const char* p, size_t n, uint64_t& done) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    done += static_cast<uint64_t>(w);
  }
  return core::ok();
}

core::Status write_all(int fd, const char* p, size_t n) {
  uint64_t done = 0;
  return write_all(fd, p, n, done);
}

}  // namespace

core::Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::ZilkError::io_errno(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::ZilkError::io_errno(err);
    }
    if (r == 0) break;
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

core::Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  fs::path dest = target;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    int fd;
    do {
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return core::ZilkError::io_errno(errno);
    return ReplacementFile(fd, {}, target);
  }
  if (exists) {
    std::error_code ec;
    dest = fs::canonical(target, ec);  // a link is replaced at what it names
    if (ec) return core::ZilkError::io(ec);
  }
  // Unique among processes (pid) and threads (counter); O_EXCL settles the rest.
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    fs::path temp = dest.parent_path() / ("." + dest.filename().native() + ".tmp." +
                                          std::to_string(::getpid()) + "." +
                                          std::to_string(counter.fetch_add(1)));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if ((errno == EEXIST || errno == EINTR) && attempt < 100) continue;
      return core::ZilkError::io_errno(errno);
    }
    if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return core::ZilkError::io_errno(err);
    }
    return ReplacementFile(fd, std::move(temp), std::move(dest));
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& o) noexcept
    : fd_(o.fd_), temp_(std::move(o.temp_)), target_(std::move(o.target_)) {
  o.fd_ = -1;
  o.temp_.clear();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

core::Status ReplacementFile::write(std::string_view bytes) {
  return write_all(fd_, bytes.data(), bytes.size());
}

core::Status ReplacementFile::commit() {
  if (fd_ < 0) return core::ok();
  const bool in_place = temp_.empty();
  if (!in_place && ::fsync(fd_) != 0) return core::ZilkError::io_errno(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return core::ZilkError::io_errno(errno);
  if (in_place) return core::ok();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return core::ZilkError::io_errno(errno);
  temp_.clear();
  // The rename itself lasts once the directory is synced; a file system
  // that cannot sync a directory has nothing better to offer.
  const std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return core::ok();
}

core::Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = ReplacementFile::create(path);
  if (!file) return file.error();
  ZILK_TRY(file->write(bytes));
  return file->commit();
}

core::Result<BufferedAppender> BufferedAppender::open(const std::filesystem::path& path,
                                                      size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return core::ZilkError::io_errno(errno);
  return BufferedAppender(fd, buffer_size);
}

BufferedAppender::BufferedAppender(BufferedAppender&& o) noexcept
    : fd_(o.fd_),
      cap_(o.cap_),
      buf_(std::move(o.buf_)),
      accepted_(o.accepted_),
      persisted_(o.persisted_) {
  o.fd_ = -1;
}

BufferedAppender::~BufferedAppender() {
  // Owners flush explicitly and handle the error; this only closes.
  if (fd_ >= 0) ::close(fd_);
}

core::Status BufferedAppender::write(std::string_view bytes) {
  accepted_ += bytes.size();
  if (buf_.size() + bytes.size() > cap_) {
    ZILK_TRY(flush());
    if (bytes.size() >= cap_) return write_all(fd_, bytes.data(), bytes.size(), persisted_);
  }
  buf_.append(bytes);
  return core::ok();
}

core::Status BufferedAppender::flush() {
  if (buf_.empty()) return core::ok();
  auto st = write_all(fd_, buf_.data(), buf_.size(), persisted_);
  buf_.clear();
  return st;
}

}  // namespace zilk::store
