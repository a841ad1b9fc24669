#include "engine/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "core/decode.h"
#include "core/rate.h"
#include "store/meta.h"
#include "store/runs.h"
#include "test_util.h"

namespace zilk::engine {
namespace session_test {
namespace {

using namespace std::chrono_literals;
using core::Event;
using core::MetricId;
using core::Phase;
using Names = std::vector<std::pair<MetricId, std::string>>;
using Values = std::vector<std::pair<MetricId, double>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Session : public ::testing::Test {
 protected:
  // Names take ids in the order given, from 0: with {"loss", "lr"}, loss is MetricId{0} and lr is
  // MetricId{1}. The tests rely on this and write the ids out instead of asking for them.
  RunConfig config(std::vector<std::string> metrics = {}) {
    RunConfig c("proj", dir_.path());
    c.metrics = std::move(metrics);
    return c;
  }
  // Aborts on failure because there is no handle to return, and the ASSERT macros cannot be used
  // in a function that returns a value.
  RunHandle start(RunConfig c) {
    auto run = Engine::start(std::move(c));
    if (!run) {
      ADD_FAILURE() << run.error().to_string();
      std::abort();
    }
    return std::move(*run);
  }

  // events.jsonl decoded; a line that does not decode (a NaN value is
  // written as null) fails the test.
  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& line : testing::read_untimed_lines(dir_ / "events.jsonl")) {
      auto e = core::event_from_json(line);
      if (!e) {
        ADD_FAILURE() << line << ": " << e.error().to_string();
      } else {
        out.push_back(std::move(*e));
      }
    }
    return out;
  }
  std::vector<core::MetricRecord> rows() const {
    std::vector<core::MetricRecord> out;
    for (const auto& line : testing::read_untimed_lines(dir_ / "metrics.jsonl")) {
      auto r = core::metric_record_from_json(line, {.null_as_nan = true});
      if (!r) {
        ADD_FAILURE() << line << ": " << r.error().to_string();
      } else {
        out.push_back(std::move(*r));
      }
    }
    return out;
  }
  store::Summary summary() const {
    auto s = store::read_summary(dir_ / "summary.json");
    if (!s) {
      ADD_FAILURE() << s.error().to_string();
    }
    return s ? *s : store::Summary{};
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// What a subscriber received until RUN_FINISHED, without the RUN_STARTED
// and start-up METRICS_REGISTERED that it may or may not have caught (the
// worker can publish them before the test subscribes).
std::vector<Event> received(core::Receiver<Event>& rx) {
  std::vector<Event> out;
  Event e;
  bool started = false;
  while (rx.recv_for(5s, e) == core::RecvStatus::Value) {
    if (!started && (e.is<core::RunStarted>() || e.is<core::MetricsRegistered>())) continue;
    started = true;
    EXPECT_TRUE(e.time()) << "every event published has its time";
    e.set_time(std::nullopt);
    out.push_back(e);
    if (e.is<core::RunFinished>()) break;
  }
  return out;
}

// Epoch and phase are stamped at the time of the emit: the batch sent before set_phase stays
// TRAIN, the later ones are EVAL, and all three carry epoch 2.
TEST_F(Session, EmitStampsStepsAndSummaryCountsThem) {
  RunConfig c = config({"loss"});
  // The keys are given as lr, layers and come out as layers, lr, both in config.json and in
  // RUN_STARTED.
  c.config = core::JsonValue::object_sorted({{"lr", 0.1}, {"layers", 4}});
  RunHandle run = start(std::move(c));
  run.set_epoch(2);
  MetricId loss{0};
  // emit returns true when the batch was dropped, so false means it was taken.
  EXPECT_FALSE(run.emit({{loss, 1.5}}));
  run.set_phase(Phase::Eval);
  EXPECT_FALSE(run.emit({{loss, 1.25}}));
  // An empty batch still uses up a step. The three emits get steps 0, 1 and 2, and step() then
  // gives 3, the next one to be used.
  EXPECT_FALSE(run.emit(Values{}));
  EXPECT_EQ(run.step(), 3u);
  const core::Uuid id = run.run_id();
  ASSERT_OK(run.finish());
  EXPECT_TRUE(run.finished());

  store::Summary s = summary();
  EXPECT_EQ(s.run_id, id);
  EXPECT_EQ(s.project, "proj");
  EXPECT_EQ(s.reason, core::FinishReason::Completed);
  EXPECT_EQ(s.steps, 3u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_GE(s.duration_secs, 0.0);

  auto meta = store::read_run_meta(path() / "run.meta");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->run_id, id);
  EXPECT_EQ(meta->project, "proj");
  EXPECT_EQ(testing::read_text(path() / "config.json"), "{\n  \"layers\": 4,\n  \"lr\": 0.1\n}");

  std::vector<Event> ev = events();
  // RUN_STARTED, one registration, three batches and RUN_FINISHED.
  ASSERT_EQ(ev.size(), 6u);
  const auto* started = ev[0].get_if<core::RunStarted>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->meta.run_id, id);
  EXPECT_EQ(core::to_json_compact(started->meta.config), "{\"layers\":4,\"lr\":0.1}");
  EXPECT_EQ(started->meta.start_time_secs, meta->start_time_secs);
  EXPECT_EQ(ev[1], Event(core::MetricsRegistered{Names{{loss, "loss"}}}));
  EXPECT_EQ(ev[2], Event(core::MetricsBatch{0, 2, Phase::Train, {{loss, 1.5}}}));
  EXPECT_EQ(ev[3], Event(core::MetricsBatch{1, 2, Phase::Eval, {{loss, 1.25}}}));
  EXPECT_EQ(ev[4], Event(core::MetricsBatch{2, 2, Phase::Eval, {}}));
  const auto* fin = ev[5].get_if<core::RunFinished>();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->reason, core::FinishReason::Completed);
  // Compared exactly, not within a tolerance: both files must hold the same measured duration, and
  // it must survive being written and read back.
  EXPECT_EQ(fin->duration_secs, s.duration_secs);

