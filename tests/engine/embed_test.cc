// The embedding API (include/zilk/zilk.h) against real run directories: what
// it writes, what it refuses before touching the disk, and what a
// subscriber sees.
#include "zilk/zilk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/decode.h"
#include "store/meta.h"
#include "test_util.h"

namespace zilk {
namespace embed_test {
namespace {

using namespace std::chrono_literals;

// ASSERT_TRUE returns from the enclosing function, so this works only in a function returning
// void, such as a test body. The streamed error() is evaluated only on failure, when the run holds
// an error and not a value.
#define ASSERT_STARTED(run) ASSERT_TRUE(run.has_value()) << run.error().message()

class Embed : public ::testing::Test {
 protected:
  RunConfig config(std::vector<std::string> metrics = {}) {
    RunConfig c;
    c.project = "proj";
    c.log_dir = dir_ / "logs";
    c.metrics = std::move(metrics);
    return c;
  }
  std::vector<core::MetricRecord> rows(const std::filesystem::path& run_dir) const {
    std::vector<core::MetricRecord> out;
    for (const auto& line : testing::read_untimed_lines(run_dir / "metrics.jsonl")) {
      auto r = core::metric_record_from_json(line);
      if (!r) {
        ADD_FAILURE() << line << ": " << r.error().to_string();
      } else {
        out.push_back(std::move(*r));
      }
    }
    return out;
  }
  store::Summary summary(const std::filesystem::path& run_dir) const {
    auto s = store::read_summary(run_dir / "summary.json");
    if (!s) {
      ADD_FAILURE() << s.error().to_string();
      return {};
    }
    return *s;
  }

  testing::TempDir dir_;
};

TEST_F(Embed, RecordsARunInANewDirectoryUnderTheLogDir) {
  RunConfig c = config({"loss"});
  c.config_json = R"({"lr": 0.001, "optimizer": "adamw"})";
  // run.meta names the recorder, whatever the environment says of the job.
  ::setenv("ZILK_MODE", "sidecar", 1);
  auto run = Run::start(std::move(c));
  ::unsetenv("ZILK_MODE");
  ASSERT_STARTED(run);
  const std::filesystem::path run_dir = run->run_dir();
  EXPECT_EQ(run_dir.parent_path(), dir_ / "logs");
  EXPECT_EQ(run_dir.filename().string().rfind("proj_", 0), 0u) << run_dir;
  EXPECT_EQ(run->project(), "proj");

  const MetricId loss = run->register_metric("loss");
  const MetricId acc = run->register_metric("acc");
  EXPECT_EQ(run->register_metric("loss"), loss);
  EXPECT_FALSE(run->emit({{loss, 2.5}}));
  run->set_epoch(3);
  run->set_phase(Phase::Eval);
  EXPECT_EQ(run->epoch(), 3u);
  EXPECT_EQ(run->phase(), Phase::Eval);
  EXPECT_FALSE(run->emit({{loss, 1.5}, {acc, 0.75}}));
  EXPECT_EQ(run->step(), 2u);
  EXPECT_FALSE(run->finished());
  ASSERT_TRUE(run->finish().ok());
  EXPECT_TRUE(run->finished());
  EXPECT_TRUE(run->finish().ok()) << "a second finish does nothing";

  auto r = rows(run_dir);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (core::MetricRecord{0, 0, core::Phase::Train, {{"loss", 2.5}}}));
  EXPECT_EQ(r[1], (core::MetricRecord{1, 3, core::Phase::Eval, {{"acc", 0.75}, {"loss", 1.5}}}));

  auto meta = store::read_run_meta(run_dir / "run.meta");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->run_id.to_string(), run->run_id());
  EXPECT_EQ(meta->project, "proj");
  EXPECT_EQ(meta->mode, "embedded");
  auto config_doc = core::json_value_from_text(testing::read_text(run_dir / "config.json"));
  ASSERT_OK(config_doc);
  EXPECT_EQ(*config_doc, core::JsonValue::object_sorted({{"lr", 0.001}, {"optimizer", "adamw"}}));

