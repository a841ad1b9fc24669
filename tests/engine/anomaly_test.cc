#include "engine/anomaly.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zilk::engine {
namespace {

using core::AlertRecord;
using core::Event;
using core::MetricId;
using core::Phase;
using core::Severity;

constexpr MetricId kLoss{0};
constexpr MetricId kOther{1};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Event loss_at(uint64_t step, double v) { return core::Metric{kLoss, v, step, 0, Phase::Train}; }

// A "Loss" detector fed `values` at steps 1, 2, ...; returns the alerts of
// the last value.
std::vector<AlertRecord> last_alerts(const std::vector<double>& values) {
  AnomalyDetector d("Loss", kLoss);
  std::vector<AlertRecord> alerts;
  for (size_t i = 0; i < values.size(); ++i) alerts = d.detect(loss_at(i + 1, values[i]));
  return alerts;
}

TEST(AnomalyDetector, Spike) {
  auto alerts = last_alerts({1.0, 1.1, 0.9, 1.0, 1.1, 9.0});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (AlertRecord{Severity::Warning,
                                    "Loss spiked at step 6 (z-score 95.4) \u2014 this may be a "
                                    "transient blip.",
                                    6}));
}

TEST(AnomalyDetector, NegativeSpikeKeepsItsSign) {
  auto alerts = last_alerts({1.0, 1.1, 0.9, 1.0, 1.1, -7.0});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "Loss spiked at step 6 (z-score -95.9) \u2014 this may be a transient blip.");
}

TEST(AnomalyDetector, WhenNothingIsCompared) {
  struct Case {
    const char* label;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"fifth value has only four before it", {1.0, 1.1, 0.9, 1.0, 50.0}},
      {"zero spread", {2.0, 2.0, 2.0, 2.0, 2.0, 1000.0}},
      // History {-1, 1, -1, 1, 0}: mean 0, s = 1, so x = 4 gives z = 4.0.
      {"z exactly at the threshold", {-1.0, 1.0, -1.0, 1.0, 0.0, 4.0}},
  };
  ASSERT_EQ(last_alerts({-1.0, 1.0, -1.0, 1.0, 0.0, 4.001}).size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(last_alerts(c.values).empty());
  }
}

TEST(AnomalyDetector, NonFiniteValues) {
  struct Case {
    double value;
    const char* message;
  };
  const Case cases[] = {
      {kNaN, "Loss became NaN at step 3 \u2014 you may want to pause and check your data."},
      {kInf, "Loss became infinite at step 3 \u2014 you may want to pause and check your data."},
      {-kInf, "Loss became infinite at step 3 \u2014 you may want to pause and check your data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    AnomalyDetector d("Loss", kLoss);
    d.detect(loss_at(1, 1.0));
    d.detect(loss_at(2, 1.0));
    auto alerts = d.detect(loss_at(3, c.value));
    EXPECT_EQ(alerts, (std::vector<AlertRecord>{{Severity::Critical, c.message, 3}}));
    EXPECT_EQ(d.history_len(), 2u);
  }
}

TEST(AnomalyDetector, NaNDoesNotDisturbLaterStatistics) {
  AnomalyDetector d("Loss", kLoss);
  const double values[] = {1.0, 1.1, 0.9, 1.0, 1.1};
  uint64_t step = 1;
  for (double v : values) EXPECT_TRUE(d.detect(loss_at(step++, v)).empty());
  EXPECT_EQ(d.detect(loss_at(step++, kNaN)).size(), 1u);
  auto alerts = d.detect(loss_at(step, 9.0));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "Loss spiked at step 7 (z-score 95.4) \u2014 this may be a transient blip.");
}

TEST(AnomalyDetector, LevelShiftIsAbsorbed) {
  AnomalyDetector d("Loss", kLoss);
  uint64_t step = 0;
  for (int i = 0; i < 50; ++i) d.detect(loss_at(step++, i % 2 ? 1.0 : 1.2));
  EXPECT_EQ(d.history_len(), 50u);
  // Shifting to 100: the first shifted samples are reported, and once
  // enough have entered the window the spread hides the rest.
  size_t reported = 0;
  for (int i = 0; i < 60; ++i) reported += d.detect(loss_at(step++, 100.0)).size();
  EXPECT_GE(reported, 1u);
  EXPECT_LT(reported, 60u);
  EXPECT_EQ(d.history_len(), 50u);
  // With the window all 100s the spread is 0: nothing is reported.
  EXPECT_TRUE(d.detect(loss_at(step++, 5.0)).empty());
}

TEST(AnomalyDetector, OtherEventsLeaveItAlone) {
  AnomalyDetector d("Loss", kLoss);
  EXPECT_TRUE(d.detect(core::Metric{kOther, kNaN, 1, 0, Phase::Train}).empty());
  EXPECT_TRUE(d.detect(core::PhaseChange{Phase::Eval}).empty());
  EXPECT_TRUE(d.detect(core::MetricsBatch{1, 0, Phase::Train, {{kOther, 1.0}}}).empty());
  EXPECT_EQ(d.history_len(), 0u);
}

TEST(AnomalyDetector, BatchUsesFirstValueOfTheWatchedId) {
  AnomalyDetector d("Loss", kLoss);
  auto alerts = d.detect(core::MetricsBatch{4, 0, Phase::Eval, {{kOther, kNaN}, {kLoss, kNaN}, {kLoss, 1.0}}});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].step, 4u);
  alerts = d.detect(core::MetricsBatch{5, 0, Phase::Eval, {{kLoss, 1.0}, {kLoss, kNaN}}});
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(d.history_len(), 1u);
}

}  // namespace
}  // namespace zilk::engine
