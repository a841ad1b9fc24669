// /metrics: the exposition text, the live run's sample, and the scraper of a
// log directory over real files.
#include "web/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <limits>

#include "store/meta.h"
#include "test_util.h"
#include "web/auth.h"
#include "web/feed.h"

namespace zilk::web {
namespace metrics_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::TempDir;
using zilk::testing::write_under;

// Searches for a plain substring with no regard to line starts, so checks that need a whole line
// put the newline into the part they look for.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Keeps the sample lines in document order by dropping those that start with '#', which covers
// both the family descriptions and the OpenMetrics end mark. A blank line would be kept and so
// make an exact comparison fail.
std::vector<std::string> sample_lines(const std::string& doc) {
  std::vector<std::string> out;
  std::istringstream in(doc);
  for (std::string l; std::getline(in, l);)
    if (!l.starts_with("#")) out.push_back(l);
  return out;
}

TEST(MetricsFormat, FromAcceptHeader) {
  EXPECT_EQ(negotiate_metrics_format(std::nullopt), MetricsFormat::Prometheus);
  EXPECT_EQ(negotiate_metrics_format("text/plain"), MetricsFormat::Prometheus);
  EXPECT_EQ(negotiate_metrics_format("*/*"), MetricsFormat::Prometheus);
  // What Prometheus sends.
  EXPECT_EQ(negotiate_metrics_format("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                                     "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"),
            MetricsFormat::OpenMetrics);
  // Media types compare without regard to case, so this mixed-case spelling must still select
  // OpenMetrics.
  EXPECT_EQ(negotiate_metrics_format("Application/OpenMetrics-Text"), MetricsFormat::OpenMetrics);
}

RunMetrics sample_run() {
  RunMetrics r;
  r.project = "pro\"ject";
  r.run = "run\\1";
  r.host = "node\n7";
  r.slurm_job_id = "4242";
  r.metrics = {{"train/loss", 0.25},
               {"nan", std::numeric_limits<double>::quiet_NaN()},
               {"up", std::numeric_limits<double>::infinity()},
               {"down", -std::numeric_limits<double>::infinity()},
               {"big", 1e300},
               {"bad\xff", 3.0}};
  r.last_step = 12;
  r.last_event_secs = 1700000000.5;
  r.alerts = {1, 2, 3};
  r.dropped = 9;
  r.status = {store::RunState::Finished, core::FinishReason::Interrupted};
  return r;
}

TEST(RenderMetrics, SamplesEscapingAndNonFiniteValuesInBothFormats) {
  const std::string l = R"(project="pro\"ject",run="run\\1")";
  const std::vector<std::string> want = {
      "zilk_run_info{" + l + R"(,host="node\n7",slurm_job_id="4242"} 1)",
      "zilk_run_status{" + l + R"(,status="interrupted"} 1)",
      "zilk_metric{" + l + R"(,metric="train/loss"} 0.25)",
      "zilk_metric{" + l + R"(,metric="nan"} NaN)",
      "zilk_metric{" + l + R"(,metric="up"} +Inf)",
      "zilk_metric{" + l + R"(,metric="down"} -Inf)",
      "zilk_metric{" + l + R"(,metric="big"} 1e300)",
      "zilk_metric{" + l + ",metric=\"bad\xEF\xBF\xBD\"} 3.0",  // invalid UTF-8 replaced
      "zilk_last_step{" + l + "} 12",
      "zilk_last_event_timestamp_seconds{" + l + "} 1700000000.5",
      "zilk_alerts_total{" + l + R"(,severity="INFO"} 1)",
      "zilk_alerts_total{" + l + R"(,severity="WARNING"} 2)",
      "zilk_alerts_total{" + l + R"(,severity="CRITICAL"} 3)",
      "zilk_dropped_events_total{" + l + "} 9",
  };
  for (const auto f : {MetricsFormat::Prometheus, MetricsFormat::OpenMetrics}) {
    SCOPED_TRACE(f == MetricsFormat::OpenMetrics ? "openmetrics" : "prometheus");
    const std::string doc = render_metrics({sample_run()}, f);
    EXPECT_EQ(sample_lines(doc), want);
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.back(), '\n');
    if (f == MetricsFormat::OpenMetrics) {
      EXPECT_TRUE(doc.ends_with("\n# EOF\n"));
      EXPECT_TRUE(contains(doc, "# TYPE zilk_alerts counter\n"));
      EXPECT_TRUE(contains(doc, "# TYPE zilk_dropped_events counter\n"));
      EXPECT_TRUE(contains(doc, "# TYPE zilk_run info\n"));
    } else {
      EXPECT_FALSE(contains(doc, "# EOF"));
      EXPECT_TRUE(contains(doc, "# TYPE zilk_alerts_total counter\n"));
      EXPECT_TRUE(contains(doc, "# TYPE zilk_run_info gauge\n"));
    }
    EXPECT_TRUE(contains(doc, "# TYPE zilk_metric gauge\n"));
    EXPECT_TRUE(contains(doc, "# TYPE zilk_run_status gauge\n"));
  }
}

