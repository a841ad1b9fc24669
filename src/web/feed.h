// The live feed: the fold thread that keeps the shared WebState current, and
// the snapshot cache every WebSocket page is served from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/types.h"
#include "web/state.h"

namespace zilk::web {

// Creates the shared state over `labels`, takes `backlog` in (what the
// source already read, such as a run directory's backlog), and starts the
// (detached) fold thread: it applies each event from `events` under the
// state lock, one event per lock, and ends when every sender is gone. The
// state then stays frozen at its last value, with source_ended set. Events
// that arrive live mark the wall clock of their step; the backlog does not.
// `read_range` answers zooms finer than the history held
// (LockedState::read_range).
SharedState spawn_state_with_labels(core::Receiver<core::Event> events, const LabelList& labels,
                                    core::Backlog backlog = {}, RangeReader read_range = {});

// The incremental feed, which a page asks for with a first message
// {"feed":"delta"} on its socket. Its first document is the whole run:
//   {"feed":"reset", header..., "metrics":[{"id","label","latest","n",
//    "steps","history"}...], "alerts":[...], "phases":[...],
//    "checkpoints":[...], "clock":[[step,secs]...]}
// with each metric's samples thinned to kResetBuckets (decimate.h) and "n"
// the number it has; every later document is {"feed":"delta", header...}
// with only what arrived since: new samples of the metrics that got any,
// and new alerts, phases, checkpoints and clock marks. The header is
// "project", "step", "phase", "finished", "start" and "duration" (seconds,
// null when unknown). So a tick costs bytes in proportion to what is new,
// not to the run's length. When a rewind cut the run's history (a resumed
// job logging again from an earlier step), the next document is a reset.
inline constexpr size_t kResetBuckets = 1024;

// Whether a page's message asks for the incremental feed.
bool asks_for_feed(std::string_view message);

// What one page has been sent; one per connection, used from its strand.
class FeedCursor {
 public:
  // The next document for the page, or null when nothing changed since the
  // last one. Locks the state while it reads it.
  std::shared_ptr<const std::string> next(LockedState& shared);

 private:
  bool started_ = false;
  uint64_t version_ = 0;
  uint64_t labels_version_ = 0;
  uint64_t rewinds_ = 0;
  std::vector<uint64_t> sent_;  // per metric position: samples sent
  uint64_t alerts_ = 0, phases_ = 0, checkpoints_ = 0, clock_ = 0;
};

// {"id":..,"n":..,"steps":[..],"history":[..]}: the samples of metric `id`
// whose step lies in [from, to], in arrival order, thinned to `buckets`
// (0: all of them); "n" counts the samples in the range. Null when the
// state has no such metric.
std::shared_ptr<const std::string> history_json(LockedState& shared, uint16_t id, uint64_t from, uint64_t to,
                                                size_t buckets);

// The latest snapshot document as one shared buffer. Serialises only when
// events were applied since the previous call, so every page of a tick (and
// every tick of an idle run) shares the same bytes.
class SnapshotFeed {
 public:
  explicit SnapshotFeed(SharedState state) : state_(std::move(state)) {}
  std::shared_ptr<const std::string> latest();
  const SharedState& state() const { return state_; }

 private:
  SharedState state_;
  std::mutex mu_;
  std::shared_ptr<const std::string> cached_;
  uint64_t cached_version_ = 0;
};

}  // namespace zilk::web
