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
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/decode.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/types.h"

namespace zilk::store {

// Physical lines of a regular file (see open_run_file), read through a fixed
// buffer. Memory is the buffer plus the longest line that straddles a buffer
// boundary, which is bounded. Errors name the file.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  struct Line {
    std::string_view text;  // without the line feed and a carriage return before it
    bool terminated = true;  // false only for a final line without a line feed
  };

  static core::Result<LineReader> open(const std::filesystem::path& file);
  // The lines that start at or after byte `from` (a line that starts before
  // is skipped whole), numbered from `line_base` + 1. Offsets stay the
  // file's own.
  static core::Result<LineReader> open(const std::filesystem::path& file, uint64_t from, uint64_t line_base);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line, or nullopt at the end of the file. The view stays valid
  // until the next call. A line longer than kMaxLineBytes is an Io error.
  core::Result<std::optional<Line>> next();
  // The file's line number (1-based) of the line last returned.
  uint64_t line_number() const { return line_number_; }
  // Byte offsets in the file of the start of the line last returned, and
  // just past it (its line feed included).
  uint64_t line_offset() const { return line_offset_; }
  uint64_t line_end() const { return file_pos_ + pos_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LineReader(core::Fd fd, std::filesystem::path path);
  core::Status fill();

  core::Fd fd_;
  std::filesystem::path path_;
  uint64_t line_number_ = 0;
  uint64_t line_offset_ = 0;
  uint64_t file_pos_ = 0;  // file offset of buf_[0]
  std::vector<char> buf_;
  size_t pos_ = 0;   // first unread byte in buf_
  size_t end_ = 0;   // one past the last valid byte in buf_
  bool eof_ = false;
  std::string carry_;  // a line that did not fit in what was buffered
};

using MetricRow = core::MetricRow;

// The rows of a metrics file, one per non-blank line, under the rules above.
// Errors name the file and, for a bad line, its line and column in the file.
// Holds one JSON parser and one row at a time; rows are read by
// core::JsonReader::read_metric_row (with its fast path for the writer's
// compact form), a line in that form before the line rules' checks, of
// which it needs only the UTF-8 test of names not met just before.
class MetricRowReader {
 public:
  static core::Result<MetricRowReader> open(const std::filesystem::path& file);
  // The rows whose lines start in [from, to), lines numbered from
  // `line_base` + 1 (the lines before `from`, when known).
  static core::Result<MetricRowReader> open_range(const std::filesystem::path& file, uint64_t from, uint64_t to,
                                                  uint64_t line_base = 0);

  // The next row, or nullptr at the end.
  core::Result<const MetricRow*> next();
  // Byte offsets of the line of the row last returned: its start, and just
  // past it.
  uint64_t row_offset() const { return lines_.line_offset(); }
  uint64_t row_end() const { return lines_.line_end(); }
  // Reads no row whose line starts at or beyond `offset`.
  void stop_at(uint64_t offset) { stop_ = offset; }
  // Lines (blank ones included) read so far before the stop, counting from
  // the line base; all of them once next() has returned nullptr.
  uint64_t lines_read() const { return lines_.line_number() - past_stop_; }
  // For readers of steps and names only: rows read from now on leave their
  // numbers unconverted where that changes no outcome (see
  // MetricRowOptions::convert_values), and their values are unspecified.
  void skip_values() { convert_values_ = false; }

 private:
  explicit MetricRowReader(LineReader lines) : lines_(std::move(lines)) {}
  LineReader lines_;
  core::JsonReader json_;
  bool convert_values_ = true;
  uint64_t stop_ = UINT64_MAX;
  uint64_t past_stop_ = 0;  // 1 once a line at or past the stop was read
};

// One line of `lines` (the one it last returned) under the rules above: its
// row, nullptr for a blank line or an ignored unfinished last line, or the
// error naming the file, line and column.
core::Result<const MetricRow*> decode_row_line(core::JsonReader& json, const LineReader& lines,
                                               const LineReader::Line& line, bool convert_values = true);

// Dense indexes for metric names in order of first appearance. Rows of one
// file nearly always repeat the previous row's names, so each lookup first
// tries the name that held the same position in the previous row.
class NameIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Index of `name`, found at position `pos` of its row; a new name gets the
  // next index, and `fresh` says so.
  size_t intern(size_t pos, std::string_view name, bool* fresh = nullptr);
  // Index of `name`, or npos when it has none.
  size_t find(size_t pos, std::string_view name);
  // The indexes of a row's names in order, as intern (find) gives them one
  // by one. A row with the names_id of the row asked about last, the same
  // way, takes its indexes without a lookup. Valid until the next call.
  std::span<const size_t> intern_row(const MetricRow& row) { return row_indexes(row, true); }
  std::span<const size_t> find_row(const MetricRow& row) { return row_indexes(row, false); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::span<const size_t> row_indexes(const MetricRow& row, bool interning);
  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
  std::vector<size_t> previous_;  // index found at each position of the previous lookup
  // The last row asked about: its names_id (0: none), how, and its indexes.
  uint64_t row_names_ = 0;
  bool row_interned_ = false;
  std::vector<size_t> row_;
};

}  // namespace zilk::store
