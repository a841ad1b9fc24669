#include "web/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/channel.h"
#include "test_util.h"
#include "web/feed.h"

namespace zilk::web {
namespace state_test {
namespace {

using core::Event;
using core::MetricId;

Event metric(uint16_t id, double v, uint64_t step) { return core::Metric{MetricId{id}, v, step}; }
std::string doc(const WebState& s) {
  std::string out;
  append_snapshot_json(out, s);
  return out;
}

TEST(WebState, EmptyStateDocument) {
  EXPECT_EQ(doc(WebState::with_labels({})),
            R"({"project":"","step":0,"phase":"","finished":false,"metrics":[],"alerts":[],"phases":[],"checkpoints":[]})");
}

TEST(WebState, OneSampleInTrain) {
  auto s = WebState::with_labels({{MetricId{0}, "loss"}});
  core::RunMeta meta;
  meta.project = "demo";
  s.apply(core::RunStarted{meta});
  s.apply(core::PhaseChange{core::Phase::Train});
  s.apply(metric(0, 0.5, 10));
  EXPECT_EQ(doc(s),
            R"({"project":"demo","step":10,"phase":"TRAIN","finished":false,"metrics":[{"id":0,"label":"loss",)"
            R"("latest":0.5,"history":[0.5],"steps":[10]}],"alerts":[],"phases":[{"step":0,"phase":"TRAIN"}],)"
            R"("checkpoints":[]})");
}

TEST(WebState, LabelsAndRenames) {
  auto s = WebState::with_labels({{MetricId{1}, "old"}, {MetricId{1}, "lr"}});
  s.apply(metric(3, 1.0, 1));
  EXPECT_EQ(s.metrics.at(0).label, "m3");
  s.apply(core::MetricsRegistered{{{MetricId{3}, "loss"}, {MetricId{9}, "acc"}}});
  ASSERT_EQ(s.metrics.size(), 1u);
  EXPECT_EQ(s.metrics[0].label, "loss");
  EXPECT_EQ(s.metrics[0].history.count(), 1u);  // renamed in place
  s.apply(metric(9, 0.1, 2));
  s.apply(metric(1, 0.2, 2));
  EXPECT_EQ(s.metrics[1].label, "acc");  // registered before its first sample
  EXPECT_EQ(s.metrics[2].label, "lr");   // the later constructor pair wins
}

TEST(WebState, BoundsDropTheOldest) {
  auto s = WebState::with_labels({});
  for (int i = 0; i < 17; ++i)
    s.apply(core::Alert{core::AlertRecord{core::Severity::Warning, "a" + std::to_string(i), std::nullopt}});
  ASSERT_EQ(s.alerts.size(), 16u);
  EXPECT_EQ(s.alerts.front().message, "a1");
  for (uint64_t i = 0; i < 257; ++i) {
    s.apply(core::PhaseChange{core::Phase::Eval});
    s.apply(core::Checkpoint{"p", i});
  }
  EXPECT_EQ(s.phases.size(), 256u);
  ASSERT_EQ(s.checkpoints.size(), 256u);
  EXPECT_EQ(s.checkpoints.front(), 1u);
  for (uint64_t i = 0; i < kWholePoints + 1; ++i) s.apply(metric(0, static_cast<double>(i), i));
  EXPECT_EQ(s.metrics[0].history.count(), kWholePoints + 1);
  ASSERT_EQ(s.metrics[0].history.newest_held(), kMaxHistory);  // the snapshot's newest samples
  EXPECT_EQ(s.metrics[0].history.newest(0).step, kWholePoints + 1 - kMaxHistory);
}

TEST(WebState, StepRules) {
  auto s = WebState::with_labels({});
  s.apply(core::PhaseChange{core::Phase::Warmup});
  EXPECT_EQ(s.phases.at(0).step, 0u);  // before any sample
  s.apply(core::MetricsBatch{7, 0, core::Phase::Train, {}});
  EXPECT_EQ(s.step, 7u);  // an empty batch still moves the step
  s.apply(core::Checkpoint{"ck", 100});
  EXPECT_EQ(s.step, 7u);
  s.apply(metric(0, 1.0, 3));
  EXPECT_EQ(s.step, 7u);  // a smaller step is kept, the step is the highest
  EXPECT_EQ(s.metrics.at(0).history.count(), 1u);
  s.apply(core::RunResumed{2});
  EXPECT_EQ(s.step, 2u);  // a continued attempt goes on from its step
  EXPECT_EQ(s.metrics.at(0).history.count(), 0u);
  s.apply(core::RunFinished{1.0, core::FinishReason::Completed});
  s.apply(core::ConfigPatch{});
  EXPECT_TRUE(s.finished);
}

TEST(WebState, NonFiniteAndStepless) {
  auto s = WebState::with_labels({});
  s.apply(metric(0, 1.0, 1));
  s.apply(metric(0, std::numeric_limits<double>::quiet_NaN(), 2));
  s.apply(metric(0, -std::numeric_limits<double>::infinity(), 3));
  s.apply(core::Alert{core::AlertRecord{core::Severity::Critical, "nan \"loss\"", std::nullopt}});
  s.apply(core::Alert{core::AlertRecord{core::Severity::Info, "x", 4}});
  const auto d = doc(s);
  // JSON has no NaN or infinity, so both become null while their steps stay, keeping history and
  // steps the same length.
  EXPECT_NE(d.find(R"("latest":null,"history":[1.0,null,null],"steps":[1,2,3])"), std::string::npos) << d;
  EXPECT_NE(d.find(R"({"severity":"CRITICAL","message":"nan \"loss\"","step":null})"), std::string::npos) << d;
  EXPECT_NE(d.find(R"({"severity":"INFO","message":"x","step":4})"), std::string::npos) << d;
}

TEST(SnapshotFeed, FoldsTheStreamAndSharesOneBufferPerChange) {
  auto [tx, rx] = core::make_channel<Event>(16);
  auto shared = spawn_state_with_labels(std::move(rx), {{MetricId{0}, "loss"}});
  SnapshotFeed feed(shared);
  ASSERT_EQ(tx.try_send(metric(0, 0.25, 5)), core::SendResult::Sent);
  tx.reset();  // the source ends: the fold thread drains and exits
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(shared->mu);
    return shared->version == 1;
  }));
  const auto a = feed.latest();
  const auto b = feed.latest();
  EXPECT_EQ(a.get(), b.get());  // unchanged state: the same bytes
  EXPECT_EQ(*a, snapshot_json(shared));
  EXPECT_NE(a->find(R"("latest":0.25)"), std::string::npos);
}

