#include "ingest/watch.h"

#include <cmath>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zilk::ingest {
namespace watch_test {
namespace {

namespace fs = std::filesystem;
using core::Event;
using core::MetricId;

// Gives each test a fresh directory and removes it afterwards. The aliases further down reuse this
// one fixture under several suite names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zilk-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the file if needed. The temporary stream closes at the end of the statement, so the
  // bytes are in the file before the next poll.
  void append(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
  }
  void truncate(const fs::path& p) { std::ofstream(p, std::ios::trunc); }
  fs::path dir_;
};

// A fatal assertion cannot be used in a function that returns a value, so a wrong event type is
// recorded as a failure and an empty batch returned, instead of a null pointer being read.
core::MetricsBatch as_batch(const Event& e) {
  EXPECT_TRUE(e.is<core::MetricsBatch>()) << e.tag();
  return e.is<core::MetricsBatch>() ? *e.get_if<core::MetricsBatch>() : core::MetricsBatch{};
}

// The auto parameter makes this a template, which lets it serve both tailers. On an error it
// records a failure and yields no events, so callers should check the size before indexing.
std::vector<Event> poll_ok(auto& tailer) {
  auto r = tailer.poll();
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : std::vector<Event>{};
}

using JsonlTailerTest = TempDir;

// Followed files are opened without blocking and must be regular files: a
// FIFO or a device is an error naming it (the caller polls again later),
// never a hang or an endless read.
TEST_F(JsonlTailerTest, NotARegularFileIsAnErrorNotAHang) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jsonl").c_str(), 0600), 0);
  // The link is followed, so the type of its target is what counts, while the error still names
  // the path that was asked for.
  fs::create_symlink("/dev/zero", dir_ / "zero.jsonl");
  for (const char* name : {"fifo.jsonl", "zero.jsonl"}) {
    SCOPED_TRACE(name);
    JsonlTailer metrics(dir_ / name);
    auto m = metrics.poll();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "io error: " + (dir_ / name).native() + ": not a regular file");
    EventLogTailer events(dir_ / name);
    auto e = events.poll();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), m.error().to_string());
  }
}

TEST_F(JsonlTailerTest, IncompleteLineWaitsForItsLineFeed) {
  const fs::path p = dir_ / "metrics.jsonl";
  JsonlTailer t(p);
  EXPECT_TRUE(poll_ok(t).empty());  // missing file
  append(p, R"({"step":1,"values":{"loss":0.5}})");
  // The JSON is already complete, but without its line feed the row might still be growing, so it
  // is held back and not lost.
  EXPECT_TRUE(poll_ok(t).empty());
  append(p, "\n");
  // The name is new since the (empty) first poll, so it is announced.
  const auto ev = poll_ok(t);
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(ev[0].is<core::MetricsRegistered>());
  EXPECT_EQ(ev[0].get_if<core::MetricsRegistered>()->names, (LabelList{{MetricId{0}, "loss"}}));
  const auto b = as_batch(ev[1]);
  EXPECT_EQ(b.step, 1u);
  // The row gave neither epoch nor phase: they default to 0 and Train.
  EXPECT_EQ(b.epoch, 0u);
  EXPECT_EQ(b.phase, core::Phase::Train);
  EXPECT_EQ(b.values, (std::vector<std::pair<MetricId, double>>{{MetricId{0}, 0.5}}));
  EXPECT_TRUE(poll_ok(t).empty());
}

// Names present at the first poll get ids in name order, not in the order of the line: lr is
// written first, yet acc becomes 0 and lr 1. They are not announced, so the poll returns the batch
// alone and labels() supplies the names.
TEST_F(JsonlTailerTest, IdsInNameOrderAndLabels) {
  const fs::path p = dir_ / "metrics.jsonl";
  append(p, R"({"step":2,"epoch":1,"phase":"EVAL","values":{"lr":0.1,"acc":0.9}})" "\n");
  JsonlTailer t(p);
  const auto ev = poll_ok(t);
  ASSERT_EQ(ev.size(), 1u);
  const auto b = as_batch(ev[0]);
  EXPECT_EQ(b.phase, core::Phase::Eval);
  EXPECT_EQ(b.epoch, 1u);
  EXPECT_EQ(b.values, (std::vector<std::pair<MetricId, double>>{{MetricId{0}, 0.9},
                                                                 {MetricId{1}, 0.1}}));
  EXPECT_EQ(t.labels(), (LabelList{{MetricId{0}, "acc"}, {MetricId{1}, "lr"}}));
}

