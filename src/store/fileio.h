// Whole-file reads and writes with error codes, and an appending buffered
// file writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zilk::store {

core::Result<std::string> read_file(const std::filesystem::path& path);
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
