#include "store/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "store/fileio.h"
#include "store/run_dir.h"

namespace zilk::store {
namespace fs = std::filesystem;

namespace {

constexpr off_t kHeldByte = 0;   // locked: the run is being recorded
constexpr off_t kNamedByte = 1;  // locked too: the file names who records it

struct flock byte_lock(off_t at) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return lock;
}

bool lock_byte(int fd, off_t at) {
  struct flock lock = byte_lock(at);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool byte_locked(int fd, off_t at) {
  struct flock lock = byte_lock(at);
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Who the file names: "process <pid> on <host>", or "another process".
std::string holder_named(int fd) {
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "another process";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t space = text.find(' ');
  if (space == std::string::npos || space == 0) return "another process";
  return "process " + text.substr(0, space) + " on " + text.substr(space + 1);
}

}  // namespace

bool RunLock::taken(const fs::path& run_dir) {
  const fs::path file = run_dir / std::string(kRunLockFile);
  core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  return byte_locked(fd.get(), kHeldByte);
}

core::Result<RunLock> RunLock::acquire(const fs::path& run_dir) {
  const fs::path file = run_dir / std::string(kRunLockFile);
  core::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) return run_file_open_error(file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  if (!S_ISREG(st.st_mode)) return core::ZilkError::io_message("not a regular file").with_path(file);
  // Refused while held; asked again (the holder may let go meanwhile) until
  // the holder has named itself.
  const auto deadline = std::chrono::steady_clock::now() + kNamedWithin;
  while (!lock_byte(fd.get(), kHeldByte)) {
    if (errno != EAGAIN && errno != EACCES) return core::ZilkError::io_errno(errno).with_path(file);
    const bool named = byte_locked(fd.get(), kNamedByte);
    if (named || std::chrono::steady_clock::now() >= deadline)
      return core::ZilkError::message("run " + run_dir.string() + " is being recorded by " +
                                      (named ? holder_named(fd.get()) : std::string("another process")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string who = std::to_string(::getpid()) + " " + host_name() + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)core::write_all(fd.get(), who);
  // Named (or, when the line could not be written, as named as it gets).
  (void)lock_byte(fd.get(), kNamedByte);
  return RunLock(std::move(fd));
}

}  // namespace zilk::store
