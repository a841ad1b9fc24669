#include "ingest/progress.h"

namespace zilk::ingest {

void ProgressEstimate::note(const core::Event& event) {
  if (const auto* started = event.get_if<core::RunStarted>()) {
    // A run (continued or new) starts over.
    finished_ = false;
    seen_.clear();
    total_.reset();
    const core::JsonValue& config = started->meta.config;
    if (!config.is_object()) return;
    if (const core::JsonValue* total = config.find("total_steps"); total && total->is_uint() && total->as_uint() > 0)
      total_ = total->as_uint();
  } else if (event.get_if<core::RunFinished>()) {
    finished_ = true;
  }
}

std::optional<ProgressEstimate::Rates> ProgressEstimate::observe(uint64_t step, double t) {
  if (finished_) return std::nullopt;
  if (!seen_.empty() && (step < seen_.back().step || t < seen_.back().t)) seen_.clear();
  if (!seen_.empty() && step == seen_.back().step) return std::nullopt;
  seen_.push_back({t, step});
  // The base is the newest observation at least the window old, so the
  // measure covers a little more than the window.
  while (seen_.size() > 2 && t - seen_[1].t >= kWindowSecs) seen_.pop_front();
  const Observation& base = seen_.front();
  const double span = t - base.t;
  if (seen_.size() < 2 || span < kMinSpanSecs) return std::nullopt;
  Rates r;
  r.steps_per_sec = static_cast<double>(step - base.step) / span;
  if (total_ && r.steps_per_sec > 0)
    r.eta_secs = static_cast<double>(step >= *total_ ? 0 : *total_ - step) / r.steps_per_sec;
  return r;
}

}  // namespace zilk::ingest
