#include "cli/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/supervise.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "engine/recorder.h"
#include "engine/stream.h"
#include "ingest/gate.h"
#include "ingest/socket.h"
#include "ingest/socket_dir.h"
#include "store/meta.h"
#include "store/resume.h"
#include "store/run_dir.h"

extern char** environ;

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBindWait = 10s;
constexpr int kDrainAttempts = 100;  // x 50 ms = 5 s

// The signals that end a sidecar engine cleanly (a cluster sends SIGTERM to
// every process of a job at its time limit; a terminal sends SIGINT; a
// closed session SIGHUP).
sigset_t engine_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The run directory to continue, with its earlier record, if any. Under
// SLURM, in a requeued job (SLURM_RESTART_COUNT of 1 or more), the run this
// job recorded before; else the one asked for (--resume). A run asked for
// that cannot be found or continued is an error; a requeued job whose run
// cannot be continued records a new run, with a warning.
using Continued = std::pair<std::optional<fs::path>, std::optional<store::ResumedRun>>;
core::Result<Continued> requeued_run(const EngineArgs& args, const fs::path& log_dir,
                                     const store::PassedOver& passed_over) {
  const char* restarts = std::getenv("SLURM_RESTART_COUNT");
  const char* job = std::getenv("SLURM_JOB_ID");
  if (!restarts || !job || !*job || std::strtoull(restarts, nullptr, 10) == 0) return Continued{};
  const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
  // A project the client will name may differ from the one it named before.
  auto dir = store::find_slurm_run(log_dir, job, task ? task : "", args.project_from_client ? "" : args.project,
                                   passed_over);
  if (!dir) return Continued{};
  auto resumed = store::prepare_resume(*dir, /*check_live=*/false);
  // The earlier attempt still records (its recorder alive): refused, its
  // rows would land inside the live stream.
  if (!resumed && store::RunLock::taken(*dir))
    return core::ZilkError::message("cannot continue " + dir->string() + " after the requeue: " +
                                    resumed.error().to_string());
  if (!resumed) {
    core::warn("cannot continue " + dir->native() + " after the requeue (" + resumed.error().to_string() +
               "); recording a new run");
    return Continued{};
  }
  return Continued{*dir, std::move(*resumed)};
}

core::Result<Continued> run_to_continue(const EngineArgs& args, const fs::path& log_dir) {
  const auto passed_over = [](const std::string& why) { core::warn(why); };
  // A requeued job goes on with its own run, whatever it was first asked
  // to continue (its first attempt continued that one, or started it).
  auto requeued = requeued_run(args, log_dir, passed_over);
  if (!requeued || requeued->first || !args.resume) return requeued;
  auto found = store::find_run_to_resume(log_dir, *args.resume, args.project, passed_over);
  if (!found) return found.error();
  // Nothing to continue (latest: none yet, or it completed): a new run.
  if (!*found) return Continued{};
  const fs::path& dir = **found;
  auto resumed = store::prepare_resume(dir);
  if (!resumed) return core::ZilkError::message("cannot resume " + dir.string() + ": " + resumed.error().to_string());
  return Continued{dir, std::move(*resumed)};
}

// The cause of an operating-system error without its kind: "Not a
// directory (os error 20)".
std::string cause_of(const core::ZilkError& e) {
  return e.os_error() != 0 ? core::os_error_text(e.os_error()) : e.detail();
}

// A run the training command never recorded into, whose command ended
// well, is not kept: its directory goes when it holds nothing but what the
// recorder wrote there (the command may have put files of its own in it,
// through ZILK_RUN_DIR). True when it went.
bool remove_unrecorded_run(const fs::path& dir) {
  const std::string_view own[] = {store::kRunMetaFile,   store::kConfigFile,  store::kSummaryFile,
                                  store::kHeartbeatFile, store::kMetricsFile, store::kEventsFile,
                                  store::kRunLockFile};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (std::find(std::begin(own), std::end(own), it->path().filename().native()) == std::end(own)) return false;
  }
  if (ec) return false;
  fs::remove_all(dir, ec);
  return !ec;
}

}  // namespace

