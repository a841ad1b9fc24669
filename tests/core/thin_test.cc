#include "core/thin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zilk::core {
namespace thin_test {
namespace {

// Each column keeps what a chart draws of its samples: the first, lowest,
// highest and last finite value and the first non-finite one, in order.
TEST(Decimate, KeepsWhatEachColumnDraws) {
  const double nan = std::nan("");
  const std::vector<double> v = {5, 1, 9, nan, 4, 3,  // column 0: first 5, low 1, high 9, NaN, last 3
                                 2, 2, 2, 2, 2, 2};   // column 1: all equal
  const auto keep = decimate(v.size(), 2, [&](size_t i) { return v[i]; });
  EXPECT_EQ(keep, (std::vector<size_t>{0, 1, 2, 3, 5, 6, 11}));
  EXPECT_EQ(decimate(8, 2, [&](size_t i) { return v[i]; }).size(), 8u);  // short: every point
}

// A long series is thinned to a bounded number of columns that still show
// its first and last sample and its extremes, and counts every sample.
TEST(ThinSeries, HeldWholeThenInColumnsThatKeepTheExtremes) {
  ThinSeries s(100, 16, 8);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> noise(0, 1);
  const uint64_t n = 100000;
  for (uint64_t i = 0; i < n; ++i) s.add(i, i == 4242 ? 50.0 : i == 77777 ? -50.0 : noise(rng));
  EXPECT_FALSE(s.whole());
  EXPECT_EQ(s.count(), n);
  EXPECT_EQ(s.lowest(), -50.0);
  EXPECT_EQ(s.highest(), 50.0);
  const auto drawn = s.drawn(0, UINT64_MAX, 0);
  EXPECT_LE(drawn.size(), 2 * 16 * kKeptPerColumn);
  EXPECT_EQ(drawn.front().step, 0u);
  EXPECT_EQ(drawn.back().step, n - 1);
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end(), [](auto& a, auto& b) { return a.step < b.step; }));
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](auto& p) { return p.step == 4242 && p.value == 50.0; }));
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](auto& p) { return p.step == 77777 && p.value == -50.0; }));
  EXPECT_EQ(s.count_in(0, UINT64_MAX), n);
  // The newest samples stay exact.
  ASSERT_EQ(s.newest_held(), 8u);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(s.newest(k).step, n - 8 + k);
}

// Cutting from a step leaves nothing at or after it, whole or thinned, and
// what is left is counted and ends where the new last sample says.
TEST(ThinSeries, CutFromAStepLeavesOnlyWhatCameBefore) {
  struct Case {
    const char* name;
    uint64_t samples, cut;
    size_t keep;
  };
  const Case cases[] = {
      {"whole", 50, 20, 100},
      {"thinned", 5000, 3000, 100},
      {"thinned, cut into the tail", 5000, 4998, 100},
      {"thinned, cut to before everything", 5000, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThinSeries s(c.keep, 16, 8);
    for (uint64_t i = 0; i < c.samples; ++i) s.add(i, static_cast<double>(i));
    s.cut_from(c.cut);
    const auto drawn = s.drawn(0, UINT64_MAX, 0);
    for (const auto& p : drawn) EXPECT_LT(p.step, c.cut);
    for (size_t k = 0; k < s.newest_held(); ++k) EXPECT_LT(s.newest(k).step, c.cut);
    EXPECT_EQ(s.count(), s.count_in(0, UINT64_MAX));
    EXPECT_LE(s.count(), c.cut);
    if (s.empty()) {
      EXPECT_EQ(c.cut, 0u);
      continue;
    }
    EXPECT_EQ(s.last(), static_cast<double>(s.last_step()));
    EXPECT_EQ(drawn.back().step, s.last_step());
    // The history goes on from the cut.
    s.add(c.cut, -1.0);
    EXPECT_EQ(s.last_step(), c.cut);
    EXPECT_EQ(s.lowest(), -1.0);
  }
}

}  // namespace
}  // namespace thin_test
}  // namespace zilk::core
