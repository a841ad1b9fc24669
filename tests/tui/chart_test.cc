#include "tui/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zilk::tui {
namespace chart_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The dot mask of every character of a chart, row by row.
std::vector<std::vector<int>> masks(const StepChart& c) {
  std::vector<std::vector<int>> out;
  for (const std::string& row : c.rows) {
    std::vector<int> r;
    EXPECT_EQ(row.size() % 3, 0u);
    for (size_t i = 0; i + 2 < row.size(); i += 3) {
      const int m = ((static_cast<unsigned char>(row[i + 1]) & 0x03) << 6) |
                    (static_cast<unsigned char>(row[i + 2]) & 0x3F);
      EXPECT_EQ(static_cast<unsigned char>(row[i]), 0xE2);
      r.push_back(m);
    }
    out.push_back(r);
  }
  return out;
}

// Dot rows (0 = bottom) set in dot column k, from the masks.
std::vector<int> dots_in_column(const StepChart& c, size_t k) {
  const auto m = masks(c);
  const int bits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  const int top = static_cast<int>(4 * m.size()) - 1;
  std::vector<int> ys;
  for (int y = 0; y <= top; ++y) {
    const int d = top - y;
    if (m[d / 4][k / 2] & bits[d % 4][k % 2]) ys.push_back(y);
  }
  return ys;
}

TEST(EmaSmooth, AlphaFromWindowAndNonFiniteCarry) {
  // window 3: alpha 0.5
  const auto out = ema_smooth({kNaN, 2.0, 4.0, kNaN, INFINITY, 8.0}, 3);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_DOUBLE_EQ(out[1], 2.0);
  EXPECT_DOUBLE_EQ(out[2], 3.0);
  EXPECT_DOUBLE_EQ(out[3], 3.0);
  EXPECT_DOUBLE_EQ(out[4], 3.0);
  EXPECT_DOUBLE_EQ(out[5], 5.5);
  // window 0 counts as 1: alpha 1, the values themselves.
  EXPECT_EQ(ema_smooth({1.0, 5.0}, 0), (std::vector<double>{1.0, 5.0}));
}

TEST(InterpAt, EndsInteriorAndTies) {
  const std::vector<std::pair<uint64_t, double>> pts = {{10, 1.0}, {20, 3.0}, {20, 7.0}, {30, 0.0}};
  struct Case {
    uint64_t step;
    double want;
  };
  for (const Case& c : std::vector<Case>{{0, 1.0}, {10, 1.0}, {15, 2.0}, {20, 7.0},
                                         {25, 3.5}, {30, 0.0}, {99, 0.0}}) {
    SCOPED_TRACE(c.step);
    EXPECT_DOUBLE_EQ(interp_at(pts, c.step), c.want);
  }
}

TEST(InterpAt, OutOfOrderPointsStayInside) {
  const std::vector<std::pair<uint64_t, double>> pts = {{50, 1.0}, {10, 2.0}, {5, 3.0}, {90, 4.0}};
  for (uint64_t s = 0; s < 100; ++s) EXPECT_FALSE(std::isnan(interp_at(pts, s)));
}

TEST(BrailleSteps, EmptySizesAndBlankCharts) {
  EXPECT_TRUE(render_braille_steps_scaled({1}, {1}, 0, 0, 1, 3, 0, 1).rows.empty());
  EXPECT_TRUE(render_braille_steps_scaled({1}, {1}, 3, 0, 1, 0, 0, 1).column_steps.empty());
  const std::string blank3 = "\u2800\u2800\u2800";
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<uint64_t> steps;
    double lo, hi;
  };
  for (const Case& c : std::vector<Case>{{"empty", {}, {}, 0, 1},
                                         {"length mismatch", {1, 2}, {1}, 0, 1},
                                         {"lo not finite", {1}, {1}, kNaN, 1},
                                         {"all NaN", {kNaN, kNaN}, {0, 1}, 0, 1},
                                         {"outside steps", {1, 2}, {100, 200}, 0, 1}}) {
    SCOPED_TRACE(c.name);
    const StepChart chart = render_braille_steps_scaled(c.values, c.steps, 3, c.lo, c.hi, 2, 0, 10);
    EXPECT_EQ(chart.rows, (std::vector<std::string>{blank3, blank3}));
    EXPECT_EQ(chart.column_steps, (std::vector<uint64_t>{0, 5, 10}));
  }
}

