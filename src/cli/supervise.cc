#include "cli/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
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

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

sigset_t pass_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

bool is_pass_on_signal(int sig) { return sig == SIGUSR1 || sig == SIGUSR2; }

namespace {

extern "C" void ignore_signal(int) {}

}  // namespace

core::Result<WrapperSignals> WrapperSignals::take() {
  sigset_t set = stop_signals();
  sigaddset(&set, SIGCHLD);
  // A pass-on signal the wrapper was started ignoring stays so: the
  // training command, which inherits that, would not take it either.
  std::vector<int> passes;
  for (int sig : {SIGUSR1, SIGUSR2}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
    passes.push_back(sig);
  }
  sigset_t old;
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, &old)) return core::ZilkError::io_errno(err);
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;  // never runs: the signals are blocked
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  for (int sig : passes) ::sigaction(sig, &sa, nullptr);
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &sa, nullptr);
  core::Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return core::ZilkError::io_errno(errno);
  return WrapperSignals(std::move(fd), old);
}

WrapperSignals::Taken WrapperSignals::read() {
  Taken taken;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) break;
    if (info.ssi_signo == SIGCHLD) {
      taken.child = true;
    } else if (is_pass_on_signal(static_cast<int>(info.ssi_signo))) {
      taken.passes.push_back(static_cast<int>(info.ssi_signo));
    } else {
      taken.stops.push_back(static_cast<int>(info.ssi_signo));
    }
  }
  return taken;
}

namespace {

// What the witness reports: the stop and the pass-on signals.
sigset_t witnessed_signals() {
  sigset_t set = stop_signals();
  for (int sig : {SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

// The witness's life, in the forked child of a single-threaded wrapper: only
// system calls, no allocation, and _exit.
[[noreturn]] void witness_main(int channel, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);  // the wrapper died meanwhile
  ::prctl(PR_SET_NAME, "zilk-witness");
  if (channel != kChildFd && ::dup2(channel, kChildFd) != kChildFd) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int std_fd = 0; std_fd < 3 && null >= 0; ++std_fd)
    if (null != std_fd) ::dup2(null, std_fd);
  // Nothing of the wrapper's stays open here: a copy of its end of the
  // engine's channel, say, would keep the engine from seeing it close.
  if (::close_range(kChildFd + 1, ~0U, 0) != 0) {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = kChildFd + 1; fd < std::min<long>(open_max < 0 ? 1024 : open_max, 65536); ++fd) ::close(fd);
  }
  const sigset_t reported = witnessed_signals();  // blocked since before the fork
  const int sfd = ::signalfd(-1, &reported, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) ::_exit(1);
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {kChildFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    signalfd_siginfo info{};
    while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // The channel line "signal <n>" (ingest/gate.h), made without
      // allocating.
      char line[16] = "signal ";
      size_t len = 7;
      const unsigned n = info.ssi_signo;
      if (n >= 10) line[len++] = static_cast<char>('0' + n / 10 % 10);
      line[len++] = static_cast<char>('0' + n % 10);
      line[len++] = '\n';
      (void)::send(kChildFd, line, len, MSG_NOSIGNAL);
    }
    if (fds[1].revents != 0) ::_exit(0);  // the wrapper closed its end
  }
}

}  // namespace

core::Result<GroupWitness> GroupWitness::start() {
  int fds[2];
  // Both ends non-blocking: a report the wrapper does not take is dropped,
  // never waited for.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    return core::ZilkError::io_errno(errno);
  core::Fd ours(fds[0]), theirs(fds[1]);
  // The signals it reports are blocked across the fork, so that the
  // witness has them pending from its first instant.
  const sigset_t reported = witnessed_signals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &reported, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) witness_main(theirs.get(), parent);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return core::ZilkError::io_errno(err);
  return GroupWitness(pid, std::move(ours));
}

void GroupWitness::stop() {
  if (pid_ <= 0) return;
  channel_ = core::Fd();  // its end sees the close and it exits
  if (!reap_within(pid_, 40)) kill_and_reap(pid_);
  pid_ = -1;
}

void ForwardRule::drop_reports_before(Clock::time_point t) {
  while (!reports_.empty() && reports_.front().at < t) reports_.pop_front();
}

void ForwardRule::received(int sig, Clock::time_point at) {
  drop_reports_before(at - kWitnessWait);
  for (auto it = reports_.begin(); it != reports_.end(); ++it) {
    if (it->sig == sig) {
      reports_.erase(it);
      return;
    }
  }
  held_.push_back({sig, at});
}

void ForwardRule::witnessed(int sig, Clock::time_point at) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->sig == sig) {
      held_.erase(it);
      return;
    }
  }
  reports_.push_back({sig, at});
}

std::vector<int> ForwardRule::due(Clock::time_point now) {
  std::vector<int> out;
  while (!held_.empty() && held_.front().at + kWitnessWait <= now) {
    out.push_back(held_.front().sig);
    held_.pop_front();
  }
  drop_reports_before(now - kWitnessWait);
  return out;
}

std::optional<ForwardRule::Clock::time_point> ForwardRule::next_due() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().at + kWitnessWait;
}

ParentWatch ParentWatch::start() {
  ParentWatch w;
  const pid_t parent = ::getppid();
  if (parent <= 1) return w;
  w.parent_ = parent;
  w.pidfd_ = core::Fd(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));
  // Close-on-exec, as every pidfd is.
  return w;
}

std::optional<std::chrono::milliseconds> ParentWatch::poll_interval() const {
  if (!watching() || pidfd_) return std::nullopt;
  return 1000ms;
}

// A pidfd opened after the parent died (its id then names no process, or
// another one) says nothing: the parent process id says it.
bool ParentWatch::gone() const { return watching() && ::getppid() != parent_; }

std::optional<ProcessEntry> process_entry(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and
  // parentheses, so it ends at the last ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.name = std::string(stat.substr(open + 1, close - open - 1));
  const std::string rest(stat.substr(close + 1));
  char state = 0;
  int parent = 0;
  if (std::sscanf(rest.c_str(), " %c %d", &state, &parent) != 2) return std::nullopt;
  entry.parent = parent;
  return entry;
}

}  // namespace zilk::cli
