#include "cli/sidecar.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/supervise.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "engine/recorder.h"
#include "engine/stream.h"
#include "ingest/socket.h"
#include "store/meta.h"
#include "store/resume.h"

extern char** environ;

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBindAttempts = 200;   // x 50 ms = 10 s
constexpr int kDrainAttempts = 100;  // x 50 ms = 5 s
constexpr auto kPoll = 50ms;

// The environment of the training command: ours plus ZILK_MODE and
// ZILK_SOCKET when it records through a socket; without one, ours less them.
std::vector<std::string> training_env(const std::optional<fs::path>& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZILK_MODE=", 10) == 0 || std::strncmp(*e, "ZILK_SOCKET=", 12) == 0) continue;
    env.emplace_back(*e);
  }
  if (socket) {
    env.push_back("ZILK_MODE=sidecar");
    env.push_back("ZILK_SOCKET=" + socket->native());
  }
  return env;
}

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

bool socket_accepts(const fs::path& socket) { return ingest::connect(socket).has_value(); }

// The run directory to continue, with its earlier record, if any: the one
// asked for, or under SLURM, in a requeued job (SLURM_RESTART_COUNT of 1 or
// more), the run this job recorded before. A run asked for that cannot be
// found or continued is an error; a requeued job whose run cannot be
// continued records a new run, with a warning.
using Continued = std::pair<std::optional<fs::path>, std::optional<store::ResumedRun>>;
core::Result<Continued> run_to_continue(const EngineArgs& args, const fs::path& log_dir) {
  const auto passed_over = [](const std::string& why) { core::warn(why); };
  if (args.resume) {
    auto found = store::find_run_to_resume(log_dir, *args.resume, args.project, passed_over);
    if (!found) return found.error();
    // Nothing to continue (latest: none yet, or it completed): a new run.
    if (!*found) return Continued{};
    const fs::path& dir = **found;
    auto resumed = store::prepare_resume(dir);
    if (!resumed) return core::ZilkError::message("cannot resume " + dir.string() + ": " + resumed.error().to_string());
    return Continued{dir, std::move(*resumed)};
  }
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

}  // namespace

// Records what one training process sends through the run's recorder: the
// client's own RUN_STARTED takes over run.meta and writes config.json, and
// every announced metric gets a detector.
CmdExit cmd_engine(const EngineArgs& args) {
  const std::string& project = args.project;
  const fs::path& socket = args.socket;
  if (auto st = store::validate_project_name(project); !st) return core::ZilkError::message(st.error().detail());
  fs::path log_dir;
  if (args.log_dir) {
    log_dir = *args.log_dir;
  } else {
    std::error_code ec;
    log_dir = fs::current_path(ec);
    if (ec) return core::ZilkError::io(ec);
    log_dir /= "logs";
  }
  core::Fd supervisor;
  if (args.supervisor_fd) {
    supervisor = core::Fd(*args.supervisor_fd);
    ::fcntl(supervisor.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(supervisor.get(), F_SETFL, O_NONBLOCK);
  }

  // Stop signals are taken from a signalfd by the reading loop; blocked
  // before any thread starts, so every thread of the process leaves them be.
  const sigset_t stop_set = engine_stop_signals();
  ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
  core::Fd signals(::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return core::ZilkError::io_errno(errno);

  // The socket first: a run directory exists only for an engine that got
  // its socket. It accepts connections once the run directory is ready.
  auto claim = ingest::claim_socket_path(socket);
  if (!claim) return claim.error();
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
  auto continued = run_to_continue(args, log_dir);
  if (!continued) return fail(continued.error());
  auto run_dir = continued->first ? core::Result<fs::path>(*continued->first) : store::create_run_dir(log_dir, project, start);
  if (!run_dir) return fail(run_dir.error());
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
  options.system_metrics = engine::default_system_metrics();
  if (args.system_metrics) {
    auto every = engine::parse_system_metrics(*args.system_metrics);
    if (!every) return core::ZilkError::message("--system-metrics takes `off` or a number of seconds (at least 0.05)");
    options.system_metrics = *every;
  }
  for (const std::string& name : args.no_alerts) options.alerts.metrics[name] = std::nullopt;
  auto recorder = engine::Recorder::start(*run_dir, std::move(meta), std::nullopt, std::move(options));
  if (!recorder) return fail(recorder.error());
  engine::Recorder& rec = **recorder;
  if (auto st = ingest::start_listening(*listener); !st) {
    (void)rec.finish(engine::FinishInfo{core::FinishReason::Failed});
    return fail(st.error());
  }
  std::fprintf(stderr, "zilk engine listening on %s → %s\n", socket.c_str(), run_dir->c_str());
  // Under slurm-wrap, the job's log says where to look.
  if (args.supervisor_fd)
    std::fprintf(stderr, "zilk: watch this run with: zilk watch %s\n",
                 core::escape_for_terminal(run_dir->native()).c_str());

  const engine::StreamOutcome outcome =
      engine::record_stream(rec, *listener, std::move(signals), std::move(supervisor), started);
  if (outcome.dropped > 0)
    std::fprintf(stderr, "zilk engine: %llu of %llu received events were not persisted\n",
                 static_cast<unsigned long long>(outcome.dropped), static_cast<unsigned long long>(outcome.received));
  // A failed writer leaves the socket in place, as the run's files are
  // incomplete; otherwise the socket goes if it is still ours.
  if (!outcome.writer) return outcome.writer.error();
  ingest::remove_socket_if_same(socket, own_socket);
  if (outcome.read_error) return *outcome.read_error;
  if (outcome.meta_error) return *outcome.meta_error;
  if (!outcome.summary) return outcome.summary.error();
  if (outcome.stop_signal != 0) return 128 + outcome.stop_signal;
  return 0;
}

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v && core::is_valid_utf8(v) ? std::string(v) : fallback;
}

// The task's private socket: in a directory made for it (mode 0700, under
// $TMPDIR), named after the job, step and task (or process), so that no
// other user or task can take or pre-create it.
core::Result<fs::path> private_socket_dir() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  std::string name = "zilk-" + env_or("SLURM_JOB_ID", "nojob") + "-" + env_or("SLURM_STEP_ID", "nostep") + "-" +
                     env_or("SLURM_PROCID", std::to_string(::getpid())) + "-XXXXXX";
  for (char& c : name)
    if (c == '/') c = '_';
  std::string templ = (base / name).native();
  if (!::mkdtemp(templ.data())) return core::ZilkError::io_errno(errno).with_path(base);
  return fs::path(templ);
}

