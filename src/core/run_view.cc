/*
 * Folds a run's events into the series, phases, alerts and labels kept for display. apply_rest
 * takes a batch through begin_row and then record, and handles other events by type. rewind_to
 * undoes rows at or after a step, trimming series with cut_series and phases with cut_phases.
 * Phase changes seen since the last row are counted, because a rewind moves them instead of
 * dropping them.
 */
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
  MetricSeries* m = nullptr;
  for (MetricSeries& existing : metrics) {
    if (existing.id == id) {
      m = &existing;
      break;
    }
  }
  if (m == nullptr) {
    const auto it = labels.find(id);
    MetricSeries fresh;
    fresh.id = id;
    fresh.label = it != labels.end() ? it->second : "m" + std::to_string(id.value);
    metrics.push_back(std::move(fresh));
    m = &metrics.back();
  }
  m->latest = value;
  if (limits_.keep_all) m->all.push_back(SamplePoint{at, value});
  m->history.push_back(value);
  m->steps.push_back(at);
  // history and steps grow and shrink together, so equal indexes belong to the same sample.
  if (m->history.size() > limits_.max_points) {
    m->history.pop_front();
    m->steps.pop_front();
  }
}

void RunView::cut_series(MetricSeries& m, uint64_t cut) const {
  // Each series is in step order: a row below the previous one cuts first.
  bool cut_any = false;
  while (!m.steps.empty() && m.steps.back() >= cut) {
    m.steps.pop_back();
    m.history.pop_back();
    cut_any = true;
  }
  if (limits_.keep_all) {
    while (!m.all.empty() && m.all.back().step >= cut) {
      m.all.pop_back();
      cut_any = true;
    }
    // Refill the window from the whole run, so it still ends with the newest
    // max_points samples of the history kept.
    const size_t want = std::min(limits_.max_points, m.all.size());
    // With max_points 3 and steps 1 to 6, a cut at 5 leaves 4 in the window and 1 to 4 in `all`;
    // the refill gives 2, 3, 4.
    if (cut_any && m.history.size() < want) {
      m.history.clear();
      m.steps.clear();
      for (size_t i = m.all.size() - want; i < m.all.size(); ++i) {
        m.history.push_back(m.all[i].value);
        m.steps.push_back(m.all[i].step);
      }
    }
  }
  if (!cut_any) return;
  if (!m.history.empty()) m.latest = m.history.back();
}

const Rewind* RunView::rewind_to(uint64_t at) {
  last_rewind_ = Rewind{at, phases_since_row_};
  ++rewinds;
  for (MetricSeries& m : metrics) cut_series(m, at);
  if (cut_phases(phases, at, phases_since_row_) > 0 && !phases.empty()) phase = phases.back().phase;
  // Points at a member, so the next rewind overwrites what the caller sees.
  return &last_rewind_;
}

const Rewind* RunView::apply_rest(const Event& event) {
  if (const auto* b = event.get_if<MetricsBatch>()) {
    // A cut at this step made after recording would remove the new samples, so begin_row goes
    // first.
    const Rewind* rewind = begin_row(b->step);
    for (const auto& [id, v] : b->values) record(id, b->step, v);
    return rewind;
  }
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
            // record copies the label when it creates a series, so one that got a placeholder such
            // as "m7" is renamed here.
            for (MetricSeries& m : metrics) {
              if (m.id == id) {
                m.label = name;
                break;
              }
            }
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
