// Run directories: their names, and the small pretty-JSON documents that
// describe a run (run.meta at start, config.json, summary.json at finish).
//
// Layout of a run directory:
//   events.jsonl    one event per line, appended during the run
//   metrics.jsonl   one metric row per line, appended during the run
//   run.meta        RunMetaFile, written at start
//   config.json     the run's configuration document (a sidecar writes it
//                   when the client's RUN_STARTED arrives)
//   summary.json    Summary, written at finish
// Runs of older sidecars hold the two logs only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace zilk::store {

// run.meta's "mode": the in-process engine (a program embedding it, `zilk
// demo`), or the sidecar (`zilk engine`, under `zilk slurm-wrap` too, and
// the engine the Python client starts).
inline constexpr std::string_view kModeEmbedded = "embedded";
inline constexpr std::string_view kModeSidecar = "sidecar";

// One attempt of a run after its first (a continued run): where its lines
// begin in each log (the sizes the logs had when it began). The run's one
// history goes on from the step of the attempt's first row in metrics.jsonl:
// whatever the run recorded before it at that step or later is superseded.
// Within one attempt every row stands as logged, a lower step included.
//
// "recorded_secs": the time the run had recorded when the attempt began
// (its earlier attempts' sum), so that it is kept even when the attempt is
// killed before its first heartbeat; absent in files of older recorders.
struct Attempt {
  uint64_t metrics_offset = 0;
  uint64_t events_offset = 0;
  std::optional<double> recorded_secs{};
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

struct RunMetaFile {
  core::Uuid run_id;
  std::string project;
  double start_time_secs = 0;
  // The recorder that wrote the run: kModeEmbedded or kModeSidecar. Runs
  // recorded before it meant that may say "file" (or "embedded"/"sidecar"
  // as their environment suggested); readers take any string.
  std::string mode;
  // The run's context from its client, each written only when set (after
  // the four keys above, in this order); older files have none of them.
  std::optional<std::string> name{};
  std::vector<std::string> tags{};
  std::optional<std::string> notes{};
  // Where the run is recorded, written after the fields above when known:
  // "host", "pid", and under SLURM "slurm" (job_id, array_job_id,
  // array_task_id, job_name, step_id, restart_count, nodelist: strings as
  // SLURM gives them). Readers ignore keys they do not know.
  core::JsonValue::Object identity{};
  // The attempts after the first, in order ("attempts", written last, only
  // for a continued run).
  std::vector<Attempt> attempts{};
  core::JsonValue to_json() const;
};

struct Summary {
  core::Uuid run_id;
  std::string project;
  double duration_secs = 0;
  core::FinishReason reason = core::FinishReason::Completed;
  uint64_t steps = 0;
  // Events of the stream that were not persisted, whatever lost them.
  uint64_t dropped = 0;
  // What each log lacks, written after `dropped` when known (summaries of
  // older recorders have neither): "dropped_rows", the rows the recorder
  // made (of the metric events it received and its machine samples) that
  // metrics.jsonl lacks; "dropped_events", the lines events.jsonl lacks:
  // every event of the stream that was not persisted, and the recorder's
  // own alerts that were lost. A record that is a row and an event line
  // counts in each file it is missing from.
  std::optional<uint64_t> dropped_rows{};
  std::optional<uint64_t> dropped_events{};
  // How the run ended, written after the fields above when known: "signal"
  // (the stop signal the recorder received, "SIGTERM"), "exit_status" (the
  // training command's), "host", "restarts".
  core::JsonValue::Object ending{};
  // What the run recorded besides metric values (store::MediaCounts), last
  // when any came; null otherwise.
  core::JsonValue media{};
  core::JsonValue to_json() const;
};

// A task of a SLURM job array, as a run directory's name carries it: the
// array's job id, the task's id and the array's highest task id (decimal
// digits each, as SLURM gives them; the highest may be empty).
struct ArrayTask {
  std::string array_job_id;
  std::string task_id;
  std::string task_max;
};
// The task of an array job that this process belongs to, from SLURM's
// SLURM_ARRAY_JOB_ID, SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_MAX; nothing
// outside an array job, or when they are not decimal numbers.
std::optional<ArrayTask> slurm_array_task();

// "<project>_YYYYMMDD_HHMMSS" of start time t (UTC; before the epoch counts
// back; NaN is the epoch; the fraction is cut off). A run of an array task:
// "<project>_<array job id>_<task id>_YYYYMMDD_HHMMSS", the task id padded
// with zeros to the width of the highest task id (at most 7 digits), so
// that the runs of one array sort by task, whenever each started.
std::string run_dir_name(std::string_view project, double t, const std::optional<ArrayTask>& task = std::nullopt);

// Refuses project names that would not stay one directory under the log
// directory: empty, ".", "..", or containing '/' or NUL.
core::Status validate_project_name(std::string_view project);

// Creates a new run directory under log_dir (and any missing parents, 0777
// before the umask) and returns its path: log_dir/run_dir_name(project, t,
// task) when that name is free, else the first free of that name with
// "_2", "_3", ... appended. A directory that exists already is never
// reused, so runs started in the same second each get their own.
core::Result<std::filesystem::path> create_run_dir(const std::filesystem::path& log_dir,
                                                   std::string_view project, double t,
                                                   const std::optional<ArrayTask>& task = std::nullopt);
inline constexpr unsigned kMaxRunDirSuffix = 100000;

// Writes `value` as pretty JSON to dir/name, replacing any contents: through
// a temporary file renamed into place, so a crash or a full disk leaves the
// old file or the new one, whole. The name itself is replaced, never a file
// a symbolic link there names.
core::Status write_json(const std::filesystem::path& dir, std::string_view name,
                        const core::JsonValue& value);

core::Result<RunMetaFile> read_run_meta(const std::filesystem::path& file);
core::Result<Summary> read_summary(const std::filesystem::path& file);
// Decoders over text, for callers that already hold the bytes.
core::Result<RunMetaFile> parse_run_meta(std::string_view text);
core::Result<Summary> parse_summary(std::string_view text);

// Seconds since the Unix epoch with fraction; 0 before the epoch.
double wall_clock_secs();

}  // namespace zilk::store
