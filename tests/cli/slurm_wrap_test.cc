// `zilk slurm-wrap` against what a scheduler does to a job besides stopping
// it: the warning signals it sends before a stop, a training that ends well
// after a Ctrl-C, the batch script's shell killed under the wrapper, socket
// directories on long scratch paths and those killed jobs leave behind.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/meta.h"
#include "test_util.h"

namespace zilk::cli {
namespace slurm_wrap_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::eventually;
using zilk::testing::read_lines;
using zilk::testing::read_text;
using zilk::testing::run_zilk;
using zilk::testing::TempDir;
using zilk::testing::write_text;

// A training process: it records step 0 to the socket it was given, writes
// `<out>/ready`, and waits for a signal, each of which it notes in
// `<out>/signals`; then it records a second's worth of steps (long past the
// wrapper's wait for its witness, so that a second copy of the signal would
// come meanwhile) and ends the run COMPLETED, as a training that catches
// the signal and ends well does. With "finish-first" it ends the run before
// it waits, and leaves once signalled.
constexpr const char* kTraining = R"PY(
import os, signal, socket, struct, sys, time, msgpack
out, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
with open(out + "/socket", "w") as f:
    f.write(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
def batch(step):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}})
def finish():
    send({"type": "RUN_FINISHED", "data": {"duration_secs": 1.0, "reason": "COMPLETED"}})
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
batch(0)
got = []
def on_signal(sig, frame):
    got.append(sig)
    with open(out + "/signals", "a") as f:
        f.write("%d\n" % sig)
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(sig, on_signal)
if mode == "finish-first":
    finish()
open(out + "/ready", "w").close()
while not got:
    time.sleep(0.01)
if mode != "finish-first":
    until, step = time.monotonic() + 1.0, 1
    while time.monotonic() < until:
        batch(step)
        step += 1
        time.sleep(0.05)
    finish()
)PY";