  const store::Summary s = summary(run_dir);
  EXPECT_EQ(s.run_id.to_string(), run->run_id());
  EXPECT_EQ(s.reason, core::FinishReason::Completed);
  EXPECT_EQ(s.steps, 2u);
  EXPECT_EQ(s.dropped, 0u);
}

TEST_F(Embed, RecordsIntoAGivenRunDir) {
  RunConfig c = config();
  c.log_dir.clear();
  // The directory exists already and is used as it is, with no new directory made below it.
  c.run_dir = dir_.path();
  auto run = Run::start(std::move(c));
  ASSERT_STARTED(run);
  EXPECT_EQ(run->run_dir(), dir_.path());
  ASSERT_TRUE(run->finish(FinishReason::Failed).ok());
  EXPECT_EQ(summary(dir_.path()).reason, core::FinishReason::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(Embed, RefusesABadConfigurationBeforeCreatingAnything) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    // A plain function pointer takes only lambdas without captures, so the path and the NaN are
    // handed in as arguments.
    void (*change)(RunConfig&, const std::filesystem::path&, double);
    Error::Kind kind;
    std::string message;
  };
  // Each message is a part that must occur in the error text, not the whole of it. The first case
  // includes the "io error: " prefix, and the NaN case stops before the value so that its printed
  // form is left open.
  const std::vector<Case> cases = {
      {"empty project", [](RunConfig& c, auto&, double) { c.project = ""; }, Error::Kind::Io,
       "io error: invalid project name \"\""},
      {"project with a slash", [](RunConfig& c, auto&, double) { c.project = "a/b"; }, Error::Kind::Io,
       "invalid project name \"a/b\""},
      {"project ..", [](RunConfig& c, auto&, double) { c.project = ".."; }, Error::Kind::Io,
       "invalid project name \"..\""},
      {"both directories", [](RunConfig& c, auto& d, double) { c.run_dir = d; }, Error::Kind::Message,
       "give either log_dir or run_dir, not both"},
      {"no directory", [](RunConfig& c, auto&, double) { c.log_dir.clear(); }, Error::Kind::Message,
       "give log_dir (a new run directory under it) or run_dir"},
      {"config not JSON", [](RunConfig& c, auto&, double) { c.config_json = "{\"lr\": "; }, Error::Kind::Json,
       "config_json: json error"},
      {"config an array", [](RunConfig& c, auto&, double) { c.config_json = "[1]"; }, Error::Kind::Message,
       "config_json must be a JSON object"},
      {"config empty", [](RunConfig& c, auto&, double) { c.config_json = ""; }, Error::Kind::Json,
       "config_json"},
      {"alpha zero", [](RunConfig& c, auto&, double) { c.ema_alpha = 0.0; }, Error::Kind::Message,
       "ema_alpha must be in (0.0, 1.0], got 0"},
      {"alpha above one", [](RunConfig& c, auto&, double) { c.ema_alpha = 1.5; }, Error::Kind::Message,
       "ema_alpha must be in (0.0, 1.0], got 1.5"},
      {"alpha NaN", [](RunConfig& c, auto&, double n) { c.ema_alpha = n; }, Error::Kind::Message,
       "ema_alpha must be in (0.0, 1.0]"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case starts from a configuration that is valid by itself, so the one change made to it
    // is what start refuses.
    RunConfig c = config({"loss"});
    tc.change(c, dir_ / "given", nan);
    auto run = Run::start(std::move(c));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind(), tc.kind);
    EXPECT_NE(run.error().message().find(tc.message), std::string::npos) << run.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "given"));
  }
}

TEST_F(Embed, ReportsDirectoriesItCannotWriteAsIoErrors) {
  testing::write_text(dir_ / "file", "x");
  struct Case {
    std::string name;
    std::filesystem::path log_dir, run_dir;
  };
  // An empty path leaves that field unset. A missing log_dir is created by start, as the first
  // test shows, but a run_dir has to exist already.
  const std::vector<Case> cases = {
      {"log dir under a file", dir_ / "file" / "logs", {}},
      {"missing run dir", {}, dir_ / "missing"},
      {"run dir a file", {}, dir_ / "file"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunConfig c = config();
    c.log_dir = tc.log_dir;
    c.run_dir = tc.run_dir;
    auto run = Run::start(std::move(c));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind(), Error::Kind::Io);
    EXPECT_EQ(run.error().message().rfind("io error: ", 0), 0u) << run.error().message();
    // Invalid project names are of kind Io as well; the failures here come from the file system
    // and must also carry the system's error number.
    EXPECT_NE(run.error().os_error(), 0);
  }
}

