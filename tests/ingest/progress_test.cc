#include "ingest/progress.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "ingest/live.h"
#include "test_util.h"

namespace zilk::ingest {
namespace progress_test {

using zilk::testing::TempDir;
using zilk::testing::write_text;

core::Event started(std::optional<uint64_t> total) {
  core::RunMeta meta;
  meta.config = total ? core::JsonValue(core::JsonValue::Object{{"total_steps", *total}, {"lr", 0.1}})
                      : core::JsonValue(core::JsonValue::Object{});
  return core::RunStarted{meta};
}

// (step, time) observations in order, and what each gives.
TEST(ProgressEstimate, RatesFromWhenStepsAppear) {
  struct Obs {
    uint64_t step;
    double t;
    std::optional<double> rate, eta;
  };
  struct Case {
    const char* what;
    std::optional<uint64_t> total;
    std::vector<Obs> seen;
  };
  const Case cases[] = {
      {"a steady run with a total",
       1000,
       {{0, 0, {}, {}}, {50, 0.5, {}, {}}, {100, 1.0, 100, 9}, {300, 2.0, 150, 700.0 / 150}}},
      {"no total, no time to completion", std::nullopt, {{10, 0, {}, {}}, {20, 2, 5, {}}}},
      {"the same step again says nothing", 100, {{10, 0, {}, {}}, {20, 2, 5, 16}, {20, 3, {}, {}}}},
      {"past the total: done", 100, {{90, 0, {}, {}}, {120, 2, 15, 0}}},
      {"a rewind starts over", 100, {{50, 0, {}, {}}, {60, 2, 5, 8}, {10, 3, {}, {}}, {30, 5, 10, 7}}},
      {"the window slides",
       std::nullopt,
       {{0, 0, {}, {}}, {10, 10, 1, {}}, {20, 11, 20.0 / 11, {}}, {120, 21, 10, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressEstimate p;
    p.note(started(c.total));
    for (const Obs& o : c.seen) {
      SCOPED_TRACE(o.step);
      auto r = p.observe(o.step, o.t);
      ASSERT_EQ(r.has_value(), o.rate.has_value());
      if (!r) continue;
      EXPECT_DOUBLE_EQ(r->steps_per_sec, *o.rate);
      ASSERT_EQ(r->eta_secs.has_value(), o.eta.has_value());
      if (o.eta) EXPECT_DOUBLE_EQ(*r->eta_secs, *o.eta);
    }
  }
  ProgressEstimate done;
  done.note(started(10));
  done.note(core::RunFinished{});
  EXPECT_FALSE(done.observe(1, 0));
  EXPECT_FALSE(done.observe(5, 5));
}

// A run followed through its files (a Python client's, say) shows the
// throughput and time to completion once steps keep coming.
TEST(ProgressEstimate, AFollowedRunShowsThroughputAndTimeToCompletion) {
  TempDir tmp;
  write_text(tmp / "events.jsonl",
             R"({"type":"RUN_STARTED","data":{"run_id":"2e70d8b4-d22a-47d4-861f-9df0ebd2e576","project":"p",)"
             R"("config":{"total_steps":500},"start_time_secs":1.5}})"
             "\n");
  auto row = [](uint64_t step) {
    return "{\"step\":" + std::to_string(step) + ",\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":0.5}}\n";
  };
  write_text(tmp / "metrics.jsonl", row(0));
  auto tailer = spawn_run_dir_tailer(tmp.path(), core::RunLimits{});
  ASSERT_TRUE(tailer) << tailer.error().to_string();
  std::map<uint16_t, std::string> names;
  for (const auto& [id, name] : tailer->labels) names[id.value] = name;
  std::optional<std::pair<uint64_t, std::map<std::string, double>>> derived;
  for (uint64_t step = 1; step <= 400 && !derived; ++step) {
    {
      std::FILE* f = std::fopen((tmp / "metrics.jsonl").c_str(), "a");
      std::fputs(row(step).c_str(), f);
      std::fclose(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (auto ev = tailer->events.try_recv()) {
      if (const auto* reg = ev->get_if<core::MetricsRegistered>())
        for (const auto& [id, name] : reg->names) names[id.value] = name;
      if (const auto* b = ev->get_if<core::MetricsBatch>()) {
        std::map<std::string, double> values;
        for (const auto& [id, v] : b->values) values[names[id.value]] = v;
        if (values.count("steps_per_sec")) derived = {b->step, values};
      }
    }
  }
  tailer->stop->store(true);
  tailer->thread.join();
  ASSERT_TRUE(derived) << "no throughput within 400 steps";
  const auto& [step, values] = *derived;
  EXPECT_GT(values.at("steps_per_sec"), 0);
  EXPECT_NEAR(values.at("eta_secs") * values.at("steps_per_sec"), 500.0 - static_cast<double>(step), 1e-6);
  EXPECT_EQ(values.count("loss"), 0u);  // rows of their own
}

}  // namespace progress_test
}  // namespace zilk::ingest
