// Thinning a series to what a chart can draw, in one place for every view.
//
// A chart of W pixel columns shows at most four points per column that
// matter: where the line enters and leaves it and its lowest and highest
// value. A Column keeps those of a run of consecutive samples (and the
// first non-finite one, so a NaN mark survives), which draws the same
// picture as the samples themselves. decimate() thins a series held in full
// to such columns; ThinSeries holds a series of any length as them, in
// bounded memory, as it grows.
//
// Thread safety: values; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/series.h"

namespace zilk::core {

// Points a Column gives back at most: first, lowest, highest, last, and a
// non-finite one.
inline constexpr size_t kKeptPerColumn = 5;

// What a run of consecutive samples draws.
struct Column {
  uint64_t n = 0;              // samples in it
  uint64_t from = 0, to = 0;   // the steps of its first and last sample
  bool finite = false;         // it has a finite sample
  SamplePoint first{}, low{}, high{}, last{};  // of its finite samples
  std::optional<SamplePoint> odd;              // its first non-finite sample

  void add(SamplePoint p);
  // Takes in the samples of the column that follows this one.
  void merge(const Column& later);
  // Its points in step order (equal neighbours once), at most kKeptPerColumn.
  size_t picks(SamplePoint out[kKeptPerColumn]) const;
};

// The positions (ascending) of the points worth drawing among `n` points
// whose i-th value is value(i), cut into `columns` runs of equal count: the
// points each run's Column keeps. All positions when n <= 4 * columns (or
// columns is 0).
template <class ValueAt>
std::vector<size_t> decimate(size_t n, size_t columns, ValueAt value) {
  std::vector<size_t> keep;
  if (columns == 0 || n <= 4 * columns) {
    keep.resize(n);
    for (size_t i = 0; i < n; ++i) keep[i] = i;
    return keep;
  }
  keep.reserve(columns * kKeptPerColumn);
  for (size_t c = 0; c < columns; ++c) {
    const size_t lo = n * c / columns, hi = n * (c + 1) / columns;
    // Positions stand in for steps: the column's picks name the samples.
    Column col;
    for (size_t i = lo; i < hi; ++i) col.add(SamplePoint{i, value(i)});
    SamplePoint picks[kKeptPerColumn];
    const size_t k = col.picks(picks);
    for (size_t j = 0; j < k; ++j)
      if (keep.empty() || keep.back() != picks[j].step) keep.push_back(static_cast<size_t>(picks[j].step));
  }
  return keep;
}

// One series of samples in step order (as a run's history gives them), of
// any length, in bounded memory: held whole while it is short (`keep`
// samples), past that as Columns of consecutive samples that merge in pairs
// when they grow too many. Beside the columns it keeps the newest `tail`
// samples as they came, for views that show the latest samples exactly.
class ThinSeries {
 public:
  static constexpr size_t kDefaultKeep = 1024;

  // `keep`: samples held whole; `columns`: the fewest columns kept once it
  // is longer (0: chosen by length, more for very long series); `tail`: the
  // newest samples kept exactly once it is longer.
  explicit ThinSeries(size_t keep = kDefaultKeep, size_t columns = 0, size_t tail = 0)
      : keep_(keep), fixed_columns_(columns), tail_cap_(tail) {}

  void add(uint64_t step, double value);
  // Drops every sample at `step` or later (the history goes on from an
  // earlier step). A column holding samples on both sides goes whole.
  void cut_from(uint64_t step);

  uint64_t count() const { return count_; }
  bool whole() const { return columns_.empty(); }
  bool empty() const { return count_ == 0; }
  // The last sample's value (0 when empty) and step.
  double last() const { return last_; }
  uint64_t last_step() const { return last_step_; }
  std::optional<double> lowest() const { return low_; }
  std::optional<double> highest() const { return high_; }
  // The samples (or column points) in [from, to], ordered, thinned to
  // `columns` (0: not thinned).
  std::vector<SamplePoint> drawn(uint64_t from, uint64_t to, size_t columns) const;
  // The samples in [from, to]: exact while whole, else those of the columns
  // the range reaches.
  uint64_t count_in(uint64_t from, uint64_t to) const;
  // The newest samples held as they came: all of them while whole, else the
  // tail. Oldest first.
  size_t newest_held() const { return whole() ? points_.size() : tail_.size(); }
  const SamplePoint& newest(size_t k) const {  // k-th of the newest_held(), oldest first
    return whole() ? points_[k] : tail_[k];
  }

 private:
  size_t target() const;
  void to_columns();
  void merge_pairs();
  void recount();

  size_t keep_;
  size_t fixed_columns_;
  size_t tail_cap_;
  uint64_t count_ = 0;
  double last_ = 0;
  uint64_t last_step_ = 0;
  std::optional<double> low_, high_;
  // While whole. In fixed chunks, not one growing block: a view fills
  // thousands of series a sample at a time, whose outgrown blocks would
  // otherwise be left behind as free memory none of them can use.
  std::deque<SamplePoint> points_;
  std::vector<Column> columns_;      // after
  uint64_t per_column_ = 1;
  std::deque<SamplePoint> tail_;     // the newest samples, once in columns
};

}  // namespace zilk::core
