// What every live view of a run (the terminal dashboard, the browser
// dashboard, the sources that feed them) shares besides the event types:
// the names of metric ids a source learned before its first event, and the
// phase spans a view folds from PHASE_CHANGE events.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace zilk::core {

// Metric names by id, as a run directory's rows name them (a later pair for
// the same id replaces an earlier one).
using LabelList = std::vector<std::pair<MetricId, std::string>>;

// A phase that began when the view's step was `step`.
struct PhaseSpan {
  uint64_t step = 0;
  Phase phase = Phase::Train;
};

}  // namespace zilk::core
