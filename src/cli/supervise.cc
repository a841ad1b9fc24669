/*
 * Starts children, waits for them and passes on the stop signals a process receives. A child goes
 * from spawn to exactly one successful wait, which reaps it. The stop functions build on the two
 * waits, polling first and killing only when the polls run out. The signal handler shares three
 * global variables with the ordinary code: it records the signal and reads the pids set by
 * forward_to.
 */
#include "cli/supervise.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zilk::cli {

using namespace std::chrono_literals;

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "unknown status " + std::to_string(status);
}

int spawn(const std::vector<std::string>& argv, char** envp, bool search, const sigset_t& mask, pid_t& pid,
          int keep_fd) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  // The exec family finds the end of the arguments by this null pointer. The other entries point
  // into argv's strings, so argv must stay unchanged until the spawn call returns.
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Without this flag the mask set above is ignored and the child inherits the calling thread's
  // mask.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy (when keep_fd is kChildFd itself
  // the flag would stay, so that case is not used by callers).
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, kChildFd);
  // These calls return the error number itself rather than setting errno, so err can be returned
  // as it is.
  const int err = search ? ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), envp)
                         : ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

std::optional<int> try_wait(pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child still runs and -1 on an error; both come back as no status.
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  return std::nullopt;
}

int wait_for(pid_t pid) {
  int status = 0;
  // The forwarding handler is installed without SA_RESTART, so a stop signal can interrupt this
  // wait, which then has to start again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_for(pid);
}

// Each failed poll is followed by a sleep, so 20 attempts give the child about one second.
bool reap_within(pid_t pid, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (try_wait(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void stop_child(pid_t pid, int attempts) {
  ::kill(pid, SIGTERM);
  if (!reap_within(pid, attempts)) kill_and_reap(pid);
}

namespace {

// Written by the handler, read by the main thread.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_forward_pid = 0;
volatile sig_atomic_t g_forward_engine = 0;

extern "C" void forward_signal(int sig) {
  // kill may change errno, and the interrupted code may be about to read it, as the loop in
  // wait_for does.
  const int saved = errno;
  g_signal = sig;
  // The test for a positive pid matters: kill with pid 0 would signal the caller's whole process
  // group.
  if (g_forward_pid > 0) ::kill(static_cast<pid_t>(g_forward_pid), sig);
  if (g_forward_engine > 0) ::kill(static_cast<pid_t>(g_forward_engine), sig);
  errno = saved;
}

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

sigset_t forwarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  return set;
}

void install_forwarding() {
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait wakes up and looks again
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
}

int received_signal() { return static_cast<int>(g_signal); }

void forward_to(pid_t training, pid_t engine) {
  g_forward_pid = training;
  g_forward_engine = engine;
}

}  // namespace zilk::cli
