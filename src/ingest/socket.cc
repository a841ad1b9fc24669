#include "ingest/socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/decode.h"

namespace zilk::ingest {
namespace {

using core::Fd;
using core::ZilkError;

core::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The copy below moves size + 1 bytes, terminator included, so a path as long as sun_path is
  // already too long: with the 108 bytes Linux gives it, 107 is the limit. An empty path gets the
  // same error.
  if (p.empty() || p.size() >= sizeof addr.sun_path) return ZilkError::io_errno(ENAMETOOLONG).with_path(path);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

core::Result<Fd> new_socket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ZilkError::io_errno(errno);
  return fd;
}

}  // namespace

core::Status remove_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink that leads to a socket counts as "not a socket" and
  // stays.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return core::ok();
  // A socket someone accepts on belongs to a running process: replacing it
  // would leave that process waiting forever on an unnamed socket.
  auto probe = connect(path);
  if (probe) return ZilkError::io_message("socket " + path.native() + " is in use by another process");
  // ENOENT means someone else removed it after the lstat, which is the outcome wanted anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ZilkError::io_errno(errno).with_path(path);
  return core::ok();
}

core::Result<SocketIdentity> socket_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ZilkError::io_errno(errno).with_path(path);
  return SocketIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool remove_socket_if_same(const std::filesystem::path& path, const SocketIdentity& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Inode numbers are unique only within one device, so both values must match.
  if (static_cast<uint64_t>(st.st_dev) != id.dev || static_cast<uint64_t>(st.st_ino) != id.ino) return false;
  return ::unlink(path.c_str()) == 0;
}

core::Result<Fd> claim_socket_path(const std::filesystem::path& path) {
  const std::filesystem::path lock_path = path.native() + ".lock";
  // The file's existence means nothing, only the lock on it does, so a leftover ".lock" file
  // blocks nobody. O_CLOEXEC keeps a program started by exec from holding the lock on after its
  // owner has closed it.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return ZilkError::io_errno(errno).with_path(lock_path);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return ZilkError::io_message("socket " + path.native() + " is in use by another engine");
    return ZilkError::io_errno(errno).with_path(lock_path);
  }
  return lock;
}

core::Status start_listening(const Fd& socket) {
  if (::listen(socket.get(), SOMAXCONN) != 0) return ZilkError::io_errno(errno);
  return core::ok();
}

core::Result<Fd> bind(const std::filesystem::path& path, bool listen_now) {
  auto addr = socket_address(path);
  if (!addr) return addr.error();
  // A socket left behind by an earlier run is replaced; anything else at the
  // path is left alone and makes bind fail below.
  ZILK_TRY(remove_stale_socket(path));
  auto sock = new_socket();
  if (!sock) return sock.error();
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return ZilkError::io_errno(errno).with_path(path);
  // The mode is narrowed before listen: until then the socket file exists but connections to it
  // are refused.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return ZilkError::io_errno(err).with_path(path);
  }
  if (listen_now) {
    if (auto st = start_listening(*sock); !st) {
      ::unlink(path.c_str());
      return st.error();
    }
  }
  return std::move(*sock);
}

core::Result<Fd> accept(const Fd& listener) {
  for (;;) {
    Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) return fd;
    if (errno != EINTR) return ZilkError::io_errno(errno);
  }
}

core::Result<Fd> connect(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return addr.error();
  auto sock = new_socket();
  if (!sock) return sock.error();
  for (;;) {
    if (::connect(sock->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return std::move(*sock);
    if (errno != EINTR) return ZilkError::io_errno(errno).with_path(path);
  }
}

std::optional<pid_t> peer_pid(const Fd& connection) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
  return peer.pid;
}

// The descriptor and the gate are borrowed, not owned: both must outlast the reader, and the
// caller closes the descriptor.
FrameReader::FrameReader(int fd, size_t buffer_size, ReadGate* gate)
    : fd_(fd), gate_(gate), buf_(new char[buffer_size]), cap_(buffer_size) {}

core::Status FrameReader::fill() {
  for (;;) {
    if (gate_) ZILK_TRY(gate_->wait_readable(fd_));
    const ssize_t r = ::read(fd_, buf_.get(), cap_);
    if (r >= 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(r);
      received_at_ = core::time_now();
      return core::ok();
    }
    if (errno != EINTR) return ZilkError::io_errno(errno);
  }
}

core::Result<size_t> FrameReader::read_some(char* out, size_t n) {
  if (begin_ == end_) {
    ZILK_TRY(fill());
    if (end_ == 0) return size_t{0};
  }
  // May return less than asked: with 3 bytes buffered and n = 10 the caller gets 3, without a
  // read.
  const size_t take = std::min(n, end_ - begin_);
  std::memcpy(out, buf_.get() + begin_, take);
  begin_ += take;
  return take;
}

core::Status FrameReader::read_exact(char* out, size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (n >= cap_) {
        // Large reads go straight into the destination.
        if (gate_) ZILK_TRY(gate_->wait_readable(fd_));
        const ssize_t r = ::read(fd_, out, n);
        if (r < 0) {
          if (errno == EINTR) continue;
          return ZilkError::io_errno(errno);
        }
        if (r == 0) return ZilkError::io_message("failed to fill whole buffer");
        received_at_ = core::time_now();
        out += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      ZILK_TRY(fill());
      if (end_ == 0) return ZilkError::io_message("failed to fill whole buffer");
    }
    const size_t take = std::min(n, end_ - begin_);
    std::memcpy(out, buf_.get() + begin_, take);
    begin_ += take;
    out += take;
    n -= take;
  }
  return core::ok();
}

core::Result<FrameOutcome> read_frame(FrameReader& reader) {
  unsigned char prefix[4];
  if (const auto head = reader.buffered(4)) {
    // The usual case: the length is taken from the buffer in one load. Put
    // together from bytes just copied out one part at a time, it would wait
    // for those stores to complete.
    std::memcpy(prefix, head->data(), 4);
    reader.skip(4);
  } else {
    auto first = reader.read_some(reinterpret_cast<char*>(prefix), 1);
    if (!first) return first.error();
    if (*first == 0) return FrameOutcome(EndOfStream{});
    ZILK_TRY(reader.read_exact(reinterpret_cast<char*>(prefix) + 1, 3));
  }
  const uint32_t len = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                       static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
  if (len > kMaxFrameLen)
    return ZilkError::protocol("frame length " + std::to_string(len) + " exceeds cap " +
                               std::to_string(kMaxFrameLen));
  // A body already in the reader's buffer is decoded where it lies.
  std::string body;
  std::string_view bytes;
  if (const auto in_buffer = reader.buffered(len)) {
    bytes = *in_buffer;
    reader.skip(len);  // the bytes stay put until the next read
  } else {
    body.resize(len);
    ZILK_TRY(reader.read_exact(body.data(), len));
    bytes = body;
  }
  auto event = core::event_from_msgpack(bytes);
  if (!event) return ZilkError::protocol(event.error().detail());
  if (!event->time()) event->set_time(reader.received_at());
  return FrameOutcome(std::move(*event));
}

}  // namespace zilk::ingest
