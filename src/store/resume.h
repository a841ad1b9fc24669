// Continuing a run directory: a requeued cluster job, or a training script
// restarted from a checkpoint, records into the run it recorded before.
//
// The logs are appended to, never rewritten: steps logged again after a
// restart from an earlier checkpoint follow the rows they replace, and
// readers show one history (the rows a later, lower step supersedes are
// left out). The summary of an earlier attempt goes while the run records
// again; what it counted (losses, restarts) is carried into the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/meta.h"

namespace zilk::store {

// Which run to continue: "latest" (the newest run of the project), a run
// directory (a path, or a directory name under the log directory), or a
// run id.
core::Result<std::filesystem::path> find_run_to_resume(const std::filesystem::path& log_dir, std::string_view what,
                                                       std::string_view project);

// The run a SLURM job recorded before it was requeued: the newest run
// under log_dir whose run.meta names the same job id and array task id
// (and, unless `project` is empty, the same project). Nothing when there is
// none.
std::optional<std::filesystem::path> find_slurm_run(const std::filesystem::path& log_dir, std::string_view job_id,
                                                    std::string_view array_task_id, std::string_view project);

// An earlier attempt's record, read when a run directory is continued.
struct ResumedRun {
  RunMetaFile meta;
  // Restarts before this one (run.meta's "restarts").
  uint64_t restarts = 0;
  // The losses and the duration the earlier attempts' summary counted.
  uint64_t dropped = 0;
  double duration_secs = 0;
  // The step of the last metric row.
  uint64_t last_step = 0;
  // Steps of the rows the earlier attempts' history shows, in file order
  // (non-decreasing), the machine's own rows left out: a step logged again
  // supersedes the rows from that step on.
  std::vector<uint64_t> history;
  // How many rows of `history` a new attempt starting at `step` keeps.
  uint64_t rows_kept_before(uint64_t step) const;
};

// Makes `run_dir` ready to be recorded into again: refuses a run whose
// recorder still runs (a fresh heartbeat of a live process), reads run.meta
// and the summary, cuts a torn last line off each log (a killed writer's
// half line, which the next line would otherwise join), and removes
// summary.json so that the run reads as running. Errors name the file.
// Without `check_live` a heartbeat is not asked (a requeued job: the
// scheduler ended the earlier attempt, maybe on another host, whose last
// heartbeat can be recent).
core::Result<ResumedRun> prepare_resume(const std::filesystem::path& run_dir, bool check_live = true);

}  // namespace zilk::store
