// The run catalogue: reading runs back from a log directory (read-only; safe
// while an engine is still writing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/series.h"

namespace zilk::store {

struct RunInfo {
  std::string name;  // the run directory's own name
  std::string project;
  double start_time_secs = 0;
  // Present together when summary.json exists and parses.
  std::optional<uint64_t> steps;
  std::optional<double> duration_secs;
  std::optional<std::string> status;
};

// Told about a run directory left out of a listing because its run.meta
// could not be read or parsed (the error names the file).
using SkippedRun = std::function<void(const std::filesystem::path& run_dir, const core::ZilkError& error)>;
// Writes "zilk: warning: skipping run <dir>: <error>" as one line to
// standard error, control characters escaped.
void warn_skipped_run(const std::filesystem::path& run_dir, const core::ZilkError& error);

// Runs one level below log_dir that hold a run.meta, newest first (stable).
// One bad run does not hide the others: a run.meta that cannot be read or
// parsed leaves its run out and is reported to `skipped`. Only a log
// directory that cannot be listed is an error.
core::Result<std::vector<RunInfo>> list_runs(const std::filesystem::path& log_dir,
                                             const SkippedRun& skipped = warn_skipped_run);
// Last value of every metric; `path` is a run directory or a metrics file.
core::Result<std::map<std::string, double>> final_metrics(const std::filesystem::path& path);
// Every metric as a series, in order of first appearance.
core::Result<std::vector<core::BaselineSeries>> load_baseline(const std::filesystem::path& path);

}  // namespace zilk::store
