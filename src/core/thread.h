// Starting a thread. The system cannot work on without the threads it
// starts (a writer, a worker, a key reader), so failing to start one is a
// fatal stop with the fixed message, never an error to handle.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zilk::core {

// std::thread(f, args...), or "failed to spawn thread" and abort.
template <class F, class... Args>
std::thread spawn_thread(F&& f, Args&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// The processors this process may run on (its affinity mask), at least one.
inline size_t usable_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max<size_t>(1, static_cast<size_t>(CPU_COUNT(&cpus)));
}

// Calls `work` on this thread and, when `beside` and a second thread can be
// had, on one other at the same time; returns once both calls are done.
// Work shared this way takes its pieces itself (the next index of an
// atomic counter, say). Without a second thread this one does it all: a
// helper is a speed-up, never needed.
template <class F>
void run_beside(F& work, bool beside = true) {
  std::optional<std::thread> helper;
  if (beside) {
    try {
      helper.emplace(std::ref(work));
    } catch (const std::exception&) {
    }
  }
  work();
  if (helper) helper->join();
}

// Calls work(i) once for every i in [0, count) on up to `threads` threads
// at once (never more than `count`): this one and helpers started for the
// call, each taking the next index not yet taken. For work that mostly
// waits (file reads on a network file system, one round trip each), it
// keeps that many requests in flight. Returns once every call has returned.
// `work` is called concurrently and must allow it (each index writing its
// own slot, say); what the calls wrote is visible to the caller on return.
// The helpers are a speed-up, never needed: one that cannot be started
// leaves its share to the threads that run, at worst this one alone.
// When a call throws, no index is handed out after it; once the calls under
// way have returned, the first exception is rethrown here (the indices
// never handed out are not called).
template <class F>
void for_each_index(size_t count, size_t threads, F&& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex first_mutex;
  std::exception_ptr first;
  auto run = [&]() noexcept {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        work(i);
      } catch (...) {
        const std::lock_guard lock(first_mutex);
        if (!first) first = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(threads, count);
  try {
    if (wanted > 1) helpers.reserve(wanted - 1);
    while (helpers.size() + 1 < wanted) helpers.emplace_back(run);
  } catch (const std::exception&) {
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace zilk::core
