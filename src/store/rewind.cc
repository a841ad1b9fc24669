#include "store/rewind.h"

#include <algorithm>
#include <utility>

namespace zilk::store {

void RewindIndex::add_rewind(uint64_t offset, uint64_t step) {
  // A rewind at or below earlier ones supersedes every row they do, and more.
  while (!points_.empty() && points_.back().step >= step) points_.pop_back();
  points_.push_back({offset, step});
}

void RewindIndex::append(const RewindIndex& later) {
  if (!later.seen_) return;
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
    auto row = decode_row_line(json, *lines, l, /*convert_values=*/false);
    if (!row || *row == nullptr) continue;
    scan.index.note(lines->line_offset(), (*row)->step);
    scan.end = lines->line_end();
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
    if (!row || *row == nullptr || !filter_) return row;
    if (!rewinds_.superseded(rows_.row_offset(), (*row)->step)) return row;
  }
}

}  // namespace zilk::store
