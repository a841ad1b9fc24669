// Starting a thread. The system cannot work on without the threads it
// starts (a writer, a worker, a key reader), so failing to start one is a
// fatal stop with the fixed message, never an error to handle.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

}  // namespace zilk::core
