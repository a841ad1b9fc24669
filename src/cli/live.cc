#include "cli/live.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>
#include <variant>

#include "core/utf8.h"
#include "ingest/live.h"
#include "store/runs.h"
#include "tui/app.h"
#include "tui/tty.h"

namespace zilk::cli {
std::vector<core::BaselineSeries> load_compare(const std::optional<std::filesystem::path>& compare) {
  if (!compare) return {};
  auto loaded = store::load_baseline(*compare);
  if (!loaded) {
    std::fprintf(stderr, "zilk: could not load --compare baseline %s: %s\n",
                 core::escape_for_terminal(compare->native()).c_str(),
                 core::escape_for_terminal(loaded.error().to_string()).c_str());
    return {};
  }
  return std::move(*loaded);
}

CmdStatus run_dashboard(core::Receiver<core::Event> events, const tui::LabelList& labels,
                        std::vector<core::BaselineSeries> baseline,
                        const std::vector<core::Event>& preface) {
  tui::UiState state = tui::UiState::with_labels(labels);
  state.set_baseline(std::move(baseline));
  for (const auto& e : preface) state.apply(e);
  auto st = tui::run_terminal(std::move(events), std::move(state));
  return st;
}

CmdStatus cmd_watch(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& compare) {
  // Before any thread starts, so that every thread inherits the mask.
  (void)tui::block_exit_signals();
  std::vector<core::BaselineSeries> baseline = load_compare(compare);
  auto tailer = ingest::spawn_run_dir_tailer(path);
  if (!tailer) {
    const core::ZilkError& e = tailer.error();
    return e.kind() == core::ZilkError::Kind::Io ? core::ZilkError::message(e.detail()) : e;
  }
  CmdStatus result =
      run_dashboard(std::move(tailer->events), tailer->labels, std::move(baseline), tailer->preface);
  tailer->stop->store(true);
  tailer->thread.join();
  return result;
}

CmdStatus cmd_tui(const std::optional<std::filesystem::path>& run_dir,
                  const std::optional<std::filesystem::path>& socket,
                  const std::optional<std::filesystem::path>& compare) {
  if (run_dir) return cmd_watch(*run_dir, compare);
  if (!socket) return core::ZilkError::message("specify --run-dir or --socket");
  (void)tui::block_exit_signals();
  std::vector<core::BaselineSeries> baseline = load_compare(compare);
  auto events = ingest::spawn_socket_reader(*socket);
  if (!events) return events.error();
  return run_dashboard(std::move(*events), {}, std::move(baseline));
}

}  // namespace zilk::cli
