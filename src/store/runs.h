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

namespace zilk::store {

struct RunInfo {
  std::string name;  // the run directory's own name
  std::string project;
  double start_time_secs = 0;
  // Present together when summary.json exists and parses.
  std::optional<uint64_t> steps;
  std::optional<double> duration_secs;
  std::optional<std::string> status;
  // The context its client gave the run (run.meta), when it gave any.
  std::optional<std::string> run_name{};
  std::vector<std::string> tags{};
  std::optional<std::string> notes{};
  // A run without a summary whose recorder stopped reporting: its heartbeat
  // is older than kLostAfterSecs, or names a process of this host that is
  // gone. Runs without a heartbeat file are never lost.
  bool lost = false;
  // A run without a summary: how far it got, from its last metric row or
  // its heartbeat (the larger step), and the time from its start to its
  // last sign of life (the metrics file's last write or the heartbeat; the
  // heartbeat alone once lost).
  std::optional<uint64_t> steps_so_far{};
  std::optional<double> duration_so_far{};

  // "COMPLETED", "INTERRUPTED", "FAILED", "lost" or "running".
  std::string status_text() const;
};

// heartbeat.json, rewritten by a run's recorder every few seconds:
// {"time_secs": wall clock, "host": hostname, "pid": recorder's pid,
//  "step": steps so far}.
struct Heartbeat {
  double time_secs = 0;
  std::string host;
  uint64_t pid = 0;
  uint64_t step = 0;
};
inline constexpr double kLostAfterSecs = 60;
core::Result<Heartbeat> read_heartbeat(const std::filesystem::path& run_dir);
// Whether a run with this heartbeat has stopped, at wall-clock time `now`
// on the host named `this_host`.
bool heartbeat_lost(const Heartbeat& beat, double now, std::string_view this_host);
// This machine's host name (empty when unknown).
std::string host_name();
// The step of the last complete row of a metrics file (read from its end),
// if it has one that parses.
std::optional<uint64_t> last_row_step(const std::filesystem::path& metrics_file);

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
// Last value of every metric in the rows a reader shows (none a rewind
// superseded); `path` is a run directory or a metrics file.
// The file is read in ranges of `chunk` bytes on two threads (the same
// answer whatever the range size).
core::Result<std::map<std::string, double>> final_metrics(const std::filesystem::path& path,
                                                          uint64_t chunk = kChunkBytes);
// Every metric as a series of the rows a reader shows, in order of first
// appearance.
core::Result<std::vector<core::BaselineSeries>> load_baseline(const std::filesystem::path& path);

}  // namespace zilk::store
