#include "web/state.h"

#include <exception>

#include "core/json_writer.h"

namespace zilk::web {

WebState::WebState()
    : RunFold(core::RunLimits{.whole_points = kWholePoints,
                              .newest_points = kMaxHistory,
                              .columns = kHistoryColumns,
                              .max_alerts = kMaxAlerts,
                              .max_phases = kMaxPhases,
                              .max_checkpoints = kMaxCheckpoints}) {}

WebState WebState::with_labels(const LabelList& labels) {
  WebState s;
  s.learn(labels);
  return s;
}

void WebState::take_backlog(core::Backlog backlog) {
  take_histories(backlog);
  for (const core::Event& e : backlog.events) apply(e);
  // The rows' recorded times, already a mark a second.
  for (const core::StepTime& m : backlog.clock.marks()) {
    if (!clock.items.empty() && m.step <= clock.items.back().step) continue;
    clock.push(ClockMark{m.step, m.secs}, kMaxMarkLog);
    timed = true;
  }
}

void WebState::mark_recorded(const core::Event& e) {
  const auto t = e.time();
  if (!t || metrics.empty()) return;
  uint64_t at = 0;
  if (const auto* b = e.get_if<core::MetricsBatch>()) {
    at = b->step;
  } else if (const auto* m = e.get_if<core::Metric>()) {
    at = m->step;
  } else {
    return;
  }
  timed = true;
  if (!clock.items.empty()) {
    const ClockMark& last = clock.items.back();
    if (at <= last.step || *t - last.secs < 1.0) return;
  }
  clock.push(ClockMark{at, *t}, kMaxMarkLog);
}

std::string_view phase_name(const WebState& s) { return s.phase_known ? core::wire_name(s.phase) : ""; }

void WebState::mark_clock(double now_secs) {
  if (metrics.empty()) return;
  if (!clock.items.empty()) {
    const ClockMark& last = clock.items.back();
    // A clock that jumps backwards gives a negative difference, which also counts as under a
    // second, so no mark is added until time passes the last one again.
    if (last.step == step || now_secs - last.secs < 1.0) return;
  }
  clock.push(ClockMark{step, now_secs}, kMaxMarkLog);
}

// Entries at the rewind step itself go too. Each log's total falls by the number removed, so
// first() does not move. With clock marks at steps 10, 20 and 30 and a cut at 20, late reaches 2,
// one mark stays and total drops from 3 to 1.
void WebState::cut_logs(const core::Rewind& rewind) {
  const uint64_t cut = rewind.step;
  phase_log.total -= core::cut_phases(phase_log.items, cut, rewind.fresh_phases);
  const size_t kept = checkpoint_log.items.size();
  std::erase_if(checkpoint_log.items, [&](uint64_t c) { return c >= cut; });
  checkpoint_log.total -= kept - checkpoint_log.items.size();
  size_t late = 0;
  while (late < clock.items.size() && clock.items[clock.items.size() - 1 - late].step >= cut) ++late;
  clock.drop_newest(late);
}

void WebState::apply(const core::Event& e) {
  const core::Rewind* rewind = RunFold::apply(e);
  if (rewind) cut_logs(*rewind);
  if (e.carries_metrics()) return;
  if (const auto* p = e.get_if<core::PhaseChange>()) {
    phase_log.push(PhaseSpan{step, p->phase}, kMaxMarkLog);
  } else if (const auto* c = e.get_if<core::Checkpoint>()) {
    checkpoint_log.push(c->step, kMaxMarkLog);
  } else if (const auto* a = e.get_if<core::Alert>()) {
    if (const auto sev = static_cast<size_t>(a->alert.severity); sev < alert_counts.size()) ++alert_counts[sev];
    alert_log.push(a->alert, kMaxAlertLog);
  } else if (const auto* started = e.get_if<core::RunStarted>()) {
    start_time_secs = started->meta.start_time_secs;
  } else if (const auto* done = e.get_if<core::RunFinished>()) {
    duration_secs = done->duration_secs;
    finish_reason = done->reason;
  }
}

void append_snapshot_json(std::string& out, const WebState& s) {
  core::JsonWriter w(out);
  w.begin_object();
  w.key("project").string(s.project);
  w.key("step").uint(s.step);
  w.key("phase").string(phase_name(s));
  w.key("finished").boolean(s.finished);
  w.key("metrics").begin_array();
  for (const auto& m : s.metrics) {
    w.begin_object();
    w.key("id").uint(m.id.value);
    w.key("label").string(m.label);
    w.key("latest").number(m.latest);
    // The newest kMaxHistory samples, exact.
    const size_t held = m.history.newest_held();
    const size_t from = held > kMaxHistory ? held - kMaxHistory : 0;
    w.key("history").begin_array();
    for (size_t j = from; j < held; ++j) w.number(m.history.newest(j).value);
    w.end_array();
    w.key("steps").begin_array();
    for (size_t j = from; j < held; ++j) w.uint(m.history.newest(j).step);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("alerts").begin_array();
  for (const auto& a : s.alerts) {
    w.begin_object();
    w.key("severity").string(core::wire_name(a.severity));
    w.key("message").string(a.message);
    w.key("step").uint(a.step);
    w.end_object();
  }
  w.end_array();
  w.key("phases").begin_array();
  for (const auto& p : s.phases) w.begin_object().key("step").uint(p.step).key("phase").string(core::wire_name(p.phase)).end_object();
  w.end_array();
  w.key("checkpoints").begin_array();
  for (const uint64_t c : s.checkpoints) w.uint(c);
  w.end_array();
  w.end_object();
}

std::string snapshot_json(const SharedState& shared) {
  try {
    std::string out;
    // Held for the whole serialisation, so the document shows one consistent state while writers
    // wait. An exception releases it and discards the partial text.
    std::lock_guard lock(shared->mu);
    append_snapshot_json(out, shared->state);
    return out;
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace zilk::web
