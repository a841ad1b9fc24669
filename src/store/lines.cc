#include "store/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/utf8.h"
#include "store/fileio.h"

namespace zilk::store {

bool machine_row(const core::MetricRow& row) {
  if (row.values.empty()) return false;
  for (const auto& [name, value] : row.values)
    if (!name.starts_with("sys/")) return false;
  return true;
}

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8 at line ";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

// Trimming of the common all-ASCII case without decoding; anything that is
// not plainly ASCII at the edges goes through the Unicode-aware trim.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return s;
  if ((static_cast<unsigned char>(s.front()) & 0x80) || (static_cast<unsigned char>(s.back()) & 0x80))
    return core::trim_unicode_space(s);
  return s;
}

namespace {

// Whether two names are the same, eight bytes at a time: most are short
// and equal, where a call to memcmp costs more than the comparison.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::string_view drop_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<LineReader> LineReader::open(const std::filesystem::path& file, Links links) {
  auto fd = open_run_file(file, links);
  if (!fd) return fd.error();
  return LineReader(std::move(*fd), file);
}

core::Result<LineReader> LineReader::open(const std::filesystem::path& file, uint64_t from, uint64_t line_base,
                                          Links links) {
  auto lines = open(file, links);
  if (!lines) return lines.error();
  if (from > 0) {
    // From the byte before: a line starts at `from` only when that byte is a
    // line feed, and the skipped remainder is then empty.
    if (::lseek(lines->fd_.get(), static_cast<off_t>(from - 1), SEEK_SET) < 0)
      return core::ZilkError::io_errno(errno).with_path(file);
    lines->file_pos_ = from - 1;
    auto skipped = lines->next();
    if (!skipped) return skipped.error();
  }
  lines->line_number_ = line_base;
  return lines;
}

LineReader::LineReader(core::Fd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)), buf_(kBufferSize) {}

// A Line taken before a move must not be used after it, as a short carry_ may keep its characters
// inside the object. The source keeps its positions but loses its buffer, so it must not be read
// again.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      line_number_(other.line_number_),
      line_offset_(other.line_offset_),
      file_pos_(other.file_pos_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      end_(other.end_),
      eof_(other.eof_),
      carry_(std::move(other.carry_)) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    line_number_ = other.line_number_;
    line_offset_ = other.line_offset_;
    file_pos_ = other.file_pos_;
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
    end_ = other.end_;
    eof_ = other.eof_;
    carry_ = std::move(other.carry_);
  }
  return *this;
}

LineReader::~LineReader() = default;

core::Status LineReader::fill() {
  // Has to come before end_ is cleared: the block about to be overwritten is end_ bytes long, and
  // the next one starts right after it.
  file_pos_ += end_;
  pos_ = 0;
  end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno).with_path(path_);
    }
    if (n == 0) eof_ = true;
    end_ = static_cast<size_t>(n);
    return core::ok();
  }
}

core::Result<std::optional<LineReader::Line>> LineReader::next() {
  carry_.clear();
  bool carrying = false;
  // Right even when the buffer is used up: file_pos_ + end_ is just where fill() will place the
  // next block.
  line_offset_ = file_pos_ + pos_;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) break;
      ZILK_TRY(fill());
      if (eof_) break;
    }
    const char* start = buf_.data() + pos_;
    const size_t avail = end_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const size_t len = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) : avail;
    // Tested before the append, so carry_ never grows beyond the limit. A carriage return counts
    // towards the length, the line feed does not.
    if (carry_.size() + len > kMaxLineBytes) {
      return core::ZilkError::io_message("line " + std::to_string(line_number_ + 1) + " is longer than " +
                                         std::to_string(kMaxLineBytes) + " bytes")
          .with_path(path_);
    }
    if (nl != nullptr) {
      pos_ += len + 1;
      ++line_number_;
      if (!carrying) return std::optional<Line>(Line{drop_cr({start, len}), true});
      carry_.append(start, len);
      return std::optional<Line>(Line{drop_cr(carry_), true});
    }
    // No line feed in what is buffered: keep the fragment and read on.
    carry_.append(start, avail);
    carrying = true;
    pos_ = end_;
  }
  if (!carrying) return std::optional<Line>();
  ++line_number_;
  // A carriage return at the end stays in the text here, since no line feed follows it.
  return std::optional<Line>(Line{carry_, false});
}

core::Result<MetricRowReader> MetricRowReader::open(const std::filesystem::path& file, Links links) {
  auto lines = LineReader::open(file, links);
  if (!lines) return lines.error();
  return MetricRowReader(std::move(*lines));
}

