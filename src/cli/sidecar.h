// The sidecar recording commands: `zilk engine` (persist the events one
// training process sends over a Unix socket) and `zilk slurm-wrap` (run a
// training command beside its own engine, the batch-job pattern).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace zilk::cli {

struct EngineArgs {
  std::string project;
  std::filesystem::path socket;
  std::optional<std::filesystem::path> log_dir;
  // The project is provisional: the client's RUN_STARTED names it.
  bool project_from_client = false;
  // The engine's end of a supervising wrapper's channel (ingest/gate.h):
  // the training command's end comes on it; the engine says on it why it
  // cannot start, or its run directory once it listens, and each stop
  // signal it takes.
  std::optional<int> supervisor_fd;
  // Anomaly detectors: another spike threshold, and metrics not watched.
  std::optional<double> alert_z;
  std::vector<std::string> no_alerts;
  // "off" or seconds between samples of the machine's own metrics.
  std::optional<std::string> system_metrics;
  // The run's media limits (items, bytes of images and texts).
  std::optional<uint64_t> media_max_count;
  std::optional<uint64_t> media_max_bytes;
  // Continue a run rather than start one: "latest" (the project's newest),
  // a run directory or a run id.
  std::optional<std::string> resume;
};

// Returns the exit status to end with (0, or 128 + signal number after a
// stop signal), or an error to report.
CmdExit cmd_engine(const EngineArgs& args);

struct WrapArgs {
  std::optional<std::string> project;  // else the client's, or SLURM_JOB_NAME
  std::optional<std::filesystem::path> socket;
  std::optional<std::filesystem::path> log_dir;
  // Fail without running the training command when recording cannot start.
  bool require_recording = false;
  // Every task of a distributed job records, each in its own run.
  bool all_ranks = false;
  std::optional<double> alert_z;
  std::vector<std::string> no_alerts;
  std::optional<std::string> system_metrics;
  std::optional<uint64_t> media_max_count;
  std::optional<uint64_t> media_max_bytes;
  // The engine's --resume (else as $ZILK_RESUME says).
  std::optional<std::string> resume;
  std::vector<std::string> command;
};

// Returns the exit status the process must end with: the training command's
// (its exit code, or 128 + signal number), or an error to report.
CmdExit cmd_slurm_wrap(const WrapArgs& args);

}  // namespace zilk::cli
