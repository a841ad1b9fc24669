#include "store/fileio.h"

#include <fcntl.h>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace zilk::store {

core::Result<ScratchFile> scratch_file() {
  const char* dir = std::getenv("TMPDIR");
  ScratchFile f;
  f.name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zilk-export.XXXXXX";
  f.fd = core::Fd(::mkstemp(f.name.data()));
  if (!f.fd) return core::ZilkError::io_errno(errno).with_path(f.name);
  ::unlink(f.name.c_str());
  return f;
}

core::ZilkError run_file_open_error(const std::filesystem::path& path, int err) {
  if (err == ELOOP)
    return core::ZilkError::io_message("is a symbolic link, which is not followed in a run directory").with_path(path);
  return core::ZilkError::io_errno(err).with_path(path);
}

core::Status make_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return core::ok();
  if (errno != EEXIST) return core::ZilkError::io_errno(errno).with_path(path);
  // What is there, judged by a descriptor of it: it cannot be swapped
  // between the look and the change of mode.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return core::ZilkError::io_message("is a symbolic link, not a directory of your own; remove it to go on")
          .with_path(path);
    if (err == ENOTDIR)
      return core::ZilkError::io_message("is not a directory; remove it to go on").with_path(path);
    return core::ZilkError::io_errno(err).with_path(path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(path);
  if (st.st_uid != ::geteuid())
    return core::ZilkError::io_message("belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
                                       std::to_string(::geteuid()) + "); remove it to go on")
        .with_path(path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return core::ZilkError::io_errno(errno).with_path(path);
  return core::ok();
}

core::Result<core::Fd> open_run_file(const std::filesystem::path& path, Links links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::NoFollow ? O_NOFOLLOW : 0);
  core::Fd fd;
  do {
    fd = core::Fd(::open(path.c_str(), flags));
  } while (!fd && errno == EINTR);
  if (!fd) {
    if (links == Links::NoFollow) return run_file_open_error(path, errno);
    return core::ZilkError::io_errno(errno).with_path(path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(path);
  if (!S_ISREG(st.st_mode)) return core::ZilkError::io_message("not a regular file").with_path(path);
  return fd;
}

core::Result<uint64_t> run_file_size(const std::filesystem::path& path, Links links) {
  auto fd = open_run_file(path, links);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(path);
  return static_cast<uint64_t>(st.st_size);
}

core::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes, Links links) {
  auto opened = open_run_file(path, links);
  if (!opened) return opened.error();
  const int fd = opened->get();
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno).with_path(path);
    }
    if (r == 0) break;
    if (out.size() + static_cast<size_t>(r) > max_bytes) {
      return core::ZilkError::io_message("file is larger than " + std::to_string(max_bytes) + " bytes")
          .with_path(path);
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

core::Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return core::ZilkError::io_errno(errno).with_path(path);
  auto written = core::write_all(fd.get(), bytes);
  if (!written) return written.error().with_path(path);
  return core::ok();
}

