#include "web/state.h"

#include <exception>
#include <variant>

#include "core/json.h"

namespace zilk::web {
namespace {

template <class Ring, class T>
void push_bounded(Ring& ring, T&& v, size_t max) {
  ring.push_back(std::forward<T>(v));
  while (ring.size() > max) ring.pop_front();
}

void append_uint(std::string& out, uint64_t v) { out += std::to_string(v); }

}  // namespace

WebState WebState::with_labels(const LabelList& labels) {
  WebState s;
  for (const auto& [id, label] : labels) s.labels[id] = label;
  return s;
}

void WebState::record(core::MetricId id, uint64_t at, double value) {
  WebMetric* m = nullptr;
  for (auto& existing : metrics) {
    if (existing.id == id) {
      m = &existing;
      break;
    }
  }
  if (!m) {
    const auto it = labels.find(id);
    WebMetric fresh;
    fresh.id = id;
    fresh.label = it != labels.end() ? it->second : "m" + std::to_string(id.value);
    fresh.latest = value;
    metrics.push_back(std::move(fresh));
    m = &metrics.back();
  }
  m->latest = value;
  m->all.push_back(SamplePoint{at, value});
  m->history.push_back(value);
  m->steps.push_back(at);
  if (m->history.size() > kMaxHistory) {
    m->history.pop_front();
    if (!m->steps.empty()) m->steps.pop_front();
  }
}

void WebState::mark_clock(double now_secs) {
  if (metrics.empty()) return;
  if (!clock.items.empty()) {
    const ClockMark& last = clock.items.back();
    if (last.step == step || now_secs - last.secs < 1.0) return;
  }
  clock.push(ClockMark{step, now_secs}, kMaxMarkLog);
}

void WebState::apply(const core::Event& e) {
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, core::Metric>) {
          step = ev.step;
          record(ev.id, ev.step, ev.value);
        } else if constexpr (std::is_same_v<T, core::MetricsBatch>) {
          step = ev.step;
          for (const auto& [id, v] : ev.values) record(id, ev.step, v);
        } else if constexpr (std::is_same_v<T, core::PhaseChange>) {
          phase = std::string(core::wire_name(ev.phase));
          push_bounded(phases, PhaseSpan{step, ev.phase}, kMaxPhases);
          phase_log.push(PhaseSpan{step, ev.phase}, kMaxMarkLog);
        } else if constexpr (std::is_same_v<T, core::Checkpoint>) {
          push_bounded(checkpoints, ev.step, kMaxCheckpoints);
          checkpoint_log.push(ev.step, kMaxMarkLog);
        } else if constexpr (std::is_same_v<T, core::Alert>) {
          if (const auto sev = static_cast<size_t>(ev.alert.severity); sev < alert_counts.size()) ++alert_counts[sev];
          WebAlert a{std::string(core::wire_name(ev.alert.severity)), ev.alert.message, ev.alert.step};
          alert_log.push(a, kMaxAlertLog);
          push_bounded(alerts, std::move(a), kMaxAlerts);
        } else if constexpr (std::is_same_v<T, core::RunStarted>) {
          project = ev.meta.project;
          start_time_secs = ev.meta.start_time_secs;
        } else if constexpr (std::is_same_v<T, core::MetricsRegistered>) {
          for (const auto& [id, name] : ev.names) {
            labels[id] = name;
            for (auto& m : metrics)
              if (m.id == id) m.label = name;
            ++labels_version;
          }
        } else if constexpr (std::is_same_v<T, core::RunFinished>) {
          finished = true;
          duration_secs = ev.duration_secs;
        }
        // ConfigPatch: no effect.
      },
      e.data());
}

void append_snapshot_json(std::string& out, const WebState& s) {
  out += "{\"project\":";
  core::append_json_string(out, s.project);
  out += ",\"step\":";
  append_uint(out, s.step);
  out += ",\"phase\":";
  core::append_json_string(out, s.phase);
  out += s.finished ? ",\"finished\":true" : ",\"finished\":false";
  out += ",\"metrics\":[";
  for (size_t i = 0; i < s.metrics.size(); ++i) {
    const auto& m = s.metrics[i];
    if (i) out += ',';
    out += "{\"id\":";
    append_uint(out, m.id.value);
    out += ",\"label\":";
    core::append_json_string(out, m.label);
    out += ",\"latest\":";
    core::append_json_number(out, m.latest);
    out += ",\"history\":[";
    for (size_t j = 0; j < m.history.size(); ++j) {
      if (j) out += ',';
      core::append_json_number(out, m.history[j]);
    }
    out += "],\"steps\":[";
    for (size_t j = 0; j < m.steps.size(); ++j) {
      if (j) out += ',';
      append_uint(out, m.steps[j]);
    }
    out += "]}";
  }
  out += "],\"alerts\":[";
  for (size_t i = 0; i < s.alerts.size(); ++i) {
    const auto& a = s.alerts[i];
    if (i) out += ',';
    out += "{\"severity\":";
    core::append_json_string(out, a.severity);
    out += ",\"message\":";
    core::append_json_string(out, a.message);
    out += ",\"step\":";
    if (a.step) append_uint(out, *a.step); else out += "null";
    out += '}';
  }
  out += "],\"phases\":[";
  for (size_t i = 0; i < s.phases.size(); ++i) {
    if (i) out += ',';
    out += "{\"step\":";
    append_uint(out, s.phases[i].step);
    out += ",\"phase\":";
    core::append_json_string(out, core::wire_name(s.phases[i].phase));
    out += '}';
  }
  out += "],\"checkpoints\":[";
  for (size_t i = 0; i < s.checkpoints.size(); ++i) {
    if (i) out += ',';
    append_uint(out, s.checkpoints[i]);
  }
  out += "]}";
}

std::string snapshot_json(const SharedState& shared) {
  try {
    std::string out;
    std::lock_guard lock(shared->mu);
    append_snapshot_json(out, shared->state);
    return out;
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace zilk::web
