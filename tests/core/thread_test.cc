#include "core/thread.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zilk::core {
namespace thread_test {
namespace {

// Every index is called exactly once, on at most `threads` threads (and no
// more than there are indices), this one among them; what the calls wrote is
// seen on return without any synchronisation of the caller's own.
TEST(ForEachIndex, CallsEveryIndexOnceOnBoundedThreads) {
  struct Case {
    size_t count, threads;
  };
  const Case cases[] = {{0, 8}, {1, 8}, {5, 64}, {1000, 1}, {1000, 0}, {20000, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " indices on " + std::to_string(c.threads) + " threads");
    std::vector<int> calls(c.count, 0);  // plain ints: each index owns its slot
    std::vector<std::thread::id> by(c.count);
    for_each_index(c.count, c.threads, [&](size_t i) {
      ++calls[i];
      by[i] = std::this_thread::get_id();
    });
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<long>(c.count));
    const std::set<std::thread::id> threads(by.begin(), by.end());
    EXPECT_LE(threads.size(), std::max<size_t>(1, std::min(c.count, c.threads)));
    if (c.count > 0 && c.threads <= 1) {
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
  }
}

// The calls run at the same time: each waits until `threads` of them are
// under way, which only that many threads at once can reach (the first to
// give up waiting lets the others go).
TEST(ForEachIndex, KeepsThatManyCallsInFlight) {
  constexpr size_t kThreads = 48;
  std::mutex m;
  std::condition_variable changed;
  size_t in_flight = 0, reached = 0;
  bool gave_up = false;
  for_each_index(kThreads, kThreads, [&](size_t) {
    std::unique_lock lock(m);
    if (++in_flight == kThreads) changed.notify_all();
    if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight == kThreads || gave_up; })) {
      reached += in_flight == kThreads;
    } else {
      gave_up = true;
      changed.notify_all();
    }
  });
  EXPECT_EQ(reached, kThreads);
}

// A call that throws does not end the others midway, and its exception
// reaches the caller, the first one when several throw; no index is called
// twice.
TEST(ForEachIndex, RethrowsTheFirstExceptionOnceAllCallsReturn) {
  struct Case {
    const char* name;
    std::set<size_t> throwing;
    size_t threads;
  };
  const Case cases[] = {
      {"one, on this thread", {37}, 1},
      {"one, among many threads", {37}, 16},
      {"many", {3, 500, 501, 999}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kCount = 1000;
    std::vector<std::atomic<int>> calls(kCount);
    std::atomic<int> running{0};
    try {
      for_each_index(kCount, c.threads, [&](size_t i) {
        ++running;
        ++calls[i];
        if (c.throwing.count(i)) {
          --running;
          throw std::runtime_error("index " + std::to_string(i));
        }
        std::this_thread::yield();
        --running;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // Every call has returned by now.
      EXPECT_EQ(running.load(), 0);
      const std::string what = e.what();
      EXPECT_TRUE(std::any_of(c.throwing.begin(), c.throwing.end(),
                              [&](size_t i) { return what == "index " + std::to_string(i); }))
          << what;
      // The one rethrown was called; the throwing index itself was, as it threw.
      EXPECT_EQ(calls[std::stoul(what.substr(6))].load(), 1);
    }
    for (size_t i = 0; i < kCount; ++i) ASSERT_LE(calls[i].load(), 1) << "index " << i;
    if (c.threads == 1) {
      // On one thread nothing is handed out after the call that threw.
      for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(calls[i].load(), i <= 37 ? 1 : 0) << "index " << i;
    }
  }
}

// Where no thread can be started, this one does all the work. A child
// process is kept from starting any: as a user other than root (who is not
// held to it) with a limit of no further processes.
TEST(ForEachIndex, DoesAllTheWorkAloneWhenNoThreadCanStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not allow threads to be started after fork()";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
    try {
      std::thread t([] {});
      t.join();
      ::_exit(12);  // the limit did not hold: nothing would be shown
    } catch (const std::system_error&) {
    }
    constexpr size_t kCount = 500;
    std::vector<int> calls(kCount, 0);
    bool elsewhere = false;
    const auto me = std::this_thread::get_id();
    try {
      for_each_index(kCount, 32, [&](size_t i) {
        ++calls[i];
        elsewhere = elsewhere || std::this_thread::get_id() != me;
      });
    } catch (...) {
      ::_exit(14);  // the child must not return into the test runner
    }
    ::_exit(std::count(calls.begin(), calls.end(), 1) == static_cast<long>(kCount) && !elsewhere ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  // 10, 11: could not drop to another user or set the limit; 12: a thread
  // started all the same; 13: not every index was called once, on this
  // thread; 14: the failure to start a thread escaped.
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace thread_test
}  // namespace zilk::core
