#include "tui/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zilk::tui {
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

TEST(RoundToU64, SaturatesAndRoundsHalfAway) {
  EXPECT_EQ(round_to_u64(2.5), 3u);
  EXPECT_EQ(round_to_u64(-3.0), 0u);
  EXPECT_EQ(round_to_u64(kNaN), 0u);
  EXPECT_EQ(round_to_u64(1e30), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace zilk::tui
