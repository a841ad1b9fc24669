/*
 * Draws values recorded at steps as rows of braille text, two dots across and four down in each
 * character cell. Each renderer drops non-finite values and those outside its step window,
 * interpolates one value per dot column, scales it to a dot row and joins neighbouring columns
 * with vertical strokes. It also returns the step of each character column, and input of nonzero
 * size that cannot be plotted still gives a blank chart with those steps. Smoothing, axis choice
 * and rounding of the value range are separate functions that the renderers do not call.
 */
#include "tui/chart.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zilk::tui {
namespace {

// Value ranges narrower than this count as flat, see effective_range.
constexpr double kEpsilon = 2.220446049250313e-16;

// Dot bits by row within the cell (0 = top): left column, right column.
constexpr uint8_t kDotBits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// Step arithmetic clips at the ends of uint64_t, since a wrapped sum would put a late column at an
// early step.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max()
                                                                 : a * b;
}

// A canvas of dot masks, one byte per character cell.
class Grid {
 public:
  // top_ is the highest dot row, 15 for a height of 4. With height 0 it wraps, so set() must not
  // be called then; rows() does not use it.
  Grid(size_t width, size_t height)
      : width_(width), height_(height), top_(4 * height - 1), masks_(width * height, 0) {}

  size_t top() const { return top_; }

  // k counts dot columns from the left and y counts dot rows from the bottom, while masks_ is
  // stored top down. With top_ 15, y = 8 gives d = 7: text row 1, lowest dot of the cell. Bits are
  // or-ed in, so setting a dot twice does no harm. There is no range check: k must be below 2 *
  // width and y at most top_.
  void set(size_t k, size_t y) {
    const size_t d = top_ - y;
    masks_[(d / 4) * width_ + k / 2] |= kDotBits[d % 4][k % 2];
  }

  std::vector<std::string> rows() const {
    std::vector<std::string> out(height_);
    for (size_t r = 0; r < height_; ++r) {
      std::string& row = out[r];
      // The mask is the offset from U+2800, which takes three UTF-8 bytes, so a row's byte size is
      // three times its column count. Mask 0x47 becomes E2 A1 87; an empty cell is U+2800, not a
      // space.
      row.resize(width_ * 3);
      char* p = row.data();
      for (size_t c = 0; c < width_; ++c) {
        const uint8_t m = masks_[r * width_ + c];
        *p++ = static_cast<char>(0xE2);
        *p++ = static_cast<char>(0xA0 | (m >> 6));
        *p++ = static_cast<char>(0x80 | (m & 0x3F));
      }
    }
    return out;
  }

 private:
  size_t width_, height_, top_;
  std::vector<uint8_t> masks_;
};

// Spreads the columns evenly with both ends included: width 5, first step 100 and span 100 give
// 100, 125, 150, 175, 200. A single column takes the first step, as width - 1 would divide by
// zero.
std::vector<uint64_t> column_steps(size_t width, uint64_t first_step, uint64_t span) {
  std::vector<uint64_t> out(width);
  for (size_t j = 0; j < width; ++j) {
    out[j] = width == 1 ? first_step
                        : sat_add(first_step, round_to_u64(static_cast<double>(j) /
                                                           static_cast<double>(width - 1) *
                                                           static_cast<double>(span)));
  }
  return out;
}

StepChart blank_chart(size_t width, size_t height, std::vector<uint64_t> cols) {
  return StepChart{Grid(width, height).rows(), std::move(cols)};
}

// Indexes `steps` by position in `values`, so callers compare the two sizes first. Points keep
// their input order and are not sorted.
std::vector<std::pair<uint64_t, double>> drawable_points(const std::vector<double>& values,
                                                         const std::vector<uint64_t>& steps,
                                                         uint64_t first_step,
                                                         uint64_t last_step) {
  std::vector<std::pair<uint64_t, double>> points;
  points.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i]) && steps[i] >= first_step && steps[i] <= last_step)
      points.emplace_back(steps[i], values[i]);
  }
  return points;
}

// Rounds to the nearest row and clamps to 0..top, so values outside the scale stick to the edge:
// with lo 0, range 1 and top 15, 0.5 gives row 8 and 3.0 gives row 15. The clamp comes before the
// cast, which is undefined for a double that size_t cannot hold.
size_t dot_row(double v, double lo, double range, size_t top) {
  const double t = std::round((v - lo) / range * static_cast<double>(top));
  if (!(t > 0)) return 0;  // NaN and negatives
  if (t >= static_cast<double>(top)) return top;
  return static_cast<size_t>(t);
}

