// Reading one file on two threads with the result of a single pass: the file
// is cut into ranges of about kChunkBytes that start on line starts (a line
// belongs to the range its first byte falls in), each range is worked on by
// whichever thread is free, and the results are taken in file order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/thread.h"
#include "store/lines.h"

namespace zilk::store {

inline constexpr uint64_t kChunkBytes = 4 * 1024 * 1024;

// Results of ranges worked on but not yet taken, at most: a thread that has
// finished a range goes on to the next one without waiting for the ranges
// before it to be taken, until this many wait.
inline constexpr uint64_t kRangesAhead = 4;

// Calls work(from, to) for every range of [0, end) cut every `chunk` bytes,
// on this thread and one other, and take(result) with each result in range
// order, one at a time (on either thread). The first failing take ends the
// run (ranges already being worked on finish, none is taken after it) and
// is returned. Memory: at most kRangesAhead results, and one being taken.
template <class Work, class Take>
core::Status in_file_order(uint64_t end, uint64_t chunk, Work work, Take take) {
  chunk = std::max<uint64_t>(chunk, 1);
  const uint64_t count = end == 0 ? 0 : (end - 1) / chunk + 1;
  using Result = decltype(work(uint64_t{0}, uint64_t{0}));
  struct Outcome {
    std::optional<Result> result;
    std::optional<core::ZilkError> error;
  };
  std::mutex mu;
  std::condition_variable changed;
  uint64_t next = 0;    // the next range to work on
  uint64_t turn = 0;    // the range whose result is taken next
  bool taking = false;  // a thread is taking a result
  std::optional<Outcome> slots[kRangesAhead];  // range k's outcome at k % kRangesAhead
  std::optional<core::ZilkError> failed;

  auto run = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      if (failed || turn >= count) return;
      std::optional<Outcome>& ready = slots[turn % kRangesAhead];
      if (!taking && ready) {
        // The next result in order is there and nobody takes one: take it.
        taking = true;
        Outcome outcome = std::move(*ready);
        ready.reset();
        lock.unlock();
        std::optional<core::ZilkError> error = std::move(outcome.error);
        if (!error) {
          try {
            auto st = take(*outcome.result);
            if (!st) error = st.error();
          } catch (const std::exception& e) {
            error = core::ZilkError::message(e.what());
          }
        }
        outcome = Outcome{};  // freed outside the lock
        lock.lock();
        taking = false;
        ++turn;
        if (error && !failed) failed = std::move(error);
        changed.notify_all();
        continue;
      }
      if (next < count && next < turn + kRangesAhead) {
        const uint64_t k = next++;
        lock.unlock();
        Outcome outcome;
        try {
          outcome.result.emplace(work(k * chunk, std::min(end, (k + 1) * chunk)));
        } catch (const std::exception& e) {
          outcome.error = core::ZilkError::message(e.what());
        }
        lock.lock();
        slots[k % kRangesAhead] = std::move(outcome);
        changed.notify_all();
        continue;
      }
      changed.wait(lock);
    }
  };
  core::run_beside(run, count > 1);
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

// Adds the lines a range's reader went past (`part`) to `total`, whose lines
// come before them: the first such line is told as a single pass over the
// whole file tells it (`open_range(line_base)` reads the range again, its
// lines numbered after the `line_base` lines of the ranges before).
template <class Open>
void add_skipped_in_range(SkippedLines& total, const SkippedLines& part, Open open_range, uint64_t line_base) {
  if (!part) return;
  if (total) {
    total.count += part.count;
    return;
  }
  SkippedLines told = part;
  if (auto rows = open_range(line_base)) {
    rows->skip_bad_lines();
    for (;;) {
      auto row = rows->next();
      if (!row || *row == nullptr) break;
    }
    if (rows->skipped()) {
      told.first_line = rows->skipped().first_line;
      told.first = rows->skipped().first;
    }
  }
  total.add(told);
}

}  // namespace zilk::store
