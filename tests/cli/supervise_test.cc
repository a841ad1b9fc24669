#include "cli/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"

extern char** environ;

namespace zilk::cli {
namespace supervise_test {
namespace {

using core::Fd;

sigset_t no_signals() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

// A pipe whose write end a child gets as descriptor kChildFd.
struct ChildPipe {
  Fd read_end, write_end;
  ChildPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }
  // What the child wrote, once every writer closed its end (ours first).
  std::string drain() {
    write_end = Fd();
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Waits (bounded) for one line from the child.
  std::string line() {
    std::string out;
    char c;
    pollfd p{read_end.get(), POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(read_end.get(), &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

// How the child ended, once it has (bounded: one still running then is
// killed, and nothing is returned).
std::optional<std::string> ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (auto status = try_wait(pid)) return describe_status(*status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_and_reap(pid);
  return std::nullopt;
}

pid_t start(const std::string& script, const sigset_t& mask, int keep_fd = -1) {
  pid_t pid = -1;
  EXPECT_EQ(spawn({"/bin/sh", "-c", script}, environ, false, mask, pid, keep_fd), 0);
  return pid;
}

// How a child ended, from its wait status, as the wrapper reports it.
TEST(Supervise, SpawnedChildrenEndAsTheirStatusSays) {
  struct Case {
    std::string script;
    std::string described;
  };
  const Case cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const pid_t pid = start(c.script, no_signals());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(describe_status(wait_for(pid)), c.described);
  }
}

// A program that cannot be started is reported with its errno, not as a
// child that ran and failed; PATH is searched only when asked.
TEST(Supervise, SpawnFailureIsReported) {
  struct Case {
    std::vector<std::string> argv;
    bool search;
    int err;
  };
  const Case cases[] = {
      {{"zilk-no-such-program"}, true, ENOENT},
      {{"sh", "-c", "exit 0"}, false, ENOENT},  // not looked up on PATH
      {{"/dev/null"}, false, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    pid_t pid = -1;
    EXPECT_EQ(spawn(c.argv, environ, c.search, no_signals(), pid), c.err);
  }
  pid_t pid = -1;
  ASSERT_EQ(spawn({"sh", "-c", "exit 4"}, environ, true, no_signals(), pid), 0);
  EXPECT_EQ(describe_status(wait_for(pid)), "exit status: 4");
}

// The child starts with the mask it is given, and holds the descriptor
// handed to it as kChildFd (a close-on-exec one, as the wrapper's are).
TEST(Supervise, TheChildGetsItsMaskAndTheHandedDescriptor) {
  struct Case {
    bool block_usr1;
    const char* blocked;  // the child's SigBlk line
  };
  for (const Case& c : {Case{false, "0000000000000000"}, Case{true, "0000000000000200"}}) {
    SCOPED_TRACE(c.blocked);
    sigset_t mask = no_signals();
    if (c.block_usr1) sigaddset(&mask, SIGUSR1);  // signal 10: bit 9
    ChildPipe pipe;
    const pid_t pid = start("exec grep SigBlk /proc/self/status >&3", mask, pipe.write_end.get());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pipe.drain(), std::string("SigBlk:\t") + c.blocked + "\n");
    EXPECT_EQ(describe_status(wait_for(pid)), "exit status: 0");
  }
}

// A child still running is not reaped by try_wait; once it ends, it is.
// stop_child ends one that heeds SIGTERM and kills one that does not.
TEST(Supervise, WaitingForAndStoppingChildren) {
  {
    SCOPED_TRACE("try_wait");
    ChildPipe pipe;
    const pid_t pid = start("read x <&3", no_signals(), pipe.read_end.get());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(try_wait(pid));
    EXPECT_EQ(::write(pipe.write_end.get(), "\n", 1), 1);
    EXPECT_TRUE(reap_within(pid, 200));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
  }
  for (const bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "ignores SIGTERM" : "heeds SIGTERM");
    ChildPipe pipe;
    const std::string trap = ignores_term ? "trap '' TERM; " : "";
    const pid_t pid = start(trap + "echo ready >&3; exec sleep 1000", no_signals(), pipe.write_end.get());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(pipe.line(), "ready");
    stop_child(pid, 4);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// The wrapper's stop signals are recorded and passed on to the children
// it forwards to: the training command and the engine both.
TEST(Supervise, StopSignalsAreForwardedToTheChildren) {
  install_forwarding();
  const sigset_t forwarded = forwarded_signals();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(sigismember(&forwarded, sig), 1);
  ChildPipe training_pipe, engine_pipe;
  const pid_t training = start("echo ready >&3; exec sleep 1000", no_signals(), training_pipe.write_end.get());
  const pid_t engine = start("echo ready >&3; exec sleep 1000", no_signals(), engine_pipe.write_end.get());
  ASSERT_GT(training, 0);
  ASSERT_GT(engine, 0);
  ASSERT_EQ(training_pipe.line(), "ready");
  ASSERT_EQ(engine_pipe.line(), "ready");
  EXPECT_EQ(received_signal(), 0);
  forward_to(training, engine);
  ASSERT_EQ(::raise(SIGHUP), 0);
  forward_to(0);
  EXPECT_EQ(received_signal(), SIGHUP);
  EXPECT_EQ(ended(training), "signal: 1 (SIGHUP)");
  EXPECT_EQ(ended(engine), "signal: 1 (SIGHUP)");
}

}  // namespace
}  // namespace supervise_test
}  // namespace zilk::cli