TEST(IncrementalFeed, WholeRunOnceThenOnlyWhatIsNew) {
  LockedState shared;
  shared.state = WebState::with_labels({{MetricId{0}, "loss"}});
  for (uint64_t s = 0; s < 10; ++s) shared.state.apply(metric(0, double(s), s));
  shared.state.apply(core::Alert{core::AlertRecord{core::Severity::Warning, "w", 3}});
  // Applying straight to the state leaves the version to the test: 10 samples and 1 alert make 11.
  shared.version = 11;
  FeedCursor cursor;
  const auto first = cursor.next(shared);
  ASSERT_TRUE(first);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(first->rfind(R"({"feed":"reset","project":"","step":9,)", 0), 0u) << *first;
  EXPECT_NE(first->find(R"("n":10,"steps":[0,1,2,3,4,5,6,7,8,9],)"), std::string::npos) << *first;
  EXPECT_NE(first->find(R"("alerts":[{"severity":"WARNING","message":"w","step":3}])"), std::string::npos);
  EXPECT_EQ(cursor.next(shared), nullptr);  // nothing new

  shared.state.apply(metric(0, 0.5, 10));
  shared.state.apply(metric(1, 7.0, 10));
  shared.state.apply(core::Checkpoint{"c.pt", 10});
  shared.version = 14;
  const auto delta = cursor.next(shared);
  ASSERT_TRUE(delta);
  // "n" is the length of the whole series, 11, while the arrays carry only the one new point.
  // Metric 1 is new to the cursor, so its n and its arrays agree.
  EXPECT_EQ(*delta,
            R"({"feed":"delta","project":"","step":10,"phase":"","finished":false,"start":null,"duration":null,)"
            R"("metrics":[{"id":0,"label":"loss","latest":0.5,"n":11,"steps":[10],"history":[0.5]},)"
            R"({"id":1,"label":"m1","latest":7.0,"n":1,"steps":[10],"history":[7.0]}],)"
            R"("alerts":[],"phases":[],"checkpoints":[10],"clock":[]})");
}

