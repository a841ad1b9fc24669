#include "core/rate.h"

#include <limits>

namespace zilk::core {
namespace {

constexpr double kSlotSecs = RateEstimate::kWindowSecs / RateEstimate::kSlots;
constexpr double kNever = std::numeric_limits<double>::infinity();

}  // namespace

void RateEstimate::start_over(uint64_t step, double t) {
  kept_.clear();
  last_ = {t, step};
  kept_.push_back(last_);
  slide_at_ = kNever;
  keep_at_ = t + kSlotSecs;
}

void RateEstimate::slide_and_keep() {
  const double t = last_.t;
  // Past this, every kept observation but the oldest is younger than the
  // window: at most kSlots + 1 are kept before last_.
  while (kept_.size() >= 2 && t >= kept_[1].t + kWindowSecs) kept_.pop_front();
  if (t >= keep_at_) {
    kept_.push_back(last_);  // full, it would drop the oldest: never reached
    keep_at_ = t + kSlotSecs;
  }
  slide_at_ = kept_.size() >= 2 ? kept_[1].t + kWindowSecs : kNever;
}

}  // namespace zilk::core
