// Thinning a series to what a chart can draw.
//
// A chart of W pixel columns shows at most four points per column that
// matter: where the line enters and leaves it and its lowest and highest
// value. Keeping those (and the first non-finite value, so a NaN mark
// survives) draws the same picture as the whole series.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace zilk::web {

// Points per bucket kept by `decimate`: first, lowest, highest, last, and a
// non-finite one.
inline constexpr size_t kKeptPerBucket = 5;

// The positions (ascending) of the points worth drawing among `n` points
// whose i-th value is value(i), cut into `buckets` runs of equal count.
// All positions when n <= 4 * buckets (or buckets is 0).
template <class ValueAt>
std::vector<size_t> decimate(size_t n, size_t buckets, ValueAt value) {
  std::vector<size_t> keep;
  if (buckets == 0 || n <= 4 * buckets) {
    keep.resize(n);
    for (size_t i = 0; i < n; ++i) keep[i] = i;
    return keep;
  }
  keep.reserve(buckets * kKeptPerBucket);
  for (size_t b = 0; b < buckets; ++b) {
    const size_t lo = n * b / buckets, hi = n * (b + 1) / buckets;
    if (lo >= hi) continue;
    size_t first = hi, last = hi, low = hi, high = hi, odd = hi;
    for (size_t i = lo; i < hi; ++i) {
      const double v = value(i);
      if (!std::isfinite(v)) {
        if (odd == hi) odd = i;
        continue;
      }
      if (first == hi) first = i;
      last = i;
      if (low == hi || v < value(low)) low = i;
      if (high == hi || v > value(high)) high = i;
    }
    size_t picks[kKeptPerBucket] = {first, low, high, last, odd};
    // Five items: a tiny insertion sort, then drop repeats and misses.
    for (size_t i = 1; i < kKeptPerBucket; ++i)
      for (size_t j = i; j > 0 && picks[j] < picks[j - 1]; --j) std::swap(picks[j], picks[j - 1]);
    for (size_t p : picks)
      if (p != hi && (keep.empty() || keep.back() != p)) keep.push_back(p);
  }
  return keep;
}

}  // namespace zilk::web
