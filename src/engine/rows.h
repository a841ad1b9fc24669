// Metric rows: how a Metric or MetricsBatch event becomes one metrics.jsonl
// row. The in-process engine and the sidecar recorder both follow this rule,
// so a run reads the same whichever of them recorded it:
//   - the row takes the event's step, epoch and phase;
//   - each (id, value) pair in event order (a Metric is one pair) is put
//     under the id's name; an id that has no name is skipped silently;
//   - a name met twice keeps the later value;
//   - a row is made for every metric event, even when no value had a name.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>

#include "core/registry.h"
#include "core/types.h"

namespace zilk::engine {

// `name_of(MetricId)` returns the name behind an id as `const std::string*`,
// or nullptr when the id has no name. Other events give an empty row at step 0.
template <class NameOf>
  requires std::invocable<NameOf&, core::MetricId>
core::MetricRecord metric_row(const core::Event& event, NameOf&& name_of) {
  core::MetricRecord row;
  if (const auto* m = event.get_if<core::Metric>()) {
    row.step = m->step;
    row.epoch = m->epoch;
    row.phase = m->phase;
    if (const std::string* name = name_of(m->id)) row.values.emplace(*name, m->value);
  } else if (const auto* b = event.get_if<core::MetricsBatch>()) {
    row.step = b->step;
    row.epoch = b->epoch;
    row.phase = b->phase;
    // The named pairs, put in name order (ties in event order) and then
    // appended to the row at its end: no name is copied or moved twice.
    struct Named {
      const std::string* name;
      uint32_t at;
      double value;
    };
    boost::container::small_vector<Named, 16> named;
    for (uint32_t i = 0; i < b->values.size(); ++i) {
      const auto& [id, value] = b->values[i];
      if (const std::string* name = name_of(id)) named.push_back({name, i, value});
    }
    std::sort(named.begin(), named.end(), [](const Named& x, const Named& y) {
      if (x.name != y.name) {
        if (const int c = x.name->compare(*y.name); c != 0) return c < 0;
      }
      return x.at < y.at;
    });
    core::MetricValues::sequence_type ordered;
    ordered.reserve(named.size());
    for (size_t i = 0; i < named.size(); ++i) {
      // Of a name met twice, the later value.
      if (i + 1 < named.size() && (named[i + 1].name == named[i].name || *named[i + 1].name == *named[i].name))
        continue;
      ordered.emplace_back(*named[i].name, named[i].value);
    }
    // Already in order and unique: taken over without comparing again.
    row.values.adopt_sequence(boost::container::ordered_unique_range, std::move(ordered));
  }
  return row;
}

// The row of `event` with names from a metric registry.
core::MetricRecord metric_row(const core::Event& event, const core::MetricRegistry& registry);

}  // namespace zilk::engine
