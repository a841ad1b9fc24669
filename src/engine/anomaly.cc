#include "engine/anomaly.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/processor.h"

namespace zilk::engine {

namespace {

// Fewer earlier values than this and the spread means nothing yet.
constexpr size_t kMinHistory = 5;

// "-4.2", "95.4": exactly one digit after the point, sign kept.
std::string one_decimal(double z) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, z, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

}  // namespace

std::vector<core::AlertRecord> AnomalyDetector::detect(const core::Event& event) {
  auto sample = find_sample(event, metric_);
  if (!sample) return {};
  const double x = sample->value;
  const uint64_t step = sample->step;

  if (!std::isfinite(x)) {
    std::string msg = name_ + " became " + (std::isnan(x) ? "NaN" : "infinite") + " at step " +
                      std::to_string(step) +
                      " \u2014 you may want to pause and check your data.";
    return {core::AlertRecord{core::Severity::Critical, std::move(msg), step}};
  }

  std::vector<core::AlertRecord> alerts;
  const size_t n = count_;
  if (n >= kMinHistory) {
    // Oldest first: the ring's two contiguous runs, [head_, end) then [0, rest).
    const size_t first_run = std::min(n, kWindow - head_);
    const double* runs[2][2] = {{&history_[head_], &history_[head_] + first_run},
                                {&history_[0], &history_[0] + (n - first_run)}};
    double sum = 0;
    for (const auto& run : runs)
      for (const double* v = run[0]; v != run[1]; ++v) sum += *v;
    const double mean = sum / static_cast<double>(n);
    double sq = 0;
    for (const auto& run : runs)
      for (const double* v = run[0]; v != run[1]; ++v) sq += (*v - mean) * (*v - mean);
    const double s = std::sqrt(sq / static_cast<double>(n - 1));
    if (s >= std::numeric_limits<double>::epsilon()) {
      const double z = (x - mean) / s;
      if (std::abs(z) > kZThreshold) {
        std::string msg = name_ + " spiked at step " + std::to_string(step) + " (z-score " +
                          one_decimal(z) + ") \u2014 this may be a transient blip.";
        alerts.push_back({core::Severity::Warning, std::move(msg), step});
      }
    }
  }

  if (count_ < kWindow) {
    history_[(head_ + count_) % kWindow] = x;
    ++count_;
  } else {
    history_[head_] = x;
    head_ = (head_ + 1) % kWindow;
  }
  return alerts;
}

}  // namespace zilk::engine