// A flat scale becomes 1.0 to keep dot_row from dividing by zero; a value equal to lo then lands
// on the bottom row.
double effective_range(double lo, double hi) {
  const double range = hi - lo;
  return std::fabs(range) < kEpsilon ? 1.0 : range;
}

// Divides by the last dot index, so the first dot sits on first_step and the last on first_step +
// span. With width 5, dots 4 and 5 lie at 4/9 and 5/9 of the span, either side of the midpoint
// that column_steps gives for column 2.
uint64_t dot_step(size_t k, size_t width, uint64_t first_step, uint64_t span) {
  return sat_add(first_step, round_to_u64(static_cast<double>(k) /
                                          static_cast<double>(2 * width - 1) *
                                          static_cast<double>(span)));
}

// Draws the dots column by column; `scale(s, lo, hi)` picks the scale for a
// step and returns a key, and strokes join columns with equal keys only.
template <class ScaleFn>
std::vector<std::string> draw_dots(const std::vector<std::pair<uint64_t, double>>& points,
                                   size_t width, size_t height, uint64_t first_step,
                                   uint64_t span, ScaleFn scale) {
  Grid grid(width, height);
  size_t prev_y = 0;
  size_t prev_key = 0;
  for (size_t k = 0; k < 2 * width; ++k) {
    const uint64_t s = dot_step(k, width, first_step, span);
    double lo = 0, hi = 0;
    const size_t key = scale(s, lo, hi);
    const size_t y = dot_row(interp_at(points, s), lo, effective_range(lo, hi), grid.top());
    grid.set(k, y);
    // k > 0 is needed because prev_key starts at 0, which is also a real key. The stroke lies
    // wholly in column k: going from row 2 to row 6 fills rows 2 to 6 there.
    if (k > 0 && key == prev_key) {
      for (size_t v = std::min(prev_y, y); v <= std::max(prev_y, y); ++v) grid.set(k, v);
    }
    prev_y = y;
    prev_key = key;
  }
  return grid.rows();
}

}  // namespace

