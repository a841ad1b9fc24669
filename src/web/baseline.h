// Immutable series documents: the baseline overlay of the live dashboard and
// the runs of the project dashboard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/series.h"

namespace zilk::web {

struct Baseline {
  std::vector<core::BaselineSeries> metrics;
};

// {"label":...,"steps":[...],"values":[...]} (non-finite values as null).
void append_series_json(std::string& out, const core::BaselineSeries& s);
// {"metrics":[series...]}
std::string baseline_json(const Baseline& b);

struct ProjectRun {
  std::string name;  // the run directory's name
  std::vector<core::BaselineSeries> metrics;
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
