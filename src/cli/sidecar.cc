#include "cli/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_case.h"
#include "engine/anomaly.h"
#include "engine/rows.h"
#include "engine/session.h"
#include "ingest/socket.h"
#include "store/meta.h"
#include "store/sink.h"

extern char** environ;

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBindAttempts = 200;   // x 50 ms = 10 s
constexpr int kDrainAttempts = 100;  // x 50 ms = 5 s
constexpr auto kPoll = 50ms;
// The engine reads its stream in large pieces: fewer reads and waits, and
// more records handed to the sink at once.
constexpr size_t kReadBuffer = 64 * 1024;

// Rendered like "exit status: 2" or "signal: 9 (SIGKILL)".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "unknown status " + std::to_string(status);
}

// Starts `argv` as a child (the program looked up on PATH when `search`)
// with the signal mask `mask`; returns 0 and sets `pid`, or the errno of the
// failure.
int spawn(const std::vector<std::string>& argv, char** envp, bool search, const sigset_t& mask, pid_t& pid) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int err = search ? ::posix_spawnp(&pid, cargv[0], nullptr, &attr, cargv.data(), envp)
                         : ::posix_spawn(&pid, cargv[0], nullptr, &attr, cargv.data(), envp);
  posix_spawnattr_destroy(&attr);
  return err;
}

// Non-blocking: the child's wait status once it has exited.
std::optional<int> try_wait(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  return std::nullopt;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_for(pid);
}

// The environment of the training command: ours plus ZILK_MODE and ZILK_SOCKET.
std::vector<std::string> training_env(const fs::path& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZILK_MODE=", 10) == 0 || std::strncmp(*e, "ZILK_SOCKET=", 12) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("ZILK_MODE=sidecar");
  env.push_back("ZILK_SOCKET=" + socket.native());
  return env;
}

}  // namespace

// --- zilk engine ------------------------------------------------------------

namespace {

// The signals that end a sidecar engine cleanly (a cluster sends SIGTERM to
// every process of a job at its time limit; a terminal sends SIGINT).
sigset_t engine_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for the training connection and keeps the socket to one stream.
//
// Before the stream begins, every connection is a candidate: the first that
// sends a byte becomes the training stream; one that closes without a byte
// (a dashboard pointed at the wrong socket) is dropped and waiting goes on.
// Once the stream has begun, further connections are closed as soon as they
// arrive, so their writers learn at once that nobody reads them. A stop
// signal (read from a signalfd; the signals are blocked) ends any wait.
class EngineSocket : public ingest::ReadGate {
 public:
  // `before_wait` runs each time the reader is about to wait for bytes.
  EngineSocket(core::Fd listener, core::Fd signals, std::function<void()> before_wait)
      : listener_(std::move(listener)), signals_(std::move(signals)), before_wait_(std::move(before_wait)) {}

  // The training stream, or nothing when a stop signal came first; an Io
  // error when accepting fails.
  core::Result<std::optional<core::Fd>> wait_for_stream() {
    std::vector<core::Fd> candidates;
    for (;;) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      for (const auto& c : candidates) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return core::ZilkError::io_errno(errno);
      }
      if (fds[1].revents != 0 && take_signal()) return std::optional<core::Fd>();
      for (size_t i = candidates.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        char byte;
        const ssize_t n = ::recv(candidates[i].get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return std::optional<core::Fd>(std::move(candidates[i]));  // the others close
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) candidates.erase(candidates.begin() + i);
      }
      if (fds[0].revents != 0) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          candidates.emplace_back(fd);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          return core::ZilkError::io_errno(errno);
        }
      }
    }
  }

  // ReadGate: while the stream is read, refuse newcomers and watch for a
  // stop signal.
  core::Status wait_readable(int fd) override {
    if (before_wait_) before_wait_();
    for (;;) {
      if (stop_signal_ != 0) return core::ZilkError::io_message("stopped by signal");
      pollfd fds[3] = {{fd, POLLIN, 0}, {listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return core::ZilkError::io_errno(errno);
      }
      if (fds[2].revents != 0) take_signal();
      if (fds[1].revents != 0) refuse_newcomers();
      if (stop_signal_ == 0 && fds[0].revents != 0) return core::ok();
    }
  }

  // The stop signal received, 0 if none.
  int stop_signal() const { return stop_signal_; }

 private:
  bool take_signal() {
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      stop_signal_ = static_cast<int>(info.ssi_signo);
    return stop_signal_ != 0;
  }

  void refuse_newcomers() {
    for (;;) {
      const core::Fd refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!refused) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: none left; other errors: try again at the next wake-up
      }
    }
  }

  core::Fd listener_;
  core::Fd signals_;
  std::function<void()> before_wait_;
  int stop_signal_ = 0;
};

