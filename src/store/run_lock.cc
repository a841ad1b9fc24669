#include "store/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/fileio.h"
#include "store/run_dir.h"

namespace zilk::store {
namespace fs = std::filesystem;

bool RunLock::taken(const fs::path& run_dir) {
  const fs::path file = run_dir / std::string(kRunLockFile);
  core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

core::Result<RunLock> RunLock::acquire(const fs::path& run_dir) {
  const fs::path file = run_dir / std::string(kRunLockFile);
  core::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) {
    if (errno == ELOOP)
      return core::ZilkError::io_message("is a symbolic link, which is not followed in a run directory").with_path(file);
    return core::ZilkError::io_errno(errno).with_path(file);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  if (!S_ISREG(st.st_mode)) return core::ZilkError::io_message("not a regular file").with_path(file);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno != EAGAIN && errno != EACCES) return core::ZilkError::io_errno(errno).with_path(file);
    std::string holder = "another process";
    char buf[512];
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string text(buf, static_cast<size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      const size_t space = text.find(' ');
      if (space != std::string::npos && space > 0)
        holder = "process " + text.substr(0, space) + " on " + text.substr(space + 1);
    }
    return core::ZilkError::message("run " + run_dir.string() + " is being recorded by " + holder);
  }
  const std::string who = std::to_string(::getpid()) + " " + host_name() + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)core::write_all(fd.get(), who);
  return RunLock(std::move(fd));
}

}  // namespace zilk::store
