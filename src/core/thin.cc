#include "core/thin.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zilk::core {

void Column::add(SamplePoint p) {
  if (n++ == 0) from = p.step;
  to = p.step;
  if (!std::isfinite(p.value)) {
    if (!odd) odd = p;
    return;
  }
  if (!finite) {
    finite = true;
    first = low = high = last = p;
    return;
  }
  if (p.value < low.value) low = p;
  if (p.value > high.value) high = p;
  last = p;
}

void Column::merge(const Column& later) {
  if (later.n == 0) return;
  if (n == 0) {
    *this = later;
    return;
  }
  n += later.n;
  to = later.to;
  if (!odd) odd = later.odd;
  if (!later.finite) return;
  if (!finite) {
    finite = true;
    first = later.first;
    low = later.low;
    high = later.high;
  } else {
    if (later.low.value < low.value) low = later.low;
    if (later.high.value > high.value) high = later.high;
  }
  last = later.last;
}

size_t Column::picks(SamplePoint out[kKeptPerColumn]) const {
  size_t k = 0;
  if (finite) {
    out[k++] = first;
    out[k++] = low;
    out[k++] = high;
    out[k++] = last;
  }
  if (odd) out[k++] = *odd;
  for (size_t i = 1; i < k; ++i)  // at most five: insertion sort by step
    for (size_t j = i; j > 0 && out[j].step < out[j - 1].step; --j) std::swap(out[j], out[j - 1]);
  size_t kept = 0;
  for (size_t i = 0; i < k; ++i)
    if (kept == 0 || out[kept - 1].step != out[i].step) out[kept++] = out[i];
  return kept;
}

// Very long series get more columns: their charts are zoomed deeper.
size_t ThinSeries::target() const {
  if (fixed_columns_) return fixed_columns_;
  return count_ < (uint64_t{1} << 16) ? 64 : 1024;
}

void ThinSeries::to_columns() {
  for (const SamplePoint& p : points_) {
    Column c;
    c.add(p);
    columns_.push_back(c);
  }
  // The newest samples stay exact in the tail.
  const size_t from = points_.size() > tail_cap_ ? points_.size() - tail_cap_ : 0;
  tail_.assign(points_.begin() + static_cast<std::ptrdiff_t>(from), points_.end());
  points_ = {};
  per_column_ = 1;
}

namespace {

// Merges neighbouring columns in pairs: each stands for twice the samples.
void coarsen(std::vector<Column>& cols) {
  size_t out = 0;
  for (size_t i = 0; i < cols.size(); i += 2) {
    Column c = cols[i];
    if (i + 1 < cols.size()) c.merge(cols[i + 1]);
    cols[out++] = c;
  }
  cols.resize(out);
}

}  // namespace

void ThinSeries::merge_pairs() {
  while (columns_.size() >= 2 * target()) {
    coarsen(columns_);
    per_column_ *= 2;
    // Thousands of series are held at once: no spare room left behind.
    if (columns_.capacity() > 2 * columns_.size() + 8) columns_.shrink_to_fit();
  }
}

void ThinSeries::add(uint64_t step, double value) {
  ++count_;
  last_ = value;
  last_step_ = step;
  if (std::isfinite(value)) {
    if (!low_ || value < *low_) low_ = value;
    if (!high_ || value > *high_) high_ = value;
  }
  if (columns_.empty()) {
    points_.push_back({step, value});
    if (points_.size() <= keep_) return;
    to_columns();
  } else {
    if (tail_cap_ > 0) {
      tail_.push_back({step, value});
      if (tail_.size() > tail_cap_) tail_.pop_front();
    }
    if (columns_.back().n < per_column_) {
      columns_.back().add({step, value});
    } else {
      Column c;
      c.add({step, value});
      columns_.push_back(c);
    }
  }
  merge_pairs();
}

void ThinSeries::recount() {
  count_ = 0;
  low_.reset();
  high_.reset();
  auto see = [&](double v) {
    if (!std::isfinite(v)) return;
    if (!low_ || v < *low_) low_ = v;
    if (!high_ || v > *high_) high_ = v;
  };
  if (whole()) {
    count_ = points_.size();
    for (const SamplePoint& p : points_) see(p.value);
    if (!points_.empty()) {
      last_ = points_.back().value;
      last_step_ = points_.back().step;
    }
  } else {
    for (const Column& c : columns_) {
      count_ += c.n;
      if (c.finite) {
        see(c.low.value);
        see(c.high.value);
      }
    }
    if (!tail_.empty()) {
      last_ = tail_.back().value;
      last_step_ = tail_.back().step;
    } else if (!columns_.empty()) {
      const Column& c = columns_.back();
      const bool odd_last = c.odd && (!c.finite || c.odd->step > c.last.step);
      last_ = odd_last ? c.odd->value : c.last.value;
      last_step_ = c.to;
    }
  }
  if (count_ == 0) {
    last_ = 0;
    last_step_ = 0;
  }
}

void ThinSeries::cut_from(uint64_t step) {
  if (count_ == 0 || last_step_ < step) return;
  if (whole()) {
    while (!points_.empty() && points_.back().step >= step) points_.pop_back();
  } else {
    while (!columns_.empty() && columns_.back().to >= step) columns_.pop_back();
    while (!tail_.empty() && tail_.back().step >= step) tail_.pop_back();
    if (columns_.empty()) {
      // Whole again, from what the tail still holds.
      points_.assign(tail_.begin(), tail_.end());
      tail_.clear();
      per_column_ = 1;
    } else {
      // The tail's samples past the columns left stand for themselves.
      const uint64_t covered = columns_.back().to;
      for (const SamplePoint& p : tail_) {
        if (p.step <= covered) continue;
        Column c;
        c.add(p);
        columns_.push_back(c);
      }
      merge_pairs();
    }
  }
  recount();
}

uint64_t ThinSeries::count_in(uint64_t from, uint64_t to) const {
  uint64_t n = 0;
  if (whole()) {
    for (const SamplePoint& p : points_) n += p.step >= from && p.step <= to;
  } else {
    for (const Column& c : columns_) n += c.to >= from && c.from <= to ? c.n : 0;
  }
  return n;
}

std::vector<SamplePoint> ThinSeries::drawn(uint64_t from, uint64_t to, size_t columns) const {
  std::vector<SamplePoint> pts;
  const auto in = [&](const SamplePoint& p) { return p.step >= from && p.step <= to; };
  if (columns_.empty()) {
    for (const auto& p : points_)
      if (in(p)) pts.push_back(p);
  } else {
    for (const Column& c : columns_) {
      if (c.to < from || c.from > to) continue;
      SamplePoint picks[kKeptPerColumn];
      const size_t k = c.picks(picks);
      for (size_t i = 0; i < k; ++i) {
        if (!in(picks[i])) continue;
        const bool same = !pts.empty() && pts.back().step == picks[i].step &&
                          (pts.back().value == picks[i].value ||
                           (std::isnan(pts.back().value) && std::isnan(picks[i].value)));
        if (!same) pts.push_back(picks[i]);
      }
    }
  }
  if (columns == 0) return pts;
  const auto keep = decimate(pts.size(), columns, [&](size_t i) { return pts[i].value; });
  if (keep.size() == pts.size()) return pts;
  std::vector<SamplePoint> out;
  out.reserve(keep.size());
  for (size_t i : keep) out.push_back(pts[i]);
  return out;
}

}  // namespace zilk::core