// Records what one training process sends: every received event to
// events.jsonl; a metric row per Metric / MetricsBatch (names as announced
// so far, by the engine's row rule) to metrics.jsonl; the engine's anomaly
// detectors, one per announced metric, with their alerts to events.jsonl;
// run.meta replaced and config.json written from the client's RUN_STARTED.
class SidecarRecorder {
 public:
  SidecarRecorder(store::JsonlSink& sink, fs::path run_dir, store::RunMetaFile meta)
      : sink_(sink), run_dir_(std::move(run_dir)), meta_(std::move(meta)) {}

  // Handles one received event; true when it ends the run (RUN_FINISHED).
  // Order as in the engine: the event's line, its metric row, then the
  // alerts it raised. Records are gathered and go to the sink together at
  // hand_over(), which the reading loop calls before it waits for the
  // socket; the end of a run is handed over at once.
  bool handle(core::Event event) {
    ++received_;
    bool ends_run = false;
    if (event.carries_metrics()) {
      const auto* batch = event.get_if<core::MetricsBatch>();
      // The row plan of a batch, made or kept once here for the detectors
      // and the layout below.
      const engine::detail::RowPlan* plan = nullptr;
      if (batch) {
        ++batches_;
        plan = &rows_.plan(*batch, [this](core::MetricId id) { return name_of(id); }, names_version_);
      }
      run_detectors(event);
      // One record: both lines or neither, a loss counted once.
      if (auto laid_out = batch ? lay_out(*batch, *plan) : std::nullopt) {
        pending_.emplace_back(*laid_out);
      } else {
        core::MetricRecord row = rows_.row(event, [this](core::MetricId id) { return name_of(id); }, names_version_);
        pending_.emplace_back(store::EventWithRow{std::move(event), std::move(row)});
      }
    } else {
      if (const auto* reg = event.get_if<core::MetricsRegistered>()) {
        learn_names(*reg);
      } else if (const auto* started = event.get_if<core::RunStarted>()) {
        adopt_client_start(started->meta);
      } else if (const auto* finished = event.get_if<core::RunFinished>()) {
        finish_ = *finished;
        ends_run = true;
      }
      if (ends_run) {
        hand_over();
        sink_.write_final_event(std::move(event));  // the end of a run is never dropped
      } else {
        pending_.emplace_back(std::move(event));
      }
    }
    for (core::AlertRecord& alert : alerts_) {
      own_alerts_.push_back(pending_.size());
      pending_.emplace_back(core::Event(core::Alert{std::move(alert)}));
    }
    alerts_.clear();
    if (pending_.size() >= kMaxPending) hand_over();
    return ends_run;
  }

  // Gives the gathered records to the sink. Of those it had no room for,
  // the alerts raised here are not received events and are kept apart.
  void hand_over() {
    if (pending_.empty()) return;
    const size_t queued = sink_.write_batch(pending_);
    for (size_t at : own_alerts_)
      if (at >= queued) ++alert_drops_;
    own_alerts_.clear();
  }

  // Received events that were not persisted: the sink's losses (exact once
  // it has finished) except the alerts it dropped at the queue.
  uint64_t dropped() const {
    const size_t all = sink_.dropped();
    return all > alert_drops_ ? all - alert_drops_ : 0;
  }

  // Writes summary.json: `reason` unless the client's RUN_FINISHED named one.
  core::Status write_summary(core::FinishReason reason, double elapsed_secs) const {
    double duration = elapsed_secs;
    if (finish_) {
      reason = finish_->reason;
      // The client's own measure of its run, when it is a number a reader
      // can take back (a non-finite value would be written as null).
      if (std::isfinite(finish_->duration_secs)) duration = finish_->duration_secs;
    }
    store::Summary summary{meta_.run_id, meta_.project, duration, reason, batches_, dropped()};
    return store::write_json(run_dir_, "summary.json", summary.to_json());
  }

