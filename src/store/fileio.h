// Whole-file reads and writes with error codes, and an appending buffered
// file writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zilk::store {

// The most a metadata file (run.meta, summary.json) may hold; the system
// writes a few hundred bytes.
inline constexpr size_t kMaxMetaFileBytes = 16 * 1024 * 1024;
// The most one line of a run log may hold: far more than any record the
// system writes, far less than memory.
inline constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

// Opens an existing file of a run for reading and returns its descriptor
// (the caller closes it). Run files are read by path from directories anyone
// may write into, so the open never blocks (a FIFO would wait for a writer)
// and anything but a regular file (a FIFO, a device such as /dev/zero, a
// directory) is refused. Errors name the path.
core::Result<int> open_run_file(const std::filesystem::path& path);

// A whole regular file of at most `max_bytes`; errors name the path.
core::Result<std::string> read_file(const std::filesystem::path& path,
                                    size_t max_bytes = kMaxMetaFileBytes);
// Creates or truncates `path` (0666 before the umask) and writes `bytes`.
core::Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Appends to one file through a fixed-size buffer; bytes reach the file when
// the buffer fills or on flush(). Owned by one thread.
class BufferedAppender {
 public:
  static core::Result<BufferedAppender> open(const std::filesystem::path& path,
                                             size_t buffer_size = 8192);
  BufferedAppender(BufferedAppender&& o) noexcept;
  BufferedAppender& operator=(BufferedAppender&&) = delete;
  ~BufferedAppender();

  core::Status write(std::string_view bytes);
  core::Status flush();

 private:
  BufferedAppender(int fd, size_t cap) : fd_(fd), cap_(cap) { buf_.reserve(cap); }
  int fd_;
  size_t cap_;
  std::string buf_;
};

}  // namespace zilk::store
