// The Unix-domain socket transport between a training process and zilk.
//
// Wire format: frames back to back, each a 4-byte little-endian body length
// N followed by N bytes holding one MessagePack event. N is at most 16 MiB
// (checked before any body memory is allocated). There is no handshake and
// no reply; the reader never writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <variant>

#include "core/error.h"
#include "core/fd.h"
#include "core/types.h"

namespace zilk::ingest {

inline constexpr uint32_t kMaxFrameLen = 1u << 24;

// Binds a listening socket at `path` (mode 0600). A stale socket left at the
// path (one nobody accepts on) is replaced; a live one is an Io error naming
// the path, and any other kind of entry makes the bind fail.
// With `listen_now` false the socket is bound but refuses connections until
// start_listening, so a caller can finish its setup before anyone connects.
core::Result<core::Fd> bind(const std::filesystem::path& path, bool listen_now = true);
core::Status start_listening(const core::Fd& socket);
// Claims `path` for one engine: an exclusive lock on "<path>.lock" (created
// 0600), held while the returned descriptor is open. A second engine on the
// same path fails here, naming it, before it looks at the socket; without
// it, two engines started together could each take the other's half-made
// socket for a stale one.
core::Result<core::Fd> claim_socket_path(const std::filesystem::path& path);

// Removes the socket at `path` if it is stale (nobody accepts on it). Nothing
// at the path, or something that is not a socket, is left alone; a live
// socket is an Io error naming the path.
core::Status remove_stale_socket(const std::filesystem::path& path);

// Which file a socket path names, to remove it later only if it is still
// the same socket (another process may have replaced it meanwhile).
struct SocketIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
core::Result<SocketIdentity> socket_identity(const std::filesystem::path& path);
// Unlinks `path` when it still names the socket `id`; true when removed.
// Call it while the owner's socket is still open, so its inode number cannot
// have been reused by the file now at the path.
bool remove_socket_if_same(const std::filesystem::path& path, const SocketIdentity& id);
// Accepts one connection on a listener.
core::Result<core::Fd> accept(const core::Fd& listener);
core::Result<core::Fd> connect(const std::filesystem::path& path);
// The process at the other end of a connection (the one that connected,
// as the kernel recorded it then); nothing when it cannot be told.
std::optional<pid_t> peer_pid(const core::Fd& connection);

// Consulted by a FrameReader before each read system call: returns once the
// stream has data (or its end), or an error that the read then fails with.
// Lets an owner wait on other things (signals, a listener) meanwhile.
class ReadGate {
 public:
  virtual ~ReadGate() = default;
  virtual core::Status wait_readable(int fd) = 0;
};

// A buffered reader over a connected stream (8 KiB buffer by default).
class FrameReader {
 public:
  explicit FrameReader(int fd, size_t buffer_size = 8192, ReadGate* gate = nullptr);
  // Reads up to n bytes with a single read call when the buffer is empty;
  // returns 0 at end of stream.
  core::Result<size_t> read_some(char* out, size_t n);
  // Reads exactly n bytes; end of stream before that is an Io error.
  core::Status read_exact(char* out, size_t n);
  // The next n bytes when the buffer already holds them (no read), valid
  // until the reader next reads from its descriptor; skip(n) passes over them.
  std::optional<std::string_view> buffered(size_t n) const {
    if (end_ - begin_ < n) return std::nullopt;
    return std::string_view(buf_.get() + begin_, n);
  }
  void skip(size_t n) { begin_ += n; }
  // When the last read from the descriptor returned (core::time_now): the
  // time the bytes it read were received.
  double received_at() const { return received_at_; }

 private:
  core::Status fill();
  int fd_;
  ReadGate* gate_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, begin_ = 0, end_ = 0;
  double received_at_ = 0;
};

struct EndOfStream {};
using FrameOutcome = std::variant<core::Event, EndOfStream>;

// Reads the next frame: an event (without a time of its own, stamped with
// the time it was received: one reading of the clock per read of the
// descriptor), or end of stream when the stream ended at a frame boundary. A short prefix or body is Io; an oversized length or an
// undecodable body is Protocol.
core::Result<FrameOutcome> read_frame(FrameReader& reader);

}  // namespace zilk::ingest