  std::vector<core::MetricRecord> r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (core::MetricRecord{0, 2, Phase::Train, {{"loss", 1.5}}}));
  EXPECT_EQ(r[1], (core::MetricRecord{1, 2, Phase::Eval, {{"loss", 1.25}}}));
  // The empty batch has a row too, with no values, so rows and steps stay one to one.
  EXPECT_EQ(r[2], (core::MetricRecord{2, 2, Phase::Eval, {}}));
}

// The in-process engine stamps each batch when it is emitted, not when its
// worker takes it: the rows' times fall between the calls around each emit.
TEST_F(Session, EachEmitCarriesTheTimeItWasMade) {
  RunHandle run = start(config({"loss"}));
  std::vector<double> marks{core::time_now()};
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(run.emit({{MetricId{0}, 1.0 * i}}));
    marks.push_back(core::time_now());
  }
  ASSERT_OK(run.finish());
  std::vector<std::optional<double>> times;
  for (const auto& line : testing::read_lines(path() / "metrics.jsonl"))
    times.push_back(core::metric_record_from_json(line)->time);
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(times[i]);
    EXPECT_GE(*times[i], marks[i]);
    EXPECT_LE(*times[i], marks[i + 1]);
  }
  // Every event line has one too, the run's end included.
  for (const auto& line : testing::read_lines(path() / "events.jsonl")) EXPECT_TRUE(core::event_from_json(line)->time()) << line;
}

TEST_F(Session, FilesBeforeAnyValues) {
  RunHandle run = start(config({"loss"}));
  ASSERT_OK(run.finish());
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_TRUE(ev[0].is<core::RunStarted>());
  // A config that was never set is JSON null, in the event as well as in config.json.
  EXPECT_EQ(ev[0].get_if<core::RunStarted>()->meta.config, core::JsonValue());
  EXPECT_EQ(ev[1], Event(core::MetricsRegistered{Names{{MetricId{0}, "loss"}}}));
  EXPECT_TRUE(ev[2].is<core::RunFinished>());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(testing::read_text(path() / "config.json"), "null");
}

