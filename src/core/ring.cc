#include "core/ring.h"

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <iterator>

namespace zilk::core {

namespace detail {
struct RingState {
  explicit RingState(size_t capacity) : queue(capacity) {}
  boost::lockfree::spsc_queue<Event> queue;
  std::atomic<uint64_t> dropped{0};
};
}  // namespace detail

bool EventProducer::push(Event event) {
  if (try_push(event)) return false;
  state_->dropped.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool EventProducer::try_push(Event& event) {
  // The queue's single-element push copy-constructs into the slot; pushing a
  // one-element range through move iterators move-constructs instead, which
  // spares a deep copy (and its allocations) of every event. A full queue
  // takes nothing from the range.
  auto first = std::make_move_iterator(&event);
  auto last = std::make_move_iterator(&event + 1);
  return state_->queue.push(first, last) != first;
}

uint64_t EventProducer::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

std::optional<Event> EventConsumer::pop() {
  std::optional<Event> out;
  state_->queue.consume_one([&](Event& slot) { out.emplace(std::move(slot)); });
  return out;
}

uint64_t EventConsumer::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

std::pair<EventProducer, EventConsumer> event_ring() {
  return event_ring_with_capacity(kDefaultRingCapacity);
}

std::pair<EventProducer, EventConsumer> event_ring_with_capacity(size_t capacity) {
  auto state = std::make_shared<detail::RingState>(capacity);
  return {EventProducer(state), EventConsumer(state)};
}

}  // namespace zilk::core
