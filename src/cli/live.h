// The terminal dashboard commands: `zilk watch` and `zilk tui`, and the live
// sources that feed a dashboard (socket reader, run-directory tailer).
//
// A live source owns a thread that offers events to a bounded channel
// (kLiveChannelCapacity) without ever waiting: what does not fit, or finds
// the dashboard gone, is dropped. The dashboard reads the other end.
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

inline constexpr size_t kLiveChannelCapacity = 8192;

// A running run-directory tailer. Set `stop` and join `thread` to end it; it
// notices within one polling interval (200 ms).
struct RunDirTailer {
  core::Receiver<core::Event> events;
  tui::LabelList labels;  // names met in the metrics file by the first poll
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// When `socket` is where a `zilk engine` listens (it records a run rather
// than sending one), the directory of the run it records.
std::optional<std::filesystem::path> recording_engine_run_dir(const std::filesystem::path& socket);
// Connects to a sidecar-style socket and reads its frames on a detached
// thread until end of stream or the first error. A recording engine's
// socket is refused with the command that watches its run instead.
core::Result<core::Receiver<core::Event>> spawn_socket_reader(const std::filesystem::path& path);
// Follows a run directory (or a metrics file and the events.jsonl beside
// it). The backlog found by the first poll is queued before returning; an
// unreadable metrics file fails here.
core::Result<RunDirTailer> spawn_run_dir_tailer(const std::filesystem::path& path);
// The baseline series of a prior run; on failure a warning on standard error
// and no baseline.
std::vector<core::BaselineSeries> load_compare(const std::optional<std::filesystem::path>& compare);
// Runs the terminal dashboard on `events` until the user quits. `preface`
// is folded into the dashboard before the first event (what the source
// already knows but will not send again).
CmdStatus run_dashboard(core::Receiver<core::Event> events, const tui::LabelList& labels,
                        std::vector<core::BaselineSeries> baseline,
                        const std::vector<core::Event>& preface = {}, const tui::StateProbe& probe = {});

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
