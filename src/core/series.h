// A metric of a past run as one full series: what the run catalogue loads
// from a metrics file and what both dashboards overlay or chart (the
// terminal's baseline, the browser's baseline and project documents).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zilk::core {

// One sample of a metric: its value and the step it was recorded at.
struct SamplePoint {
  uint64_t step;
  double value;
};

// values[i] was recorded at steps[i]; `label` is the metric name as written
// in metrics.jsonl.
struct BaselineSeries {
  std::string label;
  std::vector<uint64_t> steps;
  std::vector<double> values;
};

}  // namespace zilk::core