// Leaving the inner scope without finish ends the run from the handle's destructor. The files are
// read right after the brace, so the destructor must not return before they are written.
TEST_F(Session, DroppedHandleEndsInterrupted) {
  {
    RunHandle run = start(config());
    // No metric was configured, so id 0 has no name here. The batch counts as a step all the same.
    run.emit({{MetricId{0}, 1.0}});
  }
  store::Summary s = summary();
  EXPECT_EQ(s.reason, core::FinishReason::Interrupted);
  EXPECT_EQ(s.steps, 1u);
  std::vector<Event> ev = events();
  ASSERT_FALSE(ev.empty());
  ASSERT_TRUE(ev.back().is<core::RunFinished>());
  EXPECT_EQ(ev.back().get_if<core::RunFinished>()->reason, core::FinishReason::Interrupted);
}

TEST_F(Session, SecondFinishDoesNothing) {
  RunHandle run = start(config());
  ASSERT_OK(run.finish_with(core::FinishReason::Failed));
  EXPECT_EQ(summary().reason, core::FinishReason::Failed);
  // With the file removed, a second finish that wrote anything would bring it back. Its absence at
  // the end shows that both later calls did nothing, though one gave another reason.
  std::filesystem::remove(path() / "summary.json");
  ASSERT_OK(run.finish_with(core::FinishReason::Completed));
  ASSERT_OK(run.finish());
  EXPECT_FALSE(std::filesystem::exists(path() / "summary.json"));
}

// Each case is one emit, so the index of a case is also the step of its row. Values whose id has
// no name are left out of the row, but the row itself is still written.
TEST_F(Session, MetricRowsResolveNames) {
  struct Case {
    const char* label;
    Values values;
    core::MetricValues want;
  };
  const Case cases[] = {
      {"unknown id skipped", {{MetricId{0}, 1.0}, {MetricId{7}, 2.0}}, {{"loss", 1.0}}},
      {"all unknown: empty row", {{MetricId{5}, 1.0}, {MetricId{6}, 2.0}}, {}},
      {"repeated id keeps the later value", {{MetricId{1}, 3.0}, {MetricId{1}, 4.0}}, {{"lr", 4.0}}},
      {"names sorted", {{MetricId{1}, 0.1}, {MetricId{0}, 0.2}}, {{"loss", 0.2}, {"lr", 0.1}}},
  };
  RunConfig c = config({"loss", "lr"});
  c.anomaly_detection = false;
  RunHandle run = start(std::move(c));
  for (const auto& cs : cases) run.emit(cs.values);
  ASSERT_OK(run.finish());
  std::vector<core::MetricRecord> r = rows();
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(r[i].step, i);
    EXPECT_EQ(r[i].values, cases[i].want);
  }
}

TEST_F(Session, RegisterAnnouncesOnlyNewNames) {
  RunHandle run = start(config({"loss"}));
  // A known name gives back its id and adds no event. "acc" is new, so its first registration
  // takes id 1 and is announced at once, ahead of the batch that uses it.
  EXPECT_EQ(run.register_metric("loss"), MetricId{0});
  EXPECT_EQ(run.register_metric("acc"), MetricId{1});
  EXPECT_EQ(run.register_metric("acc"), MetricId{1});
  run.emit({{MetricId{1}, 0.5}});
  // The argument is the id to start from: 0 announces loss and acc again. Starting from 2 there is
  // no name of the caller's left, so no event is written, even if the worker has by then put
  // acc_ema in the registry.
  run.announce_new_names(0);
  run.announce_new_names(2);
  ASSERT_OK(run.finish());

  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[1], Event(core::MetricsRegistered{Names{{MetricId{0}, "loss"}}}));
  EXPECT_EQ(ev[2], Event(core::MetricsRegistered{Names{{MetricId{1}, "acc"}}}));
  EXPECT_TRUE(ev[3].is<core::MetricsBatch>());
  EXPECT_EQ(ev[4], Event(core::MetricsRegistered{Names{{MetricId{0}, "loss"}, {MetricId{1}, "acc"}}}));
  EXPECT_TRUE(ev[5].is<core::RunFinished>());
  EXPECT_EQ(rows().at(0).values, (core::MetricValues{{"acc", 0.5}}));
}

