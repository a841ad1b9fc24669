// Reading one file on two threads with the result of a single pass: the file
// is cut into ranges of about kChunkBytes that start on line starts (a line
// belongs to the range its first byte falls in), each range is worked on by
// whichever thread is free, and the results are taken in file order.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"

namespace zilk::store {

inline constexpr uint64_t kChunkBytes = 4 * 1024 * 1024;

// Calls work(from, to) for every range of [0, end) cut every `chunk` bytes,
// on this thread and one other, and take(result) with each result in range
// order, one at a time. The first failing take ends the run (ranges already
// being worked on finish, none is taken after it) and is returned. Memory:
// at most two results at a time, one per thread.
template <class Work, class Take>
core::Status in_file_order(uint64_t end, uint64_t chunk, Work work, Take take) {
  chunk = std::max<uint64_t>(chunk, 1);
  const uint64_t count = end == 0 ? 0 : (end - 1) / chunk + 1;
  std::atomic<uint64_t> next{0};
  std::mutex mu;
  std::condition_variable turn_changed;
  uint64_t turn = 0;  // the range whose result is taken next
  std::optional<core::ZilkError> failed;

  auto run = [&] {
    for (;;) {
      const uint64_t k = next.fetch_add(1);
      if (k >= count) return;
      {
        std::lock_guard lock(mu);
        if (failed) return;
      }
      std::optional<decltype(work(uint64_t{0}, uint64_t{0}))> result;
      std::optional<core::ZilkError> error;
      try {
        result.emplace(work(k * chunk, std::min(end, (k + 1) * chunk)));
      } catch (const std::exception& e) {
        error = core::ZilkError::message(e.what());
      }
      {
        std::unique_lock lock(mu);
        turn_changed.wait(lock, [&] { return turn == k || failed; });
        if (failed) return;
      }
      if (!error) {
        try {
          auto st = take(*result);
          if (!st) error = st.error();
        } catch (const std::exception& e) {
          error = core::ZilkError::message(e.what());
        }
      }
      std::lock_guard lock(mu);
      if (error && !failed) failed = std::move(error);
      ++turn;
      turn_changed.notify_all();
    }
  };
  std::optional<std::thread> helper;
  if (count > 1) {
    try {
      helper.emplace(run);
    } catch (const std::exception&) {
      // No second thread to be had: this one does it all.
    }
  }
  run();
  if (helper) helper->join();
  if (failed) return *failed;
  return core::ok();
}

// The error a range's reader met, told as a single pass over the whole file
// tells it: `open_range(line_base)` reads the range again, its lines numbered
// after the `line_base` lines of the ranges before.
template <class Open>
core::ZilkError error_in_range(Open open_range, uint64_t line_base) {
  auto rows = open_range(line_base);
  if (!rows) return rows.error();
  for (;;) {
    auto row = rows->next();
    if (!row) return row.error();
    if (*row == nullptr) return core::ZilkError::io_message("the file changed while being read");
  }
}

}  // namespace zilk::store
