// The web's JSON documents, byte for byte: the pages parse them by key, but
// the tests, the caches and anyone diffing two answers depend on every byte
// (the key order, the number forms, null for what is not known or not finite).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"
#include "web/baseline.h"
#include "web/feed.h"
#include "web/router.h"
#include "web/state.h"

namespace zilk::web {
namespace documents_test {
namespace {

using core::MetricId;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A finished run with every kind of member: escapes, non-finite values,
// alerts with and without a step, phases, checkpoints and clock marks.
WebState full_run() {
  WebState s = WebState::with_labels({{MetricId{0}, "loss \"train\""}, {MetricId{7}, "lr"}});
  core::RunMeta meta;
  meta.project = "vision\n\\v2";
  meta.start_time_secs = 1700000000.25;
  s.apply(core::RunStarted{meta});
  s.apply(core::PhaseChange{core::Phase::Warmup});
  s.apply(core::MetricsBatch{0, 0, core::Phase::Warmup, {{MetricId{0}, 2.5}, {MetricId{7}, 1e-4}}});
  s.mark_clock(1700000001.5);
  s.apply(core::Alert{core::AlertRecord{core::Severity::Info, "started \u00e9", std::nullopt}});
  s.apply(core::PhaseChange{core::Phase::Train});
  s.apply(core::MetricsBatch{18446744073709551615u, 1, core::Phase::Train, {{MetricId{0}, kNaN}, {MetricId{7}, -kInf}}});
  s.mark_clock(1700000003.0);
  s.apply(core::Checkpoint{"ckpt/a.pt", 0});
  s.apply(core::Checkpoint{"ckpt/b.pt", 18446744073709551615u});
  s.apply(core::Alert{core::AlertRecord{core::Severity::Critical, "NaN in \"loss\"", 18446744073709551615u}});
  s.apply(core::RunFinished{12.5, core::FinishReason::Completed});
  return s;
}

TEST(WebDocuments, Snapshot) {
  std::string out = "kept:";
  append_snapshot_json(out, full_run());
  EXPECT_EQ(out,
            R"(kept:{"project":"vision\n\\v2","step":18446744073709551615,"phase":"TRAIN","finished":true,)"
            R"("metrics":[{"id":0,"label":"loss \"train\"","latest":null,"history":[2.5,null],)"
            R"("steps":[0,18446744073709551615]},{"id":7,"label":"lr","latest":null,"history":[0.0001,null],)"
            R"("steps":[0,18446744073709551615]}],)"
            R"("alerts":[{"severity":"INFO","message":"started é","step":null},)"
            R"({"severity":"CRITICAL","message":"NaN in \"loss\"","step":18446744073709551615}],)"
            R"("phases":[{"step":0,"phase":"WARMUP"},{"step":0,"phase":"TRAIN"}],)"
            R"("checkpoints":[0,18446744073709551615]})");
}

TEST(WebDocuments, FeedResetAndDelta) {
  LockedState shared;
  shared.state = full_run();
  shared.version = 1;
  FeedCursor cursor;
  const auto reset = cursor.next(shared);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset,
            R"({"feed":"reset","project":"vision\n\\v2","step":18446744073709551615,"phase":"TRAIN","finished":true,)"
            R"("start":1700000000.25,"duration":12.5,)"
            R"("metrics":[{"id":0,"label":"loss \"train\"","latest":null,"n":2,"steps":[0,18446744073709551615],)"
            R"("history":[2.5,null]},{"id":7,"label":"lr","latest":null,"n":2,"steps":[0,18446744073709551615],)"
            R"("history":[0.0001,null]}],)"
            R"("alerts":[{"severity":"INFO","message":"started é","step":null},)"
            R"({"severity":"CRITICAL","message":"NaN in \"loss\"","step":18446744073709551615}],)"
            R"("phases":[{"step":0,"phase":"WARMUP"},{"step":0,"phase":"TRAIN"}],)"
            R"("checkpoints":[0,18446744073709551615],"clock":[[0,1700000001.5],[18446744073709551615,1700000003.0]]})");

  // A rename resends that metric's label (and no samples); nothing else is new.
  shared.state.apply(core::MetricsRegistered{{{MetricId{7}, "learning rate"}}});
  shared.version = 2;
  const auto delta = cursor.next(shared);
  ASSERT_TRUE(delta);
  EXPECT_EQ(*delta,
            R"({"feed":"delta","project":"vision\n\\v2","step":18446744073709551615,"phase":"TRAIN","finished":true,)"
            R"("start":1700000000.25,"duration":12.5,)"
            R"("metrics":[{"id":0,"label":"loss \"train\"","latest":null,"n":2,"steps":[],"history":[]},)"
            R"({"id":7,"label":"learning rate","latest":null,"n":2,"steps":[],"history":[]}],)"
            R"("alerts":[],"phases":[],"checkpoints":[],"clock":[]})");

  const auto history = history_json(shared, 7, 0, UINT64_MAX, 0);
  ASSERT_TRUE(history);
  EXPECT_EQ(*history, R"({"id":7,"n":2,"steps":[0,18446744073709551615],"history":[0.0001,null]})");
}

TEST(WebDocuments, Baseline) {
  Baseline b;
  EXPECT_EQ(baseline_json(b), R"({"metrics":[]})");
  b.metrics.push_back(core::BaselineSeries{"loss \"eval\"", {0, 10, 18446744073709551615u}, {1.0, kNaN, 1e300}});
  b.metrics.push_back(core::BaselineSeries{"empty", {}, {}});
  EXPECT_EQ(baseline_json(b), R"({"metrics":[{"label":"loss \"eval\"","steps":[0,10,18446744073709551615],)"
                              R"("values":[1.0,null,1e300]},{"label":"empty","steps":[],"values":[]}]})");
}

TEST(WebDocuments, Generation) {
  testing::TempDir logs;
  auto store = ProjectStore::open(logs.path());
  ASSERT_TRUE(store) << store.error().to_string();
  const Router router = app_project(*store);
  const Response r = router(Request{"GET", "/generation", std::nullopt, "localhost", std::nullopt});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, kJson);
  EXPECT_EQ(r.body, R"({"generation":)" + std::to_string((*store)->generation()) + R"(,"reading":null})");
}

}  // namespace
}  // namespace documents_test
}  // namespace zilk::web