namespace {

// A name for the temporary beside `name`, unique among processes (pid) and
// threads (counter); O_EXCL settles the rest.
std::string temp_name(const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  return "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

}  // namespace

core::Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& target, Links links) {
  namespace fs = std::filesystem;
  if (links == Links::NoFollow) {
    // Everything from the directory's descriptor: the name itself is never
    // followed, and what is replaced is the entry of the directory opened.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    core::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return core::ZilkError::io_errno(errno).with_path(target);
    const std::string name = target.filename().native();
    struct stat st;
    const bool regular = ::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    for (int attempt = 0;; ++attempt) {
      const std::string temp = temp_name(name);
      core::Fd fd(::openat(dfd.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!fd) {
        if ((errno == EEXIST || errno == EINTR) && attempt < 100) continue;
        return core::ZilkError::io_errno(errno).with_path(target);
      }
      if (regular && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
        const int err = errno;
        ::unlinkat(dfd.get(), temp.c_str(), 0);
        return core::ZilkError::io_errno(err).with_path(target);
      }
      ReplacementFile file(std::move(fd), temp, target);
      file.dir_ = std::move(dfd);
      return file;
    }
  }
  fs::path dest = target;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const bool regular = exists && S_ISREG(st.st_mode);
  if (exists && !regular) {
    core::Fd fd;
    do {
      fd = core::Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    } while (!fd && errno == EINTR);
    if (!fd) return core::ZilkError::io_errno(errno).with_path(target);
    return ReplacementFile(std::move(fd), {}, target);
  }
  if (exists) {
    std::error_code ec;
    dest = fs::canonical(target, ec);  // a link is replaced at what it names
    if (ec) return core::ZilkError::io(ec).with_path(target);
  }
  for (int attempt = 0;; ++attempt) {
    fs::path temp = dest.parent_path() / temp_name(dest.filename().native());
    core::Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if ((errno == EEXIST || errno == EINTR) && attempt < 100) continue;
      return core::ZilkError::io_errno(errno).with_path(target);
    }
    if (regular && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return core::ZilkError::io_errno(err).with_path(target);
    }
    return ReplacementFile(std::move(fd), std::move(temp), std::move(dest));
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      dir_(std::move(o.dir_)),
      temp_(std::move(o.temp_)),
      target_(std::move(o.target_)),
      written_(o.written_),
      pushed_(o.pushed_) {
  o.temp_.clear();
}

ReplacementFile::~ReplacementFile() {
  fd_ = core::Fd();
  if (temp_.empty()) return;
  if (dir_) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  else ::unlink(temp_.c_str());
}

// Errors name the file the user asked for; the temporary beside it is ours.
core::Status ReplacementFile::write(std::string_view bytes) {
  auto written = core::write_all(fd_.get(), bytes);
  if (!written) return written.error().with_path(target_);
  written_ += bytes.size();
  if (!temp_.empty() && written_ - pushed_ >= kWriteBehindBytes) {
    // Only a start: a file system that cannot do it leaves it all to the sync.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(pushed_), static_cast<off_t>(written_ - pushed_),
                            SYNC_FILE_RANGE_WRITE);
    pushed_ = written_;
  }
  return core::ok();
}

// ftruncate leaves the file offset alone, hence the seek: cutting 100 bytes to 40 without it would
// put the next write at 100, after a gap of 60 zero bytes. pushed_ is lowered too, since the
// unsigned written_ - pushed_ in write would otherwise wrap.
core::Status ReplacementFile::truncate(uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0 ||
      ::lseek(fd_.get(), static_cast<off_t>(size), SEEK_SET) < 0)
    return core::ZilkError::io_errno(errno).with_path(target_);
  written_ = size;
  pushed_ = std::min(pushed_, size);
  return core::ok();
}

core::Status ReplacementFile::commit() {
  if (!fd_) return core::ok();
  const bool in_place = temp_.empty();
  if (!in_place && ::fsync(fd_.get()) != 0) return core::ZilkError::io_errno(errno).with_path(target_);
  if (auto closed = fd_.close(); !closed) return closed.error().with_path(target_);
  if (in_place) return core::ok();
  if (dir_) {
    if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), target_.filename().c_str()) != 0)
      return core::ZilkError::io_errno(errno).with_path(target_);
    temp_.clear();
    (void)::fsync(dir_.get());
    return core::ok();
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return core::ZilkError::io_errno(errno).with_path(target_);
  temp_.clear();
  // The rename itself lasts once the directory is synced; a file system
  // that cannot sync a directory has nothing better to offer.
  const std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : ".";
  const core::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return core::ok();
}

core::Status replace_file(const std::filesystem::path& path, std::string_view bytes, Links links) {
  auto file = ReplacementFile::create(path, links);
  if (!file) return file.error();
  ZILK_TRY(file->write(bytes));
  return file->commit();
}

core::Result<core::Fd> BufferedAppender::open_for_append(const std::filesystem::path& path) {
  // Opened without blocking (a FIFO planted there would wait for a reader)
  // and only as a regular file.
  core::Fd fd;
  do {
    fd = core::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  } while (!fd && errno == EINTR);
  if (!fd) return run_file_open_error(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(path);
  if (!S_ISREG(st.st_mode)) return core::ZilkError::io_message("not a regular file").with_path(path);
  if (::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND) != 0) return core::ZilkError::io_errno(errno).with_path(path);
  return fd;
}