// `zilk slurm-wrap ... -- python3 train.py <tmp> <mode>` in a process
// group of its own (as a job's processes are), or started by a stand-in
// for a batch script's shell under a stand-in for slurmstepd (`shell`).
// Killed with its whole group if the test leaves it running.
class Wrapped {
 public:
  Wrapped(const TempDir& tmp, const std::string& mode, bool shell = false, std::vector<std::string> env = {})
      : tmp_(tmp) {
    write_text(tmp / "train.py", kTraining);
    std::vector<std::string> argv = {ZILK_EXE, "slurm-wrap", "--log-dir", (tmp / "logs").native(),
                                     "--system-metrics", "off", "--", "/usr/bin/python3",
                                     (tmp / "train.py").native(), tmp.path().native(), mode};
    env.insert(env.begin(), "TMPDIR=" + tmp.path().native());  // unless `env` says otherwise
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::freopen((tmp / "wrap.err").c_str(), "w", stderr);
      for (std::string& e : env) ::putenv(e.data());
      std::vector<char*> args;
      if (shell) {
        // slurmstepd starts the script's shell, which runs the wrapper as a
        // line of it; the stand-in takes the wrapper when the shell dies, as
        // the wrapper's new parent.
        ::prctl(PR_SET_NAME, "slurmstepd");
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string line;
        for (const std::string& a : argv) line += "'" + a + "' ";
        line += "; echo the script goes on";
        static std::string script;
        script = line;
        const pid_t sh = ::fork();
        if (sh == 0) {
          ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        write_text(tmp / "shell", std::to_string(sh));
        // Until every child is gone: the shell, then the wrapper it left.
        int status = 0, wrapper_status = -1;
        for (pid_t p; (p = ::wait(&status)) > 0;)
          if (p != sh) wrapper_status = status;
        ::_exit(wrapper_status != -1 && WIFEXITED(wrapper_status) ? WEXITSTATUS(wrapper_status) : 99);
      }
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(ZILK_EXE, args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Wrapped() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A wrapper left by a killed shell is in the group too.
    ::kill(-pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return fs::exists(tmp_ / "ready"); }
  // The exit status (or 128 + signal), or -1 when it did not end in time.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const { return read_text(tmp_ / "wrap.err"); }

 private:
  const TempDir& tmp_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The one run under `logs`.
fs::path the_run(const fs::path& logs) {
  fs::path run;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) run = it->path();
  return run;
}

// Sends `sig` as a scheduler would: to the wrapper alone (SLURM signals the
// task it started, the wrapper under `srun` or `exec`), or to the whole
// group (every process of the step; a terminal's Ctrl-C). The group's
// signal reaches the others while the wrapper is held stopped, so that a
// copy it forwarded would come after the training took the first.
void signal_job(pid_t wrapper, int sig, bool group) {
  if (!group) {
    ASSERT_EQ(::kill(wrapper, sig), 0);
    return;
  }
  ASSERT_EQ(::kill(wrapper, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] {
    const std::string stat = read_text("/proc/" + std::to_string(wrapper) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  }));
  ASSERT_EQ(::kill(-wrapper, sig), 0);
  ASSERT_EQ(::kill(wrapper, SIGCONT), 0);
}

// SIGUSR1 and SIGUSR2 (SLURM's `--signal=USR1@60`, a warning that the job
// will be stopped) reach the training once, whoever they were sent to, and
// end neither the wrapper nor its engine: the run goes on being recorded
// and ends as the training says.
TEST(SlurmWrap, WarningSignalsReachTheTrainingOnceAndTheRecordingGoesOn) {
  struct Case {
    const char* what;
    int sig;
    bool group;
  };
  const Case cases[] = {
      {"SIGUSR1 to the wrapper alone", SIGUSR1, false},
      {"SIGUSR2 to the wrapper alone", SIGUSR2, false},
      {"SIGUSR1 to every process of the job", SIGUSR1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Wrapped job(tmp, "go-on");
    ASSERT_TRUE(eventually([&] { return job.ready(); })) << job.err();
    signal_job(job.pid(), c.sig, c.group);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(read_lines(tmp / "signals"), std::vector<std::string>{std::to_string(c.sig)});
    const fs::path run = the_run(tmp / "logs");
    const std::string summary = read_text(run / "summary.json");
    EXPECT_NE(summary.find("\"reason\": \"COMPLETED\""), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"signal\""), std::string::npos) << summary;  // no stop signal was taken
    EXPECT_GT(read_lines(run / "metrics.jsonl").size(), 2u);  // what came after the signal
  }
}

// A training that takes a stop signal and then ends its run well (caught
// Ctrl-C, a framework's graceful shutdown) was interrupted: the run says
// so, with the signal. One that had ended its run before the signal
// completed.
TEST(SlurmWrap, ARunEndedWellAfterAStopSignalWasInterrupted) {
  struct Case {
    const char* what;
    int sig;
    bool group;
    const char* mode;
    const char* reason;
  };
  const Case cases[] = {
      {"SIGINT through srun (to the wrapper alone)", SIGINT, false, "go-on", "INTERRUPTED"},
      {"Ctrl-C (to the process group)", SIGINT, true, "go-on", "INTERRUPTED"},
      {"SIGTERM to the wrapper alone", SIGTERM, false, "go-on", "INTERRUPTED"},
      {"SIGTERM after the run ended", SIGTERM, false, "finish-first", "COMPLETED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Wrapped job(tmp, c.mode);
    ASSERT_TRUE(eventually([&] { return job.ready(); })) << job.err();
    signal_job(job.pid(), c.sig, c.group);
    EXPECT_EQ(job.wait(), 0) << job.err();
    const std::string summary = read_text(the_run(tmp / "logs") / "summary.json");
    EXPECT_NE(summary.find(std::string("\"reason\": \"") + c.reason + "\""), std::string::npos) << summary;
    if (std::string(c.reason) == "INTERRUPTED") {
      EXPECT_NE(summary.find(std::string("\"signal\": \"SIG") + sigabbrev_np(c.sig) + "\""), std::string::npos)
          << summary;
    }
  }
}

// A line of a batch script whose shell is killed (by its job's signal,
// which SLURM sends to the shell alone): the job is over, and the wrapper,
// whose parent is gone, stops the training as a SIGTERM sent to it would,
// instead of training on outside the job. The shell that is not the batch
// script's (no slurmstepd above it) is not watched.
TEST(SlurmWrap, TheTrainingStopsWhenTheBatchShellIsGone) {
  TempDir tmp;
  Wrapped job(tmp, "go-on", /*shell=*/true, {"SLURM_JOB_ID=77"});
  ASSERT_TRUE(eventually([&] { return job.ready(); })) << job.err();
  const pid_t shell = std::stoi(read_text(tmp / "shell"));
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  EXPECT_EQ(job.wait(), 0) << job.err();  // the wrapper's status, which is the training's
  EXPECT_EQ(read_lines(tmp / "signals"), std::vector<std::string>{std::to_string(SIGTERM)});
  EXPECT_NE(job.err().find("is gone, and its job with it; stopping the training command (SIGTERM)"),
            std::string::npos)
      << job.err();
  const std::string summary = read_text(the_run(tmp / "logs") / "summary.json");
  EXPECT_NE(summary.find("\"reason\": \"INTERRUPTED\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"signal\": \"SIGTERM\""), std::string::npos) << summary;
}

// A $TMPDIR too long for a socket path under it (per-job scratch paths)
// does not keep the run from being recorded: the socket goes under /tmp,
// and the wrapper says where.
TEST(SlurmWrap, ALongTmpdirStillRecords) {
  TempDir tmp;
  const fs::path scratch = tmp / std::string(90, 's');
  fs::create_directories(scratch);
  const std::string client =
      "import os, socket, struct, msgpack\n"
      "s = socket.socket(socket.AF_UNIX); s.connect(os.environ['ZILK_SOCKET'])\n"
      "print(os.environ['ZILK_SOCKET'])\n"
      "for ev in ({'type': 'METRICS_REGISTERED', 'data': {'names': [[0, 'loss']]}},\n"
      "           {'type': 'METRICS_BATCH', 'data': {'step': 0, 'epoch': 0, 'phase': 'TRAIN', 'values': [[0, 1.0]]}},\n"
      "           {'type': 'RUN_FINISHED', 'data': {'duration_secs': 1.0, 'reason': 'COMPLETED'}}):\n"
      "    body = msgpack.packb(ev, use_bin_type=True); s.sendall(struct.pack('<I', len(body)) + body)\n";
  auto r = run_zilk({"slurm-wrap", "--log-dir", (tmp / "logs").native(), "--system-metrics", "off", "--",
                     "/usr/bin/python3", "-c", client},
                    {"TMPDIR=" + scratch.native(), "SLURM_JOB_ID=1234567", "SLURM_STEP_ID=0", "SLURM_PROCID=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string socket = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(socket.rfind("/tmp/zilk-1234567-0-0-", 0), 0u) << socket;
  EXPECT_NE(r.err.find("a socket path under " + scratch.native() + " would be longer than the 107 bytes"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the engine's socket is " + socket), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path()));
  const std::string summary = read_text(the_run(tmp / "logs") / "summary.json");
  EXPECT_NE(summary.find("\"reason\": \"COMPLETED\""), std::string::npos) << summary;
}

// A wrapper killed with its engine (a step killed with SIGKILL, a node's
// OOM killer) cannot remove its socket directory: the next wrapper of the
// same user under the same $TMPDIR removes it, and leaves alone the one of
// a wrapper that still runs.
TEST(SlurmWrap, TheNextWrapperRemovesTheSocketDirectoriesOfKilledOnes) {
  TempDir scratch, first, second;
  const std::string tmpdir = "TMPDIR=" + scratch.path().native();
  fs::path killed_dir;
  {
    Wrapped killed(first, "go-on", false, {tmpdir});
    ASSERT_TRUE(eventually([&] { return killed.ready(); })) << killed.err();
    killed_dir = fs::path(read_text(first / "socket")).parent_path();
    ASSERT_EQ(killed_dir.parent_path(), scratch.path());
    ASSERT_EQ(::kill(-killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(killed_dir / "engine.sock"));  // as it was left
  Wrapped live(second, "go-on", false, {tmpdir});
  ASSERT_TRUE(eventually([&] { return live.ready(); })) << live.err();
  EXPECT_FALSE(fs::exists(killed_dir));
  const fs::path live_dir = fs::path(read_text(second / "socket")).parent_path();
  auto next = run_zilk({"slurm-wrap", "--log-dir", (scratch / "logs").native(), "--", "true"}, {tmpdir});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(fs::exists(live_dir / "engine.sock"));
  ::kill(live.pid(), SIGTERM);
  EXPECT_EQ(live.wait(), 0) << live.err();
  EXPECT_FALSE(fs::exists(live_dir));
}

}  // namespace
}  // namespace slurm_wrap_test
}  // namespace zilk::cli
