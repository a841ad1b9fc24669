// The rewind rule, shared by every reader of a whole metrics file.
//
// A requeued or resumed job restarts from an earlier checkpoint and logs its
// steps again into the same metrics.jsonl, which keeps both histories (files
// are never rewritten). Readers show one history: a row is a *rewind* when
// its step is lower than the step of the row just before it, and every
// earlier row whose step is at or above a later rewind's step is superseded
// (not shown, counted, exported or compared). Rows of equal steps (several
// rows per step, the sys/ rows that repeat the last step) are never a
// rewind, and a file without a step decrease reads as if the rule did not
// exist.
//
// Readers apply it in two passes: a first pass notes every row's step and the
// byte offset of its line in a RewindIndex, a second pass skips what the
// index marks superseded. A row is superseded iff some later rewind has a
// step at or below its own, i.e. iff its step is at or above the smallest
// rewind step after it; the index keeps only the rewinds where that suffix
// minimum changes, which is a handful in any real run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/lines.h"

namespace zilk::store {

class RewindIndex {
 public:
  // Every row of the file in order: the offset of its line and its step.
  // True when the row is a rewind.
  bool note(uint64_t offset, uint64_t step) {
    const bool rewind = seen_ && step < last_;
    if (!seen_) {
      first_offset_ = offset;
      first_ = step;
    } else if (rewind) {
      add_rewind(offset, step);
    }
    seen_ = true;
    last_ = step;
    return rewind;
  }
  // Whether any row noted so far is superseded.
  bool any() const { return !points_.empty(); }
  // Notes the rows `later` noted, which all follow this index's rows.
  void append(const RewindIndex& later);

  // Answers for rows in increasing offset order.
  class Cursor {
   public:
    explicit Cursor(const RewindIndex& index) : index_(&index) {}
    // For rows from byte `from` on.
    Cursor(const RewindIndex& index, uint64_t from);
    // Whether the row at `offset` with `step` is superseded.
    bool superseded(uint64_t offset, uint64_t step) {
      const auto& p = index_->points_;
      while (next_ < p.size() && p[next_].offset <= offset) ++next_;
      return next_ < p.size() && step >= p[next_].step;
    }

   private:
    const RewindIndex* index_;
    size_t next_ = 0;  // the first rewind after the last row asked about
  };

 private:
  struct Point {
    uint64_t offset;
    uint64_t step;
  };
  void add_rewind(uint64_t offset, uint64_t step);

  bool seen_ = false;
  uint64_t first_offset_ = 0;  // of the first row noted
  uint64_t first_ = 0;         // its step
  uint64_t last_ = 0;          // the last row's step
  // Rewinds no later rewind undercuts: offsets and steps both ascending, so
  // the first one after a row holds the smallest rewind step after it.
  std::vector<Point> points_;
};

// The first pass of a reader that needs only the rewinds: every row's step
// and line offset, and `end`, the offset just past the last row (a last line
// still being written, which does not parse, is not a row). Lines that do not
// parse are passed over here; the second pass reports them.
struct RewindScan {
  RewindIndex index;
  uint64_t end = 0;
};
core::Result<RewindScan> scan_rewinds(const std::filesystem::path& file);

// The rows of a metrics file a reader shows: rows whose lines start before
// `scan.end` (the first pass's view of the file, so rows appended since are
// left for the next read) that no rewind supersedes. Errors as
// MetricRowReader's. `scan` must outlive the reader.
class ShownRowReader {
 public:
  static core::Result<ShownRowReader> open(const std::filesystem::path& file, const RewindScan& scan);
  // Of those, the rows whose lines start in [from, to), lines numbered from
  // `line_base` + 1 (see MetricRowReader::open_range).
  static core::Result<ShownRowReader> open_range(const std::filesystem::path& file, const RewindScan& scan,
                                                 uint64_t from, uint64_t to, uint64_t line_base);
  // See MetricRowReader.
  uint64_t lines_read() const { return rows_.lines_read(); }
  void skip_values() { rows_.skip_values(); }
  void skip_bad_lines() { rows_.skip_bad_lines(); }
  const SkippedLines& skipped() const { return rows_.skipped(); }
  void only_steps(uint64_t from, uint64_t to) { rows_.only_steps(from, to); }
  // The next shown row, or nullptr at the end.
  core::Result<const MetricRow*> next();

 private:
  ShownRowReader(MetricRowReader rows, const RewindScan& scan, uint64_t from)
      : rows_(std::move(rows)), rewinds_(scan.index, from), filter_(scan.index.any()) {}
  MetricRowReader rows_;
  RewindIndex::Cursor rewinds_;
  bool filter_;
};

// Hands on_row(row) each shown row whose line starts in [from, to) (lines
// numbered from 1 in the range). Says how many lines the range held and
// whether reading stopped at an error (error_in_range in store/chunks.h
// tells it as a whole-file read would); with `skip_bad`, which lines it went
// past instead (add_skipped_in_range tells the first of them).
struct RangeRead {
  uint64_t lines = 0;
  bool failed = false;
  SkippedLines skipped;
};
template <class OnRow>
RangeRead each_shown_row(const std::filesystem::path& file, const RewindScan& scan, uint64_t from, uint64_t to,
                         OnRow on_row, bool skip_bad = false) {
  RangeRead read;
  auto rows = ShownRowReader::open_range(file, scan, from, to, 0);
  if (!rows) {
    read.failed = true;
    return read;
  }
  if (skip_bad) rows->skip_bad_lines();
  for (;;) {
    auto row = rows->next();
    if (!row) {
      read.failed = true;
      break;
    }
    if (*row == nullptr) break;
    on_row(**row);
  }
  read.lines = rows->lines_read();
  read.skipped = rows->skipped();
  return read;
}

}  // namespace zilk::store