core::Result<BufferedAppender> BufferedAppender::open(const std::filesystem::path& path,
                                                      size_t buffer_size) {
  auto fd = open_for_append(path);
  if (!fd) return fd.error();
  const off_t size = ::lseek(fd->get(), 0, SEEK_END);
  if (size < 0) return core::ZilkError::io_errno(errno).with_path(path);
  return BufferedAppender(std::move(*fd), buffer_size, path, static_cast<uint64_t>(size));
}

BufferedAppender::BufferedAppender(BufferedAppender&& o) noexcept
    : fd_(std::move(o.fd_)),
      cap_(o.cap_),
      buf_(std::move(o.buf_)),
      len_(o.len_),
      path_(std::move(o.path_)),
      base_(o.base_),
      accepted_(o.accepted_),
      persisted_(o.persisted_),
      reserved_to_(o.reserved_to_),
      reserving_(o.reserving_),
      last_errno_(o.last_errno_) {}

// Owners flush explicitly and handle the error; this gives back what is
// reserved past the end and closes.
BufferedAppender::~BufferedAppender() { give_back_reserve(); }

void BufferedAppender::reserve_for(size_t n) {
  const uint64_t end = base_ + persisted_ + n;
  if (!reserving_ || n < kReserveFrom || end <= reserved_to_) return;
  struct statvfs fs {};
  if (::fstatvfs(fd_.get(), &fs) != 0 ||
      static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize) < kReserveRoom) {
    reserving_ = false;
    return;
  }
  const uint64_t from = std::max(reserved_to_, base_ + persisted_);
  const uint64_t len = end + kReserveAhead - from;
  if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(len)) != 0) {
    reserving_ = false;
    return;
  }
  reserved_to_ = end + kReserveAhead;
}

void BufferedAppender::give_back_reserve() {
  if (reserved_to_ == 0 || !fd_) return;
  reserved_to_ = 0;
  // The file's own size, not what this appender wrote: cutting to it frees
  // the blocks past the end and nothing else.
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) (void)::ftruncate(fd_.get(), st.st_size);
}

core::ZilkError BufferedAppender::failed(const core::ZilkError& e, bool named) {
  last_errno_ = e.os_error() != 0 ? e.os_error() : EIO;
  return named ? e : e.with_path(path_);
}

core::Status BufferedAppender::put(std::string_view bytes) {
  reserve_for(bytes.size());
  if (auto st = core::write_all(fd_.get(), bytes, persisted_); !st) return failed(st.error());
  return core::ok();
}

core::Status BufferedAppender::write(std::string_view bytes) {
  accepted_ += bytes.size();
  if (len_ + bytes.size() > cap_) {
    ZILK_TRY(flush());
    if (bytes.size() >= cap_) return put(bytes);
  }
  std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return core::ok();
}

core::Status BufferedAppender::flush() {
  if (len_ == 0) return core::ok();
  const size_t n = len_;
  len_ = 0;
  return put(std::string_view(buf_.get(), n));
}

core::Status BufferedAppender::cut_back(uint64_t keep) {
  len_ = 0;
  // Cutting frees what was reserved past the end; a file being cut back is
  // on a failing disk, so none is reserved again.
  reserving_ = false;
  give_back_reserve();
  if (keep < persisted_ && ::ftruncate(fd_.get(), static_cast<off_t>(base_ + keep)) != 0)
    return failed(core::ZilkError::io_errno(errno));
  if (keep < persisted_) persisted_ = keep;
  accepted_ = persisted_;
  return core::ok();
}

