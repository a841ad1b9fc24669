// How fast a run followed through its files advances: steps per second and,
// when the run said how many steps it will take (its RUN_STARTED config's
// "total_steps"), the time to completion. The in-process engine derives the
// same two values from its own clock; a run read from its files (recorded
// by a Python client, or by any recorder) has no such values in them, so a
// dashboard following it estimates them from when new steps appear.
//
// Rates are measured over about the last kWindowSecs of observations, and
// only once they span kMinSpanSecs (a poll that brings many steps at once
// says nothing about the rate by itself). A step below the last one (a run
// restarted from an earlier checkpoint) starts the measure again.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/types.h"

namespace zilk::ingest {

class ProgressEstimate {
 public:
  static constexpr double kWindowSecs = 10;
  static constexpr double kMinSpanSecs = 1;

  struct Rates {
    double steps_per_sec = 0;
    std::optional<double> eta_secs;  // with a known total and a rate above 0
  };

  // Learns the total from RUN_STARTED; a finished run is not estimated.
  void note(const core::Event& event);
  bool finished() const { return finished_; }
  std::optional<uint64_t> total_steps() const { return total_; }

  // The run had reached `step` at time `t` (seconds on any steady clock).
  std::optional<Rates> observe(uint64_t step, double t);

 private:
  struct Observation {
    double t;
    uint64_t step;
  };
  std::deque<Observation> seen_;
  std::optional<uint64_t> total_;
  bool finished_ = false;
};

}  // namespace zilk::ingest