  uint64_t received() const { return received_; }
  // The first error of writing run.meta or config.json during the run.
  const std::optional<core::ZilkError>& meta_error() const { return meta_error_; }

 private:
  const std::string* name_of(core::MetricId id) const {
    return id.value < named_.size() && named_[id.value] ? &names_[id.value] : nullptr;
  }

  void learn_names(const core::MetricsRegistered& reg) {
    ++names_version_;  // names may change or move
    for (const auto& [id, name] : reg.names) {
      if (id.value >= names_.size()) {
        names_.resize(id.value + 1);
        named_.resize(id.value + 1, false);
        detector_of_.resize(id.value + 1, kNoDetector);
      }
      names_[id.value] = name;
      named_[id.value] = true;
      // One detector per announced metric, in announcement order, labelled
      // as the engine labels its configured metrics.
      if (detector_of_[id.value] == kNoDetector) {
        detector_of_[id.value] = static_cast<uint32_t>(detectors_.size());
        detectors_.emplace_back(core::capitalize(name), id);
      }
    }
  }

  // A batch and its row in the sink's compact form, when the batch is small
  // enough and its layout could be kept; otherwise the event and its row go
  // as they are. When the row plan changes (new names, or another batch
  // shape), a recent layout of the same shape and names serves again (a
  // loop that alternates training and evaluation batches), or a new one is
  // made; past a bound on their number and size, a client that keeps
  // changing shapes gets the plain form.
  // `plan` is the row builder's current plan, made for `b`.
  std::optional<core::LaidOutBatch> lay_out(const core::MetricsBatch& b, const engine::detail::RowPlan& plan) {
    if (b.values.size() > core::LaidOutBatch::kMaxValues) return std::nullopt;
    if (rows_.plans() != layout_plan_) {
      layout_plan_ = rows_.plans();
      layout_ = nullptr;
      for (const RecentLayout& recent : recent_layouts_)
        if (recent.names_version == names_version_ && recent.layout->fits(b)) layout_ = recent.layout;
      if (!layout_ && sink_.layouts() < kMaxLayouts && layout_bytes_ < kMaxLayoutBytes) {
        ids_.clear();
        for (const auto& pair : b.values) ids_.push_back(pair.first);
        entries_.clear();
        for (const auto& slot : plan) entries_.push_back({*slot.name, slot.at});
        layout_ = &sink_.add_layout(ids_, entries_);
        layout_bytes_ += layout_->event_line_room() + layout_->row_line_room();
        const RecentLayout made{names_version_, layout_};
        if (recent_layouts_.size() < kRecentLayouts) {
          recent_layouts_.push_back(made);
        } else {
          recent_layouts_[next_recent_++ % kRecentLayouts] = made;
        }
      }
    }
    if (!layout_) return std::nullopt;
    return core::LaidOutBatch::from(b, *layout_);
  }

  // Runs the detectors that watch a metric of the event, in creation order,
  // each on its metric's sample (of a batch, the metric's first value); the
  // others would find no sample and change nothing.
  void run_detectors(const core::Event& event) {
    auto take = [this](std::vector<core::AlertRecord> alerts) {
      for (core::AlertRecord& alert : alerts) alerts_.push_back(std::move(alert));
    };
    if (const auto* m = event.get_if<core::Metric>()) {
      if (const uint32_t d = detector_for(m->id); d != kNoDetector) take(detectors_[d].detect_sample(m->value, m->step));
      return;
    }
    const auto* b = event.get_if<core::MetricsBatch>();
    if (!b) return;
    // Which detector takes which value depends on the ids in order and on
    // the detectors, so it is worked out again only with a new row plan
    // (handle makes it current; learn_names makes a new one come).
    if (rows_.plans() != feeds_plan_) {
      feeds_plan_ = rows_.plans();
      feeds_.clear();
      for (uint32_t i = 0; i < b->values.size(); ++i)
        if (const uint32_t d = detector_for(b->values[i].first); d != kNoDetector) feeds_.push_back({d, i});
      // Creation order; of an id met twice, its first value.
      std::stable_sort(feeds_.begin(), feeds_.end(), [](const Feed& x, const Feed& y) { return x.detector < y.detector; });
      feeds_.erase(std::unique(feeds_.begin(), feeds_.end(),
                               [](const Feed& x, const Feed& y) { return x.detector == y.detector; }),
                   feeds_.end());
    }
    for (const Feed& feed : feeds_) take(detectors_[feed.detector].detect_sample(b->values[feed.at].second, b->step));
  }