TEST_F(JsonlTailerTest, LinesSkippedOrAccepted) {
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  // A repeated key at the top level rejects the row, while a repeated name inside values is
  // accepted. The case names also serve as file names, and two of them are opened again after the
  // loop, so renaming those means changing both places.
  const std::vector<Case> cases = {
      {"null value reads as NaN", R"({"step":3,"values":{"loss":null,"lr":1}})", true},
      {"missing step", R"({"values":{"loss":1}})", false},
      {"missing values", R"({"step":3})", false},
      {"repeated key", R"({"step":3,"step":4,"values":{}})", false},
      {"two documents", R"({"step":3,"values":{}} {"step":4,"values":{}})", false},
      {"not utf-8", "{\"step\":3,\"values\":{\"\xff\":1}}", false},
      {"negative step", R"({"step":-3,"values":{}})", false},
      {"float step", R"({"step":3.5,"values":{}})", false},
      {"array form", R"([3, 2, "TEST", {"loss": 1}])", true},
      {"short array", R"([3, 2, "TEST"])", false},
      {"extra keys and CR", "{\"x\":[1,2],\"step\":3,\"values\":{\"a\":1,\"a\":2}}\r", true},
      {"integer values", R"({"step":3,"values":{"a":7}})", true},
      {"blank", "   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / (std::string(c.name) + ".jsonl");
    // A good row with step 99 follows the line under test, so a rejected line leaves one event and
    // an accepted one two. Rejection is silent: the poll itself still succeeds.
    append(p, c.line + "\n" + R"({"step":99,"values":{}})" "\n");
    JsonlTailer t(p);
    const auto ev = poll_ok(t);
    ASSERT_EQ(ev.size(), c.accepted ? 2u : 1u);
    EXPECT_EQ(as_batch(ev.back()).step, 99u);  // the next line is read normally
  }
  // null is how the writer records a NaN: it comes back as one.
  JsonlTailer nan_tailer(dir_ / "null value reads as NaN.jsonl");
  const auto nan_row = as_batch(poll_ok(nan_tailer)[0]);
  ASSERT_EQ(nan_row.values.size(), 2u);
  // Ids follow name order, so index 0 is loss, the null one, and index 1 is lr.
  EXPECT_TRUE(std::isnan(nan_row.values[0].second));
  EXPECT_EQ(nan_row.values[1].second, 1.0);
  // A repeated name keeps its last value.
  JsonlTailer t(dir_ / "extra keys and CR.jsonl");
  EXPECT_EQ(as_batch(poll_ok(t)[0]).values,
            (std::vector<std::pair<MetricId, double>>{{MetricId{0}, 2.0}}));
}

TEST_F(JsonlTailerTest, TruncatedFileIsReadFromTheStart) {
  const fs::path p = dir_ / "metrics.jsonl";
  append(p, R"({"step":1,"values":{"a":1}})" "\n" R"({"step":2,"values":{"a":1}})" "\n");
  JsonlTailer t(p);
  EXPECT_EQ(poll_ok(t).size(), 2u);
  truncate(p);
  // This poll lets the tailer see the empty file. The rows appended next are exactly as long as
  // the old ones, so the size alone would later look unchanged and a reader at its old position
  // would find nothing new.
  EXPECT_TRUE(poll_ok(t).empty());
  append(p, R"({"step":7,"values":{"a":1}})" "\n" R"({"step":8,"values":{"a":1}})" "\n");
  auto ev = poll_ok(t);
  // Two events, both batches: the name "a" keeps its id across the restart and is not announced
  // again.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(as_batch(ev[0]).step, 7u);
  EXPECT_EQ(as_batch(ev[1]).step, 8u);
  // Replaced by a shorter file between polls: read again from the start.
  truncate(p);
  // No poll comes between truncating and writing this time. One short row leaves the file smaller
  // than what was already read, and that is enough to start over.
  append(p, R"({"step":9,"values":{}})" "\n");
  ev = poll_ok(t);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(as_batch(ev[0]).step, 9u);
}

TEST_F(JsonlTailerTest, NamesMetAfterTheFirstPollAreAnnounced) {
  const fs::path p = dir_ / "metrics.jsonl";
  append(p, R"({"step":1,"values":{"loss":1}})" "\n");
  JsonlTailer t(p);
  EXPECT_EQ(poll_ok(t).size(), 1u);  // first poll: names via labels()
  // loss took id 0 in the first poll, so the new names continue from 1, in name order among
  // themselves. The announcement lists just the new ones, while the batch holds all three values.
  append(p, R"({"step":2,"values":{"loss":1,"acc":2,"zz":3}})" "\n");
  const auto ev = poll_ok(t);
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(ev[0].is<core::MetricsRegistered>());
  EXPECT_EQ(ev[0].get_if<core::MetricsRegistered>()->names,
            (LabelList{{MetricId{1}, "acc"}, {MetricId{2}, "zz"}}));
  EXPECT_EQ(as_batch(ev[1]).values.size(), 3u);
}

// Unlike a missing file, which reads as empty, a directory is reported as an error.
TEST_F(JsonlTailerTest, DirectoryIsAnError) {
  JsonlTailer t(dir_);
  auto r = t.poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ZilkError::Kind::Io);
}

