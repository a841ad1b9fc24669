#include "core/run_view.h"

#include <type_traits>
#include <variant>

namespace zilk::core {
namespace {

template <class T>
void push_capped(std::deque<T>& ring, T value, size_t cap) {
  ring.push_back(std::move(value));
  while (ring.size() > cap) ring.pop_front();
}

}  // namespace

// The last `fresh` spans are set aside, older ones at or past `cut` are dropped, and the set-aside
// ones return with step `cut`. Steps 0, 50, 80, 90 with cut 60 and fresh 1 become 0, 50, 60, and
// the result is 1, the number of older spans dropped.
size_t cut_phases(std::deque<PhaseSpan>& spans, uint64_t cut, size_t fresh) {
  // The caller's count can exceed the deque, since push_capped evicts spans without lowering it.
  fresh = std::min(fresh, spans.size());
  std::vector<PhaseSpan> moved(spans.end() - static_cast<std::ptrdiff_t>(fresh), spans.end());
  const size_t before = spans.size();
  spans.resize(before - fresh);
  // Spans are pushed at the step of the last row, which only a rewind lowers.
  while (!spans.empty() && spans.back().step >= cut) spans.pop_back();
  for (PhaseSpan& p : moved) {
    p.step = cut;
    spans.push_back(p);
  }
  return before - spans.size();
}

void RunView::learn(const LabelList& known) {
  for (const auto& [id, label] : known) labels[id] = label;
}

void RunView::record(MetricId id, uint64_t at, double value) {
  if (index_.size() <= id.value) index_.resize(size_t{id.value} + 1, kNone);
  uint32_t& k = index_[id.value];
  if (k == kNone) {
    const auto it = labels.find(id);
    MetricSeries fresh{id, it != labels.end() ? it->second : "m" + std::to_string(id.value), 0,
                       ThinSeries(limits_.whole_points, limits_.columns, limits_.newest_points)};
    k = static_cast<uint32_t>(metrics.size());
    metrics.push_back(std::move(fresh));
  }
  MetricSeries& m = metrics[k];
  m.latest = value;
  m.history.add(at, value);
}

void RunView::take_histories(Backlog& backlog) {
  for (Backlog::Metric& b : backlog.metrics) {
    if (index_.size() <= b.id.value) index_.resize(size_t{b.id.value} + 1, kNone);
    if (index_[b.id.value] != kNone || b.history.empty()) continue;
    const auto it = labels.find(b.id);
    index_[b.id.value] = static_cast<uint32_t>(metrics.size());
    const double latest = b.history.last();
    metrics.push_back(MetricSeries{b.id, it != labels.end() ? it->second : "m" + std::to_string(b.id.value), latest,
                                   std::move(b.history)});
  }
  backlog.metrics.clear();
  if (backlog.step) step = *backlog.step;
}

void RunView::cut_series(MetricSeries& m, uint64_t cut) const {
  const uint64_t before = m.history.count();
  m.history.cut_from(cut);
  if (m.history.count() != before && !m.history.empty()) m.latest = m.history.last();
}

const Rewind* RunView::rewind_to(uint64_t at) {
  last_rewind_ = Rewind{at, phases_since_row_};
  step = at;
  ++rewinds;
  for (MetricSeries& m : metrics) cut_series(m, at);
  if (cut_phases(phases, at, phases_since_row_) > 0 && !phases.empty()) phase = phases.back().phase;
  return &last_rewind_;
}

const Rewind* RunView::apply_rest(const Event& event) {
  if (const auto* b = event.get_if<MetricsBatch>()) {
    begin_row(b->step);
    for (const auto& [id, v] : b->values) record(id, b->step, v);
    return nullptr;
  }
  if (const auto* resumed = event.get_if<RunResumed>()) return rewind_to(resumed->step);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PhaseChange>) {
          phase = e.phase;
          phase_known = true;
          push_capped(phases, PhaseSpan{step, e.phase}, limits_.max_phases);
          ++phases_since_row_;
        } else if constexpr (std::is_same_v<T, Alert>) {
          push_capped(alerts, e.alert, limits_.max_alerts);
          if (e.alert.severity == Severity::Critical) last_critical = e.alert;
        } else if constexpr (std::is_same_v<T, RunStarted>) {
          project = e.meta.project;
          if (e.meta.name) run_name = e.meta.name;
        } else if constexpr (std::is_same_v<T, MetricsRegistered>) {
          for (const auto& [id, name] : e.names) {
            labels[id] = name;
            if (id.value < index_.size() && index_[id.value] != kNone) metrics[index_[id.value]].label = name;
            ++labels_version;
          }
        } else if constexpr (std::is_same_v<T, RunFinished>) {
          finished = true;
        }
        // Single values are apply's, checkpoints RunFold's; ConfigPatch
        // changes nothing shown.
      },
      event.data());
  return nullptr;
}

}  // namespace zilk::core
