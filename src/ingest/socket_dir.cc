#include "ingest/socket_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace zilk::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "zilk-";
constexpr std::string_view kSuffix = "-XXXXXX";  // mkdtemp's
constexpr const char* kOwnerLock = "owner.lock";
constexpr const char* kOwnerLockNew = "owner.lock.new";
constexpr const char* kSocketName = "engine.sock";
constexpr const char* kSocketClaim = "engine.sock.lock";

// The length of the socket's path in a directory named after `name_len`
// bytes under `base`.
size_t socket_path_length(const fs::path& base, size_t name_len) {
  return base.native().size() + 1 + kPrefix.size() + name_len + kSuffix.size() + 1 + std::string_view(kSocketName).size();
}

std::string safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A listing of the directory open as `fd` (which stays open), or nothing.
DirHandle list_of(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* d = ::fdopendir(copy);  // owns the copy from here on
  if (!d) ::close(copy);
  return DirHandle(d);
}

// Whether the directory open as `fd` holds nothing but what an engine's
// directory holds.
bool holds_only_its_own(int fd) {
  DirHandle d = list_of(fd);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == ".." || n == kOwnerLock || n == kSocketName || n == kSocketClaim) continue;
    return false;
  }
  return true;
}

// Removes the directory `name` under the open base `base_fd` when it is an
// abandoned one; true when it went.
bool remove_if_abandoned(int base_fd, const char* name) {
  const core::Fd dir(::openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  const core::Fd lock(::openat(dir.get(), kOwnerLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!lock) return false;
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Its owner, or a process it handed the lock to, still lives.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!holds_only_its_own(dir.get())) return false;
  for (const char* own : {kSocketName, kSocketClaim, kOwnerLock}) (void)::unlinkat(dir.get(), own, 0);
  return ::unlinkat(base_fd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

size_t remove_abandoned_socket_dirs(const fs::path& base) {
  const core::Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return 0;
  DirHandle d = list_of(base_fd.get());
  if (!d) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::string_view(e->d_name).substr(0, kPrefix.size()) != kPrefix) continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (remove_if_abandoned(base_fd.get(), e->d_name)) ++removed;
  }
  return removed;
}

core::Result<SocketDir> make_socket_dir(const fs::path& base, std::string_view name) {
  std::string safe = safe_name(name);
  SocketDir made;
  fs::path where = base;
  if (socket_path_length(where, safe.size()) > kMaxSocketPath) {
    made.moved_from = base;
    where = fs::path(kShortSocketBase);
    const size_t room = kMaxSocketPath - socket_path_length(where, 0);
    if (safe.size() > room) safe.resize(room);
  }
  (void)remove_abandoned_socket_dirs(where);
  std::string templ = (where / (std::string(kPrefix) + safe + std::string(kSuffix))).native();
  if (!::mkdtemp(templ.data())) return core::ZilkError::io_errno(errno).with_path(where);
  made.dir = fs::path(templ);
  made.socket = made.dir / kSocketName;
  // The lock takes its name only once it is held, so that no one ever
  // finds it free while its owner lives.
  const fs::path fresh = made.dir / kOwnerLockNew;
  made.owner = core::Fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int err = made.owner ? 0 : errno;
  if (err == 0 && ::flock(made.owner.get(), LOCK_EX) != 0) err = errno;
  if (err == 0 && ::rename(fresh.c_str(), (made.dir / kOwnerLock).c_str()) != 0) err = errno;
  if (err != 0) {
    remove_socket_dir(made);
    return core::ZilkError::io_errno(err).with_path(made.dir);
  }
  return made;
}

void remove_socket_dir(SocketDir& d) {
  if (!d.dir.empty()) {
    std::error_code ec;
    fs::remove_all(d.dir, ec);
  }
  d.owner = core::Fd();
}

}  // namespace zilk::ingest