using EventLogTailerTest = TempDir;

TEST_F(EventLogTailerTest, UnknownTagSkippedNeighboursKept) {
  const fs::path p = dir_ / "events.jsonl";
  EventLogTailer t(p);
  EXPECT_TRUE(poll_ok(t).empty());
  // The middle line is valid JSON with a tag the reader does not know. It is dropped without
  // failing the poll or losing the lines around it.
  append(p, R"({"type":"PHASE_CHANGE","data":"EVAL"})" "\n"
            R"({"type":"NOPE","data":{}})" "\n"
            R"({"type":"CHECKPOINT","data":{"path":"a/b.pt","step":4}})" "\n");
  const auto ev = poll_ok(t);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].is<core::PhaseChange>());
  EXPECT_TRUE(ev[1].is<core::Checkpoint>());
}

// Null is accepted in both shapes that carry values: the id and value pairs of a batch, and the
// value field of a single metric.
TEST_F(EventLogTailerTest, NullValueReadsAsNaN) {
  const fs::path p = dir_ / "events.jsonl";
  append(p, R"({"type":"METRICS_BATCH","data":{"step":7,"epoch":0,"phase":"TRAIN","values":[[0,null],[1,2.5]]}})" "\n"
            R"({"type":"METRIC","data":{"id":0,"value":null,"step":8,"epoch":0,"phase":"TRAIN"}})" "\n");
  EventLogTailer t(p);
  const auto ev = poll_ok(t);
  ASSERT_EQ(ev.size(), 2u);
  const auto b = as_batch(ev[0]);
  EXPECT_EQ(b.step, 7u);
  EXPECT_TRUE(std::isnan(b.values[0].second));
  EXPECT_EQ(b.values[1].second, 2.5);
  EXPECT_TRUE(std::isnan(ev[1].get_if<core::Metric>()->value));
}

// --- one id space for both logs ---------------------------------------------

// Folds the feed's output the way the dashboard does: labels by id, values
// by label.
struct Shown {
  std::map<uint16_t, std::string> labels;
  std::map<std::string, std::vector<double>> values;
  // Events are applied in order, so a name has to be registered before the values that use it.
  void take(const std::vector<Event>& evs) {
    for (const Event& e : evs) {
      if (auto* r = e.get_if<core::MetricsRegistered>())
        for (auto& [id, n] : r->names) labels[id.value] = n;
      if (auto* m = e.get_if<core::Metric>()) name_of(m->id).push_back(m->value);
      if (auto* b = e.get_if<core::MetricsBatch>())
        for (auto& [id, v] : b->values) name_of(id).push_back(v);
    }
  }
  // A value is filed under the label known at that moment and does not move if a label comes
  // later. An id without a label falls back to "m" and its number, so 7 gives "m7" and a late
  // announcement shows up as a stray key.
  std::vector<double>& name_of(MetricId id) {
    return values[labels.count(id.value) ? labels[id.value] : "m" + std::to_string(id.value)];
  }
  // Metrics are polled before events, and both results go into the same label map, so an id must
  // mean the same metric whichever log it came from.
  void poll(RunDirFeed& f) {
    auto m = f.poll_metrics();
    ASSERT_TRUE(m);
    take(*m);
    auto e = f.poll_events();
    ASSERT_TRUE(e);
    take(*e);
  }
};

