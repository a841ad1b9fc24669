#include "web/feed.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/thread.h"
#include "web/decimate.h"
#include "store/meta.h"

namespace zilk::web {
namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void write_header(core::JsonWriter& w, const WebState& s, bool reset) {
  w.begin_object();
  w.key("feed").string(reset ? "reset" : "delta");
  w.key("project").string(s.project);
  w.key("step").uint(s.step);
  w.key("phase").string(phase_name(s));
  w.key("finished").boolean(s.finished);
  w.key("start").number(s.start_time_secs);
  w.key("duration").number(s.duration_secs);
}

// "steps":[...],"history":[...] of the points at `keep`.
template <class Points>
void write_points(core::JsonWriter& w, const Points& pts, const std::vector<size_t>& keep) {
  w.key("steps").begin_array();
  for (const size_t k : keep) w.uint(pts[k].step);
  w.end_array();
  w.key("history").begin_array();
  for (const size_t k : keep) w.number(pts[k].value);
  w.end_array();
}

void write_alert(core::JsonWriter& w, const WebAlert& a) {
  w.begin_object();
  w.key("severity").string(core::wire_name(a.severity));
  w.key("message").string(a.message);
  w.key("step").uint(a.step);
  w.end_object();
}

// "key":[items with number >= from] of a numbered log.
template <class T, class Write>
void write_log(core::JsonWriter& w, std::string_view key, const NumberedLog<T>& log, uint64_t from, Write write) {
  w.key(key).begin_array();
  for (uint64_t k = std::max(from, log.first()); k < log.total; ++k) write(log.items[k - log.first()]);
  w.end_array();
}

}  // namespace

SharedState spawn_state_with_labels(core::Receiver<core::Event> events, const LabelList& labels,
                                    std::vector<core::Event> preface) {
  auto shared = std::make_shared<LockedState>();
  shared->state = WebState::with_labels(labels);
  // The backlog of a long run is large: each event is let go once folded
  // in, so the state grows into the room the backlog leaves.
  for (auto& ev : preface) {
    shared->state.apply(ev);
    ev = core::Event();
  }
  shared->version = preface.size();
  preface = {};
  core::spawn_thread([shared, rx = std::move(events)]() mutable {
    while (auto ev = rx.recv()) {
      std::lock_guard lock(shared->mu);
      shared->state.apply(*ev);
      shared->state.mark_clock(wall_now());
      ++shared->version;
      shared->last_event_secs = store::wall_clock_secs();
    }
  }).detach();
  return shared;
}

std::shared_ptr<const std::string> SnapshotFeed::latest() {
  std::lock_guard feed_lock(mu_);
  try {
    std::lock_guard lock(state_->mu);
    if (cached_ && cached_version_ == state_->version) return cached_;
    auto doc = std::make_shared<std::string>();
    doc->reserve(cached_ ? cached_->size() + 256 : 1024);
    append_snapshot_json(*doc, state_->state);
    cached_ = std::move(doc);
    cached_version_ = state_->version;
  } catch (const std::exception&) {
    cached_ = std::make_shared<const std::string>("{}");
  }
  return cached_;
}

bool asks_for_feed(std::string_view message) {
  return message.find("\"feed\"") != std::string_view::npos && message.find("\"delta\"") != std::string_view::npos;
}

std::shared_ptr<const std::string> FeedCursor::next(LockedState& shared) {
  auto out = std::make_shared<std::string>();
  std::lock_guard lock(shared.mu);
  if (started_ && version_ == shared.version) return nullptr;
  const WebState& s = shared.state;
  // A rewind cut what the page holds: it is sent the whole run again.
  const bool reset = !started_ || rewinds_ != s.rewinds;
  const bool renamed = labels_version_ != s.labels_version;
  started_ = true;
  version_ = shared.version;
  labels_version_ = s.labels_version;
  rewinds_ = s.rewinds;
  if (reset) sent_.assign(s.metrics.size(), 0);
  sent_.resize(s.metrics.size(), 0);

  core::JsonWriter w(*out);
  write_header(w, s, reset);
  w.key("metrics").begin_array();
  for (size_t i = 0; i < s.metrics.size(); ++i) {
    const WebMetric& m = s.metrics[i];
    const uint64_t have = m.all.size();
    if (!reset && !renamed && sent_[i] == have) continue;
    w.begin_object();
    w.key("id").uint(m.id.value);
    w.key("label").string(m.label);
    w.key("latest").number(m.latest);
    w.key("n").uint(have);
    if (reset) {
      write_points(w, m.all, decimate(m.all.size(), kResetBuckets, [&](size_t k) { return m.all[k].value; }));
    } else {
      std::vector<size_t> keep;
      keep.reserve(have - sent_[i]);
      for (uint64_t k = sent_[i]; k < have; ++k) keep.push_back(k);
      write_points(w, m.all, keep);
    }
    w.end_object();
    sent_[i] = have;
  }
  w.end_array();
  if (reset) alerts_ = phases_ = checkpoints_ = clock_ = 0;
  write_log(w, "alerts", s.alert_log, alerts_, [&](const WebAlert& a) { write_alert(w, a); });
  write_log(w, "phases", s.phase_log, phases_, [&](const PhaseSpan& p) {
    w.begin_object().key("step").uint(p.step).key("phase").string(core::wire_name(p.phase)).end_object();
  });
  write_log(w, "checkpoints", s.checkpoint_log, checkpoints_, [&](uint64_t c) { w.uint(c); });
  write_log(w, "clock", s.clock, clock_, [&](const ClockMark& c) { w.begin_array().uint(c.step).number(c.secs).end_array(); });
  w.end_object();
  alerts_ = s.alert_log.total;
  phases_ = s.phase_log.total;
  checkpoints_ = s.checkpoint_log.total;
  clock_ = s.clock.total;
  return out;
}

std::shared_ptr<const std::string> history_json(LockedState& shared, uint16_t id, uint64_t from, uint64_t to,
                                                size_t buckets) {
  std::vector<SamplePoint> range;
  {
    std::lock_guard lock(shared.mu);
    const WebMetric* m = nullptr;
    for (const auto& candidate : shared.state.metrics)
      if (candidate.id.value == id) m = &candidate;
    if (!m) return nullptr;
    for (const SamplePoint& p : m->all)
      if (p.step >= from && p.step <= to) range.push_back(p);
  }
  const auto keep = decimate(range.size(), buckets, [&](size_t k) { return range[k].value; });
  auto out = std::make_shared<std::string>();
  out->reserve(keep.size() * 24 + 64);
  core::JsonWriter w(*out);
  w.begin_object().key("id").uint(id).key("n").uint(range.size());
  write_points(w, range, keep);
  w.end_object();
  return out;
}

}  // namespace zilk::web