// Derived metrics reach the bus, announced first, and never the files.
TEST_F(Session, DerivedMetricsArePublishedOnly) {
  RunConfig c = config({"loss"});
  c.total_steps = 1000;
  RunHandle run = start(std::move(c));
  core::Receiver<Event> rx = run.subscribe();
  const MetricId loss{0};
  run.emit({{loss, 2.0}});
  // The throughput needs steps a second apart on the worker's clock: step 0
  // was measured once its derived batch is out, and step 1 comes a second
  // after that.
  std::vector<Event> bus;
  for (Event e; bus.size() < 3 && rx.recv_for(5s, e) == core::RecvStatus::Value;)
    if (!bus.empty() || !(e.is<core::RunStarted>() || e.is<core::MetricsRegistered>())) {
      e.set_time(std::nullopt);
      bus.push_back(e);
    }
  ASSERT_EQ(bus.size(), 3u);
  const auto measured = std::chrono::steady_clock::now();  // step 0 was measured before
  ASSERT_EVENTUALLY(std::chrono::steady_clock::now() - measured >=
                    std::chrono::duration<double>(core::RateEstimate::kMinSpanSecs));
  run.emit({{loss, 4.0}});
  ASSERT_OK(run.finish());

  for (Event& e : received(rx)) bus.push_back(std::move(e));
  ASSERT_EQ(bus.size(), 7u);
  EXPECT_EQ(bus[0], Event(core::MetricsBatch{0, 0, Phase::Train, {{loss, 2.0}}}));
  EXPECT_EQ(bus[1], Event(core::MetricsRegistered{Names{{MetricId{1}, "loss_ema"}}}));
  EXPECT_EQ(bus[2], Event(core::MetricsBatch{0, 0, Phase::Train, {{MetricId{1}, 2.0}}}));
  EXPECT_EQ(bus[3], Event(core::MetricsBatch{1, 0, Phase::Train, {{loss, 4.0}}}));
  EXPECT_EQ(bus[4], Event(core::MetricsRegistered{
                        Names{{MetricId{2}, "steps_per_sec"}, {MetricId{3}, "eta_secs"}}}));
  const auto* derived = bus[5].get_if<core::MetricsBatch>();
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->step, 1u);
  ASSERT_EQ(derived->values.size(), 3u);
  EXPECT_EQ(derived->values[0], (std::pair{MetricId{1}, 2.2}));
  EXPECT_EQ(derived->values[1].first, MetricId{2});
  EXPECT_GT(derived->values[1].second, 0.0);
  EXPECT_EQ(derived->values[2].first, MetricId{3});
  EXPECT_DOUBLE_EQ(derived->values[2].second, 999.0 / derived->values[1].second);
  EXPECT_TRUE(bus[6].is<core::RunFinished>());

  for (const Event& e : events()) {
    if (const auto* reg = e.get_if<core::MetricsRegistered>()) {
      EXPECT_EQ(reg->names, (Names{{MetricId{0}, "loss"}}));
    }
    if (const auto* b = e.get_if<core::MetricsBatch>()) {
      for (const auto& [id, v] : b->values) EXPECT_EQ(id, MetricId{0});
    }
  }
  for (const auto& r : rows()) EXPECT_EQ(r.values.size(), 1u);
}