  uint32_t detector_for(core::MetricId id) const {
    return id.value < detector_of_.size() ? detector_of_[id.value] : kNoDetector;
  }

  // Takes the client's run id and start time; project and mode stay.
  void adopt_client_start(const core::RunMeta& client) {
    meta_.run_id = client.run_id;
    // A start time a reader cannot take back (null) keeps the engine's.
    if (std::isfinite(client.start_time_secs)) meta_.start_time_secs = client.start_time_secs;
    auto keep = [&](core::Status st) {
      if (!st && !meta_error_) meta_error_ = st.error();
    };
    keep(store::write_json(run_dir_, "run.meta", meta_.to_json()));
    keep(store::write_json(run_dir_, "config.json", client.config));
  }

  static constexpr uint32_t kNoDetector = UINT32_MAX;
  static constexpr size_t kMaxLayouts = 4096;
  static constexpr size_t kMaxLayoutBytes = 16 << 20;
  static constexpr size_t kRecentLayouts = 16;
  // Handed over early beyond this many, to bound the records held back.
  static constexpr size_t kMaxPending = 1024;

  store::JsonlSink& sink_;
  fs::path run_dir_;
  store::RunMetaFile meta_;
  std::vector<std::string> names_;  // by client metric id
  std::vector<bool> named_;
  std::vector<uint32_t> detector_of_;  // by client metric id
  engine::RowBuilder rows_;
  uint64_t layout_plan_ = 0;                 // the row plan layout_ follows
  const core::RowLayout* layout_ = nullptr;  // kept by the sink; none past the bounds
  size_t layout_bytes_ = 0;
  struct RecentLayout {
    uint64_t names_version;
    const core::RowLayout* layout;
  };
  std::vector<RecentLayout> recent_layouts_;  // the last made, for shapes that come back
  size_t next_recent_ = 0;
  std::vector<core::MetricId> ids_;
  std::vector<core::RowLayout::Entry> entries_;
  uint64_t names_version_ = 0;
  std::vector<engine::AnomalyDetector> detectors_;
  // The detectors a batch of the current row plan's shape feeds.
  struct Feed {
    uint32_t detector;
    uint32_t at;  // index of the value in the batch
  };
  std::vector<Feed> feeds_;
  uint64_t feeds_plan_ = 0;
  std::vector<core::AlertRecord> alerts_;  // raised by the event being handled
  std::vector<store::Record> pending_;      // gathered, not yet handed to the sink
  std::vector<size_t> own_alerts_;          // where in pending_ our alerts are
  std::optional<core::RunFinished> finish_;
  std::optional<core::ZilkError> meta_error_;
  uint64_t batches_ = 0;
  size_t alert_drops_ = 0;
  uint64_t received_ = 0;
};

}  // namespace

