#include "core/ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zilk::core {
namespace ring_test {
namespace {

Event metric_at(uint64_t step) { return Metric{MetricId{0}, double(step), step, 0, Phase::Train}; }

// The result of get_if is dereferenced unchecked, so the event must hold a Metric.
uint64_t step_of(const Event& e) { return e.get_if<Metric>()->step; }

TEST(EventRing, FullRingDropsAndCountsThenRecovers) {
  auto [tx, rx] = event_ring_with_capacity(2);
  EXPECT_FALSE(tx.push(metric_at(1)));
  EXPECT_FALSE(tx.push(metric_at(2)));
  // The newcomer is dropped, not the oldest event. Once 1 is popped there is room for 4, so the
  // output is 1, 2, 4.
  EXPECT_TRUE(tx.push(metric_at(3)));
  EXPECT_EQ(tx.dropped(), 1u);
  EXPECT_EQ(rx.dropped(), 1u);

  auto first = rx.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(step_of(*first), 1u);
  EXPECT_FALSE(tx.push(metric_at(4)));
  EXPECT_EQ(step_of(*rx.pop()), 2u);
  EXPECT_EQ(step_of(*rx.pop()), 4u);
  EXPECT_FALSE(rx.pop());
  EXPECT_EQ(tx.dropped(), 1u);
}

TEST(EventRing, EmptyRingPopsNothing) {
  auto [tx, rx] = event_ring();
  EXPECT_FALSE(rx.pop());
  EXPECT_EQ(rx.dropped(), 0u);
}

TEST(EventRing, EventsKeepTheirOwnedData) {
  auto [tx, rx] = event_ring_with_capacity(4);
  MetricsBatch batch{7, 1, Phase::Eval, {{MetricId{0}, 0.5}, {MetricId{3}, 1e-3}}};
  Event sent = MetricsRegistered{{{MetricId{0}, "loss"}, {MetricId{1}, "a much longer metric name"}}};
  tx.push(batch);
  tx.push(sent);
  EXPECT_EQ(*rx.pop(), Event(batch));
  EXPECT_EQ(*rx.pop(), sent);
}

TEST(EventRing, EventsLeftInTheRingAreFreedWithIt) {
  // Under a leak checker this catches slots that are never destroyed.
  auto [tx, rx] = event_ring_with_capacity(8);
  for (int i = 0; i < 5; ++i)
    tx.push(MetricsRegistered{{{MetricId{0}, std::string(100, char('a' + i))}}});
  // One of five events is popped, leaving four for the ring's destruction to free.
  rx.pop();
}

// One producer thread against one consumer thread on a small ring: the
// consumer sees a strictly increasing subsequence, and what it misses is
// exactly what the drop counter says.
TEST(EventRing, ConcurrentProducerAndConsumer) {
  constexpr uint64_t kEvents = 20000;
  auto [tx, rx] = event_ring_with_capacity(64);
  uint64_t pushed_ok = 0;
  // The init-capture gives the lambda a reference to a structured binding, which C++17 does not
  // let it capture by name.
  std::thread producer([&tx = tx, &pushed_ok] {
    for (uint64_t i = 0; i < kEvents; ++i)
      if (!tx.push(MetricsBatch{i, 0, Phase::Train, {{MetricId{1}, double(i)}}})) ++pushed_ok;
  });
  std::vector<uint64_t> seen;
  bool producer_done = false;
  while (true) {
    if (auto e = rx.pop()) {
      const auto* b = e->get_if<MetricsBatch>();
      if (b == nullptr || b->values.size() != 1) {
        ADD_FAILURE() << "unexpected event " << e->data().index();
        continue;
      }
      // Value and step were written from the same counter, so a mismatch would reveal a mixed-up
      // event.
      EXPECT_EQ(b->values[0].second, double(b->step));
      seen.push_back(b->step);
    } else if (producer_done) {
      break;
    } else if (seen.size() + rx.dropped() == kEvents) {
      producer.join();
      producer_done = true;
    } else {
      std::this_thread::yield();
    }
  }
  // Drops may leave gaps, but a repeated or reordered step fails here.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.size(), pushed_ok);
  EXPECT_EQ(seen.size() + rx.dropped(), kEvents);
}

}  // namespace
}  // namespace ring_test
}  // namespace zilk::core
