/*
 * Picks the deployment mode from an explicit choice, the environment or the kind of stdout.
 * detect_mode takes a fresh snapshot with from_env and hands it to decide, which reads nothing but
 * that snapshot and its argument. An override travels as raw text and is parsed in decide.
 */
#include "core/mode.h"

#include <unistd.h>

#include <cstdlib>

#include "core/utf8.h"

namespace zilk::core {

std::string_view to_string(DeployMode m) {
  switch (m) {
    case DeployMode::Embedded: return "embedded";
    case DeployMode::Sidecar: return "sidecar";
    case DeployMode::File: return "file";
  }
  return "file";
}

Result<DeployMode, std::string> parse_mode(std::string_view text) {
  std::string t(trim_unicode_space(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "embedded") return DeployMode::Embedded;
  if (t == "sidecar") return DeployMode::Sidecar;
  if (t == "file") return DeployMode::File;
  return std::string(text);
}

DeployEnv DeployEnv::from_env() {
  DeployEnv env;
  if (const char* m = std::getenv("ZILK_MODE"); m && is_valid_utf8(m)) env.mode_override = m;
  env.ssh = std::getenv("SSH_CONNECTION") != nullptr;
  env.slurm = std::getenv("SLURM_JOB_ID") != nullptr;
  env.stdout_tty = ::isatty(STDOUT_FILENO) == 1;
  return env;
}

DeployMode DeployEnv::decide(std::optional<DeployMode> explicit_mode) const {
  if (explicit_mode) return *explicit_mode;
  // Text that parse_mode rejects is passed over without an error, so an override of "auto" in an
  // ssh session still gives Sidecar.
  if (mode_override) {
    if (auto m = parse_mode(*mode_override)) return *m;
  }
  if (ssh || slurm) return DeployMode::Sidecar;
  if (stdout_tty) return DeployMode::Embedded;
  return DeployMode::File;
}

DeployMode detect_mode(std::optional<DeployMode> explicit_mode) {
  return DeployEnv::from_env().decide(explicit_mode);
}

}  // namespace zilk::core
