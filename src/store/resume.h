// Continuing a run directory: a requeued cluster job, or a training script
// restarted from a checkpoint, records into the run it recorded before.
//
// The logs are appended to, never rewritten: the new attempt is noted in
// run.meta (store::Attempt) and its rows follow the earlier ones; readers
// show one history (rewind.h). The summary of an earlier attempt goes while
// the run records again; what it counted (losses, restarts, time) is
// carried into the next. A run is continued by one recorder at a time (its
// RunLock), and only by the user it belongs to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/steps.h"
#include "store/media.h"
#include "store/meta.h"
#include "store/run_lock.h"

namespace zilk::store {

// Which run to continue: "latest" (the project's newest run, when it did
// not complete: INTERRUPTED, FAILED or lost; nothing when it completed or
// there is none, so that a new run is started), a run directory (a path, or
// a directory name under the log directory), or a run id. Runs that belong
// to another user are passed over, each told to `passed_over`.
using PassedOver = std::function<void(const std::string& why)>;
core::Result<std::optional<std::filesystem::path>> find_run_to_resume(const std::filesystem::path& log_dir,
                                                                      std::string_view what, std::string_view project,
                                                                      const PassedOver& passed_over = {});

// The run a SLURM job recorded before it was requeued: the newest run
// under log_dir whose run.meta names the same job id and array task id
// (and, unless `project` is empty, the same project), of this user's runs.
// Nothing when there is none.
std::optional<std::filesystem::path> find_slurm_run(const std::filesystem::path& log_dir, std::string_view job_id,
                                                    std::string_view array_task_id, std::string_view project,
                                                    const PassedOver& passed_over = {});

// An earlier attempt's record, read when a run directory is continued, and
// the run's lock, held from then on (move-only).
struct ResumedRun {
  RunMetaFile meta;
  // Restarts before this one (run.meta's "restarts").
  uint64_t restarts = 0;
  // The losses and the duration the earlier attempts' summary counted (its
  // losses by file unknown when it counted losses without them). Without
  // a summary (an attempt killed outright), the duration is the time the
  // run recorded by its files (RunDir::recorded_so_far).
  uint64_t dropped = 0;
  std::optional<uint64_t> dropped_rows = 0, dropped_events = 0;
  double duration_secs = 0;
  // What the earlier attempts recorded besides metric values (their
  // summary's media): the run's media limits count it.
  MediaCounts media;
  // The highest step of that history (where the run stood).
  uint64_t last_step = 0;
  // The distinct steps of the history the earlier attempts show, the
  // machine's own rows left out (a new attempt from step S keeps those
  // below S).
  core::StepSet steps;
  // The logs' sizes once their torn last lines were cut: where the new
  // attempt's lines begin.
  uint64_t metrics_size = 0, events_size = 0;
  RunLock lock;
};

// Makes `run_dir` ready to be recorded into again: takes its lock (refused
// while another recorder holds it), refuses a run that belongs to another
// user or whose recorder still runs (a fresh heartbeat of a live process),
// reads run.meta and the summary, cuts a torn last line off each log (a
// killed writer's half line, which the next line would otherwise join), and
// removes summary.json so that the run reads as running. Errors name the
// file. Without `check_live` a heartbeat is not asked (a requeued job: the
// scheduler ended the earlier attempt, maybe on another host, whose last
// heartbeat can be recent; its lock, if it still held one, refuses it).
core::Result<ResumedRun> prepare_resume(const std::filesystem::path& run_dir, bool check_live = true);

}  // namespace zilk::store