TEST(BrailleSteps, SingleSampleLiesOnBottomRowAcrossWidth) {
  // one sample: span 1, lo == hi so range 1.0; every dot column reads it.
  const StepChart c = render_braille_steps_scaled({0.7}, {42}, 4, 0.7, 0.7, 2, 42, 42);
  EXPECT_EQ(c.column_steps, (std::vector<uint64_t>{42, 42, 43, 43}));
  EXPECT_EQ(c.rows[0], "\u2800\u2800\u2800\u2800");
  EXPECT_EQ(c.rows[1], "\u28C0\u28C0\u28C0\u28C0");
}

TEST(BrailleSteps, JumpDrawsFullVerticalStroke) {
  // width 1: dot column 0 at step 0 (value 0 -> bottom), column 1 at step 1
  // (value 1 -> top); the second column is filled from bottom to top.
  const StepChart c = render_braille_steps_scaled({0.0, 1.0}, {0, 1}, 1, 0.0, 1.0, 2, 0, 1);
  EXPECT_EQ(c.column_steps, (std::vector<uint64_t>{0}));
  EXPECT_EQ(dots_in_column(c, 0), (std::vector<int>{0}));
  EXPECT_EQ(dots_in_column(c, 1), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BrailleSteps, ValuesClampAndRoundToDotRows) {
  // height 1 (4 dot rows, top 3), values across the scale and beyond it.
  const StepChart c = render_braille_steps_scaled({-5, 0.5, 10}, {0, 1, 2}, 2, 0, 1, 1, 0, 2);
  // Dot column steps: round(k/3 * 2) = 0, 1, 1, 2.
  EXPECT_EQ(dots_in_column(c, 0), (std::vector<int>{0}));
  EXPECT_EQ(dots_in_column(c, 1), (std::vector<int>{0, 1, 2}));  // 0.5*3=1.5 -> 2, joined
  EXPECT_EQ(dots_in_column(c, 2), (std::vector<int>{2}));
  EXPECT_EQ(dots_in_column(c, 3), (std::vector<int>{2, 3}));
}

TEST(BrailleSegments, EachStretchOnItsOwnScaleWithABreak) {
  // Two stretches with very different ranges both span the full height.
  std::vector<double> v;
  std::vector<uint64_t> s;
  for (uint64_t i = 0; i <= 10; ++i) {
    s.push_back(i);
    v.push_back(i <= 5 ? 100.0 + static_cast<double>(i) : 0.001 * static_cast<double>(i));
  }
  const std::vector<Segment> segs = {{0, 5, 100, 105}, {5, 10, 0.006, 0.010}};
  const StepChart c = render_braille_segments(v, s, 6, 2, 0, 10, segs);
  ASSERT_EQ(c.rows.size(), 2u);
  // First dot column: bottom of the first scale; last: top of the second.
  EXPECT_EQ(dots_in_column(c, 0), (std::vector<int>{0}));
  EXPECT_EQ(dots_in_column(c, 11).back(), 7);
  // At the boundary the second segment's first column holds a single dot.
  size_t boundary = 0;
  for (size_t k = 0; k < 12; ++k) {
    const uint64_t step = static_cast<uint64_t>(std::round(k / 11.0 * 10));
    if (step > 5) {
      boundary = k;
      break;
    }
  }
  EXPECT_EQ(dots_in_column(c, boundary).size(), 1u);
}

TEST(BrailleSegments, BlankCases) {
  const std::string blank2 = "\u2800\u2800";
  EXPECT_EQ(render_braille_segments({1}, {1}, 2, 1, 0, 2, {}).rows,
            (std::vector<std::string>{blank2}));
  EXPECT_EQ(render_braille_segments({1}, {}, 2, 1, 0, 2, {{0, 2, 0, 1}}).rows,
            (std::vector<std::string>{blank2}));
  EXPECT_TRUE(render_braille_segments({1}, {1}, 2, 0, 0, 2, {{0, 2, 0, 1}}).rows.empty());
}

TEST(EmaSmoothSeeded, StartsAtTheMeanOfTheFirstWindow) {
  // window 3: alpha 0.5, seed (2 + 4 + 6) / 3
  const auto out = ema_smooth_seeded({kNaN, 2.0, 4.0, kNaN, 6.0}, 3);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_DOUBLE_EQ(out[1], 4.0);
  EXPECT_DOUBLE_EQ(out[2], 4.0);
  EXPECT_DOUBLE_EQ(out[3], 4.0);
  EXPECT_DOUBLE_EQ(out[4], 5.0);
  // Fewer finite values than the window: their mean.
  EXPECT_EQ(ema_smooth_seeded({1.0, kNaN}, 8), (std::vector<double>{1.0, 1.0}));
  EXPECT_TRUE(ema_smooth_seeded({}, 3).empty());
  EXPECT_TRUE(std::isnan(ema_smooth_seeded({kNaN, INFINITY}, 3)[1]));
  // Dropping the oldest of a noisy series moves the smoothed line's start
  // far less than with the first value as the seed.
  std::vector<double> noisy;
  for (int i = 0; i < 200; ++i) noisy.push_back(i % 2 == 0 ? 0.0 : 10.0);
  const std::vector<double> dropped(noisy.begin() + 1, noisy.end());
  const double seeded = std::fabs(ema_smooth_seeded(noisy, 64)[40] - ema_smooth_seeded(dropped, 64)[39]);
  const double plain = std::fabs(ema_smooth(noisy, 64)[40] - ema_smooth(dropped, 64)[39]);
  EXPECT_LT(seeded * 10, plain);
}

TEST(StepAxis, FewestRoundStepsPerDotColumnThatHoldTheSamples) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t first, last;
    size_t dots;
    uint64_t start, dot_steps;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 80, 0, 1},
           {0, 79, 80, 0, 1},
           {0, 80, 80, 0, 2},
           {0, 999, 80, 0, 15},         // 79 × 15 = 1185 >= 999
           {0, 200, 146, 0, 2},
           {1000, 4000, 382, 940, 10},  // start on a multiple of an eighth (47 × 10)
           {5, 6, 2, 5, 1},
           {kMax - 5, kMax, 10, kMax - 5, 1},
       }) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    const StepAxis a = choose_step_axis(c.first, c.last, c.dots);
    EXPECT_EQ(a.start, c.start);
    EXPECT_EQ(a.dot_steps, c.dot_steps);
    EXPECT_GE(a.end(c.dots / 2), c.last);
  }
  // Extremes saturate rather than wrap.
  const StepAxis huge = choose_step_axis(0, kMax, 4);
  EXPECT_EQ(huge.end(2), kMax);
  EXPECT_GE(choose_step_axis(3, 2, 0).dot_steps, 1u);
  // A growing run changes its axis a handful of times, not at every step;
  // a capped history sliding forward moves the start an eighth at a time.
  size_t changes = 0;
  StepAxis prev = choose_step_axis(0, 0, 382);
  for (uint64_t last = 1; last < 20000; ++last) {
    const StepAxis a = choose_step_axis(last > 4096 ? last - 4095 : 0, last, 382);
    EXPECT_GE(a.end(191), last);
    EXPECT_LE(a.start, last > 4096 ? last - 4095 : 0);
    changes += a.start != prev.start || a.dot_steps != prev.dot_steps;
    prev = a;
  }
  EXPECT_LT(changes, 20000u / 200);
}

