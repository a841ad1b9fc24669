#include "web/feed.h"

#include <exception>
#include <thread>

#include "core/error.h"
#include "core/thread.h"
#include "store/meta.h"

namespace zilk::web {

SharedState spawn_state_with_labels(core::Receiver<core::Event> events, const LabelList& labels) {
  auto shared = std::make_shared<LockedState>();
  shared->state = WebState::with_labels(labels);
  core::spawn_thread([shared, rx = std::move(events)]() mutable {
    while (auto ev = rx.recv()) {
      std::lock_guard lock(shared->mu);
      shared->state.apply(*ev);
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

}  // namespace zilk::web
