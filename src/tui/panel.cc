#include "tui/panel.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/format.h"

namespace zilk::tui {
namespace {

// Empty cells are recognised by comparing text with this character, so a row padded with ordinary
// spaces would count as drawn.
constexpr std::string_view kBlank = "\u2800";
constexpr std::string_view kMarker = "\u250A";  // ┊

// About 8% of the series, clamped to [3, 64], taken down to a power of two
// (3 below 4): the window changes at a few lengths only, and each change
// redraws the whole line.
size_t smoothing_window(size_t n) {
  // 30 samples give 2.4, rounded to 2 and raised to 3; 500 give 40, taken down to 32; 1000 give
  // 80, capped at 64.
  const uint64_t w = std::clamp<uint64_t>(round_to_u64(static_cast<double>(n) * 0.08), 3, 64);
  // The doubling below starts at 4, so without this return a window of 3 would grow to 4.
  if (w < 4) return static_cast<size_t>(w);
  uint64_t p = 4;
  while (p * 2 <= w) p *= 2;
  return static_cast<size_t>(p);
}

// The i-th braille character of a chart row (3 bytes each), if any.
std::string_view braille_at(const std::string& row, size_t i) {
  // An index past the end yields an empty view, which callers must tell apart from a blank cell.
  // The view points into `row`, so the row has to outlive it.
  if ((i + 1) * 3 > row.size()) return {};
  return std::string_view(row).substr(i * 3, 3);
}

std::string title_head(const MetricView& view) {
  return view.label + " (latest " + core::format_metric(view.label, view.latest) + ")";
}

// Range of the finite values among `values` whose step lies in [a, b].
std::pair<double, double> finite_range(const std::vector<double>& values,
                                       const std::vector<uint64_t>& steps, uint64_t a,
                                       uint64_t b) {
  double lo = INFINITY, hi = -INFINITY;
  const size_t n = std::min(values.size(), steps.size());
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i]) || steps[i] < a || steps[i] > b) continue;
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  // The bounds are still inverted only when no value was counted. A single value gives lo == hi
  // and is returned as that zero-width range.
  if (lo > hi) return {0.0, 1.0};
  return {lo, hi};
}

// Sets each segment's lo and hi to the range of the finite smoothed values
// whose step it holds (both ends inclusive), or [0, 1] when it holds none.
void scale_segments(std::vector<Segment>& segs, const std::vector<double>& values,
                    const std::vector<uint64_t>& steps) {
  // The binary search below needs end steps that never decrease. That holds when no segment is
  // reversed and each starts at or after the end of the one before; an equal step is allowed
  // because build_segments makes neighbours share their boundary.
  bool ordered = true;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].start_step > segs[i].end_step) ordered = false;
    if (i > 0 && segs[i].start_step < segs[i - 1].end_step) ordered = false;
  }
  if (!ordered) {
    // Checkpoints out of step order: segments may overlap; scan each one.
    for (Segment& seg : segs) {
      const auto [lo, hi] = finite_range(values, steps, seg.start_step, seg.end_step);
      seg.lo = lo;
      seg.hi = hi;
    }
    return;
  }
  // Ordered end to end, the segments holding a step are a contiguous run
  // (more than one only where segments meet), found by binary search.
  std::vector<double> lo(segs.size(), INFINITY), hi(segs.size(), -INFINITY);
  const size_t n = std::min(values.size(), steps.size());
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) continue;
    const uint64_t s = steps[i];
    // Finds the first segment ending at or after the sample. With [0, 100] and [100, 200], step
    // 100 lands on the first and the loop goes on to the second, so both scales include the
    // boundary sample; step 101 goes straight to the second.
    size_t k = static_cast<size_t>(
        std::lower_bound(segs.begin(), segs.end(), s,
                         [](const Segment& seg, uint64_t v) { return seg.end_step < v; }) -
        segs.begin());
    for (; k < segs.size() && segs[k].start_step <= s; ++k) {
      lo[k] = std::min(lo[k], values[i]);
      hi[k] = std::max(hi[k], values[i]);
    }
  }
  for (size_t k = 0; k < segs.size(); ++k) {
    segs[k].lo = lo[k] > hi[k] ? 0.0 : lo[k];
    segs[k].hi = lo[k] > hi[k] ? 1.0 : hi[k];
  }
}

}  // namespace

