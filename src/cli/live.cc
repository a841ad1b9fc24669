#include "cli/live.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <variant>

#include "core/thread.h"
#include "core/utf8.h"
#include "ingest/socket.h"
#include "ingest/watch.h"
#include "store/meta.h"
#include "store/runs.h"
#include "tui/app.h"
#include "tui/tty.h"

namespace zilk::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 200ms;
// The tailer sleeps in slices this long so that a stop is seen promptly.
constexpr auto kStopCheck = 20ms;

void offer_all(core::Sender<core::Event>& tx, std::vector<core::Event>& events) {
  for (core::Event& ev : events) (void)tx.try_send(std::move(ev));
}

void tail_loop(ingest::RunDirFeed feed, core::Sender<core::Event> tx,
               std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto metrics = feed.poll_metrics();
    auto log = feed.poll_events();
    if (metrics) offer_all(tx, *metrics);
    if (log) offer_all(tx, *log);
    const auto until = std::chrono::steady_clock::now() + kPollInterval;
    while (!stop->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kStopCheck);
  }
}

// The inode of the listening Unix socket bound at `path`, from
// /proc/net/unix (0 when none is listed).
unsigned long listening_socket_inode(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, st, bound;
    unsigned long inode = 0;
    if (!(fields >> num >> refs >> proto >> flags >> type >> st >> inode >> bound)) continue;
    // Flags 00010000: listening.
    if (flags == "00010000" && (bound == abs.native() || bound == path.native())) return inode;
  }
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> recording_engine_run_dir(const std::filesystem::path& socket) {
  namespace fs = std::filesystem;
  const unsigned long inode = listening_socket_inode(socket);
  if (inode == 0) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    std::optional<fs::path> run_dir;
    std::error_code fd_ec;
    for (fs::directory_iterator fds(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fds != fd_end;
         fds.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fds->path(), link_ec);
      if (link_ec) continue;
      if (target.native() == wanted) holds = true;
      if (target.filename() == "events.jsonl") run_dir = target.parent_path();
    }
    if (!holds) continue;
    // The process listening there: a recording engine writes a run's log.
    std::ifstream cmdline(proc->path() / "cmdline", std::ios::binary);
    std::string argv0, argv1;
    std::getline(cmdline, argv0, '\0');
    std::getline(cmdline, argv1, '\0');
    if (argv1 != "engine" || !run_dir) return std::nullopt;
    return run_dir;
  }
  return std::nullopt;
}

core::Result<core::Receiver<core::Event>> spawn_socket_reader(const std::filesystem::path& path) {
  // A recording engine's socket takes one connection, the training
  // process's, and only reads: a dashboard connecting there would wait for
  // ever (and take the training process's place).
  if (auto run_dir = recording_engine_run_dir(path))
    return core::ZilkError::message(core::escape_for_terminal(path.native()) +
                                    " is the socket of a zilk engine recording a run; watch that run with: zilk watch " +
                                    core::escape_for_terminal(run_dir->native()));
  auto stream = ingest::connect(path);
  if (!stream) return stream.error();
  auto [tx, rx] = core::make_channel<core::Event>(kLiveChannelCapacity);
  core::spawn_thread([fd = std::move(*stream), tx = std::move(tx)]() mutable {
    ingest::FrameReader reader(fd.get(), 8192);
    for (;;) {
      auto frame = ingest::read_frame(reader);
      if (!frame) break;
      auto* ev = std::get_if<core::Event>(&*frame);
      if (!ev) break;
      (void)tx.try_send(std::move(*ev));
    }
  }).detach();
  return std::move(rx);
}

core::Result<RunDirTailer> spawn_run_dir_tailer(const std::filesystem::path& path) {
  ingest::RunDirFeed feed(path);
  auto metrics = feed.poll_metrics();
  if (!metrics) return metrics.error();
  tui::LabelList labels = feed.labels();
  auto log = feed.poll_events();
  auto [tx, rx] = core::make_channel<core::Event>(kLiveChannelCapacity);
  offer_all(tx, *metrics);
  if (log) offer_all(tx, *log);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread = core::spawn_thread(
      [feed = std::move(feed), tx = std::move(tx), stop]() mutable {
        tail_loop(std::move(feed), std::move(tx), std::move(stop));
      });
  return RunDirTailer{std::move(rx), std::move(labels), std::move(stop), std::move(thread)};
}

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
                        const std::vector<core::Event>& preface, const tui::StateProbe& probe) {
  tui::UiState state = tui::UiState::with_labels(labels);
  state.set_baseline(std::move(baseline));
  for (const auto& e : preface) state.apply(e);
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
    if (path.filename() == "metrics.jsonl" && fs::is_directory(path.parent_path().empty() ? "." : path.parent_path(), parent_ec))
      return {};
    return core::ZilkError::message("no run directory or metrics file at " + shown);
  }
  if (!fs::is_directory(st)) return {};
  std::error_code file_ec;
  if (fs::exists(path / "metrics.jsonl", file_ec) || fs::exists(path / "events.jsonl", file_ec)) return {};
  fs::directory_iterator it(path, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const fs::path sub = it->path();
    if (!fs::is_directory(sub, kind_ec)) continue;
    if (fs::exists(sub / "run.meta", kind_ec) || fs::exists(sub / "metrics.jsonl", kind_ec) ||
        fs::exists(sub / "events.jsonl", kind_ec))
      return core::ZilkError::message(shown + " is a log directory (its subdirectories are runs): watch one of them (zilk watch " +
                                      core::escape_for_terminal((path / "RUN").native()) +
                                      "), or the newest with: zilk watch --latest --log-dir " + shown);
  }
  return {};
}

CmdStatus cmd_watch_latest(const std::filesystem::path& log_dir,
                           const std::optional<std::filesystem::path>& compare) {
  auto runs = store::list_runs(log_dir);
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
  auto tailer = spawn_run_dir_tailer(path);
  if (!tailer) {
    const core::ZilkError& e = tailer.error();
    return e.kind() == core::ZilkError::Kind::Io ? core::ZilkError::message(e.detail()) : e;
  }
  // A run whose recorder stopped reporting shows "lost" (its heartbeat
  // is stale, or names a process of this host that is gone).
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path run_dir = fs::is_directory(path, ec) ? path : path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const tui::StateProbe probe = [run_dir, host = store::host_name()](tui::UiState& state) {
    std::error_code exists_ec;
    auto beat = store::read_heartbeat(run_dir);
    state.lost = beat && !fs::exists(run_dir / "summary.json", exists_ec) &&
                 store::heartbeat_lost(*beat, store::wall_clock_secs(), host);
  };
  CmdStatus result = run_dashboard(std::move(tailer->events), tailer->labels, std::move(baseline), {}, probe);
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
  auto events = spawn_socket_reader(*socket);
  if (!events) return events.error();
  return run_dashboard(std::move(*events), {}, std::move(baseline));
}

}  // namespace zilk::cli