namespace {

// What a descriptor's death looks like: a FUSE file system whose transport
// went (and maybe came back: its old handles stay dead), an NFS handle the
// server no longer knows, a device that went away.
bool dead_errno(int err) {
  switch (err) {
    case EIO:
    case ESTALE:
    case ENOTCONN:
    case ENXIO:
    case EBADF:
    case ENODEV:
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// The size of the file as its file system has it now: a network file
// system is asked rather than its cached attributes trusted (they still
// count what a connection that died had taken).
core::Result<uint64_t> size_now(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &stx) == 0 && (stx.stx_mask & STATX_SIZE))
    return static_cast<uint64_t>(stx.stx_size);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::ZilkError::io_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

// Reads `n` bytes at `at`, or fewer at the end of the file.
core::Result<size_t> read_at(int fd, char* into, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::ZilkError::io_errno(errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

constexpr size_t kScanPiece = 64 * 1024;

}  // namespace

bool BufferedAppender::dead() const {
  if (dead_errno(last_errno_)) return true;
  struct stat mine {}, there {};
  if (::fstat(fd_.get(), &mine) != 0) return true;
  if (::lstat(path_.c_str(), &there) != 0) return errno == ENOENT || dead_errno(errno);
  return mine.st_dev != there.st_dev || mine.st_ino != there.st_ino;
}

core::Result<uint64_t> BufferedAppender::realign(uint64_t whole, bool reopen) {
  len_ = 0;
  reserving_ = false;
  give_back_reserve();
  if (reopen || dead()) {
    auto fd = open_for_append(path_);
    if (!fd) return failed(fd.error(), /*named=*/true);
    // The old one may not even close: it is let go of all the same.
    (void)fd_.close();
    fd_ = std::move(*fd);
    reserved_to_ = 0;
  }
  auto size = size_now(fd_.get());
  if (!size) return failed(size.error());
  uint64_t end = base_ + whole;
  core::Fd reader;
  auto open_reader = [&]() -> core::Status {
    if (reader) return core::ok();
    auto opened = open_run_file(path_, Links::NoFollow);
    if (!opened) return failed(opened.error(), /*named=*/true);
    reader = std::move(*opened);
    return core::ok();
  };
  // The file holds what this appender knows it took when it is that long
  // and a line ends there.
  bool held = *size >= end;
  if (held && whole > 0) {
    ZILK_TRY(open_reader());
    char last = 0;
    auto got = read_at(reader.get(), &last, 1, end - 1);
    if (!got) return failed(got.error());
    held = *got == 1 && last == '\n';
  }
  if (!held) {
    // The file lost what it had taken (or holds something else there): it
    // ends at its last whole line.
    ZILK_TRY(open_reader());
    const uint64_t top = std::min(*size, end);
    const uint64_t floor = top >= base_ ? base_ : (top > kMaxLineBytes ? top - kMaxLineBytes : 0);
    std::string piece(kScanPiece, '\0');
    end = floor;
    for (uint64_t to = top; to > floor;) {
      const uint64_t from = to - std::min<uint64_t>(to - floor, kScanPiece);
      auto got = read_at(reader.get(), piece.data(), static_cast<size_t>(to - from), from);
      if (!got) return failed(got.error());
      const size_t at = std::string_view(piece.data(), *got).rfind('\n');
      if (at != std::string_view::npos) {
        end = from + at + 1;
        break;
      }
      to = from;
    }
  }
  if (*size > end && ::ftruncate(fd_.get(), static_cast<off_t>(end)) != 0)
    return failed(core::ZilkError::io_errno(errno));
  if (end < base_) base_ = end;
  persisted_ = accepted_ = end - base_;
  last_errno_ = 0;
  return persisted_;
}

core::Result<uint64_t> BufferedAppender::count_lines(uint64_t from, uint64_t to) const {
  auto reader = open_run_file(path_, Links::NoFollow);
  if (!reader) return reader.error();
  std::string piece(kScanPiece, '\0');
  uint64_t lines = 0;
  for (uint64_t at = base_ + from; at < base_ + to;) {
    auto got = read_at(reader->get(), piece.data(), static_cast<size_t>(std::min<uint64_t>(base_ + to - at, kScanPiece)), at);
    if (!got) return got.error().with_path(path_);
    if (*got == 0) break;
    lines += static_cast<uint64_t>(std::count(piece.data(), piece.data() + *got, '\n'));
    at += *got;
  }
  return lines;
}

}  // namespace zilk::store