TEST(RoundValueRange, OutToWholeUnits) {
  struct Case {
    double lo, hi, want_lo, want_hi;
  };
  const double inf = INFINITY;
  for (const Case& c : std::vector<Case>{
           {0.375, 10.0, 0.0, 10.0},
           {0.82, 3.47, 0.5, 3.5},  // unit 0.5 (range / 10 = 0.265)
           {-3.0, 50.0, -10.0, 50.0},
           {0.3, 0.5, 0.3, 0.5},    // already on whole units (0.02)
           {1.0, 1.0, 1.0, 1.0},    // empty range: as it is
           {2.0, 1.0, 2.0, 1.0},
           {-1.7e308, 1.7e308, -1.7e308, 1.7e308},  // the range overflows
           {-inf, 1.0, -inf, 1.0},
       }) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    const auto [lo, hi] = round_value_range(c.lo, c.hi);
    if (std::isfinite(c.want_lo)) EXPECT_NEAR(lo, c.want_lo, 1e-12);
    else EXPECT_EQ(lo, c.want_lo);
    EXPECT_NEAR(hi, c.want_hi, 1e-12);
    if (c.lo < c.hi) {
      EXPECT_LE(lo, c.lo);
      EXPECT_GE(hi, c.hi);
    }
  }
  const auto [nlo, nhi] = round_value_range(kNaN, 1.0);
  EXPECT_TRUE(std::isnan(nlo));
  EXPECT_EQ(nhi, 1.0);
  // A minimum that creeps down keeps the scale until it passes a unit.
  EXPECT_EQ(round_value_range(0.81, 3.47), round_value_range(0.82, 3.47));
}

