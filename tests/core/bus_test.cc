#include "core/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace zilk::core {
namespace bus_test {
namespace {

using namespace std::chrono_literals;

Event numbered(uint64_t n) { return Checkpoint{"ckpt", n}; }

// Everything queued for `rx`, as the numbers of `numbered` events.
std::vector<uint64_t> drain(Receiver<Event>& rx) {
  // try_recv does not wait, so the result is complete only if publishing has ended. The result of
  // get_if is used unchecked, so nothing but checkpoints may be queued.
  std::vector<uint64_t> out;
  while (auto e = rx.try_recv()) out.push_back(e->get_if<Checkpoint>()->step);
  return out;
}

TEST(EventBus, PublishWithoutSubscribersReachesNobody) {
  EventBus bus;
  EXPECT_EQ(bus.publish(numbered(1)), 0u);
  auto rx = bus.subscribe();
  EXPECT_EQ(bus.publish(numbered(2)), 1u);
  EXPECT_EQ(drain(rx), (std::vector<uint64_t>{2}));
}

TEST(EventBus, GoneSubscriberIsRemovedOthersKeepReceiving) {
  EventBus bus;
  auto a = bus.subscribe();
  // Held in an optional so that the receiver can be destroyed in mid-test; the count then falls
  // from 3 to 2.
  std::optional<Receiver<Event>> b = bus.subscribe();
  auto c = bus.subscribe();
  EXPECT_EQ(bus.publish(numbered(1)), 3u);
  b.reset();
  EXPECT_EQ(bus.publish(numbered(2)), 2u);
  EXPECT_EQ(bus.publish(numbered(3)), 2u);
  EXPECT_EQ(drain(a), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(drain(c), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(EventBus, FullSubscriberLosesEventsAloneAndStays) {
  EventBus bus;
  auto small = bus.subscribe_with_capacity(1);
  auto big = bus.subscribe();
  EXPECT_EQ(bus.publish(numbered(1)), 2u);
  // The count is still 2 although `small` has no room: a full subscriber is counted, but event 2
  // is lost to it and does not turn up after the drain.
  EXPECT_EQ(bus.publish(numbered(2)), 2u);
  EXPECT_EQ(drain(small), (std::vector<uint64_t>{1}));
  EXPECT_EQ(drain(big), (std::vector<uint64_t>{1, 2}));
  bus.publish(numbered(3));
  EXPECT_EQ(drain(small), (std::vector<uint64_t>{3}));
}

TEST(EventBus, SubscribersGetDeepCopies) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  Event e = MetricsRegistered{{{MetricId{0}, "loss"}}};
  bus.publish(e);
  auto got_a = a.try_recv();
  ASSERT_TRUE(got_a);
  got_a->get_if<MetricsRegistered>()->names[0].second = "changed";
  EXPECT_EQ(*b.try_recv(), e);
}

// A publisher thread never waits for a subscriber that reads slowly: the
// slow one sees an increasing subsequence, the roomy one sees everything.
TEST(EventBus, SlowSubscriberThreadDoesNotHoldUpOthers) {
  constexpr uint64_t kEvents = 3000;
  EventBus bus;
  auto slow = bus.subscribe_with_capacity(8);
  auto roomy = bus.subscribe_with_capacity(kEvents);
  std::atomic<bool> published{false};

  std::vector<uint64_t> slow_seen;
  std::thread slow_reader([&] {
    Event e;
    while (true) {
      RecvStatus st = slow.recv_for(2ms, e);
      if (st == RecvStatus::Value) {
        slow_seen.push_back(e.get_if<Checkpoint>()->step);
        std::this_thread::sleep_for(200us);  // the slow subscriber
      } else if (published.load()) {
        break;
      }
    }
  });
  std::thread publisher([&] {
    for (uint64_t i = 0; i < kEvents; ++i) bus.publish(numbered(i));
    published.store(true);
  });
  publisher.join();
  slow_reader.join();

  std::vector<uint64_t> all = drain(roomy);
  ASSERT_EQ(all.size(), kEvents);
  for (uint64_t i = 0; i < kEvents; ++i) ASSERT_EQ(all[i], i);
  ASSERT_FALSE(slow_seen.empty());
  for (size_t i = 1; i < slow_seen.size(); ++i) ASSERT_LT(slow_seen[i - 1], slow_seen[i]);
}

// Subscribing while another thread publishes: every subscriber receives a
// gap-free run of events that ends with the last one published, i.e. all
// events from some point after it subscribed, in order.
TEST(EventBus, SubscribeWhilePublishing) {
  constexpr uint64_t kEvents = 4000;
  constexpr int kLate = 8;
  EventBus bus;
  std::atomic<bool> started{false};
  std::thread publisher([&] {
    for (uint64_t i = 0; i < kEvents; ++i) {
      bus.publish(numbered(i));
      if (i == 10) started.store(true);
    }
  });
  while (!started.load()) std::this_thread::yield();
  std::vector<Receiver<Event>> late;
  // Room for all 4000 events means that no late subscriber drops any for lack of space, so a gap
  // in its numbers could not be excused by a full queue.
  for (int i = 0; i < kLate; ++i) late.push_back(bus.subscribe_with_capacity(kEvents));
  publisher.join();

  for (int i = 0; i < kLate; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint64_t> got = drain(late[i]);
    if (got.empty()) continue;  // subscribed after the last publish
    EXPECT_EQ(got.back(), kEvents - 1);
    for (size_t j = 1; j < got.size(); ++j) ASSERT_EQ(got[j], got[j - 1] + 1);
  }
}

}  // namespace
}  // namespace bus_test
}  // namespace zilk::core
