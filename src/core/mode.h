// How the program is deployed next to a training job, detected from the
// environment and recorded in each run's run.meta.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zilk::core {

enum class DeployMode { Embedded, Sidecar, File };

// "embedded", "sidecar", "file".
std::string_view to_string(DeployMode m);

// Trims white space and ignores ASCII case; the error holds the untouched input.
Result<DeployMode, std::string> parse_mode(std::string_view text);

// The environment facts that decide the mode.
struct DeployEnv {
  std::optional<std::string> mode_override;  // ZILK_MODE, when set and valid UTF-8
  bool ssh = false;                          // SSH_CONNECTION set (any value)
  bool slurm = false;                        // SLURM_JOB_ID set (any value)
  bool stdout_tty = false;

  static DeployEnv from_env();
  // First rule that applies: explicit mode, a parsable override, ssh or slurm
  // (sidecar), a terminal on stdout (embedded), else file.
  DeployMode decide(std::optional<DeployMode> explicit_mode = std::nullopt) const;
};

// Reads the environment on every call and decides.
DeployMode detect_mode(std::optional<DeployMode> explicit_mode = std::nullopt);

}  // namespace zilk::core
