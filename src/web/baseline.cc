/*
 * Writes baseline series as compact JSON by appending to one string, with baseline_json wrapping
 * the series that append_series_json writes.
 */
#include "web/baseline.h"

#include "core/json.h"

namespace zilk::web {

void append_series_json(std::string& out, const core::BaselineSeries& s) {
  out += "{\"label\":";
  core::append_json_string(out, s.label);
  out += ",\"steps\":[";
  for (size_t i = 0; i < s.steps.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(s.steps[i]);
  }
  out += "],\"values\":[";
  // Steps and values are written by their own lengths; a reader can pair them by position only if
  // the caller keeps both equally long.
  for (size_t i = 0; i < s.values.size(); ++i) {
    if (i) out += ',';
    core::append_json_number(out, s.values[i]);
  }
  out += "]}";
}

std::string baseline_json(const Baseline& b) {
  std::string out = "{\"metrics\":[";
  for (size_t i = 0; i < b.metrics.size(); ++i) {
    if (i) out += ',';
    append_series_json(out, b.metrics[i]);
  }
  out += "]}";
  return out;
}

}  // namespace zilk::web