// Records what one training process sends through the run's recorder: the
// client's own RUN_STARTED takes over run.meta and writes config.json, and
// every announced metric gets a detector.
CmdExit cmd_engine(const EngineArgs& args) {
  // A scheduler's warning that a stop is near (SIGUSR1, SIGUSR2: SLURM's
  // --signal, sent to every process of a job step) is the training's to
  // act on; it must not end the recording.
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
  const std::string& project = args.project;
  const fs::path& socket = args.socket;
  core::Fd supervisor;
  if (args.supervisor_fd) {
    supervisor = core::Fd(*args.supervisor_fd);
    ::fcntl(supervisor.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(supervisor.get(), F_SETFL, O_NONBLOCK);
  }
  // Until it listens, a supervised engine that fails says why on the
  // channel, and its wrapper says it once, in its own words.
  auto early = [&](const core::ZilkError& e) -> CmdExit {
    if (supervisor && ingest::send_channel_line(supervisor.get(), "error", e.to_string())) return 1;
    return e;
  };
  if (auto st = store::validate_project_name(project); !st) return early(core::ZilkError::message(st.error().detail()));
  fs::path log_dir;
  if (args.log_dir) {
    log_dir = *args.log_dir;
  } else {
    std::error_code ec;
    log_dir = fs::current_path(ec);
    if (ec) return early(core::ZilkError::io(ec));
    log_dir /= "logs";
  }

  std::optional<std::chrono::milliseconds> system_metrics = engine::default_system_metrics();
  if (args.system_metrics) {
    auto every = engine::parse_system_metrics(*args.system_metrics);
    if (!every) return early(core::ZilkError::message("--system-metrics takes `off` or a number of seconds (at least 0.05)"));
    system_metrics = *every;
  }

  // Stop signals are taken from a signalfd by the reading loop; blocked
  // before any thread starts, so every thread of the process leaves them be.
  const sigset_t stop_set = engine_stop_signals();
  ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
  core::Fd signals(::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return early(core::ZilkError::io_errno(errno));

  // The socket first: a run directory exists only for an engine that got
  // its socket. It accepts connections once the run directory is ready.
  auto claim = ingest::claim_socket_path(socket);
  if (!claim) return early(claim.error());
  auto listener = ingest::bind(socket, false);
  if (!listener) return early(listener.error());
  auto identity = ingest::socket_identity(socket);
  if (!identity) return early(identity.error());
  const ingest::SocketIdentity own_socket = *identity;
  auto fail = [&](const core::ZilkError& e) -> CmdExit {
    ingest::remove_socket_if_same(socket, own_socket);
    return early(e);
  };
  if (::fcntl(listener->get(), F_SETFL, O_NONBLOCK) != 0) return fail(core::ZilkError::io_errno(errno));

  const double start = store::wall_clock_secs();
  const auto started = std::chrono::steady_clock::now();
  auto continued = run_to_continue(args, log_dir);
  if (!continued) return fail(continued.error());
  const bool continuing = continued->first.has_value();
  auto run_dir = continuing ? core::Result<fs::path>(*continued->first) : store::create_run_dir(log_dir, project, start, store::slurm_array_task());
  if (!run_dir)
    return fail(core::ZilkError::message("cannot create the run directory under " + log_dir.string() + ": " +
                                         cause_of(run_dir.error())));
  store::RunMetaFile meta{core::Uuid::random_v4(), project, start, std::string(store::kModeSidecar), {}};
  if (continued->second) {
    meta = continued->second->meta;
    meta.mode = store::kModeSidecar;
    meta.identity.clear();
  }
  engine::RecorderOptions options;
  options.resumed = std::move(continued->second);
  options.adopt_client_project = args.project_from_client;
  options.wait_for_room = true;  // the socket pushes back on the client instead
  if (args.alert_z) options.alerts.default_z = *args.alert_z;
  options.system_metrics = system_metrics;
  if (args.media_max_count) options.media.max_count = *args.media_max_count;
  if (args.media_max_bytes) options.media.max_bytes = *args.media_max_bytes;
  for (const std::string& name : args.no_alerts) options.alerts.metrics[name] = std::nullopt;
  auto recorder = engine::Recorder::start(*run_dir, std::move(meta), std::nullopt, std::move(options));
  if (!recorder) return fail(recorder.error());
  engine::Recorder& rec = **recorder;
  if (auto st = ingest::start_listening(*listener); !st) {
    (void)rec.finish(engine::FinishInfo{core::FinishReason::Failed});
    return fail(st.error());
  }
  std::fprintf(stderr, "zilk engine listening on %s → %s\n", socket.c_str(), run_dir->c_str());
  if (supervisor) {
    // The wrapper gives the training command this path (ZILK_RUN_DIR), and
    // the job's log says where to look.
    std::error_code ec;
    const fs::path absolute = fs::absolute(*run_dir, ec);
    (void)ingest::send_channel_line(supervisor.get(), "run", (ec ? *run_dir : absolute).native());
    std::fprintf(stderr, "zilk: watch this run with: zilk watch %s\n",
                 core::escape_for_terminal(run_dir->native()).c_str());
  }

  const engine::StreamOutcome outcome =
      engine::record_stream(rec, *listener, std::move(signals), std::move(supervisor), started);
  if (outcome.dropped > 0)
    std::fprintf(stderr, "zilk engine: %llu of %llu received events were not persisted\n",
                 static_cast<unsigned long long>(outcome.dropped), static_cast<unsigned long long>(outcome.received));
  // A run whose end could not be recorded leaves the socket in place, as
  // its files are incomplete; otherwise the socket goes if it is still ours.
  // A writer that ended failing lost what the summary counts.
  if (!outcome.summary)
    return core::ZilkError::message("cannot record the end of the run: " + outcome.summary.error().to_string());
  if (!outcome.writer) core::warn(outcome.writer.error().to_string() + "; the run's summary counts what was lost");
  ingest::remove_socket_if_same(socket, own_socket);
  if (outcome.read_error) return *outcome.read_error;
  if (outcome.meta_error) return *outcome.meta_error;
  // A command that never connected and ended well chose not to record (a
  // rank that leaves recording to another): its run is not kept.
  if (!continuing && outcome.received == 0 && outcome.exit_status == 0 && remove_unrecorded_run(*run_dir))
    std::fprintf(stderr, "zilk engine: the training command recorded nothing; %s is removed\n",
                 core::escape_for_terminal(run_dir->native()).c_str());
  if (outcome.stop_signal != 0) return 128 + outcome.stop_signal;
  return 0;
}

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v && core::is_valid_utf8(v) ? std::string(v) : fallback;
}

// The task's private socket: in a directory made for it under $TMPDIR
// (ingest/socket_dir.h), named after the job, step and task (or process).
core::Result<ingest::SocketDir> private_socket_dir() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  const std::string name = env_or("SLURM_JOB_ID", "nojob") + "-" + env_or("SLURM_STEP_ID", "nostep") + "-" +
                           env_or("SLURM_PROCID", std::to_string(::getpid()));
  auto dir = ingest::make_socket_dir(base, name);
  if (dir && dir->moved_from)
    core::warn("a socket path under " + dir->moved_from->native() + " would be longer than the " +
               std::to_string(ingest::kMaxSocketPath) + " bytes a socket path can have; the engine's socket is " +
               dir->socket.native());
  return dir;
}

