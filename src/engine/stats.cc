/*
 * Folds each finite sample of one source metric into a running average, seeded by the first, and
 * emits every update.
 */
#include "engine/stats.h"

#include <cmath>

namespace zilk::engine {

void Ema::on_event(const core::Event& event, std::vector<DerivedMetric>& out) {
  auto sample = find_sample(event, source_);
  if (!sample || !std::isfinite(sample->value)) return;
  double x = sample->value;
  // With alpha 0.1, samples 10 then 20 give 10, then 0.1 * 20 + 0.9 * 10 = 11.
  value_ = value_ ? alpha_ * x + (1.0 - alpha_) * *value_ : x;
  out.push_back(DerivedMetric{name_, *value_});
}

}  // namespace zilk::engine