Color phase_tint(core::Phase phase) {
  switch (phase) {
    case core::Phase::Train: return std::nullopt;
    case core::Phase::Eval: return Rgb{44, 37, 24};
    case core::Phase::Test: return Rgb{44, 32, 24};
    case core::Phase::Checkpoint: return Rgb{38, 36, 34};
    case core::Phase::Warmup: return Rgb{36, 34, 32};
  }
  return std::nullopt;
}

LabelledSegments build_segments(const std::vector<uint64_t>& cuts,
                                const std::vector<double>& smoothed,
                                const std::vector<uint64_t>& steps, uint64_t first_step,
                                uint64_t last_step, const std::deque<Checkpoint>& checkpoints) {
  LabelledSegments out;
  uint64_t start = first_step;
  // Each segment begins where the previous one ended: cuts {100} over steps 0 to 250 give [0, 100]
  // and [100, 250]. The 0 and 1 are placeholders until scale_segments runs, and labels stay
  // parallel to segments by index.
  auto add = [&](uint64_t end, std::string label) {
    out.segments.push_back(Segment{start, end, 0.0, 1.0});
    out.labels.push_back(std::move(label));
    start = end;
  };
  for (uint64_t c : cuts) {
    std::string label;
    for (const Checkpoint& cp : checkpoints) {
      if (cp.step == c) {
        label = cp.label;
        break;
      }
    }
    add(c, std::move(label));
  }
  add(last_step, "current");
  scale_segments(out.segments, smoothed, steps);
  return out;
}

