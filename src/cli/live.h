// The terminal dashboard commands: `zilk watch` and `zilk tui`, and the live
// sources that feed a dashboard (socket reader, run-directory tailer).
#pragma once

#include <filesystem>
#include <optional>

#include "cli/command.h"

namespace zilk::cli {

CmdStatus cmd_watch(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& compare);
CmdStatus cmd_tui(const std::optional<std::filesystem::path>& run_dir,
                  const std::optional<std::filesystem::path>& socket,
                  const std::optional<std::filesystem::path>& compare);

}  // namespace zilk::cli
