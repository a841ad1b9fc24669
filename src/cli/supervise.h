// Process supervision for the wrapper: starting a child with a given
// signal mask, waiting for and reaping it, describing how it ended; the
// wrapper's own signals; and the rule that decides which of its stop
// signals it passes on to the training command.
//
// Forwarding. A stop signal sent to the wrapper alone must reach the
// training command (and the engine); one sent to the training's whole
// process group (a terminal's Ctrl-C, `kill -INT -PGID`) or to every
// process of the job (SLURM) has reached them already, and a second copy
// would be taken as a second Ctrl-C. The wrapper cannot tell the two apart
// from the signal itself, so a witness in the same process group says
// which it was: a tiny child of the wrapper's (GroupWitness) that blocks
// the stop signals and reports each it gets. When the wrapper takes a stop
// signal and the witness reports the same one within kWitnessWait (before
// or after), the group got it and nothing is forwarded; otherwise it was
// the wrapper's alone and goes to the training command and the engine once
// kWitnessWait has passed. The engine is in the group too and tells its
// wrapper each stop signal it takes, but it cannot always answer in time
// (while its writer waits for room) and ends before a training that goes
// on after its run, so it stands in only when no witness could be started.
// The pass-on signals (SIGUSR1, SIGUSR2) follow the same rule, but go to
// the training command alone: the engine has no use for them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::cli {

// Rendered like "exit status: 2" or "signal: 9 (SIGKILL)".
std::string describe_status(int status);

// Starts `argv` as a child (the program looked up on PATH when `search`)
// with the signal mask `mask`; returns 0 and sets `pid`, or the errno of the
// failure.
// `keep_fd`, when not -1, is handed to the child as descriptor kChildFd.
int spawn(const std::vector<std::string>& argv, char** envp, bool search, const sigset_t& mask, pid_t& pid,
          int keep_fd = -1);
inline constexpr int kChildFd = 3;

// Non-blocking: the child's wait status once it has exited.
std::optional<int> try_wait(pid_t pid);
// Blocking: the child's wait status.
int wait_for(pid_t pid);
void kill_and_reap(pid_t pid);
// Polls for the child's end up to `attempts` times, 50 ms apart; true once
// reaped.
bool reap_within(pid_t pid, int attempts);
// Asks a child to end with SIGTERM; one that does not end within
// `attempts` polls is killed.
void stop_child(pid_t pid, int attempts);

// The stop signals: SIGTERM, SIGINT, SIGHUP.
sigset_t stop_signals();
// The signals the wrapper passes on to the training command alone, and
// that end neither the wrapper nor its engine: SIGUSR1 and SIGUSR2 (a
// scheduler's warning that a stop is near, `--signal=USR1@60`, which a
// training takes to write a checkpoint).
sigset_t pass_on_signals();
bool is_pass_on_signal(int sig);

// The wrapper's signals, taken from a signalfd for the rest of its life:
// the stop signals and SIGCHLD are blocked (each stop signal also gets a
// handler, so that one the wrapper was started ignoring is still heard,
// and children start with the default action again); SIGCHLD gets its
// default action, so that children are not reaped by themselves. The
// pass-on signals are taken the same way, but one the wrapper was started
// ignoring stays ignored, by the wrapper and by its children. Children
// started with child_mask() get the mask the wrapper was started with.
// Thread safety: take() before any thread starts; then one thread.
class WrapperSignals {
 public:
  static core::Result<WrapperSignals> take();
  int fd() const { return fd_.get(); }
  const sigset_t& child_mask() const { return child_mask_; }
  // What came since the last call: the stop signals in order, the pass-on
  // signals in order, and whether a child changed state.
  struct Taken {
    std::vector<int> stops;
    std::vector<int> passes;
    bool child = false;
  };
  Taken read();

 private:
  WrapperSignals(core::Fd fd, const sigset_t& child_mask) : fd_(std::move(fd)), child_mask_(child_mask) {}
  core::Fd fd_;
  sigset_t child_mask_;
};

