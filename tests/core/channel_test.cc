#include "core/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace zilk::core {
namespace channel_test {
namespace {

using namespace std::chrono_literals;

// Values as strings, so that a value moved twice or not at all shows.
std::vector<std::string> numbered(int from, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("value " + std::to_string(from + i));
  return out;
}

TEST(Channel, SendSomeQueuesTheLongestPrefixThereIsRoomFor) {
  auto [tx, rx] = make_channel<std::string>(4);
  auto first = numbered(0, 3);
  EXPECT_EQ(tx.try_send_some(first), 3u);
  EXPECT_TRUE(first.empty());  // all went into the empty queue: storage traded
  auto second = numbered(3, 3);
  EXPECT_EQ(tx.try_send_some(std::span<std::string>(second)), 1u);
  // The values not queued are left as they were.
  EXPECT_EQ(second[1], "value 4");
  EXPECT_EQ(second[2], "value 5");
  EXPECT_EQ(tx.try_send("full"), SendResult::Full);
  EXPECT_EQ(rx.try_recv(), "value 0");
  auto third = numbered(6, 2);
  EXPECT_EQ(tx.try_send_some(third), 1u);
  EXPECT_EQ(third[1], "value 7");

  std::vector<std::string> got;
  ASSERT_EQ(rx.recv_all_for(1s, got), RecvStatus::Value);
  EXPECT_EQ(got, (std::vector<std::string>{"value 1", "value 2", "value 3", "value 6"}));
  rx.close();
  auto fourth = numbered(8, 2);
  EXPECT_EQ(tx.try_send_some(fourth), 0u);  // nobody receives
  EXPECT_EQ(fourth[0], "value 8");
}

// Senders that never let the queue run empty, a receiver taking one value
// at a time or everything at once: every value comes out once, in order.
TEST(Channel, QueueThatNeverRunsEmptyKeepsOrder) {
  auto [tx, rx] = make_channel<std::string>(64);
  std::deque<std::string> model;
  std::vector<std::string> taken;
  int next = 0;
  for (int round = 0; round < 500; ++round) {
    const auto values = numbered(next, round % 7 + 1);
    auto some = values;
    const size_t sent = tx.try_send_some(some);
    for (size_t i = 0; i < sent; ++i) model.push_back(values[i]);
    next += static_cast<int>(sent);
    ASSERT_LE(model.size(), 64u);
    for (int i = 0; i < round % 5 && !model.empty(); ++i) {
      ASSERT_EQ(rx.try_recv(), model.front());
      model.pop_front();
    }
    if (round % 97 == 96) {
      ASSERT_EQ(rx.recv_all_for(1s, taken), RecvStatus::Value);
      ASSERT_EQ(taken, std::vector<std::string>(model.begin(), model.end()));
      taken.clear();
      model.clear();
    }
  }
  tx.reset();
  while (auto v = rx.try_recv()) {
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(*v, model.front());
    model.pop_front();
  }
  EXPECT_TRUE(model.empty());
  EXPECT_TRUE(rx.closed());
}

// A patient receiver takes what small hand-overs queued when its short
// wait ends, and a hand-over that reaches the wake-up mark, or fills a queue
// smaller than the mark, ends even a long patient wait (the test would hang
// for a minute otherwise). An impatient receiver is woken by every
// hand-over.
TEST(Channel, PatientReceiverIsWokenOnlyAtTheMark) {
  auto [tx, rx] = make_channel<std::string>(64);
  auto small = numbered(0, 2);
  EXPECT_EQ(tx.try_send_some(small, 8), 2u);
  std::vector<std::string> got;
  ASSERT_EQ(rx.recv_all_for(20ms, got, true), RecvStatus::Value);
  EXPECT_EQ(got, numbered(0, 2));

  for (const bool patient : {true, false}) {
    SCOPED_TRACE(patient);
    got.clear();
    std::thread sender([&tx, patient] {
      std::this_thread::sleep_for(50ms);  // most likely after the receiver sleeps
      auto values = numbered(10, patient ? 8 : 1);
      EXPECT_EQ(tx.try_send_some(values, 8), values.size());
    });
    ASSERT_EQ(rx.recv_all_for(60s, got, patient), RecvStatus::Value);
    sender.join();
    EXPECT_EQ(got, numbered(10, patient ? 8 : 1));
  }

  auto [small_tx, small_rx] = make_channel<std::string>(4);
  got.clear();
  std::thread filler([&small_tx] {
    std::this_thread::sleep_for(50ms);  // most likely after the receiver sleeps
    auto values = numbered(20, 4);
    EXPECT_EQ(small_tx.try_send_some(values, 8), 4u);
  });
  ASSERT_EQ(small_rx.recv_all_for(60s, got, true), RecvStatus::Value);
  filler.join();
  EXPECT_EQ(got, numbered(20, 4));
}

}  // namespace
}  // namespace channel_test
}  // namespace zilk::core
