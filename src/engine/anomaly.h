// AnomalyDetector: watches one metric and turns a non-finite value or a
// sudden jump into an alert with a plain-language message.
//
// A finite sample is compared with the mean and sample standard deviation of
// the (up to 50) finite values before it; with at least 5 of them and a
// spread of at least machine epsilon, |z| > 4 raises a WARNING. The sample
// then joins the history whether reported or not, so a lasting level shift
// stops alerting once the window has absorbed it. A NaN or infinite sample
// raises a CRITICAL alert and never enters the history.
//
// The alerts are exactly those of the plain computation: the mean in one
// pass and the spread in a second, in double, in history order. Two cheap
// tests skip the passes only where they cannot raise an alert: a sample
// equal to every value of a full-enough history (its z-score is at most
// about 1, or the spread is 0), common for metrics that stay put such as a
// learning rate; and a sample that running sums over the history, with
// rigorous error bounds, prove to lie clearly inside the threshold (see
// anomaly.cc). Every other sample gets the two passes.
//
// Thread safety: owned and used by the engine worker thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace zilk::engine {

class AnomalyDetector {
 public:
  static constexpr size_t kWindow = 50;
  static constexpr double kZThreshold = 4.0;

  // `label` names the metric in messages, as logged ("train/loss"); `metric` is watched;
  // |z| above `z` (kZThreshold unless set) is a spike.
  AnomalyDetector(std::string label, core::MetricId metric, double z = kZThreshold)
      : name_(std::move(label)), metric_(metric), z_(z), quiet_z_(z * (1 - 1e-3)) {}

  // Examines one event; empty unless it carries an anomalous sample of the
  // watched metric. Events without that metric leave the state unchanged.
  std::vector<core::AlertRecord> detect(const core::Event& event);
  // The same for a sample of the watched metric taken out of its event
  // (for a batch, the first value of the metric), at `step`.
  std::vector<core::AlertRecord> detect_sample(double x, uint64_t step);
  // The same, adding the alerts to `alerts`.
  void detect_sample(double x, uint64_t step, std::vector<core::AlertRecord>& alerts);
  // Two detectors (not the same one) at once, as a.detect_sample(xa, ...)
  // then b.detect_sample(xb, ...) would do: the same alerts in the same
  // order and the same state after, with their usual checks side by side.
  static void detect_pair(AnomalyDetector& a, double xa, AnomalyDetector& b, double xb, uint64_t step,
                          std::vector<core::AlertRecord>& alerts);

  size_t history_len() const { return history_.size(); }

 private:
  [[gnu::cold, gnu::noinline]] void report_non_finite(double x, uint64_t step,
                                                      std::vector<core::AlertRecord>& alerts) const;
  // The plain computation: the mean, then the spread, in history order.
  [[gnu::noinline]] void two_passes(double x, uint64_t step, std::vector<core::AlertRecord>& alerts) const;
  // True only if the two passes certainly would not report `x`.
  bool surely_quiet(double x) const;
  // True when `x` is up to surely_quiet: finite, with history enough and
  // not a repeat of all of it.
  bool goes_to_precheck(double x) const;
  // surely_quiet of both, a's in bit 0 and b's in bit 1.
  static unsigned surely_quiet_pair(const AnomalyDetector& a, double xa, const AnomalyDetector& b, double xb);
  // Takes finite `x` into the history and the running sums.
  [[gnu::always_inline]] inline void take(double x);
  // Add or take one history value out of the running sums.
  void remember(double h);
  void forget(double h);
  // Recentres the running sums on the history's mean and sums it afresh.
  void rebase();
  // True when the running sums would serve better after a rebase.
  bool sums_are_stale() const;

  // The newest finite values, oldest first; the oldest goes when it is
  // full. Each value is kept twice, kWindow apart, so that the history is
  // always one contiguous run.
  class History {
   public:
    size_t size() const { return size_; }
    bool full() const { return size_ == kWindow; }
    // Oldest first, size() values.
    const double* values() const { return slots_.data() + next_ + kWindow - size_; }
    double front() const { return values()[0]; }
    double back() const { return slots_[next_ + kWindow - 1]; }
    // Adds x as the newest; drops the oldest of a full history.
    void push_back(double x) {
      slots_[next_] = x;
      slots_[next_ + kWindow] = x;
      next_ = next_ + 1 == kWindow ? 0 : next_ + 1;
      size_ += size_ < kWindow;
    }

   private:
    std::array<double, 2 * kWindow> slots_{};
    uint32_t next_ = 0;  // where the next value goes
    uint32_t size_ = 0;
  };

  std::string name_;
  History history_;
  // How many of the newest values in the history have the same bits.
  size_t same_run_ = 0;
  // Running sums over the history of y = fl(h - centre_): p_ of y, q_ of
  // y*y, with ep_ and eq_ bounding their accumulated rounding error.
  double centre_ = 0, p_ = 0, q_ = 0, ep_ = 0, eq_ = 0;
  size_t since_rebase_ = 0;  // values remembered since the last rebase
  core::MetricId metric_;
  double z_;
  double quiet_z_;  // the pre-check's threshold, a margin below z_
};

// Anomaly detector settings by metric name: a name mapped to nothing has
// no detector; one mapped to a threshold is watched with it; the others
// with `default_z`.
struct AlertSettings {
  double default_z = AnomalyDetector::kZThreshold;
  std::map<std::string, std::optional<double>, std::less<>> metrics;

  // The threshold for `name`, or nothing when its detector is off.
  std::optional<double> z_for(std::string_view name) const {
    if (auto it = metrics.find(name); it != metrics.end()) return it->second;
    return default_z;
  }
  // Takes a client's settings: a map of metric name to null (off) or an
  // object {"z": number}. Other shapes are left out.
  void merge_json(const core::JsonValue& settings);
};

}  // namespace zilk::engine
