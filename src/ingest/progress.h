// How fast a run followed through its files advances: steps per second and,
// when the run said how many steps it will take (its RUN_STARTED config's
// "total_steps"), the time to completion. The in-process engine derives the
// same two values as it records; a run read from its files (recorded by a
// Python client, or by any recorder) has no such values in them, so a
// dashboard following it estimates them by the same rule (core/rate.h):
// about the last 10 s of steps, once they span a second, starting over when
// the step goes back; from the times the rows record (so the same values as
// the engine's, for a run opened at any time), or for rows of older
// recorders from when new steps appear.
#pragma once

#include <cstdint>
#include <optional>

#include "core/rate.h"
#include "core/types.h"

namespace zilk::ingest {

class ProgressEstimate {
 public:
  using Rates = core::RateEstimate::Rates;

  // Learns the total from RUN_STARTED (a run, continued or new, starts the
  // measure over); a finished run is not estimated.
  void note(const core::Event& event);
  bool finished() const { return finished_; }
  std::optional<uint64_t> total_steps() const { return estimate_.total(); }

  // The run had reached `step` at time `t` (seconds on any steady clock).
  std::optional<Rates> observe(uint64_t step, double t) {
    if (finished_) return std::nullopt;
    return estimate_.observe(step, t);
  }
  // The same at a time the run's files record (seconds since the Unix
  // epoch): exact for any run, live or finished, whenever it is read; a
  // finished run has no time to completion.
  std::optional<Rates> observe_recorded(uint64_t step, double t) {
    auto rates = estimate_.observe(step, t);
    if (rates && finished_) rates->eta_secs.reset();
    return rates;
  }

 private:
  core::RateEstimate estimate_;
  bool finished_ = false;
};

}  // namespace zilk::ingest
