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

#include "core/types.h"

namespace zilk::web {

using LabelList = std::vector<std::pair<core::MetricId, std::string>>;

inline constexpr size_t kMaxAlerts = 16;
inline constexpr size_t kMaxPhases = 256;
inline constexpr size_t kMaxCheckpoints = 256;
inline constexpr size_t kMaxHistory = 2048;

struct WebMetric {
  core::MetricId id;
  std::string label;
  double latest = 0;
  std::deque<double> history;  // oldest first, at most kMaxHistory
  std::deque<uint64_t> steps;  // parallel to history
};

struct WebAlert {
  std::string severity;  // "INFO", "WARNING", "CRITICAL"
  std::string message;
  std::optional<uint64_t> step;
};

struct PhaseSpan {
  uint64_t step = 0;  // the state's step when the phase began
  std::string phase;
};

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

  // A fresh state knowing these labels; a later pair for an id wins.
  static WebState with_labels(const LabelList& labels);

  // Folds one event in. Never fails.
  void apply(const core::Event& e);
  // Appends one sample of metric `id`, creating the metric on first sight.
  void record(core::MetricId id, uint64_t step, double value);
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
