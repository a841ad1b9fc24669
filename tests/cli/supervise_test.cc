#include "cli/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <chrono>
#include <cstring>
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

// Which of the wrapper's stop signals are forwarded: those no report of the
// witness's matches within the wait, before or after; each report matches
// one signal of its number.
TEST(ForwardRule, OnlyWhatTheGroupDidNotGetIsForwarded) {
  using Clock = ForwardRule::Clock;
  using std::chrono::milliseconds;
  struct Step {
    bool wrapper;  // the wrapper took it; else the witness reported it
    int sig;
    int at_ms;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<int> forwarded;  // once every wait is over
  };
  const Case cases[] = {
      {"the group's, reported after", {{true, SIGTERM, 0}, {false, SIGTERM, 10}}, {}},
      {"the group's, reported before", {{false, SIGINT, 0}, {true, SIGINT, 150}}, {}},
      {"the wrapper's alone", {{true, SIGHUP, 0}}, {SIGHUP}},
      {"a report too old to match", {{false, SIGTERM, 0}, {true, SIGTERM, 250}}, {SIGTERM}},
      {"a report that comes too late", {{true, SIGTERM, 0}, {false, SIGTERM, 250}}, {SIGTERM}},
      {"another signal's report", {{true, SIGTERM, 0}, {false, SIGINT, 10}}, {SIGTERM}},
      {"one report, two signals", {{false, SIGINT, 0}, {true, SIGINT, 10}, {true, SIGINT, 20}}, {SIGINT}},
      {"the group's, then the wrapper's alone",
       {{true, SIGINT, 0}, {false, SIGINT, 5}, {true, SIGTERM, 100}, {true, SIGINT, 400}},
       {SIGTERM, SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardRule rule;
    const Clock::time_point t0 = Clock::now();
    std::vector<int> forwarded;
    for (const Step& step : c.steps) {
      const Clock::time_point at = t0 + milliseconds(step.at_ms);
      for (int sig : rule.due(at)) forwarded.push_back(sig);  // what fell due before this step
      if (step.wrapper) {
        rule.received(step.sig, at);
      } else {
        rule.witnessed(step.sig, at);
      }
    }
    // Nothing is forwarded before its wait is over.
    if (const auto due = rule.next_due()) {
      EXPECT_TRUE(rule.due(*due - milliseconds(1)).empty());
      EXPECT_FALSE(rule.due(*due).empty());
      forwarded.push_back(c.forwarded.back());
    }
    for (int sig : rule.due(t0 + milliseconds(10'000))) forwarded.push_back(sig);
    EXPECT_EQ(forwarded, c.forwarded);
    EXPECT_FALSE(rule.next_due());
  }
}

// The wrapper's signals come from its signalfd: the stop signals in order,
// and a child's end; its children start with the mask it was given.
TEST(Supervise, TheWrappersSignalsAreTakenNotActedOn) {
  auto signals = WrapperSignals::take();
  ASSERT_TRUE(signals) << signals.error().to_string();
  EXPECT_EQ(sigismember(&signals->child_mask(), SIGTERM), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);  // would end the process if acted on
  ASSERT_EQ(::raise(SIGTERM), 0);
  WrapperSignals::Taken taken = signals->read();
  std::sort(taken.stops.begin(), taken.stops.end());
  EXPECT_EQ(taken.stops, (std::vector<int>{SIGHUP, SIGTERM}));
  EXPECT_FALSE(taken.child);
  ChildPipe pipe;
  const pid_t child = start("grep SigBlk /proc/self/status >&3", signals->child_mask(), pipe.write_end.get());
  ASSERT_GT(child, 0);
  EXPECT_EQ(pipe.drain(), "SigBlk:\t0000000000000000\n");
  pollfd p{signals->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_TRUE(signals->read().child);
  EXPECT_EQ(describe_status(wait_for(child)), "exit status: 0");
}

// The next line the witness sends (bounded wait).
std::string report(const GroupWitness& witness) {
  std::string out;
  char c;
  for (;;) {
    pollfd p{witness.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return out + "<nothing came>";
    const ssize_t n = ::recv(witness.fd(), &c, 1, 0);
    if (n <= 0) return out + "<closed>";
    if (c == '\n') return out;
    out += c;
  }
}

// The witness reports each stop signal it gets, sent to it or to its whole
// process group, holds none of the wrapper's descriptors, and ends when
// the wrapper lets it go.
TEST(Supervise, TheWitnessReportsTheSignalsOfItsGroup) {
  // A process group of this test's own, so that a signal to the group
  // reaches nobody else.
  ASSERT_EQ(::setpgid(0, 0), 0) << std::strerror(errno);
  auto signals = WrapperSignals::take();  // the group's signals must not end this process
  ASSERT_TRUE(signals);
  ChildPipe held;  // a descriptor of the wrapper's
  auto witness = GroupWitness::start();
  ASSERT_TRUE(witness) << witness.error().to_string();
  ASSERT_TRUE(*witness);
  EXPECT_EQ(::getpgid(witness->pid()), ::getpgrp());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::kill(witness->pid(), sig), 0);
    EXPECT_EQ(report(*witness), "signal " + std::to_string(sig));
  }
  ASSERT_EQ(::kill(0, SIGINT), 0);  // this test's whole group
  EXPECT_EQ(report(*witness), "signal 2");
  EXPECT_EQ(signals->read().stops, (std::vector<int>{SIGINT}));
  // Its descriptors: the standard ones on /dev/null, its channel, its own
  // signalfd; nothing else.
  std::map<std::string, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(witness->pid()) + "/fd"))
    fds[e.path().filename().native()] = std::filesystem::read_symlink(e.path()).native();
  ASSERT_EQ(fds.size(), 5u);
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fds[fd], "/dev/null");
  EXPECT_EQ(fds["3"].rfind("socket:", 0), 0u) << fds["3"];
  EXPECT_EQ(fds["4"], "anon_inode:[signalfd]");
  const pid_t pid = witness->pid();
  witness->stop();
  EXPECT_FALSE(*witness);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace supervise_test
}  // namespace zilk::cli
