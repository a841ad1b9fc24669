#include "ingest/progress.h"

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "ingest/live.h"
#include "test_util.h"

namespace zilk::ingest {
namespace progress_test {
namespace {

using zilk::testing::TempDir;
using zilk::testing::write_text;

// Without a total the config is an empty object, so total_steps is absent rather than zero.
core::Event started(std::optional<uint64_t> total) {
  core::RunMeta meta;
  meta.config = total ? core::JsonValue(core::JsonValue::Object{{"total_steps", *total}, {"lr", 0.1}})
                      : core::JsonValue(core::JsonValue::Object{});
  return core::RunStarted{meta};
}

// The estimate itself is core/rate.h's (tested there); what the follower
// adds: the total from RUN_STARTED, a new RUN_STARTED starting over, and no
// estimate for a finished run.
TEST(ProgressEstimate, LearnsTheRunFromItsEvents) {
  ProgressEstimate p;
  EXPECT_FALSE(p.total_steps());
  p.note(started(1000));
  EXPECT_EQ(p.total_steps(), 1000u);
  EXPECT_FALSE(p.observe(0, 0));
  auto r = p.observe(100, 1);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->steps_per_sec, 100);
  EXPECT_DOUBLE_EQ(*r->eta_secs, 9);

  // A continued run starts the measure over, with the total it gives now.
  p.note(started(std::nullopt));
  EXPECT_FALSE(p.total_steps());
  EXPECT_FALSE(p.observe(200, 2));
  r = p.observe(210, 3.5);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->steps_per_sec, 10.0 / 1.5);
  EXPECT_FALSE(r->eta_secs);

  for (const core::JsonValue& total : {core::JsonValue(0), core::JsonValue(-5), core::JsonValue(12.5), core::JsonValue("10")}) {
    SCOPED_TRACE(core::to_json_compact(total));
    core::RunMeta meta;
    meta.config = core::JsonValue(core::JsonValue::Object{{"total_steps", total}});
    p.note(core::RunStarted{meta});
    EXPECT_FALSE(p.total_steps());
  }

  ProgressEstimate done;
  done.note(started(10));
  done.note(core::RunFinished{});
  EXPECT_TRUE(done.finished());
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
    // Paces the rows: steps that arrive over time are what the estimate
    // measures (rows that come together say nothing of a rate).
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

// A run whose rows record their times has its throughput from them, exact
// and whenever it is opened: a finished run shows the rate it ended at (and
// no time to completion), a live one its time to completion too.
TEST(ProgressEstimate, RecordedTimesGiveTheRatesOfARunOpenedAnyTime) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "live");
    TempDir tmp;
    std::string events =
        R"({"type":"RUN_STARTED","data":{"run_id":"2e70d8b4-d22a-47d4-861f-9df0ebd2e576","project":"p",)"
        R"("config":{"total_steps":100},"start_time_secs":1767571200.0},"time":1767571200.0})" "\n";
    if (finished)
      events += R"({"type":"RUN_FINISHED","data":{"duration_secs":10.0,"reason":"COMPLETED"},"time":1767571210.0})" "\n";
    write_text(tmp / "events.jsonl", events);
    std::string rows;
    for (uint64_t step = 0; step <= 40; ++step) {
      // Four steps a second, as recorded; a machine sample that stands at
      // the last step far later must not slow it down.
      rows += "{\"step\":" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{"loss":0.5},"time":)" +
              core::plain_number(1767571200.0 + 0.25 * static_cast<double>(step)) + "}\n";
      if (step == 40) rows += R"({"step":40,"epoch":0,"phase":"TRAIN","values":{"sys/cpu":5.0},"time":1767571290.0})" "\n";
    }
    write_text(tmp / "metrics.jsonl", rows);
    auto tailer = spawn_run_dir_tailer(tmp.path(), core::RunLimits{});
    ASSERT_TRUE(tailer) << tailer.error().to_string();
    tailer->stop->store(true);
    tailer->thread.join();
    std::map<uint16_t, std::string> names;
    for (const auto& [id, name] : tailer->labels) names[id.value] = name;
    std::map<std::string, double> values;
    for (const core::Event& ev : tailer->backlog.events) {
      if (const auto* reg = ev.get_if<core::MetricsRegistered>())
        for (const auto& [id, name] : reg->names) names[id.value] = name;
      if (const auto* b = ev.get_if<core::MetricsBatch>())
        for (const auto& [id, v] : b->values) values[names[id.value]] = v;
    }
    ASSERT_TRUE(values.count("steps_per_sec")) << "no throughput from the recorded times";
    EXPECT_EQ(values.at("steps_per_sec"), 4.0);
    if (finished) {
      EXPECT_EQ(values.count("eta_secs"), 0u);
    } else {
      EXPECT_EQ(values.at("eta_secs"), 15.0);
    }
    // The rows' times as marks, the machine sample's left out.
    const auto marks = tailer->backlog.clock.marks();
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.front().step, 0u);
    EXPECT_EQ(marks.front().secs, 1767571200.0);
    EXPECT_EQ(marks.back().step, 40u);
    EXPECT_EQ(marks.back().secs, 1767571210.0);
  }
}

}  // namespace
}  // namespace progress_test
}  // namespace zilk::ingest