// The wrapper's engine: its process, its socket, the pipe that tells it of
// the training command's end.
struct WrappedEngine {
  pid_t pid = -1;
  fs::path socket;
  std::optional<fs::path> private_dir;
  core::Fd report;  // write end of the supervisor pipe

  // An engine that has already ended closed its end of the pipe: the
  // SIGPIPE that writing then raises is held and let go of here (ignoring
  // it outright would pass the ignoring on to later children).
  void tell(const std::string& line) {
    if (report) {
      sigset_t pipe_set, old;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
      const bool pending_before = [&] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
      }();
      // One write, not write_all: a line this short goes into a pipe whole,
      // and the one error that matters is this write's own EPIPE.
      if (::write(report.get(), line.data(), line.size()) < 0 && errno == EPIPE && !pending_before) {
        const timespec now{0, 0};
        (void)::sigtimedwait(&pipe_set, nullptr, &now);
      }
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    report = core::Fd();
  }
  void clean_up() {
    (void)ingest::remove_stale_socket(socket);
    if (private_dir) {
      std::error_code ec;
      fs::remove_all(*private_dir, ec);
    }
  }
};

// Starts the engine and waits until it accepts connections; the cause when
// it cannot. `stopped` is set when a stop signal came meanwhile.
std::optional<std::string> start_engine(const WrapArgs& args, const std::string& project, bool project_from_client,
                                        const sigset_t& child_mask, WrappedEngine& engine) {
  if (args.socket) {
    engine.socket = *args.socket;
    // A socket left by an earlier run goes; a live one belongs to another
    // engine, whose run this command must not feed.
    if (auto st = ingest::remove_stale_socket(engine.socket); !st) return st.error().to_string();
  } else {
    auto dir = private_socket_dir();
    if (!dir) return "cannot make a socket directory: " + dir.error().to_string();
    engine.private_dir = *dir;
    engine.socket = *dir / "engine.sock";
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::ZilkError::io(ec).to_string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::ZilkError::io_errno(errno).to_string();
  core::Fd read_end(pipe_fds[0]);
  engine.report = core::Fd(pipe_fds[1]);
  if (read_end.get() == kChildFd) read_end = core::Fd(::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 10));
  std::vector<std::string> argv = {self.native(), "engine", "--project", project, "--socket", engine.socket.native(),
                                   "--supervisor-fd", std::to_string(kChildFd)};
  if (project_from_client) argv.push_back("--project-from-client");
  if (args.alert_z) argv.insert(argv.end(), {"--alert-z", core::plain_number(*args.alert_z)});
  for (const std::string& name : args.no_alerts) argv.insert(argv.end(), {"--no-alerts", name});
  if (args.system_metrics) argv.insert(argv.end(), {"--system-metrics", *args.system_metrics});
  if (args.log_dir) {
    argv.push_back("--log-dir");
    argv.push_back(args.log_dir->native());
  }
  if (int err = spawn(argv, environ, false, child_mask, engine.pid, read_end.get()))
    return "cannot start the engine: " + core::os_error_text(err);
  read_end = core::Fd();
  // Ready when the socket accepts connections: the engine listens only once
  // its run directory is set up. (The probe connection sends nothing, which
  // the engine ignores.)
  for (int i = 0; i < kBindAttempts; ++i) {
    if (socket_accepts(engine.socket)) return std::nullopt;
    if (auto status = try_wait(engine.pid)) {
      engine.pid = -1;
      return "engine exited before binding (" + describe_status(*status) + ")";
    }
    if (received_signal() != 0) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  kill_and_reap(engine.pid);
  engine.pid = -1;
  return "engine did not bind the socket within 10s";
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

CmdExit cmd_slurm_wrap(const WrapArgs& args) {
  const std::vector<std::string>& command = args.command;
  if (command.empty()) return core::ZilkError::message("slurm-wrap: no command given after `--`");
  // The engine would refuse the name too; saying so here names the cause.
  if (args.project) {
    if (auto st = store::validate_project_name(*args.project); !st) return core::ZilkError::message(st.error().detail());
  }
  install_forwarding();
  sigset_t child_mask;  // children start with the mask the wrapper was given
  ::sigprocmask(SIG_SETMASK, nullptr, &child_mask);

  // Of a distributed job's tasks, the first records (or each, in a run of
  // its own); the others only train.
  const std::string rank = env_or("SLURM_PROCID", "");
  const bool records = args.all_ranks || rank.empty() || rank == "0";
  std::string project = args.project.value_or(env_or("SLURM_JOB_NAME", "run"));
  if (!store::validate_project_name(project)) project = "run";
  if (args.all_ranks && !rank.empty()) project += "-rank" + rank;
  const bool project_from_client = !args.project && !args.all_ranks;

  WrappedEngine engine;
  std::optional<std::string> cause;
  if (records) cause = start_engine(args, project, project_from_client, child_mask, engine);
  if (cause) {
    engine.clean_up();
    if (args.require_recording) return core::ZilkError::message("slurm-wrap: " + *cause);
    core::warn("recording cannot start (" + *cause + "); running the training command without it");
  }
  const bool recording = records && !cause;
  if (received_signal() != 0) {
    // Stopped before the training ran: the engine finishes its (empty) run.
    if (recording) {
      stop_child(engine.pid, kDrainAttempts);
      engine.clean_up();
    }
    return 128 + received_signal();
  }

  auto env = training_env(recording ? std::optional<fs::path>(engine.socket) : std::nullopt);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t training_pid = -1;
  // Blocked while the child starts, so a signal arriving meanwhile is
  // forwarded to it rather than lost.
  const sigset_t wrap_set = forwarded_signals();
  sigset_t old_mask;
  ::sigprocmask(SIG_BLOCK, &wrap_set, &old_mask);  // the child gets child_mask
  const int spawn_err = spawn(command, envp.data(), true, child_mask, training_pid);
  if (spawn_err == 0) {
    forward_to(training_pid, recording ? engine.pid : 0);
    if (received_signal() != 0) ::kill(training_pid, received_signal());  // arrived before the start
  }
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  int training_status = 0;
  if (spawn_err == 0) {
    training_status = wait_for(training_pid);
    forward_to(0);
  }
  if (recording) {
    // The engine learns how the training ended; it ends by itself once the
    // connection closed (or, for a command that never connected, on hearing
    // this); one still running is stopped.
    if (spawn_err != 0) {
      engine.tell("spawn " + std::to_string(spawn_err) + "\n");
    } else if (WIFSIGNALED(training_status)) {
      engine.tell("signal " + std::to_string(WTERMSIG(training_status)) + "\n");
    } else {
      engine.tell("exit " + std::to_string(exit_code_of(training_status)) + "\n");
    }
    if (!reap_within(engine.pid, kDrainAttempts)) stop_child(engine.pid, kDrainAttempts);
    engine.clean_up();
  }
  if (spawn_err != 0)
    return core::ZilkError::message("slurm-wrap: failed to run `" + command[0] + "`: " + core::os_error_text(spawn_err));
  return exit_code_of(training_status);
}

}  // namespace zilk::cli
