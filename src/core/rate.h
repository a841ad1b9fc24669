// How fast a run advances, in steps per second, and its time to completion
// when it said how many steps it takes. The one estimate behind both places
// that derive them: the in-process engine, on its worker's clock as it takes
// each metric event, and a run followed through its files, on the follower's
// clock as new steps appear in them. Both publish the two values under the
// names below.
//
// The rule, for each observation (step, t) in order:
//  - a step below the last one, or a time before the last one (a run
//    rewound to an earlier checkpoint, a clock set back), starts the measure
//    over from this observation;
//  - else a step equal to the last one says nothing;
//  - the rate is (step - base step) / (t - base t), where the base is the
//    newest kept observation at least kWindowSecs before t, or the oldest
//    kept while none is that old: about the last 10 s of steps;
//  - it is given once that span is at least kMinSpanSecs: steps that arrive
//    together (a burst the worker takes at once, a poll that brings many
//    rows) say nothing about the rate by themselves;
//  - with a known total and a rate above 0, the time to completion is
//    (total - step) / rate seconds, 0 once the step is past the total.
//
// Observations are kept at least kWindowSecs / kSlots apart (the newest is
// always measured, whether kept or not), so the estimate holds at most
// kSlots + 2 of them and costs the same per step however fast steps come;
// the base is then at most kWindowSecs / kSlots older than the newest
// observation at least kWindowSecs before t.
//
// Not thread-safe: one owner observes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/circular_buffer.hpp>

namespace zilk::core {

inline constexpr std::string_view kStepsPerSecName = "steps_per_sec";
inline constexpr std::string_view kEtaSecsName = "eta_secs";

class RateEstimate {
 public:
  static constexpr double kWindowSecs = 10;
  static constexpr double kMinSpanSecs = 1;
  static constexpr size_t kSlots = 64;

  struct Rates {
    double steps_per_sec = 0;
    std::optional<double> eta_secs;  // with a known total and a rate above 0
  };

  explicit RateEstimate(std::optional<uint64_t> total_steps = std::nullopt) : total_(total_steps) {}

  void set_total(std::optional<uint64_t> total_steps) { total_ = total_steps; }
  std::optional<uint64_t> total() const { return total_; }
  // Forgets every observation (the total stays).
  void restart() { kept_.clear(); }

  // The run had reached `step` at `t` (seconds on any steady clock): true
  // when that gives a rate, written to `out`. Inline, and writing into the
  // caller's Rates: the in-process engine's worker calls it for every
  // metric event.
  bool observe(uint64_t step, double t, Rates& out) {
    if (kept_.empty() || step < last_.step || !(t >= last_.t)) {
      start_over(step, t);
      return false;
    }
    if (step == last_.step) return false;
    last_ = {t, step};
    if (t >= slide_at_ || t >= keep_at_) slide_and_keep();
    const Observation& base = kept_.front();
    const double span = t - base.t;
    if (!(span >= kMinSpanSecs)) return false;
    out.steps_per_sec = static_cast<double>(step - base.step) / span;
    if (total_ && out.steps_per_sec > 0) {
      out.eta_secs = static_cast<double>(step >= *total_ ? 0 : *total_ - step) / out.steps_per_sec;
    } else {
      out.eta_secs.reset();
    }
    return true;
  }
  std::optional<Rates> observe(uint64_t step, double t) {
    Rates r;
    if (!observe(step, t, r)) return std::nullopt;
    return r;
  }

 private:
  struct Observation {
    double t;
    uint64_t step;
  };
  void start_over(uint64_t step, double t);
  // Drops the observations the window left behind and keeps last_ when it
  // is a slot after the newest kept.
  void slide_and_keep();

  std::optional<uint64_t> total_;
  // Oldest first; last_ is the last observation measured while kept_ is
  // not empty.
  boost::circular_buffer<Observation> kept_{kSlots + 4};
  Observation last_{0, 0};
  double slide_at_ = 0;  // kept_[1].t + kWindowSecs (infinite with one kept)
  double keep_at_ = 0;   // kept_.back().t + a slot
};

}  // namespace zilk::core