std::vector<Line> compose_chart_lines(const StepChart& chart, const StepChart* baseline_chart,
                                      const std::deque<PhaseSpan>& phases,
                                      const std::deque<Checkpoint>& checkpoints,
                                      uint64_t tint_until) {
  std::vector<Line> lines;
  if (chart.rows.empty()) return lines;
  const auto& cols = chart.column_steps;
  const size_t ncols = cols.size();

  std::vector<Color> tints(ncols);
  // Stops at the first column past the limit, which relies on column steps ascending; the
  // remaining columns keep no tint.
  for (size_t i = 0; i < ncols && cols[i] <= tint_until; ++i) {
    // Searching from the back lets the last listed phase that has started by this column win. A
    // column before every phase stays untinted.
    for (auto it = phases.rbegin(); it != phases.rend(); ++it) {
      if (it->step <= cols[i]) {
        tints[i] = phase_tint(it->phase);
        break;
      }
    }
  }
  std::vector<bool> marked(ncols, false);
  if (ncols > 0) {
    const uint64_t first_col = cols.front(), last_col = cols.back();
    for (const Checkpoint& cp : checkpoints) {
      if (cp.step < first_col || cp.step > last_col) continue;
      // A checkpoint between two columns goes to the later one: with columns at 0, 10 and 20, step
      // 11 marks 20. Several checkpoints can share one marker, although the title counts each of
      // them.
      size_t i = static_cast<size_t>(std::lower_bound(cols.begin(), cols.end(), cp.step) -
                                     cols.begin());
      marked[std::min(i, ncols - 1)] = true;
    }
  }

  lines.reserve(chart.rows.size());
  for (size_t r = 0; r < chart.rows.size(); ++r) {
    const std::string& row = chart.rows[r];
    const std::string* base_row =
        baseline_chart && r < baseline_chart->rows.size() ? &baseline_chart->rows[r] : nullptr;
    const size_t n = std::min(row.size() / 3, ncols);
    Line line;
    for (size_t i = 0; i < n; ++i) {
      std::string_view ch = braille_at(row, i);
      Rgb colour = kTerracotta;
      // Cells are taken whole, so a single live dot hides the baseline's dots in that cell. The
      // baseline has to be tried before the marker, because the marker only fills a cell that is
      // still blank.
      if (ch == kBlank && base_row) {
        const std::string_view b = braille_at(*base_row, i);
        if (!b.empty() && b != kBlank) {
          ch = b;
          colour = kBaselineColour;
        }
      }
      if (ch == kBlank && marked[i]) {
        ch = kMarker;
        colour = kWarmGray;
      }
      const Style style{colour, tints[i], false};
      if (!line.empty() && line.back().style == style)
        line.back().text += ch;
      else
        line.push_back(Span{std::string(ch), style});
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

ChartSeries chart_series(const MetricView& view) {
  ChartSeries out;
  // The whole history: every sample while it is short, its columns' points
  // once thinned.
  const std::vector<core::SamplePoint> points = view.history.drawn(0, UINT64_MAX, 0);
  out.steps.reserve(points.size());
  std::vector<double> values;
  values.reserve(points.size());
  for (const core::SamplePoint& p : points) {
    out.steps.push_back(p.step);
    values.push_back(p.value);
  }
  out.smoothed = ema_smooth_seeded(values, smoothing_window(values.size()));
  const auto [lo, hi] = finite_range(out.smoothed, out.steps, 0, UINT64_MAX);
  std::tie(out.lo, out.hi) = round_value_range(lo, hi);
  return out;
}

ChartPanel render_chart(const UiState& state, const MetricView& view, size_t w, size_t h) {
  return render_chart(state, view, chart_series(view), w, h);
}

ChartPanel render_chart(const UiState& state, const MetricView& view, const ChartSeries& series,
                        size_t w, size_t h) {
  const std::vector<uint64_t>& steps = series.steps;
  const std::vector<double>& smoothed = series.smoothed;
  const uint64_t first_step = steps.empty() ? 0 : steps.front();
  const uint64_t last_step = steps.empty() ? 0 : steps.back();

  ChartPanel panel;
  const double lo = series.lo, hi = series.hi;
  const StepAxis axis = choose_step_axis(first_step, last_step, 2 * w);
  panel.scaled = !steps.empty();
  panel.lo = lo;
  panel.hi = hi;
  panel.first_step = axis.start;
  panel.last_step = w == 0 ? last_step : axis.end(w);
  // A finished run gets no more samples: its axis ends at its last step.
  const bool exact = state.finished && !steps.empty();
  if (exact) {
    panel.first_step = first_step;
    panel.last_step = last_step;
  }
  auto draw = [&](const std::vector<double>& values, const std::vector<uint64_t>& at) {
    return exact ? render_braille_steps_scaled(values, at, w, lo, hi, h, first_step, last_step)
                 : render_braille_on_axis(values, at, w, h, lo, hi, axis);
  };

  const core::BaselineSeries* base = nullptr;
  for (const core::BaselineSeries& b : state.baseline) {
    if (b.label == view.label) {
      base = &b;
      break;
    }
  }
  std::vector<uint64_t> kept_steps;
  std::vector<double> kept_values;
  bool base_in_range = false;
  if (base) {
    std::vector<uint64_t> bs;
    std::vector<double> bv;
    const size_t m = std::min(base->steps.size(), base->values.size());
    for (size_t i = 0; i < m; ++i) {
      if (base->steps[i] < first_step || base->steps[i] > last_step) continue;
      bs.push_back(base->steps[i]);
      bv.push_back(base->values[i]);
    }
    base_in_range = !bs.empty();
    const std::vector<double> bsm = ema_smooth_seeded(bv, smoothing_window(bv.size()));
    for (size_t i = 0; i < bsm.size(); ++i) {
      if (std::isfinite(bsm[i]) && bsm[i] >= lo && bsm[i] <= hi) {
        kept_steps.push_back(bs[i]);
        kept_values.push_back(bsm[i]);
      }
    }
  }
  size_t marked = 0;
  for (const Checkpoint& cp : state.checkpoints)
    if (cp.step >= first_step && cp.step <= last_step) ++marked;

  const StepChart chart = draw(smoothed, steps);
  // Phases tint the columns up to the newest sample; the axis beyond is
  // still to come.
  const uint64_t tint_until = steps.empty() ? 0 : last_step;
  panel.title = title_head(view);
  if (marked > 0) panel.title += "  ·  ┊ " + std::to_string(marked) + (marked == 1 ? " checkpoint" : " checkpoints");
  if (!kept_values.empty()) {
    const StepChart base_chart = draw(kept_values, kept_steps);
    panel.title += "  ·  ╌ baseline";
    panel.lines = compose_chart_lines(chart, &base_chart, state.phases, state.checkpoints, tint_until);
    return panel;
  }
  if (base_in_range) panel.title += "  ·  baseline off-scale";
  panel.lines = compose_chart_lines(chart, nullptr, state.phases, state.checkpoints, tint_until);
  return panel;
}

}  // namespace zilk::tui