TEST(RenderMetrics, StatusLabelOfEveryState) {
  struct Case {
    store::RunStatus status;
    std::string_view label;
  };
  const Case cases[] = {
      {{store::RunState::Running}, "running"},
      {{store::RunState::Lost}, "lost"},
      {{store::RunState::Finished, core::FinishReason::Completed}, "completed"},
      {{store::RunState::Finished, core::FinishReason::Interrupted}, "interrupted"},
      {{store::RunState::Finished, core::FinishReason::Failed}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status_label(c.status), c.label);
  }
}

TEST(RenderMetrics, NoRunsStillDescribesTheFamilies) {
  // With no runs there are no samples, yet the type lines and the end mark must remain so that the
  // reply is still a complete document.
  const std::string doc = render_metrics({}, MetricsFormat::OpenMetrics);
  EXPECT_TRUE(sample_lines(doc).empty());
  EXPECT_TRUE(contains(doc, "# TYPE zilk_metric gauge\n"));
  EXPECT_TRUE(doc.ends_with("# EOF\n"));
}

// Sets access and modification time alike, cut to whole seconds by the cast. A failed assertion
// here leaves only this helper, not the test that called it.
void set_mtime(const fs::path& p, double t) {
  struct utimbuf times{static_cast<time_t>(t), static_cast<time_t>(t)};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

TEST(LiveRunMetrics, FromTheFoldedStateAndTheRunDirectory) {
  TempDir dir;
  const fs::path run = write_under(dir.path(), "r1/run.meta",
                                   R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"meta-p",)"
                                   R"("start_time_secs":1.0,"mode":"sidecar","host":"gpu7","slurm":{"job_id":991}})")
                           .parent_path();
  LockedState shared;
  shared.state = WebState::with_labels({{core::MetricId{3}, "train/loss"}});
  shared.state.apply(core::MetricsBatch{5, 0, core::Phase::Train, {{core::MetricId{3}, 0.5}}});
  shared.state.apply(core::Alert{{core::Severity::Critical, "nan loss", 5}});
  shared.state.apply(core::Alert{{core::Severity::Warning, "slow", std::nullopt}});
  for (int i = 0; i < 20; ++i) shared.state.apply(core::Alert{{core::Severity::Critical, "again", 6}});
  shared.last_event_secs = 1234.5;

  RunMetrics r = live_run_metrics(shared, {"r1", run});
  EXPECT_EQ(r.project, "meta-p");  // no RUN_STARTED yet
  EXPECT_EQ(r.run, "r1");
  EXPECT_EQ(r.host, "gpu7");
  EXPECT_EQ(r.slurm_job_id, "991");
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0], (std::pair<std::string, double>{"train/loss", 0.5}));
  EXPECT_EQ(r.last_step, 5u);
  EXPECT_EQ(r.last_event_secs, 1234.5);  // no logs in the directory: the fold's clock
  // Every alert counts, not only those the dashboard's ring keeps.
  EXPECT_EQ(r.alerts, (std::array<uint64_t, 3>{0, 1, 21}));
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(status_label(r.status), "running");  // run.meta just written, no summary

  write_under(dir.path(), "r1/summary.json",
              R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"meta-p","duration_secs":1.5,)"
              R"("reason":"COMPLETED","steps":6,"dropped":17})");
  write_under(dir.path(), "r1/metrics.jsonl", "");
  set_mtime(run / "metrics.jsonl", 1700000000);
  r = live_run_metrics(shared, {"r1", run});
  EXPECT_EQ(r.dropped, 17u);
  EXPECT_EQ(r.last_event_secs, 1700000000.0);
  EXPECT_EQ(status_label(r.status), "completed");  // the directory's, not the fold's
  // A socket source has no directory: no host, no job.
  r = live_run_metrics(shared, {"sock", std::nullopt});
  EXPECT_EQ(r.host, "");
  EXPECT_EQ(r.project, "");
  EXPECT_EQ(status_label(r.status), "running");
}

