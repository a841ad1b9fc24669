// The event ring: a fixed-capacity single-producer/single-consumer queue of
// Events between the code that emits a run's events and the engine worker.
//
// The producer never blocks and never waits for the consumer: when the ring
// is full, push discards the event and counts it in a drop counter shared by
// both ends. Storage (capacity slots) is allocated once at creation; push and
// pop take no lock and allocate nothing. The ring is freed when both ends
// are gone.
//
// Thread safety: each end belongs to one thread at a time (it may be moved
// to another thread between uses). `dropped` may be read from either end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/types.h"

namespace zilk::core {

namespace detail {
struct RingState;
}

inline constexpr size_t kDefaultRingCapacity = 65536;

class EventProducer {
 public:
  explicit EventProducer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  EventProducer(EventProducer&&) noexcept = default;
  EventProducer& operator=(EventProducer&&) noexcept = default;
  EventProducer(const EventProducer&) = delete;
  EventProducer& operator=(const EventProducer&) = delete;

  // Stores `event` at the tail and returns false; when the ring is full the
  // event is discarded, counted, and true is returned ("was dropped").
  bool push(Event event);
  // Stores `event` and returns true, or returns false when the ring is full,
  // leaving `event` as it was and counting nothing: for a producer that may
  // wait for room (the events that end a run).
  bool try_push(Event& event);
  uint64_t dropped() const;

 private:
  std::shared_ptr<detail::RingState> state_;
};

class EventConsumer {
 public:
  explicit EventConsumer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  EventConsumer(EventConsumer&&) noexcept = default;
  EventConsumer& operator=(EventConsumer&&) noexcept = default;
  EventConsumer(const EventConsumer&) = delete;
  EventConsumer& operator=(const EventConsumer&) = delete;

  // The event at the head, or nothing when the ring is empty. Never blocks.
  std::optional<Event> pop();
  uint64_t dropped() const;

 private:
  std::shared_ptr<detail::RingState> state_;
};

// A ring holding kDefaultRingCapacity events.
std::pair<EventProducer, EventConsumer> event_ring();
// A ring holding exactly `capacity` (>= 1) events.
std::pair<EventProducer, EventConsumer> event_ring_with_capacity(size_t capacity);

}  // namespace zilk::core
