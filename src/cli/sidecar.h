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

// Returns the exit status to end with (0, or 128 + signal number after a
// stop signal), or an error to report.
CmdExit cmd_engine(const std::string& project, const std::filesystem::path& socket,
                   const std::optional<std::filesystem::path>& log_dir);

// Returns the exit status the process must end with: the training command's
// (its exit code, or 128 + signal number), or an error to report.
CmdExit cmd_slurm_wrap(const std::string& project, const std::optional<std::filesystem::path>& socket,
                       const std::optional<std::filesystem::path>& log_dir, const std::vector<std::string>& command);

// The default socket path: $TMPDIR (or /tmp) / zilk-<SLURM_JOB_ID or pid>.sock.
std::filesystem::path default_wrap_socket();

}  // namespace zilk::cli