TEST(IncrementalFeed, ALongRunIsThinnedButKeepsSpikesAndHoles) {
  LockedState shared;
  constexpr uint64_t kSteps = 200000;
  for (uint64_t s = 0; s < kSteps; ++s) {
    const double v = s == 123457 ? 1e6 : s == 77777 ? std::nan("") : 1.0;
    shared.state.apply(metric(0, v, s));
  }
  shared.version = 1;
  EXPECT_EQ(shared.state.metrics[0].history.newest_held(), kMaxHistory);  // the snapshot's cap stays
  FeedCursor cursor;
  const auto first = cursor.next(shared);
  ASSERT_TRUE(first);
  EXPECT_LT(first->size(), 5 * kResetBuckets * 16);
  EXPECT_NE(first->find(",123457,"), std::string::npos);  // the spike's step
  EXPECT_NE(first->find("1000000.0"), std::string::npos);
  EXPECT_NE(first->find(",77777,"), std::string::npos);  // the NaN's step, as null
  EXPECT_NE(first->find(",null,"), std::string::npos);
  EXPECT_NE(first->find(R"("steps":[0,)"), std::string::npos);  // from the first step

  // A range finer than the columns held: without the run's file, the held
  // columns that reach it say how many samples there are...
  const auto held = history_json(shared, 0, 100, 109, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->find(R"("n":10,)"), std::string::npos) << *held;
  // ...and with it, the file gives them at full resolution, thinned only
  // when asked.
  std::vector<std::string> asked;
  shared.read_range = [&](const std::string& label, uint64_t from, uint64_t to, size_t columns) {
    asked.push_back(label + " " + std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(columns));
    LockedState::SampleRange r;
    for (uint64_t s = from; s <= to; ++s) r.points.push_back({s, 1.0});
    r.n = r.points.size();
    return std::optional<LockedState::SampleRange>(r);
  };
  const auto all = history_json(shared, 0, 100, 109, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, R"({"id":0,"n":10,"steps":[100,101,102,103,104,105,106,107,108,109],)"
                  R"("history":[1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0]})");
  EXPECT_EQ(asked, (std::vector<std::string>{"m0 100 109 0"}));
  shared.read_range = nullptr;
  const auto thinned = history_json(shared, 0, 0, kSteps, 100);
  EXPECT_NE(thinned->find(R"("n":200000)"), std::string::npos);
  EXPECT_LT(thinned->size(), 500u * 16);
  EXPECT_EQ(history_json(shared, 9, 0, 10, 0), nullptr);
}

// A rewind (a resumed job logging again from step 3) cuts the series, the
// marks and the clock at that step; the page, which holds what it was sent,
// gets the whole run again as a reset, then deltas as before.
TEST(IncrementalFeed, ARewindSendsTheCutRunAgain) {
  LockedState shared;
  WebState& s = shared.state;
  for (uint64_t step = 0; step < 6; ++step) {
    if (step == 5) s.apply(core::PhaseChange{core::Phase::Eval});  // at step 4
    s.apply(metric(0, double(step), step));
    s.mark_clock(1000.0 + 2.0 * double(step));
  }
  s.apply(core::Checkpoint{"a.pt", 2});
  s.apply(core::Checkpoint{"b.pt", 4});
  s.apply(core::Alert{core::AlertRecord{core::Severity::Warning, "w", 4}});
  shared.version = 1;
  FeedCursor cursor;
  ASSERT_TRUE(cursor.next(shared));

  s.apply(core::RunResumed{3});
  s.apply(metric(0, 30.0, 3));
  shared.version = 2;
  const auto reset = cursor.next(shared);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset,
            R"({"feed":"reset","project":"","step":3,"phase":"EVAL","finished":false,"start":null,"duration":null,)"
            R"("metrics":[{"id":0,"label":"m0","latest":30.0,"n":4,"steps":[0,1,2,3],"history":[0.0,1.0,2.0,30.0]}],)"
            R"("alerts":[{"severity":"WARNING","message":"w","step":4}],"phases":[],"checkpoints":[2],)"
            R"("clock":[[0,1000.0],[1,1002.0],[2,1004.0]]})");
  // The snapshot says the same.
  EXPECT_NE(doc(s).find(R"("history":[0.0,1.0,2.0,30.0],"steps":[0,1,2,3]}])"), std::string::npos) << doc(s);
  EXPECT_NE(doc(s).find(R"("phases":[],"checkpoints":[2]})"), std::string::npos) << doc(s);

  s.apply(metric(0, 40.0, 4));
  s.apply(core::Checkpoint{"c.pt", 4});
  shared.version = 3;
  const auto delta = cursor.next(shared);
  ASSERT_TRUE(delta);
  EXPECT_NE(delta->find(R"({"feed":"delta",)"), std::string::npos) << *delta;
  EXPECT_NE(delta->find(R"("n":5,"steps":[4],"history":[40.0]}])"), std::string::npos) << *delta;
  EXPECT_NE(delta->find(R"("alerts":[],"phases":[],"checkpoints":[4],"clock":[])"), std::string::npos) << *delta;
}

TEST(IncrementalFeed, AsksForFeed) {
  EXPECT_TRUE(asks_for_feed(R"({"feed":"delta"})"));
  EXPECT_FALSE(asks_for_feed("hello"));
  EXPECT_FALSE(asks_for_feed(R"({"feed":"full"})"));
}

}  // namespace
}  // namespace state_test
}  // namespace zilk::web
