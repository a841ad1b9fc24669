#include "web/project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "test_util.h"

namespace zilk::web {
namespace project_test {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TempDir;
using testing::write_under;

// Values is the inside of a JSON object without braces; the newline makes the row a complete log
// line.
std::string row(uint64_t step, const std::string& values) {
  return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
}

// run.meta of a run, continued at each of `attempts` (offsets in its
// metrics.jsonl).
void meta(const fs::path& logs, const std::string& name, double start, const std::vector<size_t>& attempts = {}) {
  std::string continued;
  for (const size_t at : attempts)
    continued += std::string(continued.empty() ? "" : ", ") + "{\"metrics_offset\": " + std::to_string(at) +
                 ", \"events_offset\": 0}";
  write_under(logs, name + "/run.meta",
              "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"p\",\n"
              "  \"start_time_secs\": " + std::to_string(start) + ",\n  \"mode\": \"embedded\"" +
                  (continued.empty() ? std::string()
                                     : ",\n  \"restarts\": " + std::to_string(attempts.size()) +
                                           ",\n  \"attempts\": [" + continued + "]") +
                  "\n}");
}

TEST(SeriesData, HeldWholeThenInBucketsThatKeepExtremes) {
  struct Case {
    const char* name;
    uint64_t samples;
    bool whole;
  };
  for (const Case& c : {Case{"short", 1000, true}, Case{"long", 300000, false}, Case{"very long", 2000000, false}}) {
    SCOPED_TRACE(c.name);
    SeriesData s("loss");
    // Both odd samples have known steps, 333 and 500 for the short series, so the test can demand
    // them back exactly even after the samples were merged into buckets.
    const uint64_t spike = c.samples / 3, hole = c.samples / 2;
    for (uint64_t i = 0; i < c.samples; ++i)
      s.add(i, i == spike ? 1e9 : i == hole ? std::nan("") : 1.0 + double(i % 5));
    EXPECT_EQ(s.count(), c.samples);
    EXPECT_EQ(s.whole(), c.whole);
    // Each sample count is a multiple of five, so the last value is 1 + 4 = 5 in every case.
    EXPECT_EQ(s.last(), 1.0 + double((c.samples - 1) % 5));
    // The NaN sample must not count towards the extremes, or neither comparison would hold.
    EXPECT_EQ(*s.lowest(), 1.0);
    EXPECT_EQ(*s.highest(), 1e9);
    const auto all = s.drawn(0, UINT64_MAX, 0);
    // The bound is 10240 points however long the series is, the same for 300,000 samples as for
    // 2,000,000.
    if (!c.whole) {
      EXPECT_LE(all.size(), 5u * 2 * 1024);
    }
    bool saw_spike = false, saw_hole = false;
    for (size_t i = 0; i < all.size(); ++i) {
      saw_spike |= all[i].step == spike && all[i].value == 1e9;
      saw_hole |= all[i].step == hole && std::isnan(all[i].value);
      // Steps may repeat but never go back, since several points kept from one bucket can fall on
      // the same step.
      if (i) {
        EXPECT_LE(all[i - 1].step, all[i].step);
      }
    }
    EXPECT_TRUE(saw_spike);
    EXPECT_TRUE(saw_hole);
    // Asking for 100 allows up to 500 points, five for each, because the extremes and gaps are
    // kept as well.
    EXPECT_LE(s.drawn(0, UINT64_MAX, 100).size(), 500u);
  }
}

TEST(ProjectStore, FollowsTheLogDirectoryAndReadsFineRangesFromDisk) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  meta(logs, "a", 1);
  std::string rows;
  for (uint64_t s = 0; s < 100000; ++s) rows += row(s, R"("loss":)" + std::to_string(double(s)));
  write_under(logs, "a/metrics.jsonl", rows);
  meta(logs, "bad", 2);
  fs::create_directories(logs / "bad/metrics.jsonl");  // not a file: unreadable
  std::vector<std::string> warnings;
  auto opened = ProjectStore::open(logs, [&](const std::string& run, const std::string&) { warnings.push_back(run); });
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  EXPECT_EQ(warnings, std::vector<std::string>{"bad"});