// The witness child: forked (not exec'd) into the wrapper's process group,
// it holds no descriptor of the wrapper's but its end of a socketpair (its
// standard streams are /dev/null), takes the stop and pass-on signals from
// a signalfd and writes "signal <n>" (ingest/gate.h's channel lines) for
// each. It ends
// when the wrapper closes its end or dies. Thread safety: started before
// any thread starts; then one thread.
class GroupWitness {
 public:
  GroupWitness() = default;
  static core::Result<GroupWitness> start();
  GroupWitness(GroupWitness&& o) noexcept : pid_(o.pid_), channel_(std::move(o.channel_)) { o.pid_ = -1; }
  GroupWitness& operator=(GroupWitness&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      channel_ = std::move(o.channel_);
      o.pid_ = -1;
    }
    return *this;
  }
  ~GroupWitness() { stop(); }

  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Its reports, non-blocking; -1 once stopped.
  int fd() const { return channel_.get(); }
  // The witness was reaped elsewhere (its SIGCHLD): forget it.
  void forget() {
    pid_ = -1;
    channel_ = core::Fd();
  }
  // Closes the channel and reaps the witness (killed if it lingers).
  void stop();

 private:
  GroupWitness(pid_t pid, core::Fd channel) : pid_(pid), channel_(std::move(channel)) {}
  pid_t pid_ = -1;
  core::Fd channel_;
};

// The process that started the wrapper, watched so that the wrapper learns
// when it is gone: a batch script's shell that its job's signal killed
// (SLURM signals that shell alone, and ends the job with it). Watched
// through a pidfd where the kernel has them, else by asking for the parent
// process id again (every poll_interval()). Thread safety: one thread.
class ParentWatch {
 public:
  ParentWatch() = default;  // watches nothing
  // Watches the parent the wrapper has now; watches nothing when it has
  // none left (already adopted by init or a subreaper: gone() says so).
  static ParentWatch start();
  ParentWatch(ParentWatch&&) = default;
  ParentWatch& operator=(ParentWatch&&) = default;

  bool watching() const { return parent_ > 0; }
  pid_t parent() const { return parent_; }
  // Readable once the parent has ended; -1 without a pidfd.
  int fd() const { return pidfd_.get(); }
  // How often to check gone() when there is no pidfd, or nothing.
  std::optional<std::chrono::milliseconds> poll_interval() const;
  // Whether the parent has ended (the wrapper has another parent now).
  bool gone() const;

 private:
  pid_t parent_ = -1;
  core::Fd pidfd_;
};

// A process's parent and its command name (/proc/<pid>/stat), when it can
// be read.
struct ProcessEntry {
  pid_t parent = 0;
  std::string name;
};
std::optional<ProcessEntry> process_entry(pid_t pid);

// The forwarding rule of the header comment, on times given by the caller
// (no clock, no processes). Thread safety: one thread.
class ForwardRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWitnessWait{200};

  // The wrapper took `sig` at `at`: matched at once with a report of the
  // witness's no older than kWitnessWait, else held until one comes.
  void received(int sig, Clock::time_point at);
  // The witness reported `sig` at `at`: it matches the oldest held signal
  // of that number, else is kept for a signal the wrapper has yet to take.
  void witnessed(int sig, Clock::time_point at);
  // The held signals no report matched within kWitnessWait, oldest first:
  // to be forwarded now. Reports too old to match are let go.
  std::vector<int> due(Clock::time_point now);
  // When the oldest held signal falls due, if any is held.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Seen {
    int sig;
    Clock::time_point at;
  };
  void drop_reports_before(Clock::time_point t);
  std::deque<Seen> held_;     // taken by the wrapper, awaiting a report
  std::deque<Seen> reports_;  // the witness's, awaiting the wrapper's own
};

}  // namespace zilk::cli
