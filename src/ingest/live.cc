#include "ingest/live.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <iterator>
#include <utility>
#include <variant>

#include "core/rate.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "ingest/progress.h"
#include "ingest/socket.h"

namespace zilk::ingest {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 200ms;
// The tailer sleeps in slices this long so that a stop is seen promptly.
constexpr auto kStopCheck = 20ms;

void offer_all(core::Sender<core::Event>& tx, std::vector<core::Event>& events) {
  for (core::Event& ev : events) (void)tx.try_send(std::move(ev));
}

double steady_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The followed run's throughput and time to completion (progress.h), as the
// in-process engine names them, offered after each poll that brought a new
// step. A name the run logs itself is left to the run.
class ProgressFeed {
 public:
  // Events of the log, or (`rows`) the metrics file's rows as events: only
  // those are timed, once each.
  void see(const std::vector<core::Event>& events, bool rows = false) {
    for (const core::Event& ev : events) {
      estimate_.note(ev);
      if (const auto* b = ev.get_if<core::MetricsBatch>()) {
        step_ = b->step;
        epoch_ = b->epoch;
        phase_ = b->phase;
        moved_ = true;
        if (const auto t = ev.time(); t && rows) see_recorded(b->step, *t);
      }
    }
  }

  // The backlog's recorded times, in file order.
  void see_marks(const core::StepClock& clock) {
    for (const core::StepTime& m : clock.marks()) see_recorded(m.step, m.secs);
  }

  // The last row of a backlog.
  void see_row(uint64_t step, uint32_t epoch, core::Phase phase) {
    step_ = step;
    epoch_ = epoch;
    phase_ = phase;
    moved_ = true;
  }

  void emit(RunDirFeed& feed, double now, std::vector<core::Event>& out) {
    if (!moved_) return;
    moved_ = false;
    // Rows with recorded times give the rates; only a run without them is
    // timed by when its steps appear.
    std::optional<Rates> rates;
    if (recorded_) {
      rates = recorded_rates_;
      recorded_rates_.reset();
    } else {
      rates = estimate_.observe(step_, now);
    }
    if (!rates) return;
    if (!named_) name_ids(feed, out);
    core::MetricsBatch batch{step_, epoch_, phase_, {}};
    if (per_sec_) batch.values.emplace_back(*per_sec_, rates->steps_per_sec);
    if (eta_ && rates->eta_secs) batch.values.emplace_back(*eta_, *rates->eta_secs);
    if (!batch.values.empty()) out.emplace_back(std::move(batch));
  }

 private:
  void name_ids(RunDirFeed& feed, std::vector<core::Event>& out) {
    named_ = true;
    const LabelList labels = feed.labels();
    auto logged = [&](std::string_view name) {
      for (const auto& [id, label] : labels)
        if (label == name) return true;
      return false;
    };
    if (!logged(core::kStepsPerSecName)) per_sec_ = feed.intern(core::kStepsPerSecName, out);
    if (!logged(core::kEtaSecsName)) eta_ = feed.intern(core::kEtaSecsName, out);
  }

  using Rates = ProgressEstimate::Rates;
  void see_recorded(uint64_t step, double t) {
    recorded_ = true;
    moved_ = true;
    if (auto r = estimate_.observe_recorded(step, t)) recorded_rates_ = r;
  }

  ProgressEstimate estimate_;
  bool recorded_ = false;               // the run's rows have recorded times
  std::optional<Rates> recorded_rates_;  // the newest, not yet offered
  bool named_ = false, moved_ = false;
  std::optional<core::MetricId> per_sec_, eta_;
  uint64_t step_ = 0;
  uint32_t epoch_ = 0;
  core::Phase phase_ = core::Phase::Train;
};

void tail_loop(RunDirFeed feed, ProgressFeed progress, core::Sender<core::Event> tx,
               std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto metrics = feed.poll_metrics();
    auto log = feed.poll_events();
    if (log) progress.see(*log);
    if (metrics) {
      progress.see(*metrics, true);
      progress.emit(feed, steady_secs(), *metrics);
      offer_all(tx, *metrics);
    }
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
  auto stream = connect(path);
  if (!stream) return stream.error();
  auto [tx, rx] = core::make_channel<core::Event>(kLiveChannelCapacity);
  core::spawn_thread([fd = std::move(*stream), tx = std::move(tx)]() mutable {
    FrameReader reader(fd.get(), 8192);
    for (;;) {
      auto frame = read_frame(reader);
      if (!frame) break;
      auto* ev = std::get_if<core::Event>(&*frame);
      if (!ev) break;
      (void)tx.try_send(std::move(*ev));
    }
  }).detach();
  return std::move(rx);
}

core::Result<RunDirTailer> spawn_run_dir_tailer(const std::filesystem::path& path, const core::RunLimits& limits) {
  RunDirFeed feed(path);
  // The whole backlog, read at once into the histories the dashboard keeps
  // (bounded however long the run), not handed on row by row.
  auto backlog = feed.read_backlog(limits);
  if (!backlog) return backlog.error();
  LabelList labels = feed.labels();
  store::SkippedLines skipped = feed.skipped_rows();
  auto [tx, rx] = core::make_channel<core::Event>(kLiveChannelCapacity);
  // The backlog gives the total, where the run stands now and, from its
  // rows' recorded times, the rate; without them the rate comes from the
  // steps that appear from here on.
  ProgressFeed progress;
  progress.see(backlog->events);
  progress.see_marks(backlog->clock);
  if (backlog->step) progress.see_row(*backlog->step, backlog->epoch, backlog->phase);
  // What the recorded times already tell (the names, then the rates) goes
  // with the backlog; without them this only starts the measure.
  std::vector<core::Event> rates;
  progress.emit(feed, steady_secs(), rates);
  for (core::Event& e : rates) backlog->events.push_back(std::move(e));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread = core::spawn_thread(
      [feed = std::move(feed), progress = std::move(progress), tx = std::move(tx), stop]() mutable {
        tail_loop(std::move(feed), std::move(progress), std::move(tx), std::move(stop));
      });
  return RunDirTailer{std::move(rx),   std::move(labels), std::move(*backlog), std::move(skipped),
                      std::move(stop), std::move(thread)};
}

}  // namespace zilk::ingest