// An alert follows the event that caused it and precedes its derived batch,
// on the bus and in events.jsonl.
TEST_F(Session, AlertsArePersistedAndPublishedInOrder) {
  RunConfig c = config({"loss"});
  c.throughput = false;
  RunHandle run = start(std::move(c));
  core::Receiver<Event> rx = run.subscribe();
  const MetricId loss{0};
  for (double v : {1.0, 1.1, 0.9, 1.0, 1.1}) run.emit({{loss, v}});
  run.emit({{loss, 9.0}});
  ASSERT_OK(run.finish());

  const core::AlertRecord want{core::Severity::Warning,
                               "loss spiked at step 5 (z-score 95.4) \u2014 this may be a "
                               "transient blip.",
                               5};
  std::vector<Event> bus = received(rx);
  // Per batch: the batch, (registration,) the EMA batch; the spike adds one.
  ASSERT_EQ(bus.size(), 1 + 5 * 2 + 1 + 1 + 1 + 1u);
  EXPECT_EQ(bus[11], Event(core::MetricsBatch{5, 0, Phase::Train, {{loss, 9.0}}}));
  EXPECT_EQ(bus[12], Event(core::Alert{want}));
  EXPECT_TRUE(bus[13].is<core::MetricsBatch>());

  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 2 + 6 + 1 + 1u);
  EXPECT_EQ(ev[7], Event(core::MetricsBatch{5, 0, Phase::Train, {{loss, 9.0}}}));
  EXPECT_EQ(ev[8], Event(core::Alert{want}));
}

// The alert names the metric as it was logged: neither capitalised
// ("Train/ßeta") nor otherwise changed.
TEST_F(Session, NaNRaisesCriticalAlertNamingTheMetricAsLogged) {
  RunHandle run = start(config({"train/\xc3\x9f" "eta"}));  // "train/ßeta"
  run.emit({{MetricId{0}, kNaN}});
  ASSERT_OK(run.finish());
  // The batch line itself holds null and does not decode; read raw lines.
  std::vector<std::string> lines = testing::read_untimed_lines(path() / "events.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2],
            "{\"type\":\"METRICS_BATCH\",\"data\":{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\","
            "\"values\":[[0,null]]}}");
  EXPECT_EQ(lines[3],
            "{\"type\":\"ALERT\",\"data\":{\"severity\":\"CRITICAL\",\"message\":\"train/\xc3\x9f" "eta became "
            "NaN at step 0 \u2014 you may want to pause and check your data.\",\"step\":0}}");
}

TEST_F(Session, EmaFactorIsCheckedOnlyWithMetrics) {
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which is unreliable in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    double alpha;
    const char* message;
  };
  // The line end closes each pattern, so "got 0" cannot match a longer number such as 0.5.
  const Case bad[] = {{0.0, "got 0\n"}, {1.5, "got 1.5\n"}, {kNaN, "got NaN\n"}, {-0.1, "got -0.1\n"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.message);
    RunConfig c = config({"loss"});
    c.ema_alpha = b.alpha;
    EXPECT_DEATH((void)Engine::start(std::move(c)),
                 std::string("EMA alpha must be in \\(0.0, 1.0\\], ") + b.message);
  }
  // With no metric configured there is nothing to smooth at the start, so the same 0.0 that ends
  // the process above is accepted.
  RunConfig c = config();
  c.ema_alpha = 0.0;
  RunHandle run = start(std::move(c));
  ASSERT_OK(run.finish());
}

TEST_F(Session, StartErrors) {
  {
    SCOPED_TRACE("missing run directory");
    RunConfig c = config();
    c.run_dir = path() / "nope";
    auto run = Engine::start(std::move(c));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), core::ZilkError::Kind::Io);
  }
  {
    SCOPED_TRACE("run.meta cannot be written");
    // A directory in the file's place makes the write fail whatever the user's permissions. The
    // run must then stop early, leaving no event line and no config.json.
    std::filesystem::create_directory(path() / "run.meta");
    auto run = Engine::start(config());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), core::ZilkError::Kind::Io);
    EXPECT_EQ(testing::read_text(path() / "events.jsonl"), "");
    EXPECT_FALSE(std::filesystem::exists(path() / "config.json"));
  }
}

