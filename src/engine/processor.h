// Processors derive new metrics from a run's metric events.
//
// A processor sees every Metric and MetricsBatch event the engine worker
// takes from its ring, in order, and answers with (name, value) pairs. It
// knows nothing of registries, buses or files: the worker registers the
// derived names and publishes the values.
//
// Thread safety: a processor is owned and used by the worker thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"

namespace zilk::engine {

struct DerivedMetric {
  std::string name;
  double value = 0;
  friend bool operator==(const DerivedMetric&, const DerivedMetric&) = default;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // May update the processor's state; appends what the event derives to
  // `out` (nothing when the event says nothing to it). Appending into one
  // list the worker reuses keeps the per-event path free of allocations.
  virtual void on_event(const core::Event& event, std::vector<DerivedMetric>& out) = 0;
  // The same, as a list of its own.
  std::vector<DerivedMetric> on_event(const core::Event& event) {
    std::vector<DerivedMetric> out;
    on_event(event, out);
    return out;
  }
};

// One observed value of a metric and the step it was taken at.
struct Sample {
  double value = 0;
  uint64_t step = 0;
};

// The sample of `id` carried by a Metric event with that id, or by the first
// pair with that id in a MetricsBatch; nothing for any other event.
std::optional<Sample> find_sample(const core::Event& event, core::MetricId id);

// The step of a Metric or MetricsBatch event; nothing for other events.
std::optional<uint64_t> metric_step(const core::Event& event);

}  // namespace zilk::engine
