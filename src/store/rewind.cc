#include "store/rewind.h"

#include "core/decode.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zilk::store {

void RewindIndex::add_rewind(uint64_t offset, uint64_t step) {
  // A rewind at or below earlier ones supersedes every row they do, and more.
  while (!points_.empty() && points_.back().step >= step) points_.pop_back();
  // Steps stay strictly ascending: with 2, 5, 9 held, a rewind to 5 leaves 2, 5.
  points_.push_back({offset, step});
}

void RewindIndex::append(const RewindIndex& later) {
  if (!later.seen_) return;
  // A drop across the seam is seen by neither index alone. It goes in before later's own points to
  // keep offsets ascending.
  if (seen_ && later.first_ < last_) add_rewind(later.first_offset_, later.first_);
  for (const Point& p : later.points_) add_rewind(p.offset, p.step);
  if (!seen_) {
    first_offset_ = later.first_offset_;
    first_ = later.first_;
  }
  seen_ = true;
  last_ = later.last_;
}

RewindIndex::Cursor::Cursor(const RewindIndex& index, uint64_t from) : index_(&index) {
  const auto& p = index.points_;
  // A rewind exactly at `from` is kept; superseded() steps past it when asked about that row.
  next_ = static_cast<size_t>(
      std::lower_bound(p.begin(), p.end(), from, [](const Point& a, uint64_t at) { return a.offset < at; }) -
      p.begin());
}

core::Result<RewindScan> scan_rewinds(const std::filesystem::path& file) {
  auto lines = LineReader::open(file);
  if (!lines) return lines.error();
  RewindScan scan;
  core::JsonReader json;
  for (;;) {
    auto line = lines->next();
    if (!line) return line.error();
    if (!line->has_value()) break;
    const LineReader::Line& l = **line;
    if (l.terminated) {
      // Past every whole line, rows or not: a bad one is the next pass's to report.
      scan.end = lines->line_end();
      if (auto step = leading_step(l.text)) {
        scan.index.note(lines->line_offset(), *step);
        continue;
      }
    }
    // An unterminated last line moves `end` only if it decodes to a row.
    auto row = decode_row_line(json, *lines, l, /*convert_values=*/false);
    if (!row || *row == nullptr) continue;
    scan.index.note(lines->line_offset(), (*row)->step);
    scan.end = lines->line_end();
  }
  return scan;
}

RunHistory run_history(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  RunHistory h;
  const fs::path meta = (file.has_parent_path() ? file.parent_path() : fs::path(".")) / "run.meta";
  auto text = read_file(meta, kMaxMetaFileBytes, Links::NoFollow);
  if (!text) return h;
  auto parsed = parse_run_meta(*text);
  if (!parsed) return h;
  h.attempts = std::move(parsed->attempts);
  if (h.attempts.empty() && text->find("\"restarts\"") != std::string::npos) {
    if (auto doc = core::json_value_from_text(*text); doc && doc->is_object()) {
      const core::JsonValue* restarts = doc->find("restarts");
      h.inferred = restarts && restarts->is_uint() && restarts->as_uint() > 0;
    }
  }
  return h;
}

core::Result<RewindScan> history_of(const std::filesystem::path& file) {
  const RunHistory history = run_history(file);
  if (history.inferred) return scan_rewinds(file);
  auto size = run_file_size(file);
  if (!size) return size.error();
  RewindScan scan;
  scan.end = *size;
  for (const Attempt& a : history.attempts) {
    if (a.metrics_offset >= *size) break;
    auto rows = MetricRowReader::open_range(file, a.metrics_offset, *size);
    if (!rows) return rows.error();
    rows->skip_values();
    rows->skip_bad_lines();
    auto row = rows->next();
    if (!row) return row.error();
    if (*row != nullptr) scan.index.add(rows->row_offset(), (*row)->step);
  }
  return scan;
}

core::Result<ShownRowReader> ShownRowReader::open(const std::filesystem::path& file, const RewindScan& scan) {
  auto rows = MetricRowReader::open(file);
  if (!rows) return rows.error();
  rows->stop_at(scan.end);
  return ShownRowReader(std::move(*rows), scan, 0);
}

core::Result<ShownRowReader> ShownRowReader::open_range(const std::filesystem::path& file, const RewindScan& scan,
                                                        uint64_t from, uint64_t to, uint64_t line_base) {
  auto rows = MetricRowReader::open_range(file, from, std::min(to, scan.end), line_base);
  if (!rows) return rows.error();
  return ShownRowReader(std::move(*rows), scan, from);
}

core::Result<const MetricRow*> ShownRowReader::next() {
  for (;;) {
    auto row = rows_.next();
    // Errors and the end pass straight through, as does every row when the index holds no rewind.
    if (!row || *row == nullptr || !filter_) return row;
    if (!rewinds_.superseded(rows_.row_offset(), (*row)->step)) return row;
  }
}

}  // namespace zilk::store
