#include "web/baseline.h"

#include "core/json.h"
#include "store/runs.h"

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

core::Result<Project> load_project(const std::filesystem::path& log_dir) {
  auto runs = store::list_runs(log_dir);
  if (!runs) return runs.error();
  Project project;
  project.runs.reserve(runs->size());
  for (const auto& info : *runs) {
    ProjectRun run;
    run.name = info.name;
    if (auto series = store::load_baseline(log_dir / info.name)) run.metrics = std::move(*series);
    project.runs.push_back(std::move(run));
  }
  return project;
}

std::string project_json(const Project& p) {
  size_t points = 0;
  for (const auto& r : p.runs)
    for (const auto& s : r.metrics) points += s.values.size();
  std::string out;
  out.reserve(32 + points * 24);
  out += "{\"runs\":[";
  for (size_t i = 0; i < p.runs.size(); ++i) {
    const auto& r = p.runs[i];
    if (i) out += ',';
    out += "{\"name\":";
    core::append_json_string(out, r.name);
    out += ",\"metrics\":[";
    for (size_t j = 0; j < r.metrics.size(); ++j) {
      if (j) out += ',';
      append_series_json(out, r.metrics[j]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace zilk::web
