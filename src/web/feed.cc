#include "web/feed.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/thread.h"
#include "core/thin.h"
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
                                    core::Backlog backlog, RangeReader read_range) {
  auto shared = std::make_shared<LockedState>();
  shared->state = WebState::with_labels(labels);
  shared->version = backlog.events.size() + backlog.metrics.size();
  shared->state.take_backlog(std::move(backlog));
  shared->read_range = std::move(read_range);
  core::spawn_thread([shared, rx = std::move(events)]() mutable {
    while (auto ev = rx.recv()) {
      std::lock_guard lock(shared->mu);
      shared->state.apply(*ev);
      if (ev->time() && ev->carries_metrics()) {
        shared->state.mark_recorded(*ev);
      } else if (!shared->state.timed) {
        shared->state.mark_clock(wall_now());  // a run whose rows record no time
      }
      ++shared->version;
      shared->last_event_secs = store::wall_clock_secs();
    }
    std::lock_guard lock(shared->mu);
    shared->source_ended = true;
  }).detach();
  return shared;
}

std::shared_ptr<const std::string> SnapshotFeed::latest() {
  // Taken before the state lock and held while serialising, so callers arriving together wait and
  // then share the finished document.
  std::lock_guard feed_lock(mu_);
  try {
    std::lock_guard lock(state_->mu);
    // The null test matters at the start: cached_version_ is 0, which equals the version of a
    // state that has folded nothing.
    if (cached_ && cached_version_ == state_->version) return cached_;
    auto doc = std::make_shared<std::string>();
    doc->reserve(cached_ ? cached_->size() + 256 : 1024);
    append_snapshot_json(*doc, state_->state);
    cached_ = std::move(doc);
    cached_version_ = state_->version;
  } catch (const std::exception&) {
    // cached_version_ is not advanced here, so a later call that finds a different version
    // serialises again.
    cached_ = std::make_shared<const std::string>("{}");
  }
  return cached_;
}

bool asks_for_feed(std::string_view message) {
  // A plain text search, not a JSON parse: spacing and key order do not matter, and any message
  // holding both quoted words qualifies.
  return message.find("\"feed\"") != std::string_view::npos && message.find("\"delta\"") != std::string_view::npos;
}

std::shared_ptr<const std::string> FeedCursor::next(LockedState& shared) {
  auto out = std::make_shared<std::string>();
  std::lock_guard lock(shared.mu);
  if (started_ && version_ == shared.version) return nullptr;
  const WebState& s = shared.state;
  // A rewind cut what the page holds: it is sent the whole run again.
  bool reset = !started_ || rewinds_ != s.rewinds;
  const bool renamed = labels_version_ != s.labels_version;
  started_ = true;
  version_ = shared.version;
  labels_version_ = s.labels_version;
  rewinds_ = s.rewinds;
  sent_.resize(s.metrics.size(), 0);
  // A page that fell behind by more than the newest samples held exactly is
  // sent the whole run again.
  for (size_t i = 0; i < s.metrics.size() && !reset; ++i)
    reset = s.metrics[i].history.count() - sent_[i] > s.metrics[i].history.newest_held();
  if (reset) sent_.assign(s.metrics.size(), 0);

  core::JsonWriter w(*out);
  write_header(w, s, reset);
  w.key("metrics").begin_array();
  for (size_t i = 0; i < s.metrics.size(); ++i) {
    const WebMetric& m = s.metrics[i];
    const uint64_t have = m.history.count();
    if (!reset && !renamed && sent_[i] == have) continue;
    w.begin_object();
    w.key("id").uint(m.id.value);
    w.key("label").string(m.label);
    w.key("latest").number(m.latest);
    w.key("n").uint(have);
    if (reset) {
      const std::vector<SamplePoint> all = m.history.drawn(0, UINT64_MAX, 0);
      write_points(w, all, core::decimate(all.size(), kResetBuckets, [&](size_t k) { return all[k].value; }));
    } else {
      // The newest samples, which the page has yet to get.
      std::vector<SamplePoint> fresh;
      const size_t held = m.history.newest_held();
      fresh.reserve(have - sent_[i]);
      for (size_t k = held - (have - sent_[i]); k < held; ++k) fresh.push_back(m.history.newest(k));
      std::vector<size_t> keep(fresh.size());
      for (size_t k = 0; k < keep.size(); ++k) keep[k] = k;
      write_points(w, fresh, keep);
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
  uint64_t n = 0;
  std::string label;
  bool finer = false;  // the held history is coarser than asked
  {
    std::lock_guard lock(shared.mu);
    const WebMetric* m = nullptr;
    for (const auto& candidate : shared.state.metrics)
      if (candidate.id.value == id) m = &candidate;
    if (!m) return nullptr;
    range = m->history.drawn(from, to, 0);
    n = m->history.count_in(from, to);
    label = m->label;
    finer = !m->history.whole() && (buckets == 0 || range.size() < 2 * buckets) && shared.read_range;
  }
  if (finer) {
    if (auto read = shared.read_range(label, from, to, buckets)) {
      range = std::move(read->points);
      n = read->n;
    }
  }
  const auto keep = core::decimate(range.size(), buckets, [&](size_t k) { return range[k].value; });
  auto out = std::make_shared<std::string>();
  out->reserve(keep.size() * 24 + 64);
  core::JsonWriter w(*out);
  w.begin_object().key("id").uint(id).key("n").uint(n);
  write_points(w, range, keep);
  w.end_object();
  return out;
}

}  // namespace zilk::web
