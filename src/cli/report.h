// Commands that look at past runs: `zilk runs`, `zilk compare`, `zilk export csv`,
// and the plain-text tables they print.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/json.h"
#include "store/runs.h"

namespace zilk::cli {

// Which runs `zilk runs` lists and how.
struct RunsQuery {
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> project;  // only runs of this project
  std::optional<std::string> status;   // only runs whose status_text matches (any case)
  bool json = false;                   // one JSON object per line instead of the table
  std::vector<std::string> config;     // configuration keys shown as columns ("optim.lr")
};
// The statuses --status accepts.
inline constexpr const char* kRunStatuses[] = {"running", "suspended", "lost", "completed", "interrupted", "failed"};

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
// A reader's failure as a command tells it: a line that does not read is
// named, and the way to go on without such lines (--skip-bad-lines) offered.
core::ZilkError explain_bad_line(const core::ZilkError& error);
// One warning saying what lines a reader went past, when it went past any.
void warn_skipped(const store::SkippedLines& skipped);
// The run's rows as store::export_columns lays them out, into `output`
// (replaced once complete) or standard output.
CmdStatus cmd_export_columns(const std::filesystem::path& run_dir, const std::optional<std::filesystem::path>& output,
                             bool skip_bad_lines = false);
// Many runs (`paths` as store::runs_named takes them) into one long table
// with a `run` column (into `output`, or standard output), or into one file
// per run under `output_dir`, on the processors the process may use. A run
// with no metrics file yet is left out with a warning.
CmdStatus cmd_export_csv_many(const std::vector<std::filesystem::path>& paths,
                              const std::optional<std::string>& project,
                              const std::optional<std::filesystem::path>& output,
                              const std::optional<std::filesystem::path>& output_dir, bool skip_bad_lines = false);
// A run's distributions (CSV) or texts (CSV, or JSON lines with `jsonl`)
// from its events.jsonl, to `output` (replaced whole) or standard output.
CmdStatus cmd_export_media(const std::filesystem::path& run_dir, const std::optional<std::filesystem::path>& output,
                           std::string_view kind, bool jsonl, bool skip_bad_lines = false);
// Copies a run's images into `out_dir` as <name>/<step>.<ext>.
CmdStatus cmd_export_images(const std::filesystem::path& run_dir, const std::filesystem::path& out_dir,
                            bool skip_bad_lines = false);
inline constexpr const char* kSkipBadLinesHelp =
    "Go on past lines of the metrics file that do not read (a corrupt line), counting them";

// Left-aligned columns two spaces apart, widths counted in characters
// (Unicode scalar values); the last cell is never padded, so no line ends in
// a space. Every line, the header's included, ends with a line feed. Every
// row must have as many cells as the header.
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// RUN, [NAME,] PROJECT, STEPS, STATUS, DURATION[, JOB][, TASK][, LOST][,
// TAGS] (NAME, JOB (the SLURM job id), TASK (its array task id), LOST and
// TAGS only when some run has them); runs still going show their steps and
// time so far, or "-", and "running", "suspended" or "lost".
// `extra`: more columns after those, a header then one row of cells per run
// (the configuration keys of `runs --config`).
struct ExtraColumns {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> cells;
};
std::string format_runs(const std::vector<store::RunInfo>& runs, const ExtraColumns& extra = {});
// One compact JSON object per run and line: run, project, name, tags, notes,
// start_time_secs, status, steps, duration_secs (null when unknown), the
// losses, slurm_job_id and slurm_array_task_id (null when none).
// `config`: per run, the object of its configuration keys asked for, added
// as "config".
std::string format_runs_json(const std::vector<store::RunInfo>& runs,
                             const std::vector<core::JsonValue>* config = nullptr);

// The name a run is shown under: the run directory's name, also when the
// path is its metrics file; a path without a last component is shown whole.
std::string run_display_name(const std::filesystem::path& p);

// METRIC, the display names of a and b, and Δ (b minus a, signed); values
// as every view shows them (core/format.h: significant digits, units from
// the metric's name, the plain values of a column in one notation), "-" where a run
// lacks the metric, "NaN" for a value stored as null.
std::string format_compare(const std::filesystem::path& a, const std::filesystem::path& b,
                           const std::map<std::string, double>& map_a,
                           const std::map<std::string, double>& map_b);

}  // namespace zilk::cli
