#include "engine/anomaly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zilk::engine {
namespace anomaly_test {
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

TEST(AnomalyDetector, HugeZScoreKeepsEveryDigit) {
  // History {-1, 1, -1, 1, 0}: mean 0 and s = 1, so z is the sample itself,
  // here the finite double with the longest fixed-point form.
  const double x = std::numeric_limits<double>::lowest();
  auto alerts = last_alerts({-1.0, 1.0, -1.0, 1.0, 0.0, x});
  ASSERT_EQ(alerts.size(), 1u);
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.1f", x);
  EXPECT_EQ(alerts[0].message, "Loss spiked at step 6 (z-score " + std::string(digits) +
                                   ") \u2014 this may be a transient blip.");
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

// The detector's rule written out plainly (a deque, two passes in history
// order), to hold the detector's ring and its shortcut for repeated values
// to the same alerts, bit for bit.
class PlainDetector {
 public:
  std::vector<AlertRecord> detect(uint64_t step, double x) {
    if (!std::isfinite(x))
      return {{Severity::Critical,
               std::string("Loss became ") + (std::isnan(x) ? "NaN" : "infinite") + " at step " +
                   std::to_string(step) + " \u2014 you may want to pause and check your data.",
               step}};
    std::vector<AlertRecord> alerts;
    if (const auto ms = mean_and_spread(); ms && ms->second >= std::numeric_limits<double>::epsilon()) {
      const double z = (x - ms->first) / ms->second;
      if (std::abs(z) > 4.0) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.1f", z);
        alerts.push_back({Severity::Warning,
                          "Loss spiked at step " + std::to_string(step) + " (z-score " + buf +
                              ") \u2014 this may be a transient blip.",
                          step});
      }
    }
    history_.push_back(x);
    if (history_.size() > 50) history_.pop_front();
    return alerts;
  }

  // The mean and sample standard deviation of the history, once it has 5.
  std::optional<std::pair<double, double>> mean_and_spread() const {
    const size_t n = history_.size();
    if (n < 5) return std::nullopt;
    double sum = 0;
    for (double v : history_) sum += v;
    const double mean = sum / static_cast<double>(n);
    double sq = 0;
    for (double v : history_) sq += (v - mean) * (v - mean);
    return std::pair{mean, std::sqrt(sq / static_cast<double>(n - 1))};
  }

 private:
  std::deque<double> history_;
};

TEST(AnomalyDetector, AlertsAreThoseOfThePlainRule) {
  // Long runs of one value (whose sums do not come out exact), values that
  // break such a run, the two zeros, non-finite values inside a run, and
  // enough samples to wrap the window several times.
  auto repeat = [](double v, size_t n) { return std::vector<double>(n, v); };
  auto join = [](std::initializer_list<std::vector<double>> parts) {
    std::vector<double> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<double> noisy;
  uint64_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    noisy.push_back(1.0 + static_cast<double>(seed >> 40) / 16777216.0 * (i % 97 == 0 ? 40.0 : 0.1));
  }
  struct Case {
    const char* label;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"a repeated value whose mean is inexact, then others",
       join({repeat(0.1, 120), {0.1000000001, 0.1}, repeat(0.1, 20), {5.0}, repeat(0.1, 55)})},
      // The sums of these runs come out a few units off, so their spread is
      // not 0 and a different value after them is far out.
      {"a run with a spread, then another value",
       join({repeat(3.3, 7), {3.4}, repeat(1000.1, 60), {1000.1, 1001.0}})},
      {"large repeated values", join({repeat(1000.1, 70), {1000.1000000000001}, repeat(1000.1, 3), {1e300},
                                      repeat(1e300, 60), {-1e300}})},
      {"a run that fills the window only after a change",
       join({{3.0, 7.0}, repeat(3.0, 30), {7.0}, repeat(3.0, 49), {3.0, 7.0}, repeat(3.0, 48), {4.0}})},
      {"zero and minus zero", join({repeat(0.0, 30), {-0.0}, repeat(0.0, 30), repeat(-0.0, 60),
                                    {1e-300, 1e-3, -1e-3, 0.0, -0.0, 1.0}})},
      {"non-finite values inside a run",
       join({repeat(2.5, 20), {std::numeric_limits<double>::quiet_NaN()}, repeat(2.5, 40),
             {std::numeric_limits<double>::infinity()}, {2.5, 9.0}})},
      {"noise with rare spikes and runs", join({noisy, repeat(noisy.back(), 80), noisy})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnomalyDetector d("Loss", kLoss);
    PlainDetector plain;
    size_t alerts = 0;
    for (size_t i = 0; i < c.values.size(); ++i) {
      SCOPED_TRACE(i);
      const auto want = plain.detect(i + 1, c.values[i]);
      ASSERT_EQ(d.detect(loss_at(i + 1, c.values[i])), want);
      alerts += want.size();
    }
    EXPECT_GT(alerts, 0u);  // each series says something
  }
}

// A value whose plain z-score is within a few units in the last place of
// +-4 (on either side), or `fallback` while the history is too short.
double near_threshold(const PlainDetector& plain, std::mt19937_64& rng, double fallback) {
  const auto ms = plain.mean_and_spread();
  if (!ms || !(ms->second >= std::numeric_limits<double>::epsilon())) return fallback;
  const auto [mean, s] = *ms;
  const double dir = rng() % 2 ? 1.0 : -1.0;
  const double towards = dir * std::numeric_limits<double>::infinity();
  auto over = [&](double x) { return std::abs((x - mean) / s) > 4.0; };
  // The first value (moving away from the mean) whose z-score is over 4.
  double x = mean + dir * 4.0 * s;
  for (int i = 0; i < 64 && over(x); ++i) x = std::nextafter(x, -towards);
  for (int i = 0; i < 64 && !over(x); ++i) x = std::nextafter(x, towards);
  for (int k = static_cast<int>(rng() % 5); k > 0; --k) x = std::nextafter(x, -towards);
  for (int k = static_cast<int>(rng() % 3); k > 0; --k) x = std::nextafter(x, towards);
  return x;
}

// Streams that make their next value from the step, a seeded generator and
// the plain detector's state; every 53rd value is near the threshold (so
// the window holds one at a time and the spread does not snowball).
using Next = std::function<double(size_t, std::mt19937_64&, const PlainDetector&)>;
struct Stream {
  const char* label;
  Next next;
};

std::vector<Stream> shortcut_streams() {
  auto noise = [](std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53 - 0.5; };
  auto with_near = [](Next base) -> Next {
    return [base](size_t i, std::mt19937_64& rng, const PlainDetector& plain) {
      const double v = base(i, rng, plain);
      return i % 53 == 52 ? near_threshold(plain, rng, v) : v;
    };
  };
  auto walk = std::make_shared<double>(0);
  return {
      {"random walk", with_near([walk, noise](size_t, auto& rng, auto&) { return *walk += noise(rng); })},
      {"smooth decay", with_near([](size_t i, auto&, auto&) { return 1.0 / static_cast<double>(i + 1); })},
      {"noisy level with rare spikes", with_near([noise](size_t i, auto& rng, auto&) {
         return 3.0 + 1e-3 * noise(rng) + (i % 97 == 50 ? 0.5 : 0.0);
       })},
      {"large offset, moderate noise", with_near([noise](size_t, auto& rng, auto&) { return 1e4 + 1e-2 * noise(rng); })},
      // One unit in the last place of 1e8 is 1.5e-8.
      {"1e8 with noise at 1e-8", with_near([noise](size_t, auto& rng, auto&) { return 1e8 + 4e-8 * noise(rng); })},
      // The summing pass drops the noise's low bits: its mean is off by up
      // to about the spread itself.
      {"1e8 with noise at 1e-6", with_near([noise](size_t, auto& rng, auto&) { return 1e8 + 1e-6 * noise(rng); })},
      // The spread of tiny values is below epsilon: only the runs at 1 can report.
      {"around 1e-300, now and then at 1", with_near([noise](size_t i, auto& rng, auto&) {
         return (i % 400 < 300 ? 1e-300 : 1.0) * (1 + noise(rng));
       })},
      {"1e300 among small values", with_near([noise](size_t i, auto& rng, auto&) {
         return i % 61 < 3 ? (i % 2 ? 1e300 : -1e300) : noise(rng);
       })},
      {"zeros, constant runs that then move", with_near([noise](size_t i, auto& rng, auto&) {
         const size_t phase = i % 300;
         if (phase < 80) return i % 2 ? 0.0 : -0.0;
         if (phase < 160) return 2.5;
         return 2.5 + 0.1 * noise(rng);
       })},
      {"non-finite values in between", with_near([noise](size_t i, auto& rng, auto&) {
         if (i % 29 == 5) return std::numeric_limits<double>::quiet_NaN();
         if (i % 31 == 9) return (i % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
         return 0.5 + 0.01 * noise(rng);
       })},
  };
}

TEST(AnomalyDetector, RunningShortcutKeepsEveryAlertOfThePlainRule) {
  for (const auto& c : shortcut_streams()) {
    SCOPED_TRACE(c.label);
    std::mt19937_64 rng(42);
    AnomalyDetector d("Loss", kLoss);
    PlainDetector plain;
    size_t alerts = 0;
    for (size_t i = 0; i < 5000; ++i) {
      const double v = c.next(i, rng, plain);
      SCOPED_TRACE(i);
      const auto want = plain.detect(i + 1, v);
      ASSERT_EQ(d.detect(loss_at(i + 1, v)), want);
      alerts += want.size();
    }
    EXPECT_GT(alerts, 0u);
  }
}

// Two detectors checked side by side raise, in order, the alerts each
// raises alone: every stream paired with every other, so that either lane
// meets every kind of value while the other is quiet, reporting, short of
// history or not finite.
TEST(AnomalyDetector, PairsRaiseTheAlertsOfEachAlone) {
  const std::vector<Stream> streams = shortcut_streams();
  for (size_t i = 0; i < streams.size(); ++i) {
    for (size_t j = 0; j < streams.size(); ++j) {
      if (i == j) continue;
      SCOPED_TRACE(std::string(streams[i].label) + " with " + streams[j].label);
      std::mt19937_64 rng_a(42), rng_b(7);
      AnomalyDetector a("Loss", kLoss), b("Loss", kLoss);
      PlainDetector plain_a, plain_b;
      std::vector<AlertRecord> got;
      for (size_t k = 0; k < 1500; ++k) {
        const double xa = streams[i].next(k, rng_a, plain_a), xb = streams[j].next(k, rng_b, plain_b);
        SCOPED_TRACE(k);
        auto want = plain_a.detect(k + 1, xa);
        for (auto& alert : plain_b.detect(k + 1, xb)) want.push_back(std::move(alert));
        got.clear();
        AnomalyDetector::detect_pair(a, xa, b, xb, k + 1, got);
        ASSERT_EQ(got, want);
      }
    }
  }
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
}  // namespace anomaly_test
}  // namespace zilk::engine
