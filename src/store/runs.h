// The run catalogue: reading runs back from a log directory (read-only; safe
// while an engine is still writing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/series.h"
#include "store/chunks.h"
#include "store/lines.h"
#include "store/media.h"
#include "store/run_dir.h"

namespace zilk::store {

struct RunInfo {
  std::string name;  // the run directory's own name
  std::string project;
  double start_time_secs = 0;
  // Present together when summary.json exists and parses.
  std::optional<uint64_t> steps;
  std::optional<double> duration_secs;
  std::optional<uint64_t> dropped{};
  // What each log lacks, where the summary says (store::Summary).
  std::optional<uint64_t> dropped_rows{};
  std::optional<uint64_t> dropped_events{};
  // The context its client gave the run (run.meta), when it gave any.
  std::optional<std::string> run_name{};
  std::vector<std::string> tags{};
  std::optional<std::string> notes{};
  // The SLURM job that recorded it and its array task (run.meta's
  // "slurm"."job_id" and "array_task_id"): empty when none.
  std::string slurm_job_id{};
  std::string slurm_array_task_id{};
  // Where it stands (RunDir::status).
  RunStatus status{};
  // A run without a summary: how far it got, from its last metric row or
  // its heartbeat (the larger step), and the time it recorded
  // (RunDir::recorded_so_far); from older recorders, which did not count
  // it, the time from its start to its last sign of life (the newest of its
  // heartbeat and its files' last writes; the heartbeat alone once lost).
  std::optional<uint64_t> steps_so_far{};
  std::optional<double> duration_so_far{};
  // Distributions, texts and images recorded (summary.json, else the
  // heartbeat); nothing when neither says.
  std::optional<MediaCounts> media{};

  // "COMPLETED", "INTERRUPTED", "FAILED", "lost", "suspended" or "running".
  std::string status_text() const { return status.text(); }
};

// Told about something of a run that could not be read; `skipped` when the
// run is left out of the listing for it (its run.meta did not read).
using RunWarnings = std::function<void(const std::filesystem::path& run_dir, const RunWarning& warning, bool skipped)>;

// The run a directory holds, as a listing shows it (nothing for a
// directory without a run.meta, or whose run.meta does not read), from
// what the RunDir read, at wall-clock time `now` on host `this_host`.
std::optional<RunInfo> run_info(const RunDir& run, double now, const std::string& this_host);

// How many run directories of `log_dir` a listing reads at once: a few
// per processor the process may run on a local file system, many more in
// flight on a network one. For anything else that reads every run.
size_t listing_threads(const std::filesystem::path& log_dir);

// Runs one level below log_dir that hold a run.meta, newest first (stable).
// One bad run does not hide the others: a run.meta that cannot be read or
// parsed leaves its run out, and every file that does not read is told to
// `warnings` (in listing order). Only a log directory that cannot be listed
// is an error.
core::Result<std::vector<RunInfo>> list_runs(const std::filesystem::path& log_dir, const RunWarnings& warnings = {});
// Last value of every metric in the rows a reader shows (none a rewind
// superseded); `path` is a run directory or a metrics file. A line that
// does not read is an error, unless `skipped` is given: such lines are then
// gone past and counted there.
// The file is read in ranges of `chunk` bytes on two threads (the same
// answer whatever the range size).
core::Result<std::map<std::string, double>> final_metrics(const std::filesystem::path& path,
                                                          uint64_t chunk = kChunkBytes,
                                                          SkippedLines* skipped = nullptr);
// The runs a command is given: each path a run (a run directory, or its
// metrics file) or a log directory, which stands for the runs one level
// below it that hold a run.meta, newest first (as list_runs; its warnings go
// to `warnings`). A directory is a run when it holds a run.meta or a log
// (names_a_run). `info` is what a listing shows of the run, when it
// has a run.meta that reads. With `project`, only the runs of that project
// (a run without a run.meta has none). A path that is not there is an
// error; so is a log directory with no run in it (a run left out by the
// project filter is not).
// Whether `path` names one run rather than a log directory: anything but a
// directory, or a directory with an entry (of any kind) named run.meta,
// metrics.jsonl or events.jsonl.
bool names_a_run(const std::filesystem::path& path);
struct NamedRun {
  std::filesystem::path path;  // as given, or the log directory joined with the run's name
  std::optional<RunInfo> info;
};
core::Result<std::vector<NamedRun>> runs_named(const std::vector<std::filesystem::path>& paths,
                                               const std::optional<std::string>& project,
                                               const RunWarnings& warnings = {});

// What the rows a reader shows hold of one metric: its last value (NaN
// when stored as null), its lowest and highest values past NaN (NaN when
// every value is), and how many values it has. Bad lines as for
// final_metrics. One pass over the file, every value decoded.
struct MetricStats {
  double last = 0;
  double min = 0, max = 0;
  uint64_t count = 0;
};
core::Result<std::map<std::string, MetricStats>> metric_stats(const std::filesystem::path& path,
                                                              SkippedLines* skipped = nullptr);

// One metric's samples with steps in [from, to] among the rows a reader
// shows, as a chart of `columns` columns draws them (core::ThinSeries; 0
// columns: every sample, thinned past kMaxRangeColumns), and how many there
// are. Rows outside the range are passed over without being decoded, lines
// that do not read are gone past. `scan`: the rewinds of the rows already
// followed (RowFollower::scan), read up to its end; without one, the file is
// scanned first, to its end.
struct MetricRange {
  uint64_t n = 0;
  std::vector<core::SamplePoint> points;
};
inline constexpr size_t kMaxRangeColumns = 1 << 16;
core::Result<MetricRange> read_metric_range(const std::filesystem::path& metrics_file, std::string_view metric,
                                            uint64_t from, uint64_t to, size_t columns,
                                            const RewindScan* scan = nullptr);

// Every metric as a series of the rows a reader shows, in order of first
// appearance; bad lines as for final_metrics.
core::Result<std::vector<core::BaselineSeries>> load_baseline(const std::filesystem::path& path,
                                                              SkippedLines* skipped = nullptr);

}  // namespace zilk::store
