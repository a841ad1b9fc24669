// The live feed: the fold thread that keeps the shared WebState current, and
// the snapshot cache every WebSocket page is served from.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/channel.h"
#include "core/types.h"
#include "web/state.h"

namespace zilk::web {

// Creates the shared state over `labels` and starts the (detached) fold
// thread: it applies each event from `events` under the state lock, one
// event per lock, and ends when every sender is gone. The state then stays
// frozen at its last value.
SharedState spawn_state_with_labels(core::Receiver<core::Event> events, const LabelList& labels);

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
