// Throughput: the in-process engine's steps per second and, when the run's
// total is known, its time to completion, by the one rule of core/rate.h on
// each metric event's recorded time (when it was emitted; the rows carry the
// same), so that a follower of the run's files derives the same values.
//
// Derived names: "steps_per_sec" (steps/s) and "eta_secs" (seconds), each
// event that gives a rate (the second only with a rate above 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/rate.h"
#include "engine/processor.h"

namespace zilk::engine {

class Throughput : public Processor {
 public:
  // Observation times are measured from construction on the monotonic clock.
  explicit Throughput(std::optional<uint64_t> total_steps)
      : estimate_(total_steps), started_(std::chrono::steady_clock::now()) {}

  // Observes a metric event's step at its time (an event without one: the
  // current time on the monotonic clock; the two are not mixed in one run).
  using Processor::on_event;
  void on_event(const core::Event& event, std::vector<DerivedMetric>& out) override;

  // The same with an explicit time `t` in seconds since the start.
  void observe(uint64_t step, double t, std::vector<DerivedMetric>& out);
  std::vector<DerivedMetric> observe(uint64_t step, double t) {
    std::vector<DerivedMetric> out;
    observe(step, t, out);
    return out;
  }

 private:
  core::RateEstimate estimate_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zilk::engine