TEST_F(Embed, UnfinishedRunsEndInterrupted) {
  // The paths are kept outside because the runs they belong to are gone by the time their
  // summaries are read.
  std::filesystem::path dropped_dir, replaced_dir;
  {
    auto run = Run::start(config());
    ASSERT_STARTED(run);
    dropped_dir = run->run_dir();
    // An emit without values still takes a step, hence the count of 1 in the summary below.
    run->emit({});
  }
  auto first = Run::start(config());
  ASSERT_STARTED(first);
  replaced_dir = first->run_dir();
  auto second = Run::start(config());
  ASSERT_STARTED(second);
  const std::filesystem::path second_dir = second->run_dir();
  *first = std::move(*second);  // ends the first run
  EXPECT_EQ(first->run_dir(), second_dir);
  EXPECT_EQ(summary(dropped_dir).reason, core::FinishReason::Interrupted);
  EXPECT_EQ(summary(dropped_dir).steps, 1u);
  EXPECT_EQ(summary(replaced_dir).reason, core::FinishReason::Interrupted);
  // Moving a run must not end it: the second run goes on under `first` and has no summary until
  // finish. This would also fail if both runs had been given the same directory.
  EXPECT_FALSE(std::filesystem::exists(second_dir / "summary.json"));
  ASSERT_TRUE(first->finish().ok());
  EXPECT_EQ(summary(second_dir).reason, core::FinishReason::Completed);
}

TEST_F(Embed, SubscribersSeeTheRunLive) {
  auto run = Run::start(config({"loss"}));
  ASSERT_STARTED(run);
  Subscription sub = run->subscribe();
  const MetricId loss = run->register_metric("loss");
  const MetricId acc = run->register_metric("acc");
  run->emit({{loss, 2.0}});
  run->set_phase(Phase::Eval);
  run->emit({{loss, std::nan("")}, {acc, 0.5}});
  ASSERT_TRUE(run->finish().ok());

  std::vector<Event> seen;
  while (seen.empty() || seen.back().kind != Event::Kind::RunFinished) {
    auto e = sub.next(10s);
    ASSERT_TRUE(e.has_value()) << "no RUN_FINISHED after " << seen.size() << " events";
    seen.push_back(std::move(*e));
  }
  EXPECT_FALSE(sub.try_next().has_value());
  EXPECT_FALSE(sub.closed()) << "the run still holds the stream";

  std::vector<Event> mine;  // the batches of our own ids
  std::map<uint16_t, std::string> names;
  bool critical_nan_alert = false;
  for (const Event& e : seen) {
    EXPECT_FALSE(e.json.empty());
    if (e.kind == Event::Kind::MetricsRegistered)
      for (const auto& [id, name] : e.names) names[id.value] = name;
    if (e.kind == Event::Kind::Metrics && !e.values.empty() &&
        (e.values[0].first == loss || e.values[0].first == acc))
      mine.push_back(e);
    if (e.kind == Event::Kind::Alert && e.severity == Severity::Critical && e.step == 1 &&
        e.text.find("NaN") != std::string::npos)
      critical_nan_alert = true;
  }
  EXPECT_EQ(names[acc.value], "acc");
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](auto& n) { return n.second == "loss_ema"; }));
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].step, 0u);
  EXPECT_EQ(mine[0].phase, Phase::Train);
  EXPECT_EQ(mine[0].values, (std::vector<std::pair<MetricId, double>>{{loss, 2.0}}));
  EXPECT_EQ(testing::without_time(mine[0].json), "{\"type\":\"METRICS_BATCH\",\"data\":{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\","
                          "\"values\":[[0,2.0]]}}");
  EXPECT_EQ(mine[1].step, 1u);
  EXPECT_EQ(mine[1].phase, Phase::Eval);
  ASSERT_EQ(mine[1].values.size(), 2u);
  EXPECT_TRUE(std::isnan(mine[1].values[0].second));
  EXPECT_TRUE(critical_nan_alert);
  EXPECT_EQ(seen.back().reason, FinishReason::Completed);
  EXPECT_GE(seen.back().duration_secs, 0.0);

  auto next = Run::start(config());
  ASSERT_STARTED(next);
  *run = std::move(*next);  // the first run is gone, and its stream ends
  EXPECT_TRUE(sub.closed());
  EXPECT_FALSE(sub.next(1ms).has_value());
}

}  // namespace
}  // namespace embed_test
}  // namespace zilk
