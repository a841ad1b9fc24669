// The one history of a run, shared by every reader of its metrics file.
//
// A continued run (a requeued job, a script restarted from a checkpoint)
// logs its steps again into the same metrics.jsonl, which keeps both
// attempts' rows (files are never rewritten). Readers show one history: the
// recorder of a continued attempt notes in run.meta where its lines begin
// (store::Attempt), and the attempt's first row rewinds the history to its
// step: every earlier row whose step is at or above it is superseded (not
// shown, counted, exported or compared). Within one attempt every row
// stands as logged, a step lower than the one before included (an
// evaluation logged at its epoch, say). So a run that was never continued
// reads as its rows, one for one.
//
// Runs continued by recorders that noted no attempts (run.meta counts
// "restarts" but has no "attempts") are read as they were recorded then:
// any row whose step is below the row's before it was a rewind.
//
// Readers take the rewinds first (history_of, or a follower's own), then
// read the rows a RewindIndex leaves shown. A row is superseded iff some
// later rewind has a step at or below its own, i.e. iff its step is at or
// above the smallest rewind step after it; the index keeps only the rewinds
// where that suffix minimum changes, which is a handful in any real run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/lines.h"
#include "store/meta.h"

namespace zilk::store {

class RewindIndex {
 public:
  // A rewind: the row at `offset` has `step`, and every row before it at
  // that step or a later one is superseded. In offset order.
  void add(uint64_t offset, uint64_t step) { add_rewind(offset, step); }
  // For files read by the rule of older recorders: every row of the file
  // in order, the offset of its line and its step. True when the row is a
  // rewind (its step is below the row's before it).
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

// A history: its rewinds, and `end`, the offset rows are read up to (rows
// appended since are left for the next read).
struct RewindScan {
  RewindIndex index;
  uint64_t end = 0;
};

// How a run's rewinds are told: nothing (one attempt), the attempts in its
// run.meta, or by the older recorders' rule.
struct RunHistory {
  std::vector<Attempt> attempts;
  bool inferred = false;  // continued by a recorder that noted no attempts
};
// The history of the metrics file at `file` from the run.meta beside it.
// Without one, or with one that does not read (which the listings warn
// about), the file is one attempt: its rows stand as they are.
RunHistory run_history(const std::filesystem::path& file);

// The history of a metrics file: its rewinds and its size now. The first
// row at or after each attempt's offset is a rewind; by the older rule,
// every row is looked at (a first pass of steps only; lines that do not
// parse are passed over here, and the reading pass reports them).
core::Result<RewindScan> history_of(const std::filesystem::path& file);
// The older rule's first pass alone.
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
