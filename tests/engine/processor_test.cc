#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/stats.h"
#include "engine/throughput.h"

namespace zilk::engine {
namespace processor_test {

using core::Event;
using core::MetricId;
using core::Phase;

constexpr MetricId kLoss{0};
constexpr MetricId kLr{1};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Event batch(uint64_t step, std::vector<std::pair<MetricId, double>> values) {
  return core::MetricsBatch{step, 0, Phase::Train, std::move(values)};
}
Event metric(MetricId id, double v, uint64_t step = 0) {
  return core::Metric{id, v, step, 0, Phase::Train};
}

// Feeds samples of kLoss to a fresh Ema; the outputs, with NaN for "none".
std::vector<double> ema_outputs(double alpha, const std::vector<double>& samples) {
  Ema ema("loss_ema", alpha, kLoss);
  std::vector<double> out;
  for (double x : samples) {
    auto d = ema.on_event(metric(kLoss, x));
    if (d.empty()) {
      out.push_back(kNaN);
    } else {
      EXPECT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].name, "loss_ema");
      out.push_back(d[0].value);
    }
  }
  return out;
}

TEST(Ema, Averages) {
  struct Case {
    const char* label;
    double alpha;
    std::vector<double> in;
    std::vector<double> want;  // NaN: no output
  };
  const Case cases[] = {
      {"first sample seeds, then blends", 0.1, {10, 20}, {10, 11}},
      {"alpha 1 follows the samples", 1.0, {3, -2, 7.5}, {3, -2, 7.5}},
      {"non-finite samples are skipped", 0.5, {kNaN, 4, kInf, -kInf, 8}, {kNaN, 4, kNaN, kNaN, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ema_outputs(c.alpha, c.in);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.want[i]))
        EXPECT_TRUE(std::isnan(got[i])) << i;
      else
        EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
    }
  }
}

TEST(Ema, PicksItsSourceOutOfEvents) {
  Ema ema("loss_ema", 0.5, kLoss);
  EXPECT_TRUE(ema.on_event(metric(kLr, 1.0)).empty());
  EXPECT_TRUE(ema.on_event(batch(1, {{kLr, 1.0}})).empty());
  EXPECT_TRUE(ema.on_event(core::PhaseChange{Phase::Eval}).empty());
  EXPECT_FALSE(ema.value());
  // The first pair with the source id counts; the duplicate is ignored.
  auto d = ema.on_event(batch(2, {{kLr, 9.0}, {kLoss, 2.0}, {kLoss, 100.0}}));
  EXPECT_EQ(d, (std::vector<DerivedMetric>{{"loss_ema", 2.0}}));
  d = ema.on_event(batch(3, {{kLoss, 4.0}}));
  EXPECT_EQ(d, (std::vector<DerivedMetric>{{"loss_ema", 3.0}}));
}

TEST(Throughput, RateAndEta) {
  Throughput tp(100);
  EXPECT_TRUE(tp.observe(10, 1.0).empty());
  EXPECT_EQ(tp.observe(20, 2.0),
            (std::vector<DerivedMetric>{{"steps_per_sec", 10.0}, {"eta_secs", 8.0}}));
}

TEST(Throughput, WithoutTotalOnlyRate) {
  Throughput tp(std::nullopt);
  tp.observe(0, 0.0);
  EXPECT_EQ(tp.observe(5, 0.5), (std::vector<DerivedMetric>{{"steps_per_sec", 10.0}}));
}

TEST(Throughput, StaleStepsAreIgnoredAndStayOutOfTheWindow) {
  Throughput tp(std::nullopt);
  tp.observe(10, 1.0);
  EXPECT_TRUE(tp.observe(10, 1.5).empty());
  EXPECT_TRUE(tp.observe(5, 1.7).empty());
  // Rate still measured from (1.0, 10): the ignored ones never entered.
  EXPECT_EQ(tp.observe(20, 3.0), (std::vector<DerivedMetric>{{"steps_per_sec", 5.0}}));
}

TEST(Throughput, ZeroElapsedTimeYieldsNothingButEntersTheWindow) {
  Throughput tp(std::nullopt);
  tp.observe(1, 1.0);
  EXPECT_TRUE(tp.observe(2, 1.0).empty());
  // The step-2 entry is in the window: a repeat of step 2 is stale.
  EXPECT_TRUE(tp.observe(2, 2.0).empty());
  EXPECT_EQ(tp.observe(3, 2.0), (std::vector<DerivedMetric>{{"steps_per_sec", 2.0}}));
}

TEST(Throughput, WindowKeepsTheNewest64) {
  Throughput tp(std::nullopt);
  // Observation i (1-based) at t = i with step i*i: the rate over the
  // window tells which observation is the oldest kept.
  std::vector<DerivedMetric> last;
  for (uint64_t i = 1; i <= 65; ++i) last = tp.observe(i * i, double(i));
  // Oldest kept is observation 2: (65^2 - 2^2) / (65 - 2).
  ASSERT_EQ(last.size(), 1u);
  EXPECT_DOUBLE_EQ(last[0].value, (65.0 * 65 - 4) / 63);
  last = tp.observe(66 * 66, 66.0);
  EXPECT_DOUBLE_EQ(last[0].value, (66.0 * 66 - 9) / 63);
}

TEST(Throughput, EtaIsZeroPastTheTotal) {
  Throughput tp(100);
  tp.observe(140, 1.0);
  EXPECT_EQ(tp.observe(150, 2.0),
            (std::vector<DerivedMetric>{{"steps_per_sec", 10.0}, {"eta_secs", 0.0}}));
}

TEST(Throughput, OnEventUsesTheEventsStep) {
  Throughput tp(std::nullopt);
  EXPECT_TRUE(tp.on_event(core::PhaseChange{Phase::Eval}).empty());
  EXPECT_TRUE(tp.on_event(batch(1, {})).empty());
  // Same step again (a Metric of the batch's step) counts once.
  EXPECT_TRUE(tp.on_event(metric(kLoss, 1.0, 1)).empty());
  // A later step on the real clock: a positive rate, no eta.
  std::vector<DerivedMetric> d;
  for (uint64_t s = 2; d.empty() && s < 100000; ++s) d = tp.on_event(batch(s, {}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].name, "steps_per_sec");
  EXPECT_GT(d[0].value, 0.0);
}

}  // namespace processor_test
}  // namespace zilk::engine