TEST(LiveRunMetrics, StatusOfARunDirectoryAsItsFilesSayIt) {
  struct Case {
    std::string name;
    double heartbeat_age;
    std::string summary_reason;  // empty: no summary
    std::string_view status;
  };
  const Case cases[] = {
      {"beating", 5, "", "running"},
      {"stale", 120, "", "lost"},  // its recorder was killed: no summary, an old heartbeat
      {"failed", 120, "FAILED", "failed"},
  };
  TempDir dir;
  const double now = store::wall_clock_secs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = write_under(dir.path(), c.name + "/metrics.jsonl", "").parent_path();
    set_mtime(run / "metrics.jsonl", now - 3600);
    write_under(run, "heartbeat.json",
                R"({"time_secs":)" + std::to_string(now - c.heartbeat_age) + R"(,"host":"h","pid":1,"step":1})");
    set_mtime(run / "heartbeat.json", now - c.heartbeat_age);
    if (!c.summary_reason.empty())
      write_under(run, "summary.json",
                  R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","duration_secs":1.5,)"
                  R"("reason":")" + c.summary_reason + R"(","steps":2,"dropped":0})");
    LockedState shared;
    EXPECT_EQ(status_label(live_run_metrics(shared, {c.name, run}).status), c.status);
  }
}

TEST(LiveRunMetrics, StatusOfASocketFromItsStream) {
  // Fed by a real fold thread: the stream ends with RUN_FINISHED, or without
  // it (the sender is gone).
  for (const bool finishes : {false, true}) {
    SCOPED_TRACE(finishes ? "finished" : "cut off");
    auto [tx, rx] = core::make_channel<core::Event>(16);
    SharedState shared = spawn_state_with_labels(std::move(rx), {});
    const auto status = [&] { return std::string(status_label(live_run_metrics(*shared, {"sock", {}}).status)); };
    ASSERT_EQ(tx.try_send(core::Event(core::MetricsBatch{1, 0, core::Phase::Train, {}})), core::SendResult::Sent);
    ASSERT_EVENTUALLY(live_run_metrics(*shared, {"sock", {}}).last_step == 1u);
    EXPECT_EQ(status(), "running");
    if (finishes) {
      ASSERT_EQ(tx.try_send(core::Event(core::RunFinished{2.0, core::FinishReason::Failed})), core::SendResult::Sent);
    }
    tx.reset();
    const std::string want = finishes ? "failed" : "lost";
    EXPECT_EVENTUALLY(status() == want) << status();
  }
}

// --- The scraper of a log directory -----------------------------------------

