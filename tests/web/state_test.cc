#include "web/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/channel.h"
#include "web/feed.h"

namespace zilk::web {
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
  EXPECT_EQ(s.metrics[0].history.size(), 1u);  // renamed in place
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
  for (uint64_t i = 0; i < 2049; ++i) s.apply(metric(0, static_cast<double>(i), i));
  EXPECT_EQ(s.metrics[0].history.size(), 2048u);
  EXPECT_EQ(s.metrics[0].history.front(), 1.0);
  EXPECT_EQ(s.metrics[0].steps.front(), 1u);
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
  EXPECT_EQ(s.step, 3u);  // a smaller step is accepted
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
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->version == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto a = feed.latest();
  const auto b = feed.latest();
  EXPECT_EQ(a.get(), b.get());  // unchanged state: the same bytes
  EXPECT_EQ(*a, snapshot_json(shared));
  EXPECT_NE(a->find(R"("latest":0.25)"), std::string::npos);
}

}  // namespace
}  // namespace zilk::web
