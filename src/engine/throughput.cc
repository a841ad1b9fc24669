/*
 * Turns the steps of metric events and their arrival times into a rate between the window's two
 * ends, and from that the time left.
 */
#include "engine/throughput.h"

namespace zilk::engine {

void Throughput::on_event(const core::Event& event, std::vector<DerivedMetric>& out) {
  auto step = metric_step(event);
  if (!step) return;
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  observe(*step, elapsed.count(), out);
}

void Throughput::observe(uint64_t step, double t, std::vector<DerivedMetric>& out) {
  // Keeping steps strictly increasing means the unsigned subtraction below cannot wrap.
  if (last_step_ && step <= *last_step_) return;
  last_step_ = step;
  window_.push_back({t, step});  // a full window drops its oldest
  if (window_.size() == 1) return;

  const Observation& oldest = window_.front();
  const Observation& newest = window_.back();
  double dt = newest.t - oldest.t;
  if (!(dt > 0)) return;
  double rate = static_cast<double>(newest.step - oldest.step) / dt;

  out.push_back({"steps_per_sec", rate});
  if (rate > 0 && total_steps_) {
    // Past the total, the remainder is 0 rather than a wrapped value. At 20 steps/s, 1000
    // remaining steps give 50 s.
    uint64_t remaining = newest.step > *total_steps_ ? 0 : *total_steps_ - newest.step;
    out.push_back({"eta_secs", static_cast<double>(remaining) / rate});
  }
}

}  // namespace zilk::engine