// A training thread emits while the worker runs and a subscriber reads
// slowly: every batch is accounted for, rows keep their order, and the
// slow subscriber sees an increasing subsequence.
TEST_F(Session, ProducerThreadWithSlowSubscriber) {
  constexpr uint64_t kBatches = 5000;
  RunConfig c = config({"loss", "lr"});
  c.total_steps = kBatches;
  RunHandle run = start(std::move(c));
  // Room for 16 events against thousands of batches, read with a pause after each: this queue is
  // meant to overflow, and that must not hold up the trainer.
  core::Receiver<Event> slow = run.subscribe(16);

  // Plain variables are enough for the count and the status, because they are read after join. The
  // flag is atomic since this thread polls it while the trainer runs.
  uint64_t reported_drops = 0;
  core::Status finished;
  std::atomic<bool> done{false};
  std::thread trainer([&run, &reported_drops, &finished, &done] {
    const MetricId loss = run.register_metric("loss");
    const MetricId acc = run.register_metric("acc");
    for (uint64_t i = 0; i < kBatches; ++i) {
      if (run.emit({{loss, 1.0 / double(i + 1)}, {acc, double(i % 7)}})) ++reported_drops;
      if (i % 500 == 0) std::this_thread::sleep_for(100us);
    }
    finished = run.finish();
    done.store(true);
  });

  // Reads until the run is over and the queue is empty; RUN_FINISHED itself
  // may be lost to this subscriber's full queue.
  std::vector<uint64_t> seen;
  Event e;
  while (true) {
    if (slow.recv_for(1ms, e) != core::RecvStatus::Value) {
      // The flag is looked at only when a receive brought nothing, so events already queued are
      // read before the loop ends.
      if (done.load()) break;
      continue;
    }
    const auto* b = e.get_if<core::MetricsBatch>();
    // Picks out the trainer's own batches. Derived batches are on the bus under the same step
    // numbers, and would break the strictly increasing order, but their first id is not that of
    // loss.
    if (b && b->values.size() == 2 && b->values[0].first == MetricId{0}) seen.push_back(b->step);
    std::this_thread::sleep_for(50us);
  }
  trainer.join();
  ASSERT_OK(finished);

  store::Summary s = summary();
  // A dropped batch has used its step, so the count is the number of emits, not of rows.
  EXPECT_EQ(s.steps, kBatches);
  // Ring drops (reported by emit) and sink drops alike.
  EXPECT_GE(s.dropped, reported_drops);
  std::vector<core::MetricRecord> r = rows();
  EXPECT_LE(r.size(), kBatches - reported_drops);
  // The sum may exceed the number of batches, since `dropped` can also include other events, such
  // as the announcement of acc.
  EXPECT_GE(r.size() + s.dropped, kBatches);
  // Strictly increasing: gaps from drops are allowed, repeats and reordering are not.
  for (size_t i = 1; i < r.size(); ++i) ASSERT_LT(r[i - 1].step, r[i].step);
  if (!r.empty()) {
    EXPECT_EQ(r.back().values.count("acc"), 1u);
  }
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
}

// The caller registers names while the worker derives its own ("m<i>_ema")
// in the same registry: events.jsonl announces the caller's names, each
// exactly once, and never a derived one.
TEST_F(Session, AnnouncementsNeverCarryDerivedNames) {
  constexpr int kConfigured = 1500;
  constexpr int kRegistered = 20000;
  std::vector<std::string> metrics;
  for (int i = 0; i < kConfigured; ++i) metrics.push_back("m" + std::to_string(i));
  RunConfig c = config(metrics);
  c.anomaly_detection = false;
  c.throughput = false;
  RunHandle run = start(std::move(c));
  // A backlog of batches, each making the worker derive a fresh name ...
  for (int i = 0; i < kConfigured; ++i) run.emit({{MetricId{static_cast<uint16_t>(i)}, 1.0}});
  // ... while this thread registers its own names as fast as it can.
  for (int i = 0; i < kRegistered; ++i) run.register_metric("u" + std::to_string(i));
  run.announce_new_names(0);
  ASSERT_OK(run.finish());

  std::map<std::string, int> announced;
  for (const auto& line : testing::read_untimed_lines(path() / "events.jsonl")) {
    if (line.find("\"METRICS_REGISTERED\"") == std::string::npos) continue;
    auto e = core::event_from_json(line);
    ASSERT_OK(e);
    for (const auto& [id, name] : e->get_if<core::MetricsRegistered>()->names) {
      ASSERT_EQ(name.find("_ema"), std::string::npos) << "derived name announced: " << name;
      ++announced[name];
    }
  }
  // Each user name: once at start or registration, once more in the final
  // announcement (unless the sink dropped a line under this load).
  for (const auto& [name, n] : announced) EXPECT_LE(n, 2) << name;
}

