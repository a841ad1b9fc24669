#include "engine/stats.h"

#include <cmath>

namespace zilk::engine {

std::vector<DerivedMetric> Ema::on_event(const core::Event& event) {
  auto sample = find_sample(event, source_);
  if (!sample || !std::isfinite(sample->value)) return {};
  double x = sample->value;
  value_ = value_ ? alpha_ * x + (1.0 - alpha_) * *value_ : x;
  return {DerivedMetric{name_, *value_}};
}

}  // namespace zilk::engine
