// The baseline overlay of the live dashboard: an immutable series document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/series.h"

namespace zilk::web {

struct Baseline {
  std::vector<core::BaselineSeries> metrics;
};

// {"label":...,"steps":[...],"values":[...]} (non-finite values as null).
void append_series_json(std::string& out, const core::BaselineSeries& s);
// {"metrics":[series...]}
std::string baseline_json(const Baseline& b);

}  // namespace zilk::web
