#include "cli/sidecar.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/error.h"
#include "core/utf8.h"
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

// Starts `argv` as a child (the program looked up on PATH when `search`);
// returns 0 and sets `pid`, or the errno of the failure.
int spawn(const std::vector<std::string>& argv, char** envp, bool search, pid_t& pid) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  return search ? ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), envp)
                : ::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), envp);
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

void remove_socket_if_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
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

CmdStatus cmd_engine(const std::string& project, const fs::path& socket,
                     const std::optional<fs::path>& log_dir_opt) {
  if (auto st = store::validate_project_name(project); !st) return st.error().detail();
  fs::path log_dir;
  if (log_dir_opt) {
    log_dir = *log_dir_opt;
  } else {
    std::error_code ec;
    log_dir = fs::current_path(ec);
    if (ec) return error_text(core::ZilkError::io(ec));
    log_dir /= "logs";
  }
  const double start = store::wall_clock_secs();
  auto run_dir = store::create_run_dir(log_dir, project, start);
  if (!run_dir) return error_text(run_dir.error());
  auto sink = store::JsonlSink::spawn(*run_dir);
  if (!sink) return error_text(sink.error());
  auto listener = ingest::bind(socket);
  if (!listener) return error_text(listener.error());
  std::fprintf(stderr, "zilk engine listening on %s → %s\n", socket.c_str(), run_dir->c_str());
  auto conn = ingest::accept(*listener);
  if (!conn) return error_text(conn.error());

  std::optional<core::ZilkError> read_error;
  ingest::FrameReader reader(conn->get());
  for (;;) {
    auto frame = ingest::read_frame(reader);
    if (!frame) {
      read_error = frame.error();
      break;
    }
    auto* event = std::get_if<core::Event>(&*frame);
    if (!event) break;  // clean end of stream
    const bool finished = event->is<core::RunFinished>();
    sink->write_event(std::move(*event));
    if (finished) break;
  }

  if (auto st = sink->finish(); !st) return error_text(st.error());
  ::unlink(socket.c_str());
  if (read_error) return error_text(*read_error);
  return {};
}

fs::path default_wrap_socket() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = tmp ? fs::path(tmp) : fs::path("/tmp");
  const char* job = std::getenv("SLURM_JOB_ID");
  const std::string id = job && *job && core::is_valid_utf8(job) ? std::string(job) : std::to_string(::getpid());
  return dir / ("zilk-" + id + ".sock");
}

core::Result<int, std::string> cmd_slurm_wrap(const std::string& project,
                                              const std::optional<fs::path>& socket_opt,
                                              const std::optional<fs::path>& log_dir,
                                              const std::vector<std::string>& command) {
  if (command.empty()) return std::string("slurm-wrap: no command given after `--`");
  // The engine would refuse the name too; saying so here names the cause.
  if (auto st = store::validate_project_name(project); !st) return st.error().detail();
  const fs::path socket = socket_opt ? *socket_opt : default_wrap_socket();
  remove_socket_if_present(socket);

  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return error_text(core::ZilkError::io(ec));
  std::vector<std::string> engine_argv = {self.native(), "engine", "--project", project, "--socket", socket.native()};
  if (log_dir) {
    engine_argv.push_back("--log-dir");
    engine_argv.push_back(log_dir->native());
  }
  pid_t engine_pid = -1;
  if (int err = spawn(engine_argv, environ, false, engine_pid))
    return error_text(core::ZilkError::io_errno(err));

  bool bound = false;
  for (int i = 0; i < kBindAttempts && !bound; ++i) {
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0) {
      bound = true;
      break;
    }
    if (auto status = try_wait(engine_pid))
      return "slurm-wrap: engine exited before binding (" + describe_status(*status) + ")";
    std::this_thread::sleep_for(kPoll);
  }
  if (!bound) {
    kill_and_reap(engine_pid);
    return std::string("slurm-wrap: engine did not bind the socket within 10s");
  }

  auto env = training_env(socket);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t training_pid = -1;
  if (int err = spawn(command, envp.data(), true, training_pid)) {
    kill_and_reap(engine_pid);
    remove_socket_if_present(socket);
    return "slurm-wrap: failed to run `" + command[0] + "`: " + core::os_error_text(err);
  }
  const int training_status = wait_for(training_pid);

  // Drain: the engine ends by itself once the connection closed.
  bool engine_done = false;
  for (int i = 0; i < kDrainAttempts; ++i) {
    if (auto status = try_wait(engine_pid)) {
      engine_done = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (!engine_done) kill_and_reap(engine_pid);
  remove_socket_if_present(socket);

  if (WIFEXITED(training_status)) return WEXITSTATUS(training_status);
  if (WIFSIGNALED(training_status)) return 128 + WTERMSIG(training_status);
  return 1;
}

}  // namespace zilk::cli