// What --resume, else $ZILK_RESUME, asks the engine to continue: `latest`
// for 1, true, yes, on or latest (as the Python client reads it), any other
// value as a run; nothing when unset, empty, 0, false, no or off.
std::optional<std::string> resume_of(const WrapArgs& args) {
  if (args.resume) return args.resume;
  const char* v = std::getenv("ZILK_RESUME");
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  std::string value(v);
  const size_t first = value.find_first_not_of(" \t");
  value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t") - first + 1);
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* no : {"", "0", "false", "no", "off"})
    if (lower == no) return std::nullopt;
  for (const char* yes : {"1", "true", "yes", "on", "latest"})
    if (lower == yes) return std::string("latest");
  return value;
}

// The environment of the training command: ours, less what only the
// wrapper's engine gives (ZILK_MODE, ZILK_SOCKET, ZILK_RUN_DIR) and what
// `set` replaces, plus `set`.
std::vector<std::string> training_env(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "ZILK_MODE" || name == "ZILK_SOCKET" || name == "ZILK_RUN_DIR") continue;
    if (std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; })) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// The wrapper's engine: its process, its socket, and the wrapper's end of
// the channel between them (ingest/gate.h), with what the engine said on
// it.
struct WrappedEngine {
  pid_t pid = -1;  // -1 once reaped
  fs::path socket;
  std::optional<ingest::SocketDir> private_dir;
  core::Fd channel;  // -1 once the engine closed its end
  ingest::ChannelReader lines;
  std::optional<fs::path> run_dir;   // its "run" line
  std::optional<std::string> error;  // its "error" line
  std::vector<int> signals;          // its "signal" lines, not yet taken

