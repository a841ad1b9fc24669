// Metric rows: how a Metric or MetricsBatch event becomes one metrics.jsonl
// row. The in-process engine and the sidecar recorder both follow this rule,
// so a run reads the same whichever of them recorded it:
//   - the row takes the event's step, epoch and phase;
//   - each (id, value) pair in event order (a Metric is one pair) is put
//     under the id's name; an id that has no name is skipped silently;
//   - a name met twice keeps the later value;
//   - a row is made for every metric event, even when no value had a name.
#pragma once

#include <concepts>
#include <string>

#include "core/registry.h"
#include "core/types.h"

namespace zilk::engine {

// `name_of(MetricId)` returns the name behind an id as `const std::string*`,
// or nullptr when the id has no name. Other events give an empty row at step 0.
template <class NameOf>
  requires std::invocable<NameOf&, core::MetricId>
core::MetricRecord metric_row(const core::Event& event, NameOf&& name_of) {
  core::MetricRecord row;
  auto put = [&](core::MetricId id, double value) {
    if (const std::string* name = name_of(id)) row.values.insert_or_assign(*name, value);
  };
  if (const auto* m = event.get_if<core::Metric>()) {
    row.step = m->step;
    row.epoch = m->epoch;
    row.phase = m->phase;
    put(m->id, m->value);
  } else if (const auto* b = event.get_if<core::MetricsBatch>()) {
    row.step = b->step;
    row.epoch = b->epoch;
    row.phase = b->phase;
    for (const auto& [id, value] : b->values) put(id, value);
  }
  return row;
}

// The row of `event` with names from a metric registry.
core::MetricRecord metric_row(const core::Event& event, const core::MetricRegistry& registry);

}  // namespace zilk::engine