core::Result<const MetricRow*> read_row_line(core::JsonReader& json, const std::filesystem::path& file,
                                             std::string_view line, bool terminated, uint64_t line_number,
                                             bool convert_values) {
  using Row = const MetricRow*;
  core::MetricRowOptions opts = kRowPolicy;
  opts.convert_values = convert_values;
  // A row in the writer's form is ASCII besides its names and has nothing to
  // trim: only a line with names not met just before needs the UTF-8 test.
  if (const MetricRow* row = json.read_compact_row(line, opts, core::is_valid_utf8)) return row;
  if (!core::is_valid_utf8(line)) {
    if (!terminated) return Row(nullptr);
    return core::ZilkError::io_message(std::string(kNotUtf8) + std::to_string(line_number)).with_path(file);
  }
  const std::string_view text = trim_line(line);
  if (text.empty()) return Row(nullptr);
  const core::TextOrigin origin{line_number, static_cast<uint64_t>(text.data() - line.data()) + 1};
  auto row = json.read_metric_row(text, opts, origin);
  if (!row) {
    if (!terminated) return Row(nullptr);
    return row.error().with_path(file);
  }
  return *row;
}

bool is_bad_line_error(const core::ZilkError& error) {
  return error.kind() == core::ZilkError::Kind::Json ||
         (error.kind() == core::ZilkError::Kind::Io && error.detail().find(kNotUtf8) != std::string::npos);
}

std::string describe_skipped(const SkippedLines& skipped) {
  std::string text = std::to_string(skipped.count) + (skipped.count == 1 ? " line" : " lines") + " that did not read";
  if (skipped.first) text += " (the first: " + skipped.first->to_string() + ")";
  return text;
}

std::optional<uint64_t> leading_step(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"step":)";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  size_t i = kPrefix.size();
  const size_t first = i;
  uint64_t step = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(line[i] - '0');
    if (step > (UINT64_MAX - d) / 10) return std::nullopt;
    step = step * 10 + d;
  }
  const size_t digits = i - first;
  if (digits == 0 || (digits > 1 && line[first] == '0')) return std::nullopt;
  if (i >= line.size() || line[i] != ',') return std::nullopt;
  return step;
}

// The start of a line decides which range it belongs to, so neighbouring ranges neither share nor
// miss one. With [0,100) and [100,200), a line over bytes 90 to 120 is read whole by the first and
// skipped by the second.
core::Result<MetricRowReader> MetricRowReader::open_range(const std::filesystem::path& file, uint64_t from,
                                                          uint64_t to, uint64_t line_base) {
  auto lines = LineReader::open(file, from, line_base);
  if (!lines) return lines.error();
  MetricRowReader rows(std::move(*lines));
  rows.stop_at(to);
  return rows;
}

core::Result<const MetricRow*> MetricRowReader::next() {
  using Row = const MetricRow*;
  if (past_stop_) return Row(nullptr);
  const bool filtered = steps_from_ != 0 || steps_to_ != UINT64_MAX;
  for (;;) {
    auto line = lines_.next();
    if (!line) return line.error();
    if (!line->has_value()) return Row(nullptr);
    if (lines_.line_offset() >= stop_) {
      past_stop_ = 1;
      return Row(nullptr);
    }
    const LineReader::Line& l = **line;
    if (filtered) {
      const auto step = leading_step(l.text);
      if (step && (*step < steps_from_ || *step > steps_to_)) continue;
    }
    auto row = decode_row_line(json_, lines_, l, convert_values_);
    if (!row) {
      if (!skip_bad_) return row;
      skipped_.add(lines_.line_number(), row.error());
      continue;
    }
    if (*row != nullptr || !l.terminated) return row;
  }
}

size_t NameIndex::find(size_t pos, std::string_view name) {
  if (pos < previous_.size()) {
    const size_t guess = previous_[pos];
    // A remembered npos does not settle the answer, because the name may have been interned since;
    // it goes to the map like a wrong guess.
    if (guess != npos && same_name(names_[guess], name)) return guess;
  } else {
    previous_.resize(pos + 1, npos);
  }
  auto it = index_.find(name);
  const size_t i = it == index_.end() ? npos : it->second;
  previous_[pos] = i;
  return i;
}

size_t NameIndex::intern(size_t pos, std::string_view name, bool* fresh) {
  size_t i = find(pos, name);
  if (fresh != nullptr) *fresh = i == npos;
  if (i != npos) return i;
  row_names_ = 0;  // a row found without this name would now find it
  i = names_.size();
  names_.emplace_back(name);
  index_.emplace(names_.back(), i);
  previous_[pos] = i;
  return i;
}

std::span<const size_t> NameIndex::row_indexes(const MetricRow& row, bool interning) {
  if (row.names_id != 0 && row.names_id == row_names_ && interning == row_interned_) return row_;
  row_.resize(row.values.size());
  for (size_t i = 0; i < row.values.size(); ++i)
    row_[i] = interning ? intern(i, row.values[i].first) : find(i, row.values[i].first);
  // Set after the loop, since intern() clears row_names_ when it meets a new name.
  row_names_ = row.names_id;
  row_interned_ = interning;
  return row_;
}

}  // namespace zilk::store
