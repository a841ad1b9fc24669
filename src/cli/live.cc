#include "cli/live.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include "cli/report.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "ingest/live.h"
#include "store/export.h"
#include "store/meta.h"
#include "store/run_dir.h"
#include "store/runs.h"
#include "tui/app.h"
#include "tui/tty.h"

namespace zilk::cli {
std::vector<core::BaselineSeries> load_compare(const std::optional<std::filesystem::path>& compare) {
  if (!compare) return {};
  // A dashboard goes past lines that do not read, as it does in the run it
  // follows.
  store::SkippedLines skipped;
  auto loaded = store::load_baseline(*compare, &skipped);
  if (skipped) core::warn("--compare baseline: went past " + store::describe_skipped(skipped));
  if (!loaded) {
    std::fprintf(stderr, "zilk: could not load --compare baseline %s: %s\n",
                 core::escape_for_terminal(compare->native()).c_str(),
                 core::escape_for_terminal(loaded.error().to_string()).c_str());
    return {};
  }
  return std::move(*loaded);
}

std::string run_dir_display_name(const std::filesystem::path& run_dir) {
  std::error_code ec;
  std::filesystem::path named = std::filesystem::absolute(run_dir, ec).lexically_normal();
  if (!named.has_filename()) named = named.parent_path();
  return named.filename().native();
}

CmdStatus run_dashboard(core::Receiver<core::Event> events, const tui::LabelList& labels,
                        std::vector<core::BaselineSeries> baseline, core::Backlog backlog,
                        const tui::StateProbe& probe, const std::filesystem::path& run_dir) {
  tui::UiState state = tui::UiState::with_labels(labels);
  if (!run_dir.empty()) {
    state.run_dir_name = core::escape_for_terminal(run_dir_display_name(run_dir));
    state.run_dir_path = core::escape_for_terminal(run_dir.native());
  }
  state.set_baseline(std::move(baseline));
  state.take_backlog(std::move(backlog));
  auto st = tui::run_terminal(std::move(events), std::move(state), probe);
  return st;
}

CmdStatus check_watch_target(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string shown = core::escape_for_terminal(path.native());
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    // A run's metrics file that its recorder has yet to create.
    std::error_code parent_ec;
    if (path.filename() == store::kMetricsFile && fs::is_directory(path.parent_path().empty() ? "." : path.parent_path(), parent_ec))
      return {};
    return core::ZilkError::message("no run directory or metrics file at " + shown);
  }
  if (!fs::is_directory(st)) return {};
  std::error_code file_ec;
  if (fs::exists(path / store::kMetricsFile, file_ec) || fs::exists(path / store::kEventsFile, file_ec)) return {};
  fs::directory_iterator it(path, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const fs::path sub = it->path();
    if (!fs::is_directory(sub, kind_ec)) continue;
    if (fs::exists(sub / store::kRunMetaFile, kind_ec) || fs::exists(sub / store::kMetricsFile, kind_ec) ||
        fs::exists(sub / store::kEventsFile, kind_ec))
      return core::ZilkError::message(shown + " is a log directory (its subdirectories are runs): watch one of them (zilk watch " +
                                      core::escape_for_terminal((path / "RUN").native()) +
                                      "), or the newest with: zilk watch --latest --log-dir " + shown);
  }
  return {};
}

CmdStatus cmd_watch_latest(const std::filesystem::path& log_dir,
                           const std::optional<std::filesystem::path>& compare) {
  auto runs = store::list_runs(log_dir, print_run_warning);
  if (!runs) return runs.error();
  if (runs->empty())
    return core::ZilkError::message("no runs under " + core::escape_for_terminal(log_dir.native()));
  const std::filesystem::path run = log_dir / runs->front().name;
  std::fprintf(stderr, "zilk: watching %s\n", core::escape_for_terminal(run.native()).c_str());
  return cmd_watch(run, compare);
}

CmdStatus cmd_watch(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& compare) {
  if (auto st = check_watch_target(path); !st) return st;
  // Before any thread starts, so that every thread inherits the mask.
  (void)tui::block_exit_signals();
  std::vector<core::BaselineSeries> baseline = load_compare(compare);
  auto tailer = ingest::spawn_run_dir_tailer(path, tui::UiState().limits());
  if (!tailer) {
    const core::ZilkError& e = tailer.error();
    return e.kind() == core::ZilkError::Kind::Io ? core::ZilkError::message(e.detail()) : e;
  }
  // A run whose recorder stopped reporting shows "lost" (its heartbeat
  // is stale, or names a process of this host that is gone).
  namespace fs = std::filesystem;
  const fs::path run_dir = store::run_dir_of(path);
  const tui::StateProbe probe = [run_dir, host = store::host_name()](tui::UiState& state) {
    auto run = store::RunDir::open(run_dir);
    state.lost = run && run->status(store::wall_clock_secs(), host).state == store::RunState::Lost;
  };
  CmdStatus result =
      run_dashboard(std::move(tailer->events), tailer->labels, std::move(baseline), std::move(tailer->backlog), probe,
                    run_dir);
  tailer->stop->store(true);
  tailer->thread.join();
  return result;
}

CmdStatus cmd_tui(const std::optional<std::filesystem::path>& run_dir,
                  const std::optional<std::filesystem::path>& socket,
                  const std::optional<std::filesystem::path>& compare) {
  // The run directory wins when both sources are given; the socket is then ignored.
  if (run_dir) return cmd_watch(*run_dir, compare);
  if (!socket) return core::ZilkError::message("specify --run-dir or --socket");
  (void)tui::block_exit_signals();
  std::vector<core::BaselineSeries> baseline = load_compare(compare);
  auto events = ingest::spawn_socket_reader(*socket);
  if (!events) return events.error();
  // A socket supplies only events, so the dashboard starts with no labels, preface or probe.
  return run_dashboard(std::move(*events), {}, std::move(baseline));
}

}  // namespace zilk::cli
