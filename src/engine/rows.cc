/*
 * Adapts a metric registry's id lookup to the shared row-building template.
 */
#include "engine/rows.h"

namespace zilk::engine {

core::MetricRecord metric_row(const core::Event& event, const core::MetricRegistry& registry) {
  return metric_row(event, [&](core::MetricId id) { return registry.name_of(id); });
}

}  // namespace zilk::engine
