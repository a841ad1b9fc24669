// The distinct steps of a run's history, as a set of ranges: how a run's
// steps are counted everywhere (the summary, the heartbeat, the listings),
// whatever order its rows came in (an evaluation logged at the epoch, a
// metric logged at an earlier step) and however many rows share a step.
//
// Steps nearly always come in order, so the set is a handful of ranges and
// adding the next step touches only the last one.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace zilk::core {

class StepSet {
 public:
  void add(uint64_t step) {
    // The common case: the step the last range ends with, or the one after.
    if (!ranges_.empty()) {
      auto& [first, last] = *std::prev(ranges_.end());
      if (step >= first && step <= last) return;
      if (step == last + 1 && last != UINT64_MAX) {
        ++last;
        ++count_;
        return;
      }
    }
    add_anywhere(step);
  }
  // Forgets every step at or above `step` (a continued run goes on from it).
  void cut_from(uint64_t step) {
    for (auto it = ranges_.lower_bound(step); it != ranges_.end();) {
      count_ -= it->second - it->first + 1;
      it = ranges_.erase(it);
    }
    if (ranges_.empty() || step == 0) return;
    auto& [first, last] = *std::prev(ranges_.end());
    if (last >= step) {
      count_ -= last - step + 1;
      last = step - 1;
    }
  }
  uint64_t count() const { return count_; }
  bool contains(uint64_t step) const {
    auto it = ranges_.upper_bound(step);
    return it != ranges_.begin() && std::prev(it)->second >= step;
  }

 private:
  void add_anywhere(uint64_t step) {
    auto next = ranges_.upper_bound(step);
    if (next != ranges_.begin()) {
      auto before = std::prev(next);
      if (before->second >= step) return;  // held already
      if (before->second + 1 == step) {
        before->second = step;
        ++count_;
        if (next != ranges_.end() && next->first == step + 1) {  // the gap closed
          before->second = next->second;
          ranges_.erase(next);
        }
        return;
      }
    }
    ++count_;
    if (next != ranges_.end() && next->first == step + 1) {
      const uint64_t last = next->second;
      ranges_.erase(next);
      ranges_.emplace(step, last);
      return;
    }
    ranges_.emplace(step, step);
  }

  std::map<uint64_t, uint64_t> ranges_;  // first -> last, disjoint and not touching
  uint64_t count_ = 0;
};

}  // namespace zilk::core
