#include "web/baseline.h"

#include "core/json_writer.h"

namespace zilk::web {
namespace {

void write_series(core::JsonWriter& w, const core::BaselineSeries& s) {
  w.begin_object();
  w.key("label").string(s.label);
  w.key("steps").begin_array();
  for (const uint64_t step : s.steps) w.uint(step);
  w.end_array();
  w.key("values").begin_array();
  for (const double v : s.values) w.number(v);
  w.end_array();
  w.end_object();
}

}  // namespace

void append_series_json(std::string& out, const core::BaselineSeries& s) {
  core::JsonWriter w(out);
  write_series(w, s);
}

std::string baseline_json(const Baseline& b) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().key("metrics").begin_array();
  for (const auto& series : b.metrics) write_series(w, series);
  w.end_array().end_object();
  return out;
}

}  // namespace zilk::web
