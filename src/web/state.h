// The live web dashboard's summary of one run, and the snapshot document the
// pages receive.
//
// WebState folds every event of a run into a bounded summary: every ring
// drops from its oldest end, so a run of any length keeps the state and each
// snapshot at a fixed maximum size. The state is shared between the fold
// thread and the snapshot feed as one SharedState (one lock, nothing atomic on
// its own).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_view.h"
#include "core/types.h"

namespace zilk::web {

using core::LabelList;

inline constexpr size_t kMaxAlerts = 16;
inline constexpr size_t kMaxPhases = 256;
inline constexpr size_t kMaxCheckpoints = 256;
// The newest samples of each metric the snapshot carries, exact.
inline constexpr size_t kMaxHistory = 2048;
// A metric's history is held exactly up to this many samples; past that it
// is thinned to at least kHistoryColumns chart columns (a zoom finer than
// them is read from the run's file, when there is one), its newest
// kMaxHistory samples still exact.
inline constexpr size_t kWholePoints = 16384;
inline constexpr size_t kHistoryColumns = 4096;
// The whole-run logs behind the incremental feed keep this many of the
// newest entries (a run rarely comes near them).
inline constexpr size_t kMaxAlertLog = 4096;
inline constexpr size_t kMaxMarkLog = 65536;

using core::SamplePoint;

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
  // Removes the newest `n` entries (a rewind cut them); their numbers are
  // given again to what comes next.
  void drop_newest(size_t n) {
    n = std::min(n, items.size());
    items.resize(items.size() - n);
    total -= n;
  }
};

// When a step was seen, in seconds since the Unix epoch.
struct ClockMark {
  uint64_t step;
  double secs;
};

using WebMetric = core::MetricSeries;
using WebAlert = core::AlertRecord;
using core::PhaseSpan;

// The run as the shared fold keeps it (checkpoints by step, each metric's
// whole history within the limits above), and the web's own logs behind the
// incremental feed.
struct WebState : core::RunFold<core::CheckpointSteps> {
  WebState();

  std::array<uint64_t, 3> alert_counts{};  // every alert by severity; not part of the snapshot

  // The whole run, for the incremental feed (none of it is in the snapshot).
  // A rewind cuts them as it cuts the series; the feed then starts over
  // (`rewinds` changed).
  NumberedLog<WebAlert> alert_log;
  NumberedLog<PhaseSpan> phase_log;
  NumberedLog<uint64_t> checkpoint_log;
  NumberedLog<ClockMark> clock;  // at most one mark a second, while live
  std::optional<double> start_time_secs;  // from RunStarted
  std::optional<double> duration_secs;    // from RunFinished
  core::FinishReason finish_reason = core::FinishReason::Completed;  // from RunFinished, once `finished`

  // A fresh state knowing these labels; a later pair for an id wins.
  static WebState with_labels(const LabelList& labels);

  // Folds one event in. Never fails.
  void apply(const core::Event& e);
  // Takes in what the source read before going live (see core::Backlog).
  void take_backlog(core::Backlog backlog);
  // Notes that the current step was reached at `now_secs` (wall clock), at
  // most once a second; the fold thread calls it for events that arrive live
  // without a recorded time, while the run has shown none.
  void mark_clock(double now_secs);
  // Notes the time a metric event records (core::Event::time) for its step:
  // the marks are then the run's own times, at most one a second of them,
  // for steps that go up; a run that has them is timed by them only.
  void mark_recorded(const core::Event& e);
  bool timed = false;  // some mark came from a recorded time

 private:
  void cut_logs(const core::Rewind& rewind);
};

// The phase as the documents name it: "" until the run announces one.
std::string_view phase_name(const WebState& s);

// Appends the snapshot document of `s` (compact JSON, fixed key order).
void append_snapshot_json(std::string& out, const WebState& s);

// The state behind its one lock. `version` counts applied events so a
// reader can tell an unchanged state without serialising it.
struct LockedState {
  std::mutex mu;
  WebState state;
  uint64_t version = 0;
  double last_event_secs = 0;  // wall clock of the last applied event; 0: none yet
  // The source's stream has ended (every sender gone): a run that ends so
  // without RUN_FINISHED has lost its sender.
  bool source_ended = false;
  // Reads one metric's samples in a range of steps from the run's own file
  // (a run directory's dashboard), for zooms finer than the history held:
  // how many there are, and them thinned to `columns` (0: all, within a
  // bound); nothing when it cannot. Called without the lock held. Unset for
  // a socket, whose held history is all there is.
  struct SampleRange {
    uint64_t n = 0;
    std::vector<SamplePoint> points;
  };
  std::function<std::optional<SampleRange>(const std::string& label, uint64_t from, uint64_t to, size_t columns)>
      read_range;
};
using RangeReader = decltype(LockedState::read_range);
using SharedState = std::shared_ptr<LockedState>;

// Locks the state and serialises it; "{}" if serialisation fails.
std::string snapshot_json(const SharedState& shared);

}  // namespace zilk::web