  const auto doc = store.metric_document("", 100);
  EXPECT_NE(doc->find(R"("metric":"loss","labels":["loss"])"), std::string::npos) << doc->substr(0, 200);
  EXPECT_NE(doc->find(R"("name":"a","status":"running")"), std::string::npos);
  EXPECT_NE(doc->find(R"("n":100000,"last":99999.0,"min":0.0,"max":99999.0,"whole":false)"), std::string::npos);
  EXPECT_LT(doc->size(), 16000u);
  EXPECT_EQ(store.metric_document("", 100).get(), doc.get());  // built once, shared

  // A range finer than the held buckets comes from the file, exact.
  const auto fine = store.series_json("a", "loss", 500, 504, 900);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, R"({"run":"a","metric":"loss","n":5,"steps":[500,501,502,503,504],)"
                   R"("values":[500.0,501.0,502.0,503.0,504.0]})");
  EXPECT_EQ(store.series_json("a", "nope", 0, 1, 0), nullptr);
  EXPECT_EQ(store.series_json("zzz", "loss", 0, 1, 0), nullptr);

  // Rows appended and a new run: seen at the next look, warned runs not again.
  const uint64_t before = store.generation();
  write_under(logs, "a/metrics.jsonl", rows + row(100000, R"("loss":-1.0,"acc":0.5)"));
  meta(logs, "c", 3);
  write_under(logs, "c/summary.json",
              R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","duration_secs":2.0,)"
              R"("reason":"FAILED","steps":1,"dropped":0})");
  // Seen once the last look is stale.
  EXPECT_TRUE(eventually([&] {
    store.refresh_if_stale();
    return store.generation() > before;
  }));
  EXPECT_EQ(warnings.size(), 1u);
  const auto grown = store.metric_document("acc", 100);
  EXPECT_NE(grown->find(R"("metric":"acc","labels":["loss","acc"])"), std::string::npos) << grown->substr(0, 200);
  EXPECT_NE(grown->find(R"("name":"c","status":"failed","steps":1,"duration":2.0)"), std::string::npos);
  EXPECT_NE(store.document()->find(R"({"name":"c","run_name":null,"tags":[],"metrics":[]})"), std::string::npos);
}