TEST(BrailleOnAxis, ColumnsUpToTheNewestSampleAndNoFurther) {
  // Steps 0..4 valued 0..4 on 10 dot columns of one step each, 1 row high
  // (dot rows 0..3, scale 0..4).
  std::vector<double> v = {0, 1, 2, 3, 4};
  std::vector<uint64_t> s = {0, 1, 2, 3, 4};
  const StepChart c = render_braille_on_axis(v, s, 5, 1, 0.0, 4.0, StepAxis{0, 1});
  EXPECT_EQ(c.column_steps, (std::vector<uint64_t>{0, 2, 4, 6, 8}));
  for (size_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    if (k <= 4) EXPECT_FALSE(dots_in_column(c, k).empty());
    else EXPECT_TRUE(dots_in_column(c, k).empty());
  }
  EXPECT_EQ(dots_in_column(c, 0), (std::vector<int>{0}));
  EXPECT_EQ(dots_in_column(c, 4), (std::vector<int>{2, 3}));  // a stroke up from 2
  // One more sample changes only its own dot column.
  v.push_back(2);
  s.push_back(5);
  const StepChart d = render_braille_on_axis(v, s, 5, 1, 0.0, 4.0, StepAxis{0, 1});
  for (size_t k = 0; k < 10; ++k) {
    if (k != 5) {
      EXPECT_EQ(dots_in_column(d, k), dots_in_column(c, k)) << k;
    }
  }
  EXPECT_EQ(dots_in_column(d, 5), (std::vector<int>{2, 3}));  // joined to the 3 before
  // Three steps per dot column: a column shows the value at its last step,
  // or the newest sample's while it is incomplete.
  const StepChart e = render_braille_on_axis({0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 2, 2, 0.0, 7.0,
                                             StepAxis{0, 3});
  EXPECT_EQ(e.column_steps, (std::vector<uint64_t>{0, 6}));
  EXPECT_EQ(dots_in_column(e, 0), (std::vector<int>{2}));
  EXPECT_EQ(dots_in_column(e, 1), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(dots_in_column(e, 2).empty());
  // Samples before the axis are left out; so are non-finite ones.
  const StepChart f = render_braille_on_axis({9, kNaN, 1}, {0, 10, 12}, 2, 1, 0.0, 1.0, StepAxis{10, 1});
  EXPECT_TRUE(dots_in_column(f, 0).empty());
  EXPECT_TRUE(dots_in_column(f, 1).empty());
  EXPECT_EQ(dots_in_column(f, 2), (std::vector<int>{3}));
  // Nothing to draw, or nowhere to draw it.
  const std::string blank2 = "\u2800\u2800";
  EXPECT_TRUE(render_braille_on_axis({1}, {1}, 0, 1, 0, 1, {}).rows.empty());
  EXPECT_TRUE(render_braille_on_axis({1}, {1}, 2, 0, 0, 1, {}).rows.empty());
  EXPECT_EQ(render_braille_on_axis({1}, {}, 2, 1, 0, 1, {}).rows, (std::vector<std::string>{blank2}));
  EXPECT_EQ(render_braille_on_axis({1}, {1}, 2, 1, kNaN, 1, {}).rows, (std::vector<std::string>{blank2}));
  EXPECT_EQ(render_braille_on_axis({1}, {100}, 2, 1, 0, 1, {}).rows, (std::vector<std::string>{blank2}));
  // A huge axis saturates instead of wrapping round.
  const StepChart g = render_braille_on_axis({1}, {5}, 3, 1, 0, 1,
                                             StepAxis{5, std::numeric_limits<uint64_t>::max() / 2});
  EXPECT_EQ(g.column_steps.back(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(dots_in_column(g, 0), (std::vector<int>{3}));
}

TEST(RoundToU64, SaturatesAndRoundsHalfAway) {
  EXPECT_EQ(round_to_u64(2.5), 3u);
  EXPECT_EQ(round_to_u64(-3.0), 0u);
  EXPECT_EQ(round_to_u64(kNaN), 0u);
  EXPECT_EQ(round_to_u64(1e30), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace chart_test
}  // namespace zilk::tui
