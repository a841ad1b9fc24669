// Throughput: steps per second over the last 64 distinct increasing steps,
// and the estimated time to completion when the total is known.
//
// Derived names: "steps_per_sec" (steps/s) and "eta_secs" (seconds).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "engine/processor.h"

namespace zilk::engine {

class Throughput : public Processor {
 public:
  static constexpr size_t kWindowLen = 64;

  // Observation times are measured from construction on the monotonic clock.
  explicit Throughput(std::optional<uint64_t> total_steps)
      : total_steps_(total_steps), started_(std::chrono::steady_clock::now()) {}

  // Observes a metric event's step at the current time.
  using Processor::on_event;
  void on_event(const core::Event& event, std::vector<DerivedMetric>& out) override;

  // The core, with an explicit time `t` in seconds since the start. A step
  // not above the highest one seen is ignored; the first observation and a
  // window spanning no time yield nothing.
  void observe(uint64_t step, double t, std::vector<DerivedMetric>& out);
  std::vector<DerivedMetric> observe(uint64_t step, double t) {
    std::vector<DerivedMetric> out;
    observe(step, t, out);
    return out;
  }

 private:
  struct Observation {
    double t = 0;
    uint64_t step = 0;
  };

  std::optional<uint64_t> total_steps_;
  std::optional<uint64_t> last_step_;
  // The newest observations, oldest first.
  boost::circular_buffer<Observation> window_{kWindowLen};
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zilk::engine
