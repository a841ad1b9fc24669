// The Unix-domain socket transport between a training process and zilk.
//
// Wire format: frames back to back, each a 4-byte little-endian body length
// N followed by N bytes holding one MessagePack event. N is at most 16 MiB
// (checked before any body memory is allocated). There is no handshake and
// no reply; the reader never writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "core/error.h"
#include "core/types.h"

namespace zilk::ingest {

inline constexpr uint32_t kMaxFrameLen = 1u << 24;

// An owned file descriptor; closed on destruction.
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
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Binds a listening socket at `path` (mode 0600). A stale socket left at the
// path is replaced; any other kind of entry makes the bind fail.
core::Result<Fd> bind(const std::filesystem::path& path);
// Accepts one connection on a listener.
core::Result<Fd> accept(const Fd& listener);
core::Result<Fd> connect(const std::filesystem::path& path);

// A buffered reader over a connected stream (8 KiB buffer by default).
class FrameReader {
 public:
  explicit FrameReader(int fd, size_t buffer_size = 8192);
  // Reads up to n bytes with a single read call when the buffer is empty;
  // returns 0 at end of stream.
  core::Result<size_t> read_some(char* out, size_t n);
  // Reads exactly n bytes; end of stream before that is an Io error.
  core::Status read_exact(char* out, size_t n);

 private:
  core::Status fill();
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, begin_ = 0, end_ = 0;
};

struct EndOfStream {};
using FrameOutcome = std::variant<core::Event, EndOfStream>;

// Reads the next frame: an event, or end of stream when the stream ended at
// a frame boundary. A short prefix or body is Io; an oversized length or an
// undecodable body is Protocol.
core::Result<FrameOutcome> read_frame(FrameReader& reader);

}  // namespace zilk::ingest