// Runs as their clients named and tagged them, and how far a run without a
// summary got so far; a finished run's steps and duration are its summary's.
TEST(ProjectStore, TellsNamesTagsAndHowFarLiveRunsGot) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  const double start = double(std::time(nullptr)) - 50;
  write_under(logs, "mlp_1/run.meta",
              "{\"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\", \"project\": \"p\", \"start_time_secs\": " +
                  std::to_string(start) +
                  ", \"mode\": \"embedded\", \"name\": \"lr=0.1 \\\"seed\\\" 1\", \"tags\": [\"sweep\", \"baseline\"]}");
  std::string rows;
  for (uint64_t s = 0; s < 10; ++s) rows += row(s, R"("loss":1.0)");
  write_under(logs, "mlp_1/metrics.jsonl", rows);
  meta(logs, "mlp_2", start - 10);
  write_under(logs, "mlp_2/metrics.jsonl", rows);
  write_under(logs, "mlp_2/summary.json",
              R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","duration_secs":7.5,)"
              R"("reason":"COMPLETED","steps":10,"dropped":0})");
  auto opened = ProjectStore::open(logs, nullptr);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const std::string doc = *(*opened)->metric_document("", 100);
  const auto run_of = [&](const std::string& name) {
    const size_t at = doc.find("{\"name\":\"" + name + "\"");
    EXPECT_NE(at, std::string::npos) << doc;
    return at == std::string::npos ? std::string() : doc.substr(at, doc.find("\"metrics\"", at) - at);
  };
  const std::string live = run_of("mlp_1"), done = run_of("mlp_2");
  EXPECT_NE(live.find(R"("status":"running","steps":10,"duration":)"), std::string::npos) << live;
  EXPECT_EQ(live.find(R"("duration":null)"), std::string::npos) << live;
  EXPECT_NE(live.find(R"("so_far":true)"), std::string::npos) << live;
  EXPECT_NE(live.find(R"("run_name":"lr=0.1 \"seed\" 1","tags":["sweep","baseline"])"), std::string::npos) << live;
  EXPECT_NE(done.find(R"("status":"completed","steps":10,"duration":7.5,"so_far":false)"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("run_name":null,"tags":[])"), std::string::npos) << done;
  EXPECT_NE((*opened)->document()->find(R"({"name":"mlp_1","run_name":"lr=0.1 \"seed\" 1","tags":["sweep","baseline"],)"),
            std::string::npos);
}

// The page opens on the runs' loss, not on the machine's metric logged
// first, and lists the machine's metrics after the training's.
TEST(ProjectStore, OpensOnTheLossAndListsTheMachineLast) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  meta(logs, "a", 1);
  write_under(logs, "a/metrics.jsonl",
              row(1, R"("sys/host_mem_used_bytes":3336785920,"sys/cpu_percent":45,"lr":4.6e-06,"train/loss":2.5)") +
                  row(2, R"("val/loss":1.5)"));
  auto opened = ProjectStore::open(logs, [](const std::string& run, const std::string& text) { ADD_FAILURE() << run << text; });
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto doc = (*opened)->metric_document("", 100);
  EXPECT_NE(doc->find(R"("metric":"train/loss","labels":["lr","train/loss","val/loss","sys/cpu_percent",)"
                      R"("sys/host_mem_used_bytes"])"),
            std::string::npos)
      << doc->substr(0, 300);
}

// The run table names each run's SLURM job and array task, and a run still
// recording shows the time it recorded so far (its heartbeat's, however long
// ago the run first started).
TEST(ProjectStore, RunTableShowsTheJobTaskAndTimeRecordedSoFar) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  const double now = store::wall_clock_secs();
  const std::string run_meta = R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","mode":"sidecar",)";
  write_under(logs, "t3/run.meta",
              run_meta + R"("start_time_secs":)" + std::to_string(now - 600) +
                  R"(,"host":"n1","slurm":{"job_id":"904","array_job_id":"901","array_task_id":"3"}})");
  write_under(logs, "t3/metrics.jsonl", row(0, R"("loss":1.0)"));
  write_under(logs, "t3/heartbeat.json",
              R"({"time_secs":)" + std::to_string(now) + R"(,"host":")" + store::host_name() + R"(","pid":)" +
                  std::to_string(::getpid()) + R"(,"step":0,"steps":1,"recorded_secs":42.5})");
  meta(logs, "plain", now - 1);
  write_under(logs, "plain/summary.json",
              R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","duration_secs":2.0,)"
              R"("reason":"COMPLETED","steps":1,"dropped":0})");
  auto opened = ProjectStore::open(logs);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto doc = (*opened)->metric_document("", 100);
  // Up to ten seconds of its logs written after the heartbeat.
  const size_t at = doc->find(R"("name":"t3","status":"running",)");
  ASSERT_NE(at, std::string::npos) << *doc;
  const double duration = std::strtod(doc->c_str() + doc->find("\"duration\":", at) + 11, nullptr);
  EXPECT_GE(duration, 42.5);
  EXPECT_LE(duration, 52.5);
  EXPECT_NE(doc->find(R"("job":"904","task":"3")", at), std::string::npos) << *doc;
  EXPECT_NE(doc->find(R"("name":"plain","status":"completed","steps":1,"duration":2.0,)"), std::string::npos);
  EXPECT_NE(doc->find(R"("job":null,"task":null)", doc->find(R"("name":"plain")")), std::string::npos) << *doc;
}

// Rows in the writer's form and in any other form read alike; a line that
// is not a row is passed over, and the first one is told with its number.
// The runs of a document between "runs":[ and its closing ]}.
std::string runs_of(const std::string& doc) {
  const size_t at = doc.find(R"("runs":[)");
  return at == std::string::npos || doc.size() < at + 10 ? std::string() : doc.substr(at + 8, doc.size() - at - 10);
}

