// Starting a thread. The system cannot work on without the threads it
// starts (a writer, a worker, a key reader), so failing to start one is a
// fatal stop with the fixed message, never an error to handle.
#pragma once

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

}  // namespace zilk::core
