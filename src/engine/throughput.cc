#include "engine/throughput.h"

namespace zilk::engine {

void Throughput::on_event(const core::Event& event, std::vector<DerivedMetric>& out) {
  auto step = metric_step(event);
  if (!step) return;
  // The time the values were emitted, as the rows record it; the worker's
  // clock only for an event without one.
  if (const auto t = event.time()) return observe(*step, *t, out);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  observe(*step, elapsed.count(), out);
}

void Throughput::observe(uint64_t step, double t, std::vector<DerivedMetric>& out) {
  core::RateEstimate::Rates rates;
  if (!estimate_.observe(step, t, rates)) return;
  out.push_back({std::string(core::kStepsPerSecName), rates.steps_per_sec});
  if (rates.eta_secs) out.push_back({std::string(core::kEtaSecsName), *rates.eta_secs});
}

}  // namespace zilk::engine