// A large project's page asks for its runs a page at a time: the first is
// small, says how many there are in all, and the pages put together are the
// whole document (same thinning, same order), a page past the end empty.
TEST(ProjectStore, PagesOfRunsMakeTheWholeDocument) {
  TempDir dir;
  const auto logs = dir / "logs";
  constexpr size_t kRuns = 3000;
  std::string rows;
  for (uint64_t step = 0; step < 300; ++step) rows += row(step, "\"loss\":" + std::to_string(1.0 / (1 + step)));
  for (size_t i = 0; i < kRuns; ++i) {
    const std::string name = "r" + std::to_string(10000 + i);
    meta(logs, name, double(i));
    write_under(logs, name + "/metrics.jsonl", rows);
    write_under(logs, name + "/config.json", R"({"lr":)" + std::to_string(i) + "}");
  }
  auto opened = ProjectStore::open(logs, [](const std::string&, const std::string&) {});
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  const auto whole = store.metric_document("", 900);
  const auto first = store.metric_document("", 900, 0, 500);
  EXPECT_NE(first->find(R"("total":3000,"offset":0,)"), std::string::npos) << first->substr(0, 200);
  EXPECT_LT(first->size(), size_t{2} << 20);
  EXPECT_LT(first->size(), whole->size() / 4);
  std::string joined;
  for (size_t offset = 0; offset < kRuns; offset += 700) {
    SCOPED_TRACE(offset);
    const auto page = store.metric_document("", 900, offset, 700);
    const std::string head = page->substr(0, page->find(R"("runs":[)"));
    std::string expected_head = whole->substr(0, whole->find(R"("runs":[)"));
    expected_head.replace(expected_head.find(R"("offset":0)"), 10, R"("offset":)" + std::to_string(offset));
    EXPECT_EQ(head, expected_head);
    joined += (joined.empty() ? "" : ",") + runs_of(*page);
  }
  EXPECT_EQ(joined, runs_of(*whole));
  EXPECT_NE(store.metric_document("", 900, kRuns + 5, 10)->find(R"("offset":3000,"reading":null,)"),
            std::string::npos);
  EXPECT_EQ(runs_of(*store.metric_document("", 900, kRuns, 10)), "");
}

TEST(ProjectStore, ReadsEveryFormOfRowAndTellsTheFirstBadLine) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  meta(logs, "a", 1);
  std::string crlf = row(2, R"("acc":0.75,"loss":1.0)");
  crlf.insert(crlf.size() - 1, "\r");
  const std::string text = row(0, R"("acc":0.25,"loss":1.5)") + row(1, R"("acc":0.5,"loss":1.25)") +  //
                           "  " + crlf +                                                              //
                           row(3, "\"acc\":1.0,\"l\xffss\":1.0") +                                     // line 4
                           row(4, R"("loss":0.5)") +                                                  //
                           R"({"step":5,"epoch":0,"phase":"TRAIN","values":{"loss":0.25 }})" "\n" +  //
                           "{oops}\n" +                                                               // line 7
                           row(6, R"("acc":null,"loss":0.125)") + "\n" +                              //
                           row(7, "\"\xc3\xa9t\xc3\xa9\":2.0") + row(8, "\"\xc3\xa9t\xc3\xa9\":3.0");
  write_under(logs, "a/metrics.jsonl", text);
  // Runs are read side by side; warnings still come in catalogue order.
  for (const char* name : {"b", "c", "d"}) {
    meta(logs, name, 2);
    write_under(logs, std::string(name) + "/metrics.jsonl", row(0, R"("loss":1.0)") + "{oops}\n");
  }
  std::vector<std::string> warned;
  auto opened = ProjectStore::open(logs, [&](const std::string& run, const std::string& warning) {
    warned.push_back(run + ": " + warning);
  });
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  const auto oops = [](const std::string& run) {
    return run + ": json error: " + run + "/metrics.jsonl: expected value at line 2 column 1";
  };
  const std::string a_bad = "io error: a/metrics.jsonl: stream did not contain valid UTF-8 at line 4 "
                            "(and 1 more lines that do not read)";
  EXPECT_EQ(warned, (std::vector<std::string>{oops("b"), oops("c"), oops("d"), "a: " + a_bad}));
  const auto series = [&](const char* metric) {
    const auto got = store.series_json("a", metric, 0, UINT64_MAX, 0);
    return got ? *got : std::string("null");
  };
  EXPECT_EQ(series("loss"), R"({"run":"a","metric":"loss","n":6,"steps":[0,1,2,4,5,6],)"
                            R"("values":[1.5,1.25,1.0,0.5,0.25,0.125]})");
  EXPECT_EQ(series("acc"), R"({"run":"a","metric":"acc","n":4,"steps":[0,1,2,6],"values":[0.25,0.5,0.75,null]})");
  EXPECT_EQ(series("\xc3\xa9t\xc3\xa9"), "{\"run\":\"a\",\"metric\":\"\xc3\xa9t\xc3\xa9\",\"n\":2,\"steps\":[7,8],\"values\":[2.0,3.0]}");
  const std::string doc = *store.metric_document("loss", 100);
  EXPECT_NE(doc.find("\"error\":\"" + a_bad + "\""), std::string::npos) << doc.substr(0, 400);
}