std::string row(uint64_t step, const std::string& values) {
  // The values argument is the inside of a JSON object, without its braces. The closing text ends
  // both that object and the row, and the newline marks the row as complete.
  return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
}
std::string alert(const std::string& severity) {
  return R"({"type":"ALERT","data":{"severity":")" + severity + R"(","message":"m","step":1}})" "\n";
}

// Adds the bytes as given, with no newline of its own, which lets a test leave a torn line behind.
// The stream closes on return, so the next scrape sees the data.
void append(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << s;
}

// Returns a pointer into the vector passed in, or null when no run has that name. Keep the vector
// in a named variable for as long as the pointer is dereferenced.
const RunMetrics* find_run(const std::vector<RunMetrics>& runs, const std::string& name) {
  for (const auto& r : runs)
    if (r.run == name) return &r;
  return nullptr;
}

// Gives each test its own log directory and one fixed reading of the clock, so file ages and
// scrape times are measured from the same instant.
class Scraper : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path logs = dir / "logs";
  double now = store::wall_clock_secs();

  // Writes the run's logs and returns its directory. With empty events no events.jsonl is created
  // at all. The files are freshly written, so a run counts as live until a test changes their
  // times.
  fs::path run(const std::string& name, const std::string& metrics, const std::string& events = "") {
    const fs::path d = write_under(logs, name + "/metrics.jsonl", metrics).parent_path();
    if (!events.empty()) write_under(logs, name + "/events.jsonl", events);
    return d;
  }
};

std::string summary_text(const std::string& reason) {
  return R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","duration_secs":1.5,)"
         R"("reason":")" + reason + R"(","steps":2,"dropped":4})";
}

std::string heartbeat_text(double time_secs) {
  return R"({"time_secs":)" + std::to_string(time_secs) + R"(,"host":"h","pid":1,"step":1})";
}

// The status each run is shown with; empty: not shown.
std::string shown_status(const std::vector<RunMetrics>& runs, const std::string& name) {
  const RunMetrics* r = find_run(runs, name);
  return r ? std::string(status_label(r->status)) : "";
}

TEST_F(Scraper, ShowsRunningAndRecentlyEndedRuns) {
  struct Case {
    std::string name;
    std::string summary;  // the reason; empty: none
    double summary_age;
    bool heartbeat;
    double heartbeat_age, metrics_age;
    std::string status;  // as shown; empty: not shown
  };
  const Case cases[] = {
      {"live_heartbeat", "", 0, true, 5, 3600, "running"},
      {"stale_heartbeat", "", 0, true, 120, 1, "lost"},  // the heartbeat decides, not the logs
      {"live_no_heartbeat", "", 0, false, 0, 10, "running"},
      {"stale_no_heartbeat", "", 0, false, 0, 120, "lost"},
      {"lost_long_ago", "", 0, true, 3600, 3600, ""},
      {"lost_long_ago_no_heartbeat", "", 0, false, 0, 3600, ""},
      {"finished_recently", "COMPLETED", 300, false, 0, 300, "completed"},
      {"failed_recently", "FAILED", 30, false, 0, 30, "failed"},
      {"finished_long_ago", "COMPLETED", 3600, true, 1, 1, ""},
  };
  for (const auto& c : cases) {
    const fs::path d = run(c.name, row(1, R"("loss":1.0)"));
    set_mtime(d / "metrics.jsonl", now - c.metrics_age);
    if (c.heartbeat) {
      write_under(d, "heartbeat.json", heartbeat_text(now - c.heartbeat_age));
      set_mtime(d / "heartbeat.json", now - c.heartbeat_age);
    }
    if (!c.summary.empty()) {
      write_under(d, "summary.json", summary_text(c.summary));
      set_mtime(d / "summary.json", now - c.summary_age);
    }
  }
  write_under(logs, "stray-file", "x");
  ProjectScraper scraper(logs);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto got = scraper.scrape(now);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(shown_status(got, c.name), c.status);
      const RunMetrics* r = find_run(got, c.name);
      if (r) {
        EXPECT_EQ(r->last_step, 1u);  // a lost run's logs are read like a running one's
        EXPECT_EQ(r->dropped, c.summary.empty() ? 0u : 4u);
      }
    }
  }
  // Ten minutes after the summary, or after the last sign of life of a lost
  // run (its logs' time, or its heartbeat's), a run drops out.
  auto got = scraper.scrape(now + 400);
  EXPECT_EQ(shown_status(got, "finished_recently"), "");
  EXPECT_EQ(shown_status(got, "stale_no_heartbeat"), "lost");
  EXPECT_EQ(shown_status(got, "live_heartbeat"), "lost");  // its heartbeat is now 405 s old
  got = scraper.scrape(now + 700);
  for (const auto* name : {"stale_no_heartbeat", "stale_heartbeat", "failed_recently", "live_heartbeat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown_status(got, name), "");
  }
  EXPECT_TRUE(got.empty());
}

