// The terminal dashboard commands: `zilk watch` and `zilk tui`, fed by the
// live sources of ingest/live.h.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"
#include "tui/app.h"
#include "tui/ui.h"

namespace zilk::cli {

// The baseline series of a prior run; on failure a warning on standard error
// and no baseline.
std::vector<core::BaselineSeries> load_compare(const std::optional<std::filesystem::path>& compare);
// Runs the terminal dashboard on `events` until the user quits. `backlog`
// is taken in before the first event (what the source already knows but
// will not send again). `run_dir`, when the run is read from one, names the
// run in the header until its client gives it a name.
// The name the dashboard's header shows for a run directory given as
// `run_dir`: its own last component, also when given as "." or "run/".
std::string run_dir_display_name(const std::filesystem::path& run_dir);

CmdStatus run_dashboard(core::Receiver<core::Event> events, const tui::LabelList& labels,
                        std::vector<core::BaselineSeries> baseline, core::Backlog backlog = {},
                        const tui::StateProbe& probe = {}, const std::filesystem::path& run_dir = {});

CmdStatus cmd_watch(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& compare);
// `zilk watch --latest`: follows the newest run under `log_dir`.
CmdStatus cmd_watch_latest(const std::filesystem::path& log_dir,
                           const std::optional<std::filesystem::path>& compare);
// What `watch` refuses to follow: a path that does not exist, or a log
// directory (one whose subdirectories are runs). An empty directory is
// fine: a run may be about to start there.
CmdStatus check_watch_target(const std::filesystem::path& path);
CmdStatus cmd_tui(const std::optional<std::filesystem::path>& run_dir,
                  const std::optional<std::filesystem::path>& socket,
                  const std::optional<std::filesystem::path>& compare);

}  // namespace zilk::cli