// A range finer than the held buckets of a run that restarted comes from
// the rows the later attempt logged, rows outside it passed over.
TEST(ProjectStore, FineRangesOfARewoundRunAreTheKeptRows) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  std::string rows;
  for (uint64_t s = 0; s < 6000; ++s) rows += row(s, R"("loss":)" + std::to_string(s) + ".0");
  meta(logs, "a", 1, {rows.size()});
  for (uint64_t s = 3000; s < 9000; ++s) rows += row(s, R"("loss":)" + std::to_string(s) + ".5");
  write_under(logs, "a/metrics.jsonl", rows);
  auto opened = ProjectStore::open(logs, [](const std::string&, const std::string&) {});
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  const auto fine = store.series_json("a", "loss", 2998, 3001, 900);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, R"({"run":"a","metric":"loss","n":4,"steps":[2998,2999,3000,3001],)"
                   R"("values":[2998.0,2999.0,3000.5,3001.5]})");
}

// The series of a run continued from earlier checkpoints are those of the
// rows the rule keeps, whether the file was whole at the first look or its
// later attempts arrived afterwards.
TEST(ProjectStore, RewoundRunsShowTheRowsTheyKeep) {
  for (const testing::RewindCase& c : testing::rewind_cases()) {
    SCOPED_TRACE(c.label);
    const testing::RewindFiles f = testing::rewind_files(c);
    TempDir dir;
    const fs::path logs = dir / "logs";
    meta(logs, "full", 1);
    meta(logs, "kept", 2);
    meta(logs, "grown", 3);
    write_under(logs, "full/metrics.jsonl", f.full);
    write_under(logs, "full/run.meta", f.meta);
    write_under(logs, "grown/run.meta", f.meta);
    write_under(logs, "kept/metrics.jsonl", f.shown);
    // The first attempt alone, the rest appended once the store holds it.
    const std::string first = std::string(f.full).substr(0, f.full.find(R"({"step":)", f.full.size() / 2));
    write_under(logs, "grown/metrics.jsonl", first);
    auto opened = ProjectStore::open(logs, [](const std::string&, const std::string&) {});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto& store = **opened;
    const uint64_t before = store.generation();
    write_under(logs, "grown/metrics.jsonl", f.full);
    ASSERT_TRUE(eventually([&] {
      store.refresh_if_stale();
      return store.generation() > before;
    }));

    for (const char* metric : {"loss", "sys/cpu", "old"}) {
      SCOPED_TRACE(metric);
      const auto kept = store.series_json("kept", metric, 0, UINT64_MAX, 0);
      for (const char* run : {"full", "grown"}) {
        SCOPED_TRACE(run);
        const auto got = store.series_json(run, metric, 0, UINT64_MAX, 0);
        ASSERT_EQ(got == nullptr, kept == nullptr);
        if (!kept) continue;
        std::string expected = *kept;
        expected.replace(expected.find("kept"), 4, run);
        EXPECT_EQ(*got, expected);
      }
    }
    // The summary document agrees too (counts, last values, extremes).
    std::string doc = *store.metric_document("loss", 100);
    const auto stats = [&doc](const std::string& run) {
      const size_t at = doc.find(R"("name":")" + run + "\"");
      const size_t n = doc.find(R"("n":)", at);
      return at == std::string::npos || n == std::string::npos ? std::string() : doc.substr(n, doc.find('}', n) - n);
    };
    EXPECT_FALSE(stats("kept").empty()) << doc.substr(0, 400);
    EXPECT_EQ(stats("full"), stats("kept"));
    EXPECT_EQ(stats("grown"), stats("kept"));
  }
}

}  // namespace
}  // namespace project_test
}  // namespace zilk::web
