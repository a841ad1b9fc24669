// Braille line charts: a w × h character panel is a 2w × 4h dot canvas, each
// character U+2800 plus an 8-bit dot mask (U+2800 itself is the blank).
//
// The series is drawn against a step axis [first_step, last_step]: every
// character column stands for one step, every dot column for a step halfway
// between, and the value there is interpolated between the samples around it.
// Or against a fixed StepAxis of whole steps per dot column, which later
// samples extend without moving what is drawn (render_braille_on_axis).
// Pure functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zilk::tui {

struct StepChart {
  std::vector<std::string> rows;      // top row first; each exactly `width` braille characters
  std::vector<uint64_t> column_steps;  // the step each character column stands for
};

// A stretch of the step axis with its own vertical scale.
struct Segment {
  uint64_t start_step = 0;
  uint64_t end_step = 0;  // inclusive
  double lo = 0;          // value on the bottom dot row
  double hi = 0;          // value on the top dot row
};

// Exponential moving average with alpha = 2 / (window + 1) (window 0 counts
// as 1). Non-finite inputs leave the mean unchanged; positions before the
// first finite value are NaN.
std::vector<double> ema_smooth(const std::vector<double>& values, size_t window);

// As ema_smooth, but the mean starts at the average of the first `window`
// finite values (fewer when there are fewer) rather than at the first one:
// the start of the line then barely moves when the oldest samples of a
// capped history are dropped one by one.
std::vector<double> ema_smooth_seeded(const std::vector<double>& values, size_t window);

// Linear interpolation over `points` (non-empty, nondecreasing steps), held
// flat beyond both ends. Out-of-order points never make it read outside them.
double interp_at(const std::vector<std::pair<uint64_t, double>>& points, uint64_t step);

// One vertical scale [lo, hi] for the whole chart. Samples that are not finite
// or lie outside [first_step, last_step] are left out; a chart with nothing to
// draw is all blanks (no rows at all when width or height is 0).
StepChart render_braille_steps_scaled(const std::vector<double>& values,
                                      const std::vector<uint64_t>& steps, size_t width, double lo,
                                      double hi, size_t height, uint64_t first_step,
                                      uint64_t last_step);

// As above, with the scale chosen per dot column from the first segment that
// holds its step (else the last segment); strokes never cross a segment
// boundary.
StepChart render_braille_segments(const std::vector<double>& values,
                                  const std::vector<uint64_t>& steps, size_t width, size_t height,
                                  uint64_t first_step, uint64_t last_step,
                                  const std::vector<Segment>& segments);

// A step axis of whole steps per dot column: dot column k stands for step
// start + k × dot_steps. A chart drawn on it keeps its columns as samples
// arrive, so a new sample changes only the columns it reaches.
struct StepAxis {
  uint64_t start = 0;
  uint64_t dot_steps = 1;  // at least 1
  // The step of the last dot column of a chart `width` characters wide.
  uint64_t end(size_t width) const;
};

// The axis for samples from `first_step` to `last_step` on `dot_columns` dot
// columns: the fewest steps per dot column from the series 1, 2, 3, 4, 5, 6,
// 8, 10, 12, 15, 20, 25, 30, 40, ... that holds the samples, with the start
// a whole multiple of an eighth of the axis. It changes only when the
// samples outgrow it (or, once the oldest are dropped, leave its first
// eighth), so most new samples land on the axis already drawn.
StepAxis choose_step_axis(uint64_t first_step, uint64_t last_step, size_t dot_columns);

// A value range rounded out to whole multiples of a round unit (1, 2, 2.5 or
// 5 times a power of ten, at least a tenth of the range), so that a range
// that grows a little keeps its scale. An empty range (lo >= hi) and
// non-finite ends are returned as they are.
std::pair<double, double> round_value_range(double lo, double hi);

// Draws on a fixed step axis with one vertical scale [lo, hi]: a dot column
// is drawn when its steps [s, s + dot_steps) reach the samples' step range,
// with the value at its last step s + dot_steps - 1, or at the newest sample
// while that is earlier (so the newest column follows the newest sample
// until it is complete); columns outside are left blank, so nothing is
// drawn beyond the newest sample. Column steps are start + 2 × j × dot_steps. Samples that are
// not finite or lie outside the axis are left out.
StepChart render_braille_on_axis(const std::vector<double>& values,
                                 const std::vector<uint64_t>& steps, size_t width, size_t height,
                                 double lo, double hi, StepAxis axis);

// Rounds half away from zero and converts to u64, saturating (NaN and
// negatives give 0).
uint64_t round_to_u64(double v);

}  // namespace zilk::tui
