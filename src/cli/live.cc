#include "cli/live.h"

namespace zilk::cli {

CmdStatus cmd_watch(const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
  return std::string("watch: not built yet");
}
CmdStatus cmd_tui(const std::optional<std::filesystem::path>& run_dir,
                  const std::optional<std::filesystem::path>& socket,
                  const std::optional<std::filesystem::path>&) {
  if (!run_dir && !socket) return std::string("specify --run-dir or --socket");
  return std::string("tui: not built yet");
}

}  // namespace zilk::cli