// An unpaced flood, as a training loop that emits as fast as it can: the
// run still ends with RUN_FINISHED on disk, and `dropped` is exactly the
// number of events missing from events.jsonl (an event and its metric row
// are kept or lost together).
TEST_F(Session, FloodEndsWithRunFinishedAndCountsEveryLoss) {
  RunConfig c = config({"loss", "lr"});
  c.anomaly_detection = false;  // so every event persisted is one this test can count
  RunHandle run = start(std::move(c));
  constexpr uint64_t kBatches = 200000;
  for (uint64_t i = 0; i < kBatches; ++i) run.emit({{MetricId{0}, 1.0 / double(i + 1)}, {MetricId{1}, 3e-4}});
  ASSERT_OK(run.finish());

  const std::vector<std::string> lines = testing::read_untimed_lines(path() / "events.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(R"({"type":"RUN_FINISHED","data":{)", 0), 0u) << lines.back();
  const store::Summary s = summary();
  EXPECT_EQ(s.steps, kBatches);
  const uint64_t emitted = kBatches + 3;  // with RUN_STARTED, METRICS_REGISTERED, RUN_FINISHED
  EXPECT_EQ(lines.size() + s.dropped, emitted);
  const auto batches = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind(R"({"type":"METRICS_BATCH")", 0) == 0;
  });
  EXPECT_EQ(testing::read_untimed_lines(path() / "metrics.jsonl").size(), static_cast<size_t>(batches));
}

// Two programs embedding the engine start a run of one project in the same
// second: each run gets its own directory and its files name only it.
TEST(SessionDirs, TwoRunsStartedInOneSecondGetTwoDirectories) {
  testing::TempDir logs;
  const double t = store::wall_clock_secs();
  std::vector<RunHandle> runs;
  for (int i = 0; i < 2; ++i) {
    auto dir = store::create_run_dir(logs.path(), "proj", t);
    ASSERT_OK(dir);
    RunConfig c("proj", *dir);
    c.metrics = {"loss"};
    auto run = Engine::start(std::move(c));
    ASSERT_OK(run);
    runs.push_back(std::move(*run));
  }
  ASSERT_NE(runs[0].run_dir(), runs[1].run_dir());
  for (int step = 0; step < 10; ++step)
    for (RunHandle& run : runs) run.emit({{MetricId{0}, 1.0}});
  for (RunHandle& run : runs) {
    SCOPED_TRACE(run.run_dir().string());
    const core::Uuid id = run.run_id();
    ASSERT_OK(run.finish());
    auto meta = store::read_run_meta(run.run_dir() / "run.meta");
    ASSERT_OK(meta);
    EXPECT_EQ(meta->run_id, id);
    auto s = store::read_summary(run.run_dir() / "summary.json");
    ASSERT_OK(s);
    EXPECT_EQ(s->run_id, id);
    const auto lines = testing::read_untimed_lines(run.run_dir() / "events.jsonl");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("RUN_STARTED") != std::string::npos; }),
              1);
    EXPECT_EQ(testing::read_untimed_lines(run.run_dir() / "metrics.jsonl").size(), 10u);
  }
  auto listed = store::list_runs(logs.path());
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace session_test
}  // namespace zilk::engine
