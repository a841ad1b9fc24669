// Reading metric files (metrics.jsonl, or any file of metric rows) line by
// line in constant memory, for the run catalogue and the CSV exporter.
//
// Rules every reader of metric rows follows:
//  - lines are separated by line feeds; a carriage return before the line
//    feed is dropped;
//  - a line is trimmed of leading and trailing Unicode white space; an empty
//    result is skipped;
//  - a line that is not valid UTF-8, or a failed read, is an Io error;
//  - a non-blank line that does not parse as a MetricRecord is a Json error;
//  - a metric value written as null (how the writer records NaN and
//    infinities) reads as NaN;
//  - the last line of the file, when it has no line feed and is not a valid
//    row, is ignored: a run still being written may end in a half-flushed
//    line, cut anywhere (even inside a multi-byte character).
//
// Neither class is thread-safe; each owns its file descriptor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/error.h"
#include "core/types.h"

namespace zilk::store {

// Physical lines of a file, read through a fixed buffer. Memory is the
// buffer plus the longest line that straddles a buffer boundary.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  struct Line {
    std::string_view text;  // without the line feed and a carriage return before it
    bool terminated = true;  // false only for a final line without a line feed
  };

  static core::Result<LineReader> open(const std::filesystem::path& file);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line, or nullopt at the end of the file. The view stays valid
  // until the next call.
  core::Result<std::optional<Line>> next();

 private:
  explicit LineReader(int fd);
  core::Status fill();

  int fd_ = -1;
  std::vector<char> buf_;
  size_t pos_ = 0;   // first unread byte in buf_
  size_t end_ = 0;   // one past the last valid byte in buf_
  bool eof_ = false;
  std::string carry_;  // a line that did not fit in what was buffered
};

// MetricRecords of a metrics file, one per non-blank line, under the rules
// above. Holds one JSON parser and one record at a time.
class MetricRowReader {
 public:
  static core::Result<MetricRowReader> open(const std::filesystem::path& file);

  // The next row, or nullptr at the end. The record stays valid until the
  // next call.
  core::Result<const core::MetricRecord*> next();

 private:
  explicit MetricRowReader(LineReader lines) : lines_(std::move(lines)) {}
  LineReader lines_;
  core::JsonReader json_;
  core::MetricRecord row_;
};

}  // namespace zilk::store
