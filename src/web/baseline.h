// Immutable series documents: the baseline overlay of the live dashboard and
// the runs of the project dashboard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace zilk::web {

// One metric of a prior run: values[i] was recorded at steps[i].
struct BaselineSeries {
  std::string label;
  std::vector<uint64_t> steps;
  std::vector<double> values;
};

struct Baseline {
  std::vector<BaselineSeries> metrics;
};

// {"label":...,"steps":[...],"values":[...]} (non-finite values as null).
void append_series_json(std::string& out, const BaselineSeries& s);
// {"metrics":[series...]}
std::string baseline_json(const Baseline& b);

using ProjectSeries = BaselineSeries;
struct ProjectRun {
  std::string name;  // the run directory's name
  std::vector<ProjectSeries> metrics;
};
struct Project {
  std::vector<ProjectRun> runs;  // catalogue order
};

// Every run under `log_dir` with all its series; a run whose metrics file is
// missing or unreadable is listed with none. Fails only when the directory
// cannot be listed.
core::Result<Project> load_project(const std::filesystem::path& log_dir);
// {"runs":[{"name":...,"metrics":[series...]}...]}
std::string project_json(const Project& p);

}  // namespace zilk::web
