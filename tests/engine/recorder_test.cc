#include "engine/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/decode.h"
#include "store/meta.h"
#include "json_numbers.h"
#include "test_util.h"

namespace zilk::engine {
namespace recorder_test {
namespace {

namespace fs = std::filesystem;
using core::Event;
using core::MetricId;
using zilk::testing::read_lines;
using zilk::testing::read_untimed_lines;
using zilk::testing::TempDir;

std::unique_ptr<Recorder> start(const fs::path& dir, RecorderOptions options = {}, size_t capacity = 8192) {
  auto r = Recorder::start(dir, store::RunMetaFile{core::Uuid::random_v4(), "p", 1.0, "sidecar", {}}, std::nullopt,
                           std::move(options), capacity);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : nullptr;
}

Event batch(uint64_t step, std::vector<std::pair<MetricId, double>> values) {
  return core::MetricsBatch{step, 0, core::Phase::Train, std::move(values)};
}

size_t lines_of_type(const std::vector<std::string>& lines, const std::string& tag, bool with) {
  size_t n = 0;
  for (const auto& l : lines) n += (l.find("\"type\":\"" + tag + "\"") != std::string::npos) == with;
  return n;
}

// The alerts the recorder raises are not events of the stream: when the
// writer has no room for them, `dropped` still counts only the stream's
// events that did not reach the files.
TEST(Recorder, DroppedCountsTheStreamsEventsOnly) {
  TempDir tmp;
  auto rec = start(tmp.path(), {}, /*capacity=*/8);
  (void)rec->handle(core::MetricsRegistered{{{MetricId{0}, "loss"}}});
  const size_t sent = 5000;
  for (uint64_t s = 0; s < sent; ++s) (void)rec->handle(batch(s, {{MetricId{0}, std::nan("")}}));  // each raises one
  FinishInfo info;
  ASSERT_TRUE(rec->finish(info));
  const auto lines = read_untimed_lines(tmp / "events.jsonl");
  const size_t kept = lines_of_type(lines, "ALERT", false);
  EXPECT_LT(kept, sent + 1);  // the tiny queue overflowed
  EXPECT_EQ(rec->dropped(), sent + 1 - kept);
  EXPECT_NE(zilk::testing::read_text(tmp / "summary.json").find("\"dropped\": " + std::to_string(sent + 1 - kept)),
            std::string::npos);
  // What each file lacks counts the alerts too: each batch has a row and
  // two event lines.
  auto summary = store::read_summary(tmp / "summary.json");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dropped_rows, sent - read_untimed_lines(tmp / "metrics.jsonl").size());
  EXPECT_EQ(summary->dropped_events, 1 + 2 * sent - lines.size());
}

// Waiting for room loses nothing, however small the writer's queue.
TEST(Recorder, WaitingForRoomKeepsEverything) {
  TempDir tmp;
  RecorderOptions options;
  options.wait_for_room = true;
  auto rec = start(tmp.path(), std::move(options), /*capacity=*/8);
  (void)rec->handle(core::MetricsRegistered{{{MetricId{0}, "loss"}}});
  for (uint64_t s = 0; s < 5000; ++s) (void)rec->handle(batch(s, {{MetricId{0}, 1.0 / static_cast<double>(s + 1)}}));
  ASSERT_TRUE(rec->finish(FinishInfo{}));
  EXPECT_EQ(rec->dropped(), 0u);
  EXPECT_EQ(read_untimed_lines(tmp / "metrics.jsonl").size(), 5000u);
}

// A writer that is behind gets help: the driver formats the numbers of
// some batches itself. The files are byte for byte those of a recorder
// that leaves all the writing to its writer, whatever the numbers.
TEST(Recorder, SharingTheWritersWorkChangesNoByte) {
  const std::vector<double> numbers = zilk::testing::hard_doubles();
  const core::MetricsRegistered names{{{MetricId{0}, "loss"}, {MetricId{1}, "accuracy"}, {MetricId{2}, "lr"},
                                       {MetricId{3}, "grad_norm"}, {MetricId{4}, "tokens"}, {MetricId{5}, "q\"uote"},
                                       {MetricId{6}, "val_loss"}, {MetricId{7}, "memory"}}};
  auto record = [&](const fs::path& dir, bool wait_for_room, size_t capacity) {
    RecorderOptions options;
    options.wait_for_room = wait_for_room;
    auto rec = start(dir, std::move(options), capacity);
    (void)rec->handle(names);
    for (size_t at = 0; at + 8 <= numbers.size(); at += 8) {
      std::vector<std::pair<MetricId, double>> values;
      for (uint16_t i = 0; i < 8; ++i) values.emplace_back(MetricId{i}, numbers[at + i]);
      (void)rec->handle(batch(at / 8, std::move(values)));
    }
    EXPECT_TRUE(rec->finish(FinishInfo{}));
    EXPECT_EQ(rec->dropped(), 0u);
    return rec->formatted_here();
  };
  TempDir shared, plain;
  EXPECT_GT(record(shared.path(), true, /*capacity=*/8), 0u);  // the tiny queue is always full
  EXPECT_EQ(record(plain.path(), false, 1 << 16), 0u);
  for (const char* file : {"events.jsonl", "metrics.jsonl"}) {
    SCOPED_TRACE(file);
    const auto got = read_untimed_lines(shared / file), want = read_untimed_lines(plain / file);
    EXPECT_EQ(got.size(), numbers.size() / 8 + (std::string(file) == "events.jsonl" ? 1 : 0) +
                              lines_of_type(want, "ALERT", true));
    EXPECT_TRUE(got == want);
  }
}

// Per-metric settings: a metric turned off raises nothing, another
// threshold changes what is a spike, and a client's settings in its
// RUN_STARTED apply to the detectors it already has.
TEST(Recorder, AlertSettingsPerMetric) {
  struct Case {
    const char* what;
    std::optional<double> loss_z;  // nothing: off
    size_t loss_alerts;
  };
  const Case cases[] = {{"default", 4.0, 2}, {"off", std::nullopt, 0}, {"z 1000", 1000.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    RecorderOptions options;
    options.alerts.metrics["loss"] = c.loss_z;
    auto rec = start(tmp.path(), std::move(options));
    (void)rec->handle(core::MetricsRegistered{{{MetricId{0}, "loss"}, {MetricId{1}, "acc"}}});
    for (uint64_t s = 0; s < 20; ++s)
      (void)rec->handle(batch(s, {{MetricId{0}, 1.0 + 0.01 * static_cast<double>(s % 3)}, {MetricId{1}, 0.5}}));
    (void)rec->handle(batch(20, {{MetricId{0}, 2.0}, {MetricId{1}, 0.5}}));  // z about 120
    (void)rec->handle(batch(21, {{MetricId{0}, std::nan("")}, {MetricId{1}, std::nan("")}}));
    ASSERT_TRUE(rec->finish(FinishInfo{}));
    size_t loss = 0, acc = 0;
    for (const auto& l : read_untimed_lines(tmp / "events.jsonl")) {
      loss += l.find("\"message\":\"loss ") != std::string::npos;
      acc += l.find("\"message\":\"acc ") != std::string::npos;
    }
    EXPECT_EQ(loss, c.loss_alerts);
    EXPECT_EQ(acc, 1u);  // the NaN
  }
}

// A name the stream never announced comes from the fallback (the
// in-process registry, when the full ring dropped an announcement).
TEST(Recorder, FallbackNamesRowsOfUnannouncedIds) {
  TempDir tmp;
  RecorderOptions options;
  options.fallback_name = [](MetricId id) -> std::optional<std::string> {
    if (id.value == 7) return "late";
    return std::nullopt;
  };
  auto rec = start(tmp.path(), std::move(options));
  (void)rec->handle(core::MetricsRegistered{{{MetricId{0}, "loss"}}});
  (void)rec->handle(batch(0, {{MetricId{0}, 1.0}, {MetricId{7}, 2.0}, {MetricId{9}, 3.0}}));
  ASSERT_TRUE(rec->finish(FinishInfo{}));
  EXPECT_EQ(read_untimed_lines(tmp / "metrics.jsonl"),
            (std::vector<std::string>{R"({"step":0,"epoch":0,"phase":"TRAIN","values":{"late":2.0,"loss":1.0}})"}));
}

std::optional<uint64_t> summary_count(const fs::path& dir, std::string_view key) {
  auto doc = core::json_value_from_text(zilk::testing::read_text(dir / "summary.json"));
  const core::JsonValue* v = doc ? doc->find(key) : nullptr;
  return v && v->is_uint() ? std::optional<uint64_t>(v->as_uint()) : std::nullopt;
}

// A run's end whose line cannot be written at first (its log may not grow):
// the summary is written at once, counting the RUN_FINISHED line as lost,
// and again once that line is written within the end's grace; a line that
// never can be is counted lost, and the summary still says how the run
// ended. Each file's count is what it lacks.
TEST(Recorder, TheEndOfARunIsTriedAgainForItsGrace) {
  for (const bool room_comes_back : {true, false}) {
    SCOPED_TRACE(room_comes_back ? "room comes back" : "no room");
    TempDir tmp;
    auto rec = start(tmp.path());
    (void)rec->handle(core::MetricsRegistered{{{MetricId{0}, "loss"}}});
    for (uint64_t s = 0; s < 100; ++s) (void)rec->handle(batch(s, {{MetricId{0}, 1.0}}));
    rec->hand_over();
    ASSERT_EVENTUALLY(read_untimed_lines(tmp / "events.jsonl").size() == 101);
    auto full = std::make_unique<zilk::testing::FileSizeLimit>(fs::file_size(tmp / "events.jsonl"));
    for (uint64_t s = 100; s < 200; ++s) (void)rec->handle(batch(s, {{MetricId{0}, 1.0}}));
    EXPECT_TRUE(rec->handle(core::RunFinished{2.5, core::FinishReason::Failed, std::nullopt}));
    core::Status finished;
    std::thread finishing([&] { finished = rec->finish(FinishInfo{}); });
    ASSERT_EVENTUALLY(fs::exists(tmp / "summary.json"));
    // Counted lost while it is still being tried.
    const auto events_now = read_untimed_lines(tmp / "events.jsonl");
    EXPECT_EQ(summary_count(tmp.path(), "dropped_events"), 202 - events_now.size());
    if (room_comes_back) full.reset();
    finishing.join();
    full.reset();
    const auto events = read_untimed_lines(tmp / "events.jsonl");
    const auto rows = read_untimed_lines(tmp / "metrics.jsonl");
    for (const auto& l : events) ASSERT_TRUE(core::event_from_json(l)) << l;
    for (const auto& l : rows) ASSERT_TRUE(core::metric_record_from_json(l)) << l;
    EXPECT_EQ(events.back().rfind(R"({"type":"RUN_FINISHED")", 0) == 0, room_comes_back) << events.back();
    EXPECT_EQ(static_cast<bool>(finished), room_comes_back);
    auto summary = store::read_summary(tmp / "summary.json");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->reason, core::FinishReason::Failed);
    EXPECT_EQ(summary->duration_secs, 2.5);
    EXPECT_EQ(summary->dropped_events, 202 - events.size());
    EXPECT_EQ(summary->dropped_rows, 200 - rows.size());
    EXPECT_EQ(summary->dropped, rec->dropped());
  }
}

}  // namespace
}  // namespace recorder_test
}  // namespace zilk::engine
