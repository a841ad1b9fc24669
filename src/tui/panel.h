// The chart panel: the selected metric drawn as a smoothed braille line on
// one vertical scale for the whole run, with a prior run's series overlaid on
// the same scale, phases as background tints and checkpoints as marker
// columns. (build_segments and the segmented renderer draw one scale per
// stretch between checkpoints; the panel no longer uses them.)
//
// Both scales are rounded out (the value range to round units, the step axis
// to a round number of steps per dot column, with room to grow) and stay put
// while new samples fit them: the terminal only sends the cells that change
// between frames, and this way a new sample changes a column or two rather
// than the whole panel.
//
// Rebuilt from the state on every frame; linear in the series length and the
// panel size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tui/buffer.h"
#include "tui/chart.h"
#include "tui/ui.h"

namespace zilk::tui {

struct ChartPanel {
  std::string title;
  std::vector<Line> lines;
  // The scale the series is drawn on (set when it has samples): values lo
  // to hi bottom to top, steps first_step to last_step left to right (the
  // axis, which reaches beyond the newest sample).
  bool scaled = false;
  double lo = 0, hi = 1;
  uint64_t first_step = 0, last_step = 0;
};

// The colour of a prior run's series: lighter than the live line, so the two
// differ on 256-colour terminals too.
inline constexpr Rgb kBaselineColour = kCream;

// Background tint of a phase's columns (TRAIN has none).
Color phase_tint(core::Phase phase);

// Segments split at the cut points in the given order, each with its scale
// (range of the finite smoothed values inside it, else [0, 1]) and label
// (the first checkpoint at its end step; "current" for the last segment).
struct LabelledSegments {
  std::vector<Segment> segments;
  std::vector<std::string> labels;
};
LabelledSegments build_segments(const std::vector<uint64_t>& cuts,
                                const std::vector<double>& smoothed,
                                const std::vector<uint64_t>& steps, uint64_t first_step,
                                uint64_t last_step, const std::deque<Checkpoint>& checkpoints);

// One styled line per chart row: the live series in terracotta over the
// baseline in kBaselineColour over checkpoint markers "┊" in warm-gray, each column on
// its phase's tint (columns whose step is beyond `tint_until` get none);
// runs of equal colours merged into one span.
std::vector<Line> compose_chart_lines(const StepChart& chart, const StepChart* baseline_chart,
                                      const std::deque<PhaseSpan>& phases,
                                      const std::deque<Checkpoint>& checkpoints,
                                      uint64_t tint_until = UINT64_MAX);

// The panel for `view` with an inner size of w × h characters: the whole
// series on one vertical scale (the range of its smoothed values, rounded
// out by round_value_range) and one step axis (choose_step_axis), a prior
// run's series of the same name on that scale, checkpoints as marker
// columns. Both scales stay put while new samples fit them, so a new sample
// usually changes only the columns it reaches. Once the run has finished the
// step axis runs from its first to its last step exactly.
ChartPanel render_chart(const UiState& state, const MetricView& view, size_t w, size_t h);

// The part of the panel that does not depend on its size: the series'
// steps, its smoothed values and the (rounded) value scale.
struct ChartSeries {
  std::vector<uint64_t> steps;
  std::vector<double> smoothed;
  double lo = 0, hi = 1;
};
ChartSeries chart_series(const MetricView& view);
// render_chart with the series already prepared by chart_series(view).
ChartPanel render_chart(const UiState& state, const MetricView& view, const ChartSeries& series,
                        size_t w, size_t h);

}  // namespace zilk::tui
