// Live sources that feed a dashboard: a socket reader and a run-directory
// tailer.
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

#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"
#include "ingest/watch.h"

namespace zilk::ingest {

inline constexpr size_t kLiveChannelCapacity = 8192;

// A running run-directory tailer. Set `stop` and join `thread` to end it; it
// notices within one polling interval (200 ms).
struct RunDirTailer {
  core::Receiver<core::Event> events;
  LabelList labels;  // names met in the metrics file by the first poll
  // The backlog found by the first poll, for the dashboard to take in before
  // its first event (it would not fit the channel of a long run): each
  // metric's whole history, held as the dashboard holds one.
  core::Backlog backlog;
  // Lines of the metrics file the backlog went past (they did not read).
  store::SkippedLines skipped;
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
// it). The backlog found by the first read is handed back whole, its
// histories held as `limits` say (the dashboard's own); an unreadable
// metrics file fails here.
core::Result<RunDirTailer> spawn_run_dir_tailer(const std::filesystem::path& path, const core::RunLimits& limits);
}  // namespace zilk::ingest