TEST_F(Scraper, ForgottenRunsAreReadAgainOnlyOnceARecorderTouchesThem) {
  // Runs out of the window, their directories last changed an hour ago.
  const fs::path finished = run("finished", row(1, R"("loss":1.0)"));
  write_under(finished, "summary.json", summary_text("COMPLETED"));
  const fs::path lost = run("lost", row(1, R"("loss":1.0)"));
  write_under(lost, "heartbeat.json", heartbeat_text(now - 3600));
  const fs::path legacy = run("lost_no_heartbeat", row(1, R"("loss":1.0)"));
  for (const fs::path& d : {finished, lost, legacy}) {
    for (const auto* f : {"metrics.jsonl", "summary.json", "heartbeat.json"})
      if (fs::exists(d / f)) set_mtime(d / f, now - 3600);
    set_mtime(d, now - 3600);
  }
  ProjectScraper scraper(logs);
  EXPECT_TRUE(scraper.scrape(now).empty());

  // A heartbeat rewritten in place leaves the directory as it was: the
  // forgotten run is not read again, so its new time goes unseen.
  zilk::testing::write_text(lost / "heartbeat.json", heartbeat_text(now));
  set_mtime(lost / "heartbeat.json", now);
  EXPECT_TRUE(scraper.scrape(now).empty());

  // What recorders do: rename a heartbeat into place, remove the summary to
  // continue a run; a recorder without a heartbeat appends to its logs.
  write_under(lost, "heartbeat.json.tmp", heartbeat_text(now));
  fs::rename(lost / "heartbeat.json.tmp", lost / "heartbeat.json");
  fs::remove(finished / "summary.json");
  write_under(finished, "heartbeat.json.tmp", heartbeat_text(now));
  fs::rename(finished / "heartbeat.json.tmp", finished / "heartbeat.json");
  append(legacy / "metrics.jsonl", row(2, R"("loss":0.5)"));
  const auto got = scraper.scrape(now);
  for (const auto* name : {"finished", "lost", "lost_no_heartbeat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown_status(got, name), "running");
  }
  EXPECT_EQ(find_run(got, "lost_no_heartbeat")->last_step, 2u);
}

TEST_F(Scraper, ReadsAppendedLinesOnceAndKeepsLastValues) {
  // The acc metric appears only in the first row, so its 0.1 must outlive the second row, which
  // does not mention it. There is no run.meta, which leaves the RUN_STARTED event as the source of
  // the project name.
  const fs::path d = run("r", row(1, R"("loss":2.0,"acc":0.1)") + row(2, R"("loss":1.5)"),
                         R"({"type":"RUN_STARTED","data":{"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50",)"
                         R"("project":"from-events","config":null,"start_time_secs":1.0}})" "\n" +
                             alert("CRITICAL") + alert("WARNING"));
  ProjectScraper scraper(logs);
  auto got = scraper.scrape(now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].project, "from-events");
  EXPECT_EQ(got[0].last_step, 2u);
  // The result lists acc before loss although the row has them the other way round; the index 1
  // used for loss further down depends on that order.
  EXPECT_EQ(got[0].metrics, (std::vector<std::pair<std::string, double>>{{"acc", 0.1}, {"loss", 1.5}}));
  EXPECT_EQ(got[0].alerts, (std::array<uint64_t, 3>{0, 1, 1}));
  ASSERT_TRUE(got[0].last_event_secs);
  EXPECT_NEAR(*got[0].last_event_secs, now, 5);

  // A torn last line waits for its end; counted lines are not counted again.
  append(d / "metrics.jsonl", row(3, R"("loss":null)") + R"({"step":4,"epoch":0,"pha)");
  append(d / "events.jsonl", alert("CRITICAL") + R"({"type":"ALERT","data":{"sev)");
  got = scraper.scrape(now);
  // Step 3 is the last complete row; the torn row for step 4 must have no effect yet. The null
  // logged at step 3 reads as NaN and replaces the earlier 1.5.
  EXPECT_EQ(got[0].last_step, 3u);
  EXPECT_TRUE(std::isnan(got[0].metrics[1].second));
  EXPECT_EQ(got[0].alerts, (std::array<uint64_t, 3>{0, 1, 2}));
  // These bytes finish the torn row and would not parse alone, so the scraper has to take the line
  // up again from its beginning, not from the end of what it last saw.
  append(d / "metrics.jsonl", R"(se":"TRAIN","values":{"loss":0.5}})" "\n");
  append(d / "events.jsonl", R"(erity":"INFO","message":"m","step":null}})" "\n");
  got = scraper.scrape(now);
  EXPECT_EQ(got[0].last_step, 4u);
  EXPECT_EQ(got[0].metrics[1].second, 0.5);
  EXPECT_EQ(got[0].alerts, (std::array<uint64_t, 3>{1, 1, 2}));

  // A log replaced by a shorter one starts over.
  zilk::testing::write_text(d / "events.jsonl", alert("INFO"));
  got = scraper.scrape(now);
  // The earlier counts {1, 1, 2} must be dropped and not added to: the new file holds a single
  // INFO alert.
  EXPECT_EQ(got[0].alerts, (std::array<uint64_t, 3>{1, 0, 0}));
}

