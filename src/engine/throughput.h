// Throughput: steps per second over the last 64 distinct increasing steps,
// and the estimated time to completion when the total is known.
//
// Derived names: "steps_per_sec" (steps/s) and "eta_secs" (seconds).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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
  // A fixed ring of the newest observations: `head_` is the oldest of `count_`.
  std::array<Observation, kWindowLen> window_{};
  size_t head_ = 0;
  size_t count_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zilk::engine
