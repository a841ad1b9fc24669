#include "core/rate.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace zilk::core {
namespace rate_test {
namespace {

// (step, time) observations in order, and what each gives.
TEST(RateEstimate, RatesFromWhenStepsAppear) {
  struct Obs {
    uint64_t step;
    double t;
    std::optional<double> rate, eta;
  };
  struct Case {
    const char* what;
    std::optional<uint64_t> total;
    std::vector<Obs> seen;
  };
  const Case cases[] = {
      {"a steady run with a total",
       1000,
       {{0, 0, {}, {}}, {50, 0.5, {}, {}}, {100, 1.0, 100, 9}, {300, 2.0, 150, 700.0 / 150}}},
      {"no total, no time to completion", std::nullopt, {{10, 0, {}, {}}, {20, 2, 5, {}}}},
      {"the same step again says nothing and is not measured from",
       100,
       {{10, 0, {}, {}}, {20, 2, 5, 16}, {20, 3, {}, {}}, {30, 4, 5, 14}}},
      {"steps less than a second apart say nothing", 100, {{1, 0, {}, {}}, {2, 0, {}, {}}, {3, 0.9, {}, {}}, {4, 1, 3, 32}}},
      {"past the total: done", 100, {{90, 0, {}, {}}, {120, 2, 15, 0}}},
      {"a rewind starts over", 100, {{50, 0, {}, {}}, {60, 2, 5, 8}, {10, 3, {}, {}}, {30, 5, 10, 7}}},
      {"a clock set back starts over", std::nullopt, {{10, 5, {}, {}}, {20, 7, 5, {}}, {30, 6, {}, {}}, {40, 8, 5, {}}}},
      {"the window slides",
       std::nullopt,
       {{0, 0, {}, {}}, {10, 10, 1, {}}, {20, 11, 20.0 / 11, {}}, {120, 21, 10, {}}}},
      {"slow steps: each measured from the one before", 10, {{0, 0, {}, {}}, {1, 30, 1.0 / 30, 270}, {3, 60, 2.0 / 30, 105}}},
      {"a step that does not move: nothing, not a rate of 0", 100, {{5, 0, {}, {}}, {5, 2, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RateEstimate r(c.total);
    for (const Obs& o : c.seen) {
      SCOPED_TRACE(o.step);
      auto got = r.observe(o.step, o.t);
      ASSERT_EQ(got.has_value(), o.rate.has_value());
      if (!got) continue;
      EXPECT_DOUBLE_EQ(got->steps_per_sec, *o.rate);
      ASSERT_EQ(got->eta_secs.has_value(), o.eta.has_value());
      if (o.eta) {
        EXPECT_DOUBLE_EQ(*got->eta_secs, *o.eta);
      }
    }
  }
}

// A fast run (a step every millisecond for 40 s, 1000 steps a second and
// more) is measured from its first step until that is 10 s old, then from
// at most one slot before the newest step at least 10 s old (here at most a
// millisecond older than that), however many steps that holds.
// The steps come faster and faster, so the rate tells how old the base is:
// one younger than that gives more, an older one less.
TEST(RateEstimate, AFastRunIsMeasuredOverTheWindow) {
  constexpr double kWindow = RateEstimate::kWindowSecs;
  constexpr double kSlot = kWindow / RateEstimate::kSlots;
  // step(t) = 1e6 (t + t^2): over the `span` seconds before t, 1e6 (1 + 2t - span) a second.
  auto step_at_ms = [](uint64_t ms) { return ms * (1000 + ms); };
  auto rate_over = [](double t, double span) { return 1e6 * (1 + 2 * t - span); };
  const uint64_t total = step_at_ms(60000);
  RateEstimate r(total);
  size_t rates = 0;
  for (uint64_t ms = 0; ms <= 40000; ++ms) {
    const double t = static_cast<double>(ms) / 1000;
    const uint64_t step = step_at_ms(ms);
    auto got = r.observe(step, t);
    ASSERT_EQ(got.has_value(), t >= RateEstimate::kMinSpanSecs) << t;
    if (!got) continue;
    ++rates;
    ASSERT_TRUE(got->eta_secs);
    ASSERT_NEAR(*got->eta_secs * got->steps_per_sec, static_cast<double>(total - step), 1e-3);
    if (t < kWindow) {
      ASSERT_NEAR(got->steps_per_sec, rate_over(t, t), 1e-3) << t;
    } else {
      ASSERT_LE(got->steps_per_sec, rate_over(t, kWindow) + 1e-3) << t;
      ASSERT_GE(got->steps_per_sec, rate_over(t, kWindow + 0.001 + kSlot) - 1e-3) << t;
    }
  }
  EXPECT_EQ(rates, 39001u);
}

// A restart forgets the observations, not the total.
TEST(RateEstimate, RestartKeepsTheTotal) {
  RateEstimate r(100);
  r.observe(10, 0);
  r.restart();
  EXPECT_FALSE(r.observe(20, 1));
  auto got = r.observe(30, 2);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->steps_per_sec, 10);
  EXPECT_DOUBLE_EQ(*got->eta_secs, 7);
}

}  // namespace
}  // namespace rate_test
}  // namespace zilk::core