TEST_F(Scraper, ReadsOnlyTheTailOfALongMetricsFile) {
  // An early-only metric far before the last MiB is not read; the last
  // values of the others are.
  std::string text = row(0, R"("early":7.0)");
  uint64_t step = 1;
  // Rows are added until the text is three tails long, which puts the early row about two tails
  // ahead of the part that is read. A tail can begin in the middle of a row, and that fragment
  // must yield nothing.
  for (; text.size() < 3 * kMetricsTailBytes; ++step) text += row(step, R"("loss":)" + std::to_string(step) + ".5");
  // The loop leaves step one past the last row it wrote, so this final row uses that number and
  // the check on last_step can compare against it.
  text += row(step, R"("loss":-1.0)");
  run("big", text);
  ProjectScraper scraper(logs);
  const auto got = scraper.scrape(now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].last_step, step);
  EXPECT_EQ(got[0].metrics, (std::vector<std::pair<std::string, double>>{{"loss", -1.0}}));
}

TEST_F(Scraper, AlertCounterOfALongLogAppearsWhole) {
  // More than one slice of events: the counter stays away until the whole
  // log is counted, so it never climbs through the run's history.
  const std::string metric_line = R"({"type":"METRIC","data":{"id":1,"value":0.5,"step":1,"epoch":0,"phase":"TRAIN"}})" "\n";
  // One critical alert stands at each end with about one and a half slices between them, so the
  // first scrape cannot reach the second alert and two scrapes are needed for the count of 2.
  std::string events = alert("CRITICAL");
  while (events.size() < kEventsSliceBytes + kEventsSliceBytes / 2) events += metric_line;
  events += alert("CRITICAL");
  run("long", row(1, R"("loss":1.0)"), events);
  ProjectScraper scraper(logs);
  auto got = scraper.scrape(now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].alerts_known);
  // The search includes the opening brace so that it matches only samples; a line describing the
  // family may still be present.
  EXPECT_EQ(render_metrics(got, MetricsFormat::Prometheus).find("zilk_alerts_total{"), std::string::npos);
  got = scraper.scrape(now);
  EXPECT_TRUE(got[0].alerts_known);
  EXPECT_EQ(got[0].alerts, (std::array<uint64_t, 3>{0, 0, 2}));
}

