// EventBus: fans every published event out to any number of subscribers,
// each through its own bounded channel.
//
// Publishing never blocks: a subscriber whose queue is full misses that
// event (the others still get it); a subscriber whose receiver is gone is
// removed on the next publish. Each subscriber sees the events published
// after it subscribed, in publication order, possibly with gaps, never
// reordered or duplicated.
//
// Thread safety: publish and subscribe may be called from any thread; one
// lock serialises them, and publish holds it for the whole fan-out. Share a
// bus through std::shared_ptr.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/channel.h"
#include "core/types.h"

namespace zilk::core {

inline constexpr size_t kDefaultSubscriberCapacity = 16384;

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A new subscriber with room for kDefaultSubscriberCapacity queued events.
  Receiver<Event> subscribe();
  Receiver<Event> subscribe_with_capacity(size_t capacity);

  // Delivers a deep copy of `event` to every subscriber; returns the number
  // of subscribers left after dropping those whose receiver is gone.
  size_t publish(const Event& event);

 private:
  std::mutex mu_;
  std::vector<Sender<Event>> subscribers_;  // subscription order
};

}  // namespace zilk::core
