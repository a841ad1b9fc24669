/*
 * Reads samples and steps out of events without keeping state: each function tries the event as a
 * Metric, then as a MetricsBatch, whose single step serves all its values.
 */
#include "engine/processor.h"

namespace zilk::engine {

std::optional<Sample> find_sample(const core::Event& event, core::MetricId id) {
  if (const auto* m = event.get_if<core::Metric>()) {
    if (m->id == id) return Sample{m->value, m->step};
    return std::nullopt;
  }
  if (const auto* b = event.get_if<core::MetricsBatch>()) {
    for (const auto& [pid, value] : b->values)
      if (pid == id) return Sample{value, b->step};
  }
  return std::nullopt;
}

std::optional<uint64_t> metric_step(const core::Event& event) {
  if (const auto* m = event.get_if<core::Metric>()) return m->step;
  // A batch with no values still gives its step, though find_sample finds nothing in it.
  if (const auto* b = event.get_if<core::MetricsBatch>()) return b->step;
  return std::nullopt;
}

}  // namespace zilk::engine
