// Commands that look at past runs: `zilk runs`, `zilk compare`, `zilk export csv`,
// and the plain-text tables they print.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "store/runs.h"

namespace zilk::cli {

// Which runs `zilk runs` lists and how.
struct RunsQuery {
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> project;  // only runs of this project
  std::optional<std::string> status;   // only runs whose status_text matches (any case)
  bool json = false;                   // one JSON object per line instead of the table
};
// The statuses --status accepts.
inline constexpr const char* kRunStatuses[] = {"running", "lost", "completed", "interrupted", "failed"};

CmdStatus cmd_runs(const RunsQuery& query);
// Prints what of a run could not be read, as one warning: "skipping run
// <dir>: <error>" when the listing leaves the run out, else the error (which
// names its file).
void print_run_warning(const std::filesystem::path& run_dir, const store::RunWarning& warning, bool skipped);
// `with_config`: also the configuration keys whose values differ between
// the runs (from their config.json, nested keys joined with "/").
// A line of a metrics file that does not read fails the command, naming the
// file and the line, unless `skip_bad_lines`: such lines are then gone past,
// and a warning says how many and which was the first.
CmdStatus cmd_compare(const std::filesystem::path& run_a, const std::filesystem::path& run_b,
                      bool with_config = false, bool skip_bad_lines = false);
CmdStatus cmd_export_csv(const std::filesystem::path& run_dir,
                         const std::optional<std::filesystem::path>& output, bool skip_bad_lines = false,
                         bool system = false);
inline constexpr const char* kSkipBadLinesHelp =
    "Go on past lines of the metrics file that do not read (a corrupt line), counting them";

// Left-aligned columns two spaces apart, widths counted in characters
// (Unicode scalar values); the last cell is never padded, so no line ends in
// a space. Every line, the header's included, ends with a line feed. Every
// row must have as many cells as the header.
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// RUN, [NAME,] PROJECT, STEPS, STATUS, DURATION[, TAGS] (NAME and TAGS only
// when some run has them); runs still going show their steps and time so
// far, or "-", and "running" or "lost".
std::string format_runs(const std::vector<store::RunInfo>& runs);
// One compact JSON object per run and line: run, project, name, tags, notes,
// start_time_secs, status, steps, duration_secs (null when unknown).
std::string format_runs_json(const std::vector<store::RunInfo>& runs);

// A value with as many significant digits as it needs to read back the
// same (3e-05, 0.25, 1234.5678).
std::string format_value(double v);

// The name a run is shown under: the run directory's name, also when the
// path is its metrics file; a path without a last component is shown whole.
std::string run_display_name(const std::filesystem::path& p);

// METRIC, the display names of a and b, and Δ (b minus a, signed); values
// with their significant digits, "-" where a run lacks the metric, "NaN"
// for a value stored as null.
std::string format_compare(const std::filesystem::path& a, const std::filesystem::path& b,
                           const std::map<std::string, double>& map_a,
                           const std::map<std::string, double>& map_b);

}  // namespace zilk::cli
