#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "engine/stats.h"
#include "engine/throughput.h"

namespace zilk::engine {
namespace processor_test {
namespace {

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

// The rule is core/rate.h's (tested there); the processor names what it
// gives, the time to completion only with a total.
TEST(Throughput, NamesTheRateAndTheTimeToCompletion) {
  struct Case {
    const char* what;
    std::optional<uint64_t> total;
    uint64_t step;
    std::vector<DerivedMetric> want;
  };
  const Case cases[] = {
      {"with a total", 100, 20, {{"steps_per_sec", 10.0}, {"eta_secs", 8.0}}},
      {"without one", std::nullopt, 20, {{"steps_per_sec", 10.0}}},
      {"past the total", 15, 20, {{"steps_per_sec", 10.0}, {"eta_secs", 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Throughput tp(c.total);
    EXPECT_TRUE(tp.observe(10, 1.0).empty());
    EXPECT_TRUE(tp.observe(15, 1.5).empty());  // half a second says nothing yet
    EXPECT_EQ(tp.observe(c.step, 2.0), c.want);
  }
}

TEST(Throughput, OnEventUsesTheEventsStep) {
  Throughput tp(std::nullopt);
  EXPECT_TRUE(tp.on_event(core::PhaseChange{Phase::Eval}).empty());
  EXPECT_TRUE(tp.on_event(batch(1, {})).empty());
  // Same step again (a Metric of the batch's step) counts once.
  EXPECT_TRUE(tp.on_event(metric(kLoss, 1.0, 1)).empty());
  // Later steps on the real clock: a positive rate once they span a
  // second, no eta.
  std::vector<DerivedMetric> d;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint64_t s = 2; d.empty() && std::chrono::steady_clock::now() < deadline; ++s) {
    d = tp.on_event(batch(s, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].name, "steps_per_sec");
  EXPECT_GT(d[0].value, 0.0);
}

}  // namespace
}  // namespace processor_test
}  // namespace zilk::engine