CmdExit cmd_engine(const std::string& project, const fs::path& socket, const std::optional<fs::path>& log_dir_opt) {
  if (auto st = store::validate_project_name(project); !st) return core::ZilkError::message(st.error().detail());
  fs::path log_dir;
  if (log_dir_opt) {
    log_dir = *log_dir_opt;
  } else {
    std::error_code ec;
    log_dir = fs::current_path(ec);
    if (ec) return core::ZilkError::io(ec);
    log_dir /= "logs";
  }

  // Stop signals are taken from a signalfd by the reading loop; blocked
  // before any thread starts, so every thread of the process leaves them be.
  const sigset_t stop_set = engine_stop_signals();
  ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
  core::Fd signals(::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return core::ZilkError::io_errno(errno);

  // The socket first: a run directory exists only for an engine that got
  // its socket. It accepts connections once the run directory is ready.
  auto listener = ingest::bind(socket, false);
  if (!listener) return listener.error();
  auto identity = ingest::socket_identity(socket);
  if (!identity) return identity.error();
  const ingest::SocketIdentity own_socket = *identity;
  auto fail = [&](const core::ZilkError& e) -> CmdExit {
    ingest::remove_socket_if_same(socket, own_socket);
    return e;
  };
  if (::fcntl(listener->get(), F_SETFL, O_NONBLOCK) != 0) return fail(core::ZilkError::io_errno(errno));

  const double start = store::wall_clock_secs();
  const auto started = std::chrono::steady_clock::now();
  auto run_dir = store::create_run_dir(log_dir, project, start);
  if (!run_dir) return fail(run_dir.error());
  auto sink = store::JsonlSink::spawn(*run_dir);
  if (!sink) return fail(sink.error());
  store::RunMetaFile meta{core::Uuid::random_v4(), project, start, "sidecar"};
  if (auto st = store::write_json(*run_dir, "run.meta", meta.to_json()); !st) {
    (void)sink->finish();
    return fail(st.error());
  }
  if (auto st = ingest::start_listening(*listener); !st) {
    (void)sink->finish();
    return fail(st.error());
  }
  SidecarRecorder recorder(*sink, *run_dir, meta);
  EngineSocket gate(std::move(*listener), std::move(signals), [&recorder] { recorder.hand_over(); });
  std::fprintf(stderr, "zilk engine listening on %s → %s\n", socket.c_str(), run_dir->c_str());

  std::optional<core::ZilkError> read_error;
  core::FinishReason end = core::FinishReason::Interrupted;  // a clean end without RUN_FINISHED
  auto stream = gate.wait_for_stream();
  if (!stream) {
    read_error = stream.error();
    end = core::FinishReason::Failed;
  } else if (*stream) {
    ingest::FrameReader reader(stream->value().get(), kReadBuffer, &gate);
    for (;;) {
      auto frame = ingest::read_frame(reader);
      if (!frame) {
        if (gate.stop_signal() == 0) {
          read_error = frame.error();
          end = core::FinishReason::Failed;
        }
        break;
      }
      auto* event = std::get_if<core::Event>(&*frame);
      if (!event) break;  // clean end of stream
      if (recorder.handle(std::move(*event))) break;
    }
    recorder.hand_over();
  }

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  core::Status finished = sink->finish();
  core::Status summary = recorder.write_summary(end, elapsed.count());
  if (recorder.dropped() > 0)
    std::fprintf(stderr, "zilk engine: %llu of %llu received events were not persisted\n",
                 static_cast<unsigned long long>(recorder.dropped()),
                 static_cast<unsigned long long>(recorder.received()));
  // A failed writer leaves the socket in place, as the run's files are
  // incomplete; otherwise the socket goes if it is still ours.
  if (!finished) return finished.error();
  ingest::remove_socket_if_same(socket, own_socket);
  if (read_error) return *read_error;
  if (recorder.meta_error()) return *recorder.meta_error();
  if (!summary) return summary.error();
  if (gate.stop_signal() != 0) return 128 + gate.stop_signal();
  return 0;
}

fs::path default_wrap_socket() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = tmp ? fs::path(tmp) : fs::path("/tmp");
  const char* job = std::getenv("SLURM_JOB_ID");
  const std::string id = job && *job && core::is_valid_utf8(job) ? std::string(job) : std::to_string(::getpid());
  return dir / ("zilk-" + id + ".sock");
}

namespace {

// The wrapper's stop signals: recorded, and forwarded to the training
// command once it runs. Written by the handler, read by the main thread.
volatile sig_atomic_t g_wrap_signal = 0;
volatile sig_atomic_t g_training_pid = 0;

extern "C" void forward_signal(int sig) {
  const int saved = errno;
  g_wrap_signal = sig;
  if (g_training_pid > 0) ::kill(static_cast<pid_t>(g_training_pid), sig);
  errno = saved;
}

constexpr int kWrapSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t wrap_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWrapSignals) sigaddset(&set, sig);
  return set;
}

// Installed for the wrapper's whole life; children start with the default
// dispositions (exec resets caught signals).
void install_forwarding() {
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait wakes up and looks again
  for (int sig : kWrapSignals) ::sigaction(sig, &sa, nullptr);
}