using RunDirFeedTest = TempDir;

TEST_F(RunDirFeedTest, EngineRunStartedAfterWatchShowsEachMetricOnceByName) {
  RunDirFeed feed(dir_);
  Shown shown;
  // Labels known before the first poll are not announced, so they are copied over by hand.
  for (auto& [id, n] : feed.labels()) shown.labels[id.value] = n;
  shown.poll(feed);  // empty directory
  // The engine writes run.meta first, then its logs; "zeta" was registered
  // before "alpha", so the engine's ids disagree with name order.
  append(dir_ / "run.meta", "{}");
  append(dir_ / "events.jsonl",
         R"({"type":"METRICS_REGISTERED","data":{"names":[[0,"zeta"],[1,"alpha"]]}})" "\n"
         R"({"type":"METRICS_BATCH","data":{"step":0,"epoch":0,"phase":"TRAIN","values":[[0,5.0],[1,1.0]]}})" "\n");
  // This poll falls between the two writes: the event log already has step 0 and metrics.jsonl
  // does not exist yet. The row that follows must not make the step show twice.
  shown.poll(feed);  // the metrics row is not there yet
  append(dir_ / "metrics.jsonl", R"({"step":0,"values":{"alpha":1.0,"zeta":5.0}})" "\n");
  shown.poll(feed);
  append(dir_ / "events.jsonl",
         R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[0,6.0],[1,2.0]]}})" "\n");
  append(dir_ / "metrics.jsonl", R"({"step":1,"values":{"alpha":2.0,"zeta":6.0}})" "\n");
  shown.poll(feed);
  // Both logs carry both steps, so showing each of them would give alpha {1, 1, 2, 2}. Using the
  // engine's ids with name-order labels would swap the values of alpha and zeta.
  EXPECT_EQ(shown.values, (std::map<std::string, std::vector<double>>{
                              {"alpha", {1.0, 2.0}}, {"zeta", {5.0, 6.0}}}));
}

TEST_F(RunDirFeedTest, SidecarRunIsTranslatedByName) {
  // Rows of another metric already in metrics.jsonl would clash by id.
  append(dir_ / "events.jsonl",
         R"({"type":"METRICS_REGISTERED","data":{"names":[[0,"zeta"],[1,"alpha"]]}})" "\n"
         R"({"type":"METRICS_BATCH","data":{"step":0,"epoch":0,"phase":"TRAIN","values":[[0,5.0],[1,1.0]]}})" "\n"
         R"({"type":"METRIC","data":{"id":7,"value":3.0,"step":0,"epoch":0,"phase":"TRAIN"}})" "\n");
  append(dir_ / "metrics.jsonl", "");
  // The feed is given the metrics file here instead of the directory, and finds events.jsonl
  // beside it. That file is empty, so every value below comes from the event log.
  RunDirFeed feed(dir_ / "metrics.jsonl");
  ASSERT_TRUE(feed.has_event_log());
  Shown shown;
  shown.poll(feed);
  // Only beta is registered here. Id 0 must still mean zeta from the earlier poll, which is how
  // 6.0 joins 5.0.
  append(dir_ / "events.jsonl",
         R"({"type":"METRICS_REGISTERED","data":{"names":[[2,"beta"]]}})" "\n"
         R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[2,9.0],[0,6.0]]}})" "\n");
  shown.poll(feed);
  // Id 7 was never registered, so its value is kept under the fallback name m7 and not dropped or
  // credited to another metric.
  EXPECT_EQ(shown.values, (std::map<std::string, std::vector<double>>{
                              {"alpha", {1.0}}, {"beta", {9.0}}, {"m7", {3.0}}, {"zeta", {5.0, 6.0}}}));
}

TEST_F(RunDirFeedTest, MetricsFileWithoutDirectoryHasNoEventLog) {
  // A bare file name has an empty parent path, so there is no directory in which to look for an
  // event log.
  EXPECT_FALSE(RunDirFeed("metrics.jsonl").has_event_log());
}

}  // namespace
}  // namespace watch_test
}  // namespace zilk::ingest