// NaN and negatives give 0. The upper bound is tested before the cast because uint64_t's maximum
// has no exact double, and casting 2^64 or more is undefined.
uint64_t round_to_u64(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// Exponential mean started from the first finite value. A non-finite input repeats the current
// mean, so the output keeps the input's length and stays NaN until a finite value arrives. Window
// 3 gives alpha 0.5, so 4, 8 becomes 4, 6; windows 0 and 1 return finite values unchanged.
std::vector<double> ema_smooth(const std::vector<double>& values, size_t window) {
  const double alpha = 2.0 / (static_cast<double>(std::max<size_t>(window, 1)) + 1.0);
  std::vector<double> out;
  out.reserve(values.size());
  double mean = std::numeric_limits<double>::quiet_NaN();
  for (double v : values) {
    if (std::isfinite(v)) mean = std::isfinite(mean) ? v * alpha + mean * (1 - alpha) : v;
    out.push_back(mean);
  }
  return out;
}

// Differs from ema_smooth in its start: the first finite position outputs the plain mean of the
// first `window` finite values, or of all of them if there are fewer. With window 3, the values 3,
// 6, 9, 12 have seed 6 and give 6, 6, 7.5, 9.75.
std::vector<double> ema_smooth_seeded(const std::vector<double>& values, size_t window) {
  const size_t w = std::max<size_t>(window, 1);
  const double alpha = 2.0 / (static_cast<double>(w) + 1.0);
  double sum = 0;
  size_t seen = 0;
  for (size_t i = 0; i < values.size() && seen < w; ++i) {
    if (!std::isfinite(values[i])) continue;
    sum += values[i];
    ++seen;
  }
  std::vector<double> out;
  out.reserve(values.size());
  double mean = std::numeric_limits<double>::quiet_NaN();
  for (double v : values) {
    // `seen` cannot be 0 here: reaching the division takes a finite v, and the loop above has
    // counted at least one.
    if (std::isfinite(v)) mean = std::isfinite(mean) ? v * alpha + mean * (1 - alpha) : sum / static_cast<double>(seen);
    out.push_back(mean);
  }
  return out;
}

// Linear between neighbours and held flat beyond the ends: (10, 1) and (20, 3) give 2 at step 15.
// `points` must not be empty. When several points share an inner step, a query at that step
// returns the last one's value.
double interp_at(const std::vector<std::pair<uint64_t, double>>& points, uint64_t step) {
  if (step <= points.front().first) return points.front().second;
  if (step >= points.back().first) return points.back().second;
  const auto it = std::upper_bound(points.begin(), points.end(), step,
                                   [](uint64_t s, const auto& p) { return s < p.first; });
  const size_t hi = static_cast<size_t>(it - points.begin());
  // Only reachable with out-of-order points: hold the nearer end.
  if (hi == 0) return points.front().second;
  if (hi >= points.size()) return points.back().second;
  const auto& [s_lo, v_lo] = points[hi - 1];
  const auto& [s_hi, v_hi] = points[hi];
  if (s_lo == s_hi) return v_hi;
  // With out-of-order points step may lie outside [s_lo, s_hi]; the formula
  // then extrapolates, which is harmless (the row is clamped).
  const double num = step >= s_lo ? static_cast<double>(step - s_lo)
                                   : -static_cast<double>(s_lo - step);
  // Each difference is taken larger minus smaller and then signed, since the unsigned subtraction
  // would otherwise wrap.
  const double den = s_hi >= s_lo ? static_cast<double>(s_hi - s_lo)
                                   : -static_cast<double>(s_lo - s_hi);
  return v_lo + (v_hi - v_lo) * (num / den);
}

// One fixed scale for the whole chart: the constant key makes draw_dots join every pair of
// neighbouring columns.
StepChart render_braille_steps_scaled(const std::vector<double>& values,
                                      const std::vector<uint64_t>& steps, size_t width, double lo,
                                      double hi, size_t height, uint64_t first_step,
                                      uint64_t last_step) {
  if (width == 0 || height == 0) return {};
  // A window of one step, or a reversed one, gets span 1.
  const uint64_t span = std::max<uint64_t>(sat_sub(last_step, first_step), 1);
  auto cols = column_steps(width, first_step, span);
  if (values.empty() || steps.size() != values.size() || !std::isfinite(lo) ||
      !std::isfinite(hi))
    return blank_chart(width, height, std::move(cols));
  const auto points = drawable_points(values, steps, first_step, last_step);
  if (points.empty()) return blank_chart(width, height, std::move(cols));
  auto rows = draw_dots(points, width, height, first_step, span,
                        [&](uint64_t, double& l, double& h) {
                          l = lo;
                          h = hi;
                          return size_t{0};
                        });
  return StepChart{std::move(rows), std::move(cols)};
}

uint64_t StepAxis::end(size_t width) const {
  const uint64_t dots = width == 0 ? 0 : 2 * static_cast<uint64_t>(width) - 1;
  return sat_add(start, sat_mul(dots, dot_steps));
}

// Tries dot_steps from small to large and takes the first whose axis reaches last_step. The start
// is rounded down to a multiple of q times an eighth of the width, so it stays put while
// first_step moves within that multiple. For steps 500 to 1500 on 160 dots, eighth is 19; q = 6
// starts at 456 and ends at 1410, too short, while q = 8 starts at 456 and ends at 1728.
StepAxis choose_step_axis(uint64_t first_step, uint64_t last_step, size_t dot_columns) {
  const uint64_t cols = std::max<uint64_t>(dot_columns, 1);
  const uint64_t eighth = std::max<uint64_t>((cols - 1) / 8, 1);
  constexpr uint64_t kFirstDecade[] = {1, 2, 3, 4, 5, 6, 8};
  constexpr uint64_t kTenths[] = {10, 12, 15, 20, 25, 30, 40, 50, 60, 80};
  auto fits = [&](uint64_t q, StepAxis& axis) {
    const uint64_t grid = sat_mul(q, eighth);
    axis.start = first_step - first_step % grid;
    axis.dot_steps = q;
    return sat_add(axis.start, sat_mul(cols - 1, q)) >= last_step;
  };
  StepAxis axis;
  for (uint64_t q : kFirstDecade)
    if (fits(q, axis)) return axis;
  // The bound keeps decade * 80 from overflowing.
  for (uint64_t decade = 1; decade <= std::numeric_limits<uint64_t>::max() / 80; decade *= 10)
    for (uint64_t m : kTenths)
      if (fits(decade * m, axis)) return axis;
  fits(std::numeric_limits<uint64_t>::max() / cols, axis);
  return axis;
}

// Widens the range to multiples of a round unit, at least about a tenth of the range. For 0.13 to
// 2.4 the tenth is 0.227, the unit 0.25 and the result 0 to 2.5. An empty, reversed or non-finite
// range comes back unchanged.
std::pair<double, double> round_value_range(double lo, double hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return {lo, hi};
  const double range = hi - lo;
  if (!std::isfinite(range)) return {lo, hi};
  const double want = range / 10.0;
  double unit = std::pow(10.0, std::floor(std::log10(want)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (unit * m >= want * (1 - 1e-12)) {
      unit *= m;
      break;
    }
  }
  // A little slack so that a bound lying on a multiple (up to rounding
  // error) stays on it.
  const double l = std::floor(lo / unit + 1e-9) * unit;
  const double h = std::ceil(hi / unit - 1e-9) * unit;
  if (!std::isfinite(l) || !std::isfinite(h) || !(h > l)) return {lo, hi};
  // The slack above can round a bound slightly inwards; min and max keep the given range covered.
  return {std::min(l, lo), std::max(h, hi)};
}

// Dot column k stands for the q steps from start + k * q, and columns that miss the data's step
// range stay empty instead of holding the end values. With start 0, q 10 and data from step 5 to
// 34, columns 0 to 3 are drawn, sampled at steps 9, 19, 29 and 34.
StepChart render_braille_on_axis(const std::vector<double>& values,
                                 const std::vector<uint64_t>& steps, size_t width, size_t height,
                                 double lo, double hi, StepAxis axis) {
  if (width == 0 || height == 0) return {};
  const uint64_t q = std::max<uint64_t>(axis.dot_steps, 1);
  std::vector<uint64_t> cols(width);
  for (size_t j = 0; j < width; ++j) {
    cols[j] = sat_add(axis.start, sat_mul(2 * static_cast<uint64_t>(j), q));
  }
  if (steps.size() != values.size() || !std::isfinite(lo) || !std::isfinite(hi))
    return blank_chart(width, height, std::move(cols));
  const uint64_t last_col = StepAxis{axis.start, q}.end(width);
  // The last dot column also covers the q - 1 steps after its own start.
  const auto points = drawable_points(values, steps, axis.start, sat_add(last_col, q - 1));
  if (points.empty()) return blank_chart(width, height, std::move(cols));
  // Scans all points because they may be out of order; the clamp below needs min_step <= max_step.
  uint64_t min_step = points.front().first, max_step = points.front().first;
  for (const auto& p : points) {
    min_step = std::min(min_step, p.first);
    max_step = std::max(max_step, p.first);
  }
  Grid grid(width, height);
  const double range = effective_range(lo, hi);
  bool prev_drawn = false;
  size_t prev_y = 0;
  for (size_t k = 0; k < 2 * width; ++k) {
    const uint64_t s = sat_add(axis.start, sat_mul(k, q));
    const bool drawn = s <= max_step && sat_add(s, q - 1) >= min_step;
    if (!drawn) {
      prev_drawn = false;
      continue;
    }
    const uint64_t at = std::clamp(sat_add(s, q - 1), min_step, max_step);
    const size_t y = dot_row(interp_at(points, at), lo, range, grid.top());
    grid.set(k, y);
    if (prev_drawn)
      for (size_t v = std::min(prev_y, y); v <= std::max(prev_y, y); ++v) grid.set(k, v);
    prev_drawn = true;
    prev_y = y;
  }
  return StepChart{grid.rows(), std::move(cols)};
}

// Each segment has its own value scale, and its index is the key, so no stroke crosses a change of
// scale. Zero width gives `height` empty rows here, where the other renderers return an empty
// chart.
StepChart render_braille_segments(const std::vector<double>& values,
                                  const std::vector<uint64_t>& steps, size_t width, size_t height,
                                  uint64_t first_step, uint64_t last_step,
                                  const std::vector<Segment>& segments) {
  const uint64_t span = std::max<uint64_t>(sat_sub(last_step, first_step), 1);
  auto cols = column_steps(width, first_step, span);
  if (height == 0 || segments.empty() || steps.size() != values.size() || width == 0)
    return blank_chart(width, height, std::move(cols));
  const auto points = drawable_points(values, steps, first_step, last_step);
  if (points.empty()) return blank_chart(width, height, std::move(cols));
  auto rows = draw_dots(points, width, height, first_step, span,
                        [&](uint64_t s, double& l, double& h) {
                          // A step inside no segment uses the last one's scale; where segments
                          // overlap, the earliest in the list wins.
                          size_t idx = segments.size() - 1;
                          for (size_t i = 0; i < segments.size(); ++i) {
                            if (segments[i].start_step <= s && s <= segments[i].end_step) {
                              idx = i;
                              break;
                            }
                          }
                          l = segments[idx].lo;
                          h = segments[idx].hi;
                          return idx;
                        });
  return StepChart{std::move(rows), std::move(cols)};
}

}  // namespace zilk::tui
