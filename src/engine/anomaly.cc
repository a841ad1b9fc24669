#include "engine/anomaly.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/processor.h"

namespace zilk::engine {

namespace {

// Fewer earlier values than this and the spread means nothing yet.
constexpr size_t kMinHistory = 5;

// "-4.2", "95.4": exactly one digit after the point, sign kept. Room for
// every finite double: up to 309 digits before the point, sign, point, one.
std::string one_decimal(double z) {
  char buf[320];
  auto res = std::to_chars(buf, buf + sizeof buf, z, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

// Equal as stored: 0.0 and -0.0 differ, which only makes the shortcut rarer.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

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
  const size_t n = history_.size();
  const bool repeats_all = n > 0 && same_run_ == n && same_bits(x, history_.back());
  if (n >= kMinHistory && !repeats_all) {
    // Oldest first: the ring's two contiguous runs.
    const auto runs = {history_.array_one(), history_.array_two()};
    double sum = 0;
    for (const auto& run : runs)
      for (size_t i = 0; i < run.second; ++i) sum += run.first[i];
    const double mean = sum / static_cast<double>(n);
    double sq = 0;
    for (const auto& run : runs)
      for (size_t i = 0; i < run.second; ++i) sq += (run.first[i] - mean) * (run.first[i] - mean);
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

  same_run_ = n > 0 && same_bits(x, history_.back()) ? std::min(same_run_ + 1, kWindow) : 1;
  history_.push_back(x);  // drops the oldest of a full history
  return alerts;
}

}  // namespace zilk::engine