  // Takes what the engine wrote.
  void listen() {
    if (!channel) return;
    const bool open = lines.read_from(channel.get());
    while (std::optional<ingest::ChannelLine> line = lines.next()) {
      if (line->word == "run" && !line->text.empty()) {
        run_dir = fs::path(line->text);
      } else if (line->word == "error") {
        error = line->text;
      } else if (line->word == "signal") {
        if (const int sig = std::atoi(line->text.c_str()); sig > 0) signals.push_back(sig);
      }
    }
    if (!open) channel = core::Fd();
  }
  void tell(std::string_view word, int n) {
    if (channel) (void)ingest::send_channel_line(channel.get(), word, std::to_string(n));
  }
  void clean_up() {
    (void)ingest::remove_stale_socket(socket);
    if (private_dir) ingest::remove_socket_dir(*private_dir);
  }
};

std::chrono::milliseconds until(std::chrono::steady_clock::time_point t) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()));
}

// Starts the engine and waits until it listens and names its run
// directory; the cause when it cannot. `stopped` is set to the stop signal
// that came meanwhile, if one did (the engine is then left running).
std::optional<std::string> start_engine(const WrapArgs& args, const std::string& project, bool project_from_client,
                                        const std::optional<std::string>& resume, WrapperSignals& signals,
                                        WrappedEngine& engine, int& stopped) {
  if (args.socket) {
    engine.socket = *args.socket;
    // A socket left by an earlier run goes; a live one belongs to another
    // engine, whose run this command must not feed.
    if (auto st = ingest::remove_stale_socket(engine.socket); !st) return st.error().to_string();
  } else {
    auto dir = private_socket_dir();
    if (!dir) return "cannot make a socket directory: " + dir.error().to_string();
    engine.socket = dir->socket;
    engine.private_dir = std::move(*dir);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::ZilkError::io(ec).to_string();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return core::ZilkError::io_errno(errno).to_string();
  engine.channel = core::Fd(fds[0]);
  core::Fd theirs(fds[1]);
  // dup2 onto itself would keep close-on-exec: the engine's end is moved.
  if (theirs.get() == kChildFd) theirs = core::Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
  if (::fcntl(engine.channel.get(), F_SETFL, O_NONBLOCK) != 0) return core::ZilkError::io_errno(errno).to_string();
  std::vector<std::string> argv = {self.native(), "engine", "--project", project, "--socket", engine.socket.native(),
                                   "--supervisor-fd", std::to_string(kChildFd)};
  if (project_from_client) argv.push_back("--project-from-client");
  if (resume) argv.insert(argv.end(), {"--resume", *resume});
  if (args.alert_z) argv.insert(argv.end(), {"--alert-z", core::plain_number(*args.alert_z)});
  for (const std::string& name : args.no_alerts) argv.insert(argv.end(), {"--no-alerts", name});
  if (args.system_metrics) argv.insert(argv.end(), {"--system-metrics", *args.system_metrics});
  if (args.media_max_count) argv.insert(argv.end(), {"--media-max-count", std::to_string(*args.media_max_count)});
  if (args.media_max_bytes) argv.insert(argv.end(), {"--media-max-bytes", std::to_string(*args.media_max_bytes)});
  if (args.log_dir) {
    argv.push_back("--log-dir");
    argv.push_back(args.log_dir->native());
  }
  // The engine holds the socket directory's lock too (inherited, then
  // close-on-exec again before anything else starts): the directory stays
  // its own while it records, if the wrapper were killed.
  const int owner = engine.private_dir ? engine.private_dir->owner.get() : -1;
  if (owner >= 0) ::fcntl(owner, F_SETFD, 0);
  const int spawn_err = spawn(argv, environ, false, signals.child_mask(), engine.pid, theirs.get());
  if (owner >= 0) ::fcntl(owner, F_SETFD, FD_CLOEXEC);
  if (spawn_err != 0) return "cannot start the engine: " + core::os_error_text(spawn_err);
  theirs = core::Fd();
  // Ready with its "run" line, which it sends once it listens; or its
  // "error" line, then its end.
  const auto deadline = std::chrono::steady_clock::now() + kBindWait;
  for (;;) {
    engine.listen();
    if (engine.run_dir) return std::nullopt;
    if (auto status = try_wait(engine.pid)) {
      engine.pid = -1;
      engine.listen();  // what it said before it went
      return engine.error ? *engine.error : "engine exited before listening (" + describe_status(*status) + ")";
    }
    const std::chrono::milliseconds left = until(deadline);
    if (left.count() == 0) break;
    // Woken by the engine's word, its end (SIGCHLD) or a stop signal.
    pollfd p[2] = {{signals.fd(), POLLIN, 0}, {engine.channel ? engine.channel.get() : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return core::ZilkError::io_errno(errno).to_string();
    const WrapperSignals::Taken taken = signals.read();
    if (!taken.stops.empty()) {
      stopped = taken.stops.front();
      return std::nullopt;
    }
  }
  kill_and_reap(engine.pid);
  engine.pid = -1;
  return "engine did not start listening within 10s";
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits for the training command to end, passing on the stop and pass-on
// signals that its process group did not get (supervise.h): the witness's
// reports say which did, else (for stop signals) the engine's. When the
// process that started the wrapper is gone (`parent`), the job is ending:
// the training command and the engine are stopped as by a SIGTERM sent to
// the wrapper alone. Returns the training command's wait status.
int supervise_training(pid_t training, WrapperSignals& signals, WrappedEngine& engine, GroupWitness& witness,
                       ParentWatch& parent) {
  ForwardRule rule;
  ingest::ChannelReader reports(64);
  // The engine before the training: it takes the stop signal before the
  // training's last word reaches it, and so knows how the run ended.
  auto forward = [&](int sig) {
    if (!is_pass_on_signal(sig) && engine.pid > 0) ::kill(engine.pid, sig);
    ::kill(training, sig);
  };
  const bool same_group = ::getpgid(training) == ::getpgrp();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    for (const int sig : rule.due(now)) forward(sig);
    std::optional<std::chrono::milliseconds> wait;
    if (const std::optional<ForwardRule::Clock::time_point> due = rule.next_due()) wait = until(*due);
    if (const auto every = parent.poll_interval()) wait = wait ? std::min(*wait, *every) : *every;
    pollfd p[4] = {{signals.fd(), POLLIN, 0},
                   {witness.fd(), POLLIN, 0},
                   {engine.channel ? engine.channel.get() : -1, POLLIN, 0},
                   {parent.fd(), POLLIN, 0}};
    if (::poll(p, 4, wait ? static_cast<int>(wait->count()) : -1) < 0 && errno != EINTR) {
      // Polling cannot fail here but for a lack of memory: wait plainly.
      return wait_for(training);
    }
    now = std::chrono::steady_clock::now();
    if (p[3].revents != 0 || parent.gone()) {
      core::warn("the process that started slurm-wrap (pid " + std::to_string(parent.parent()) +
                 ") is gone, and its job with it; stopping the training command (SIGTERM)");
      parent = ParentWatch();
      forward(SIGTERM);
    }
    if (p[1].revents != 0) {
      const bool open = reports.read_from(witness.fd());
      while (std::optional<ingest::ChannelLine> line = reports.next())
        if (line->word == "signal") rule.witnessed(std::atoi(line->text.c_str()), now);
      if (!open) witness.stop();  // it died: it witnesses no more
    }
    if (p[2].revents != 0) {
      engine.listen();
      if (!witness)
        for (const int sig : engine.signals) rule.witnessed(sig, now);
      engine.signals.clear();
    }
    if (p[0].revents == 0) continue;
    const WrapperSignals::Taken taken = signals.read();
    for (const int sig : taken.stops) {
      // Without a witness in the training's process group, nothing says
      // that the group got the signal (the engine may, for a stop signal):
      // it is forwarded.
      if (same_group && (witness || (engine.pid > 0 && engine.channel))) {
        rule.received(sig, now);
      } else {
        forward(sig);
      }
    }
    for (const int sig : taken.passes) {
      if (same_group && witness) {
        rule.received(sig, now);
      } else {
        forward(sig);
      }
    }
    if (!taken.child) continue;
    if (std::optional<int> status = try_wait(training)) return *status;
    if (engine.pid > 0 && try_wait(engine.pid)) engine.pid = -1;
    if (witness && try_wait(witness.pid())) witness.forget();
  }
}

// Where the wrapper runs in a SLURM job, from its process tree: started by
// slurmstepd itself (the batch script's `exec`, or a task of `srun`), or by
// the shell of the batch script, which slurmstepd started.
enum class JobPlace { kElsewhere, kStepTask, kScriptLine };

JobPlace job_place() {
  if (env_or("SLURM_JOB_ID", "").empty()) return JobPlace::kElsewhere;
  const std::optional<ProcessEntry> parent = process_entry(::getppid());
  if (!parent) return JobPlace::kElsewhere;
  if (parent->name == "slurmstepd") return JobPlace::kStepTask;
  const std::optional<ProcessEntry> grandparent = process_entry(parent->parent);
  if (grandparent && grandparent->name == "slurmstepd") return JobPlace::kScriptLine;
  return JobPlace::kElsewhere;
}

// Whether this process is in the batch step's own cgroup, as
// proctrack/cgroup puts it (the freezer hierarchy of cgroup v1, or the one
// of v2): SLURM then signals the batch script's shell alone.
bool in_batch_step_cgroup() {
  core::Fd fd(::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0 && text.size() < 65536;)
    text.append(buf, static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if ((controllers == "freezer" || controllers.empty()) && path.find("/step_batch") != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

CmdExit cmd_slurm_wrap(const WrapArgs& args) {
  const std::vector<std::string>& command = args.command;
  if (command.empty()) return core::ZilkError::message("slurm-wrap: no command given after `--`");
  // The engine would refuse the name too; saying so here names the cause.
  if (args.project) {
    if (auto st = store::validate_project_name(*args.project); !st) return core::ZilkError::message(st.error().detail());
  }
  auto taken = WrapperSignals::take();
  if (!taken) return taken.error();
  WrapperSignals& signals = *taken;
  // In a job, the process that started the wrapper is watched: when it is
  // gone, so is the job.
  const JobPlace place = job_place();
  ParentWatch parent;
  if (place != JobPlace::kElsewhere) parent = ParentWatch::start();
  if (place == JobPlace::kScriptLine && in_batch_step_cgroup())
    core::warn("slurm-wrap runs as a line of the batch script: SLURM stops a job (a cancel, its time limit, a "
               "requeue) by signalling the script's shell alone, and kills every other process of it with the "
               "shell, so the run would end lost; start it with `exec zilk slurm-wrap ...` (or `srun zilk "
               "slurm-wrap ...`)");

  // Of a distributed job's tasks, the first records (or each, in a run of
  // its own); the others only train.
  const std::string rank = env_or("SLURM_PROCID", "");
  const bool records = args.all_ranks || rank.empty() || rank == "0";
  std::string project = args.project.value_or(env_or("SLURM_JOB_NAME", "run"));
  if (!store::validate_project_name(project)) project = "run";
  if (args.all_ranks && !rank.empty()) project += "-rank" + rank;
  const bool project_from_client = !args.project && !args.all_ranks;
  // Around srun, the command is N processes: one engine cannot record
  // them, so each task's client starts its own.
  const bool around_srun = args.all_ranks && fs::path(command[0]).filename() == "srun";
  const std::optional<std::string> resume = resume_of(args);

  std::vector<std::pair<std::string, std::string>> env_set;
  WrappedEngine engine;
  std::optional<std::string> cause;
  int stopped = 0;
  if (around_srun) {
    std::error_code ec;
    const fs::path logs = args.log_dir.value_or("logs");
    const fs::path log_dir = fs::absolute(logs, ec).lexically_normal();
    env_set.emplace_back("ZILK_ALL_RANKS", "1");
    env_set.emplace_back("ZILK_LOG_DIR", (ec ? logs : log_dir).native());
    if (args.project) env_set.emplace_back("ZILK_PROJECT", *args.project);
    if (args.resume) env_set.emplace_back("ZILK_RESUME", *args.resume);
    if (args.system_metrics) env_set.emplace_back("ZILK_SYSTEM_METRICS", *args.system_metrics);
    if (args.media_max_count) env_set.emplace_back("ZILK_MEDIA_MAX_COUNT", std::to_string(*args.media_max_count));
    if (args.media_max_bytes) env_set.emplace_back("ZILK_MEDIA_MAX_BYTES", std::to_string(*args.media_max_bytes));
    if (args.require_recording) env_set.emplace_back("ZILK_REQUIRED", "1");
    std::fprintf(stderr, "zilk: slurm-wrap --all-ranks around srun: each task records its own run under %s\n",
                 core::escape_for_terminal((ec ? logs : log_dir).native()).c_str());
  } else if (records) {
    cause = start_engine(args, project, project_from_client, resume, signals, engine, stopped);
  }
  if (cause) {
    engine.clean_up();
    if (args.require_recording) return core::ZilkError::message("slurm-wrap: " + *cause);
    core::warn("recording cannot start (" + *cause + "); running the training command without it");
  }
  const bool recording = records && !around_srun && !cause;
  if (stopped != 0) {
    // Stopped before the training ran: the engine finishes its (empty) run.
    if (recording) {
      stop_child(engine.pid, kDrainAttempts);
      engine.clean_up();
    }
    return 128 + stopped;
  }

  if (recording) {
    env_set.emplace_back("ZILK_MODE", "sidecar");
    env_set.emplace_back("ZILK_SOCKET", engine.socket.native());
    env_set.emplace_back("ZILK_RUN_DIR", engine.run_dir->native());
  }
  auto env = training_env(env_set);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t training_pid = -1;
  const int spawn_err = spawn(command, envp.data(), true, signals.child_mask(), training_pid);
  // The witness joins the group after the training: a signal the group
  // takes in between reaches the training, and is forwarded a second time
  // rather than not at all. Without a witness (it could not be forked), the
  // engine's word stands in.
  GroupWitness witness;
  if (spawn_err == 0) {
    if (auto w = GroupWitness::start()) witness = std::move(*w);
  }
  const int training_status =
      spawn_err == 0 ? supervise_training(training_pid, signals, engine, witness, parent) : 0;
  witness.stop();
  if (recording) {
    // The engine learns how the training ended; it ends by itself once the
    // connection closed (or, for a command that never connected, on hearing
    // this); one still running is stopped.
    if (spawn_err != 0) {
      engine.tell("spawn", spawn_err);
    } else if (WIFSIGNALED(training_status)) {
      engine.tell("signal", WTERMSIG(training_status));
    } else {
      engine.tell("exit", exit_code_of(training_status));
    }
    if (engine.pid > 0 && !reap_within(engine.pid, kDrainAttempts)) stop_child(engine.pid, kDrainAttempts);
    engine.clean_up();
  }
  if (spawn_err != 0)
    return core::ZilkError::message("slurm-wrap: failed to run `" + command[0] + "`: " + core::os_error_text(spawn_err));
  return exit_code_of(training_status);
}

}  // namespace zilk::cli