TEST_F(Scraper, ManyOldRunsMakeNoSeries) {
  for (int i = 0; i < 300; ++i) {
    const fs::path d = run("old" + std::to_string(i), row(1, R"("loss":1.0)"));
    // Summary and metrics log are both set a day back, so neither file can make an old run look
    // recent.
    write_under(d, "summary.json", "{}");
    set_mtime(d / "summary.json", now - 86400);
    set_mtime(d / "metrics.jsonl", now - 86400);
  }
  run("live", row(1, R"("loss":1.0)"));
  ProjectScraper scraper(logs);
  for (int pass = 0; pass < 2; ++pass) {
    const auto got = scraper.scrape(now);
    // The exact size matters: any old run let through would fail here whatever its name.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].run, "live");
  }
}

TEST(MetricsRoutes, ViewerRoleOnEveryDashboardAndOnlyTwoRoutesInMetricsOnlyMode) {
  // Supplies no runs, which is enough because these cases look only at status and content type.
  const MetricsSource none = [] { return std::vector<RunMetrics>{}; };
  WebSecurity security;
  security.auth_token = "admin";
  security.viewer_token = "viewer";
  // The wrapped handler answers 299, a status that marks a request as having got past both the
  // metrics route and the token check. The viewer token is enough for /metrics here, while other
  // paths ask for the admin role.
  const Router project = security.apply(with_metrics([](const Request&) { return Response::status_only(299); }, none),
                                        Role::Admin);
  const Router only = security.apply(metrics_only_router(none), Role::Viewer);
  struct Case {
    const Router* router;
    std::string method, target;
    std::optional<std::string> accept;
    int status;
    std::string_view type;
  };
  // A missing or unknown token gives 401, while a known token with too low a role gives 403. On
  // the metrics-only router the admin token is accepted too, so its 404s mean that the route does
  // not exist. The health route answers without a token.
  const Case cases[] = {
      {&project, "GET", "/metrics?token=viewer", std::nullopt, 200, kPrometheusText},
      {&project, "GET", "/metrics?token=admin", "application/openmetrics-text", 200, kOpenMetricsText},
      // A refusal is the short page that says how to pass a token.
      {&project, "GET", "/metrics", std::nullopt, 401, "text/html; charset=utf-8"},
      {&project, "GET", "/metrics?token=nope", std::nullopt, 401, "text/html; charset=utf-8"},
      {&project, "POST", "/metrics?token=viewer", std::nullopt, 405, ""},
      {&project, "GET", "/project?token=viewer", std::nullopt, 403, ""},
      {&project, "GET", "/project?token=admin", std::nullopt, 299, ""},
      {&only, "GET", "/metrics?token=viewer", std::nullopt, 200, kPrometheusText},
      {&only, "GET", "/healthz", std::nullopt, 200, kText},
      {&only, "GET", "/?token=admin", std::nullopt, 404, ""},
      {&only, "GET", "/project?token=admin", std::nullopt, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    // When a case has no accept value the request keeps its default, which must lead to the
    // Prometheus text.
    if (c.accept) req.accept = *c.accept;
    const Response res = (*c.router)(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.content_type, c.type);
  }
}

}  // namespace
}  // namespace metrics_test
}  // namespace zilk::web
