/*
 * Keeps one sender per subscriber; subscribing adds one, and publishing offers the event to each
 * under the same lock.
 */
#include "core/bus.h"

#include <utility>

namespace zilk::core {

Receiver<Event> EventBus::subscribe() { return subscribe_with_capacity(kDefaultSubscriberCapacity); }

Receiver<Event> EventBus::subscribe_with_capacity(size_t capacity) {
  auto [tx, rx] = make_channel<Event>(capacity);
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(tx));
  return std::move(rx);
}

size_t EventBus::publish(const Event& event) {
  std::lock_guard lock(mu_);
  // Full does not match the test, so a slow subscriber stays.
  std::erase_if(subscribers_, [&](Sender<Event>& tx) {
    return tx.try_send(event) == SendResult::Disconnected;
  });
  return subscribers_.size();
}

}  // namespace zilk::core
