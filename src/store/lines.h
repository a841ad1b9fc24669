// Reading metric files (metrics.jsonl, or any file of metric rows) line by
// line in constant memory. Every reader of metric rows in the program reads
// them through this module (whole files, byte ranges, and the followers of
// run_dir.h), so that every command and server reads a file the same way.
//
// The line policy:
//  - lines are separated by line feeds; a carriage return before the line
//    feed is dropped;
//  - a line is trimmed of leading and trailing Unicode white space (a form
//    feed or a no-break space as much as a space); an empty result is
//    skipped;
//  - a line that is not valid UTF-8 is an Io error, a non-blank line that
//    does not parse as a metric row a Json error; both name the file and
//    the line (and the column of a JSON error);
//  - a row needs its step and values; its epoch (then 0) and phase (then
//    TRAIN) may be missing, as in rows that other tools write;
//  - a metric value written as null (how the writer records NaN and
//    infinities) reads as NaN;
//  - the last line of the file, when it has no line feed and is not a valid
//    row, is ignored: a run still being written may end in a half-flushed
//    line, cut anywhere (even inside a multi-byte character); a follower
//    leaves it for a later poll;
//  - a failed read, or a line longer than kMaxLineBytes, is an Io error.
// A whole-file reader stops at the first line that does not read, unless
// it is told to skip such lines: it then goes on, counting them and keeping
// the first one's error (SkippedLines). Followers always skip them.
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
#include "store/fileio.h"

namespace zilk::store {

// Whether `row` is one of the recorder's samples of the machine: values, all
// of them under "sys/" names (a training row may hold some, never only).
bool machine_row(const core::MetricRow& row);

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

  static core::Result<LineReader> open(const std::filesystem::path& file, Links links = Links::Follow);
  // The lines that start at or after byte `from` (a line that starts before
  // is skipped whole), numbered from `line_base` + 1. Offsets stay the
  // file's own.
  static core::Result<LineReader> open(const std::filesystem::path& file, uint64_t from, uint64_t line_base,
                                       Links links = Links::Follow);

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
  // The open file (for fstat).
  int fd() const { return fd_.get(); }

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

// How every reader decodes a row (see the policy above).
inline constexpr core::MetricRowOptions kRowPolicy{.null_as_nan = true, .lenient = true};

// Lines a reader went on past because they did not read: how many, and the
// first of them (its line number as the reader counted lines, and its
// error, which names the file and that line).
struct SkippedLines {
  uint64_t count = 0;
  uint64_t first_line = 0;
  std::optional<core::ZilkError> first;

  void add(uint64_t line, const core::ZilkError& error) {
    if (count++ == 0) {
      first_line = line;
      first = error;
    }
  }
  // Adds the lines another reader skipped after this one's.
  void add(const SkippedLines& later) {
    if (later.count == 0) return;
    if (count == 0) {
      first_line = later.first_line;
      first = later.first;
    }
    count += later.count;
  }
  explicit operator bool() const { return count > 0; }
};

// The rows of a metrics file, one per non-blank line, under the rules above.
// Errors name the file and, for a bad line, its line and column in the file.
// Holds one JSON parser and one row at a time; rows are read by
// core::JsonReader::read_metric_row (with its fast path for the writer's
// compact form), a line in that form before the line rules' checks, of
// which it needs only the UTF-8 test of names not met just before.
class MetricRowReader {
 public:
  static core::Result<MetricRowReader> open(const std::filesystem::path& file, Links links = Links::Follow);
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
  // Lines that do not read are gone past from now on, counted in skipped();
  // only a failed read (or an overlong line) still ends the reading.
  void skip_bad_lines() { skip_bad_ = true; }
  const SkippedLines& skipped() const { return skipped_; }
  // Rows whose line starts with a step (the writer's form) outside
  // [from, to] are passed over without being decoded; any other line is
  // read as usual. For readers that want a range of steps only.
  void only_steps(uint64_t from, uint64_t to) {
    steps_from_ = from;
    steps_to_ = to;
  }

 private:
  explicit MetricRowReader(LineReader lines) : lines_(std::move(lines)) {}
  LineReader lines_;
  core::JsonReader json_;
  bool convert_values_ = true;
  bool skip_bad_ = false;
  SkippedLines skipped_;
  uint64_t steps_from_ = 0, steps_to_ = UINT64_MAX;
  uint64_t stop_ = UINT64_MAX;
  uint64_t past_stop_ = 0;  // 1 once a line at or past the stop was read
};

// Whether `error` is a reader's error about one line that does not read (one
// that going past such lines would go past), not a failure to read the file.
bool is_bad_line_error(const core::ZilkError& error);
// "<count> line(s) of <file> that do not read ... (the first: <error>)".
std::string describe_skipped(const SkippedLines& skipped);

// A line trimmed of leading and trailing Unicode white space, as every
// reader trims it.
std::string_view trim_line(std::string_view line);

// One line under the policy above: its row, nullptr for a blank line or an
// ignored unfinished last line (`terminated` false), or the error naming
// `file`, the line's number and the column.
core::Result<const MetricRow*> read_row_line(core::JsonReader& json, const std::filesystem::path& file,
                                             std::string_view text, bool terminated, uint64_t line_number,
                                             bool convert_values = true);
// The same for the line `lines` last returned.
inline core::Result<const MetricRow*> decode_row_line(core::JsonReader& json, const LineReader& lines,
                                                      const LineReader::Line& line, bool convert_values = true) {
  return read_row_line(json, lines.path(), line.text, line.terminated, lines.line_number(), convert_values);
}
// The step a line in the writer's form starts with, read without decoding
// the row: `{"step":N,` with N a plain decimal that fits. nullopt for any
// other line (which then needs the decoder). When the row decodes, its step
// is this.
std::optional<uint64_t> leading_step(std::string_view line);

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