// Polls for the engine's end up to `attempts` times; true once reaped.
bool reap_within(pid_t pid, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (try_wait(pid)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// Ends the engine: a SIGTERM lets it finish the run (summary, socket);
// one that does not end within the drain time is killed.
void stop_engine(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!reap_within(pid, kDrainAttempts)) kill_and_reap(pid);
}

bool socket_accepts(const fs::path& socket) { return ingest::connect(socket).has_value(); }

}  // namespace

CmdExit cmd_slurm_wrap(const std::string& project, const std::optional<fs::path>& socket_opt,
                       const std::optional<fs::path>& log_dir, const std::vector<std::string>& command) {
  if (command.empty()) return core::ZilkError::message("slurm-wrap: no command given after `--`");
  // The engine would refuse the name too; saying so here names the cause.
  if (auto st = store::validate_project_name(project); !st) return core::ZilkError::message(st.error().detail());
  const fs::path socket = socket_opt ? *socket_opt : default_wrap_socket();
  // A socket left by an earlier run goes; a live one belongs to another
  // engine, whose run this command must not feed.
  if (auto st = ingest::remove_stale_socket(socket); !st) return st.error();
  install_forwarding();

  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::ZilkError::io(ec);
  std::vector<std::string> engine_argv = {self.native(), "engine", "--project", project, "--socket", socket.native()};
  if (log_dir) {
    engine_argv.push_back("--log-dir");
    engine_argv.push_back(log_dir->native());
  }
  sigset_t child_mask;  // children start with the mask the wrapper was given
  ::sigprocmask(SIG_SETMASK, nullptr, &child_mask);
  pid_t engine_pid = -1;
  if (int err = spawn(engine_argv, environ, false, child_mask, engine_pid))
    return core::ZilkError::io_errno(err);

  // Ready when the socket accepts connections: the engine listens only once
  // its run directory is set up. (The probe connection sends nothing, which
  // the engine ignores.)
  bool bound = false;
  for (int i = 0; i < kBindAttempts; ++i) {
    if (socket_accepts(socket)) {
      bound = true;
      break;
    }
    if (auto status = try_wait(engine_pid))
      return core::ZilkError::message("slurm-wrap: engine exited before binding (" + describe_status(*status) + ")");
    if (g_wrap_signal != 0) break;
    std::this_thread::sleep_for(kPoll);
  }
  if (g_wrap_signal != 0) {
    // Stopped before the training ran: the engine finishes its (empty) run.
    stop_engine(engine_pid);
    return 128 + static_cast<int>(g_wrap_signal);
  }
  if (!bound) {
    kill_and_reap(engine_pid);
    return core::ZilkError::message("slurm-wrap: engine did not bind the socket within 10s");
  }

  auto env = training_env(socket);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t training_pid = -1;
  // Blocked while the child starts, so a signal arriving meanwhile is
  // forwarded to it rather than lost.
  const sigset_t wrap_set = wrap_signal_set();
  sigset_t old_mask;
  ::sigprocmask(SIG_BLOCK, &wrap_set, &old_mask);  // the child gets child_mask
  const int spawn_err = spawn(command, envp.data(), true, child_mask, training_pid);
  if (spawn_err == 0) {
    g_training_pid = training_pid;
    if (g_wrap_signal != 0) ::kill(training_pid, g_wrap_signal);  // arrived before the start
  }
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (spawn_err != 0) {
    kill_and_reap(engine_pid);
    (void)ingest::remove_stale_socket(socket);
    return core::ZilkError::message("slurm-wrap: failed to run `" + command[0] + "`: " +
                                    core::os_error_text(spawn_err));
  }
  const int training_status = wait_for(training_pid);
  g_training_pid = 0;

  // Drain: the engine ends by itself once the connection closed; one still
  // running (a training command that never connected) is stopped.
  if (!reap_within(engine_pid, kDrainAttempts)) stop_engine(engine_pid);
  (void)ingest::remove_stale_socket(socket);

  if (WIFEXITED(training_status)) return WEXITSTATUS(training_status);
  if (WIFSIGNALED(training_status)) return 128 + WTERMSIG(training_status);
  return 1;
}

}  // namespace zilk::cli
