#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "store/sink.h"
#include "test_util.h"

namespace zilk::store {
namespace {

using zilk::testing::read_lines;
using zilk::testing::read_text;
using zilk::testing::TempDir;
using zilk::testing::write_text;

core::Event batch(uint64_t step, double v) { return core::MetricsBatch{step, 0, core::Phase::Train, {{core::MetricId{0}, v}}}; }

TEST(JsonlSink, FinishWritesEveryRecordInOrderAsCompleteLines) {
  TempDir tmp;
  auto sink = JsonlSink::spawn(tmp.path());
  ASSERT_OK(sink);
  for (uint64_t i = 0; i < 7; ++i) sink->write_event(batch(i, 0.5));
  for (uint64_t i = 0; i < 3; ++i) sink->write_metric(core::MetricRecord{i, 0, core::Phase::Train, {{"loss", 1.0}}});
  ASSERT_OK(sink->finish());
  ASSERT_OK(sink->finish());  // a second finish does nothing
  auto events = read_lines(tmp / "events.jsonl");
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[6], R"({"type":"METRICS_BATCH","data":{"step":6,"epoch":0,"phase":"TRAIN","values":[[0,0.5]]}})");
  EXPECT_EQ(read_text(tmp / "metrics.jsonl").back(), '\n');
  EXPECT_EQ(read_lines(tmp / "metrics.jsonl").size(), 3u);
}

TEST(JsonlSink, IdleWriterFlushesWithoutBeingFinished) {
  TempDir tmp;
  auto sink = JsonlSink::spawn(tmp.path());
  ASSERT_OK(sink);
  for (uint64_t i = 0; i < 3; ++i) sink->write_event(batch(i, 1.0));
  // Wait (bounded) for the idle flush; nothing else will flush these lines.
  for (int i = 0; i < 500 && read_lines(tmp / "events.jsonl").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_lines(tmp / "events.jsonl").size(), 3u);
  ASSERT_OK(sink->finish());
}

TEST(JsonlSink, AppendsToExistingLogsAndWritesNaNAsNull) {
  TempDir tmp;
  write_text(tmp / "events.jsonl", "{\"old\":1}\n");
  {
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    sink->write_event(batch(1, std::nan("")));
  }  // dropped unfinished: finishes on its own
  auto lines = read_lines(tmp / "events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"old\":1}");
  EXPECT_NE(lines[1].find("[[0,null]]"), std::string::npos);
}

TEST(JsonlSink, FullQueueDropsInsteadOfBlocking) {
  TempDir tmp;
  auto sink = JsonlSink::spawn_with_capacity(tmp.path(), 4);
  ASSERT_OK(sink);
  for (uint64_t i = 0; i < 20000; ++i) sink->write_event(batch(i, 1.0));
  ASSERT_OK(sink->finish());
  const auto n = read_lines(tmp / "events.jsonl").size();
  EXPECT_GE(n, 4u);
  EXPECT_LE(n, 20000u);
}

TEST(JsonlSink, WriteFailureEndsTheWriterAndIsReported) {
  TempDir tmp;
  std::filesystem::create_symlink("/dev/full", tmp / "events.jsonl");
  {
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    for (uint64_t i = 0; i < 200; ++i) sink->write_event(batch(i, 1.0));
    auto st = sink->finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), "io error: No space left on device (os error 28)");
  }
  // Dropped without finish: one line on standard error.
  ::testing::internal::CaptureStderr();
  {
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    sink->write_event(batch(0, 1.0));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zilk: failed to flush run logs on shutdown: io error: No space left on device (os error 28)\n");
}

TEST(JsonlSink, UnopenableDirectoryFailsToSpawn) {
  auto sink = JsonlSink::spawn("/nonexistent/dir");
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().kind(), core::ZilkError::Kind::Io);
}

}  // namespace
}  // namespace zilk::store
