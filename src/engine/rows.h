// Metric rows: how a Metric or MetricsBatch event becomes one metrics.jsonl
// row. The recorder (recorder.h) follows this rule whichever path feeds it
// (the in-process ring or the socket), so a run reads the same either way:
//   - the row takes the event's step, epoch and phase;
//   - each (id, value) pair in event order (a Metric is one pair) is put
//     under the id's name; an id that has no name is skipped silently;
//   - a name met twice keeps the later value;
//   - a row is made for every metric event, even when no value had a name.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/registry.h"
#include "core/types.h"

namespace zilk::engine {

namespace detail {

// Where each value of a batch goes in its row: the named pairs in name
// order, of a name met twice only the later pair.
struct RowSlot {
  const std::string* name;
  uint32_t at;  // index of the pair in the batch
};
using RowPlan = boost::container::small_vector<RowSlot, 16>;

template <class NameOf>
void plan_row(const core::MetricsBatch& b, NameOf& name_of, RowPlan& plan) {
  plan.clear();
  for (uint32_t i = 0; i < b.values.size(); ++i)
    if (const std::string* name = name_of(b.values[i].first)) plan.push_back({name, i});
  // Ties in event order, so that the last of a run of one name is the later.
  std::sort(plan.begin(), plan.end(), [](const RowSlot& x, const RowSlot& y) {
    if (x.name != y.name) {
      if (const int c = x.name->compare(*y.name); c != 0) return c < 0;
    }
    return x.at < y.at;
  });
  auto same = [](const RowSlot& x, const RowSlot& y) { return x.name == y.name || *x.name == *y.name; };
  size_t kept = 0;
  for (size_t i = 0; i < plan.size(); ++i)
    if (i + 1 == plan.size() || !same(plan[i], plan[i + 1])) plan[kept++] = plan[i];
  plan.resize(kept);
}

// The row's values as the plan says: already in order and unique, so the
// row takes them over without comparing again.
inline void fill_row(const core::MetricsBatch& b, const RowPlan& plan, core::MetricRecord& row) {
  core::MetricValues::sequence_type ordered;
  ordered.reserve(plan.size());
  for (const RowSlot& slot : plan) ordered.emplace_back(*slot.name, b.values[slot.at].second);
  row.values.adopt_sequence(boost::container::ordered_unique_range, std::move(ordered));
}

}  // namespace detail

// `name_of(MetricId)` returns the name behind an id as `const std::string*`,
// or nullptr when the id has no name. Other events give an empty row at step 0.
// The row has the event's time.
template <class NameOf>
  requires std::invocable<NameOf&, core::MetricId>
core::MetricRecord metric_row(const core::Event& event, NameOf&& name_of) {
  core::MetricRecord row;
  row.time = event.time();
  if (const auto* m = event.get_if<core::Metric>()) {
    row.step = m->step;
    row.epoch = m->epoch;
    row.phase = m->phase;
    if (const std::string* name = name_of(m->id)) row.values.emplace(*name, m->value);
  } else if (const auto* b = event.get_if<core::MetricsBatch>()) {
    row.step = b->step;
    row.epoch = b->epoch;
    row.phase = b->phase;
    detail::RowPlan plan;
    detail::plan_row(*b, name_of, plan);
    detail::fill_row(*b, plan, row);
  }
  return row;
}

// Builds rows by the same rule for a stream of events, remembering where
// the last batch's values went: a training loop sends the same ids in the
// same order at every step, and then that order is used again. The caller
// passes a `names_version` that changes whenever a name may have changed
// or moved (the names' addresses are kept between calls).
class RowBuilder {
 public:
  template <class NameOf>
    requires std::invocable<NameOf&, core::MetricId>
  core::MetricRecord row(const core::Event& event, NameOf&& name_of, uint64_t names_version) {
    const auto* b = event.get_if<core::MetricsBatch>();
    if (!b) return metric_row(event, name_of);
    core::MetricRecord row;
    row.step = b->step;
    row.epoch = b->epoch;
    row.phase = b->phase;
    row.time = event.time();
    detail::fill_row(*b, plan(*b, name_of, names_version), row);
    return row;
  }

  // Where the values of `b` go in its row. The plan is kept while batches
  // come with the same ids in the same order and the names stay; plans()
  // counts the plans made, so a caller can tell a new one.
  template <class NameOf>
    requires std::invocable<NameOf&, core::MetricId>
  const detail::RowPlan& plan(const core::MetricsBatch& b, NameOf&& name_of, uint64_t names_version) {
    if (plans_ == 0 || names_version != version_ || !same_ids(b)) {
      detail::plan_row(b, name_of, plan_);
      ids_.clear();
      for (const auto& pair : b.values) ids_.push_back(pair.first);
      version_ = names_version;
      ++plans_;
    }
    return plan_;
  }
  uint64_t plans() const { return plans_; }
  // The plan made or kept last.
  const detail::RowPlan& current_plan() const { return plan_; }

 private:
  bool same_ids(const core::MetricsBatch& b) const {
    if (b.values.size() != ids_.size()) return false;
    for (size_t i = 0; i < ids_.size(); ++i)
      if (b.values[i].first != ids_[i]) return false;
    return true;
  }

  uint64_t plans_ = 0;
  uint64_t version_ = 0;
  std::vector<core::MetricId> ids_;  // of the batch planned for
  detail::RowPlan plan_;
};

// The row of `event` with names from a metric registry.
core::MetricRecord metric_row(const core::Event& event, const core::MetricRegistry& registry);

}  // namespace zilk::engine
