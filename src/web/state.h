// The live web dashboard's summary of one run, and the snapshot document the
// pages receive.
//
// WebState folds every event of a run into a bounded summary: every ring
// drops from its oldest end, so a run of any length keeps the state and each
// snapshot at a fixed maximum size. The state is shared between the fold
// thread and the snapshot feed as one SharedState (one lock, nothing atomic on
// its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/run_view.h"
#include "core/types.h"

namespace zilk::web {

using core::LabelList;

inline constexpr size_t kMaxAlerts = 16;
inline constexpr size_t kMaxPhases = 256;
inline constexpr size_t kMaxCheckpoints = 256;
inline constexpr size_t kMaxHistory = 2048;
// The whole-run logs behind the incremental feed keep this many of the
// newest entries (a run rarely comes near them).
inline constexpr size_t kMaxAlertLog = 4096;
inline constexpr size_t kMaxMarkLog = 65536;

struct SamplePoint {
  uint64_t step;
  double value;
};

// A log that numbers its entries from the run's first: `total` ever pushed,
// the newest `items` kept. Entry k (0-based) is items[k - first()].
template <class T>
struct NumberedLog {
  std::deque<T> items;
  uint64_t total = 0;
  uint64_t first() const { return total - items.size(); }
  void push(T v, size_t max) {
    items.push_back(std::move(v));
    ++total;
    while (items.size() > max) items.pop_front();
  }
};

// When a step was seen, in seconds since the Unix epoch.
struct ClockMark {
  uint64_t step;
  double secs;
};

struct WebMetric {
  core::MetricId id;
  std::string label;
  double latest = 0;
  std::deque<double> history;  // oldest first, at most kMaxHistory
  std::deque<uint64_t> steps;  // parallel to history
  std::deque<SamplePoint> all;  // every sample of the run, in arrival order
};

struct WebAlert {
  std::string severity;  // "INFO", "WARNING", "CRITICAL"
  std::string message;
  std::optional<uint64_t> step;
};

using core::PhaseSpan;

struct WebState {
  std::string project;
  uint64_t step = 0;
  std::string phase;
  bool finished = false;
  std::vector<WebMetric> metrics;  // in order of first sample
  std::deque<WebAlert> alerts;
  std::deque<PhaseSpan> phases;
  std::deque<uint64_t> checkpoints;
  std::map<core::MetricId, std::string> labels;  // not part of the snapshot
  std::array<uint64_t, 3> alert_counts{};        // every alert by severity; not part of the snapshot

  // The whole run, for the incremental feed (none of it is in the snapshot).
  NumberedLog<WebAlert> alert_log;
  NumberedLog<PhaseSpan> phase_log;
  NumberedLog<uint64_t> checkpoint_log;
  NumberedLog<ClockMark> clock;  // at most one mark a second, while live
  std::optional<double> start_time_secs;  // from RunStarted
  std::optional<double> duration_secs;    // from RunFinished
  uint64_t labels_version = 0;            // bumped by every rename

  // A fresh state knowing these labels; a later pair for an id wins.
  static WebState with_labels(const LabelList& labels);

  // Folds one event in. Never fails.
  void apply(const core::Event& e);
  // Appends one sample of metric `id`, creating the metric on first sight.
  void record(core::MetricId id, uint64_t step, double value);
  // Notes that the current step was reached at `now_secs` (wall clock), at
  // most once a second; the fold thread calls it for events that arrive live.
  void mark_clock(double now_secs);
};

// Appends the snapshot document of `s` (compact JSON, fixed key order).
void append_snapshot_json(std::string& out, const WebState& s);

// The state behind its one lock. `version` counts applied events so a
// reader can tell an unchanged state without serialising it.
struct LockedState {
  std::mutex mu;
  WebState state;
  uint64_t version = 0;
  double last_event_secs = 0;  // wall clock of the last applied event; 0: none yet
};
using SharedState = std::shared_ptr<LockedState>;

// Locks the state and serialises it; "{}" if serialisation fails.
std::string snapshot_json(const SharedState& shared);

}  // namespace zilk::web
