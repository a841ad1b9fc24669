#include "store/runs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/meta.h"
#include "test_util.h"

namespace zilk::store {
namespace runs_test {
namespace {

namespace fs = std::filesystem;
using core::ZilkError;

// Gives every test its own empty root directory and short helpers to fill it. Paths handed to the
// helpers are relative to that root.
class RunsTest : public ::testing::Test {
 protected:
  // Returns the full path, so a test can write a file and pass it straight to a reader.
  fs::path write(const fs::path& rel, const std::string& text) {
    return zilk::testing::write_under(root_, rel, text);
  }
  // Writes a valid run.meta, and a summary.json when text for one is given; an empty summary means
  // no file, as for a run that has not ended. The summary text is not checked, so callers can pass
  // malformed JSON. All runs share one run id, hence tests tell them apart by directory name.
  void add_run(const std::string& name, double start, const std::string& summary = "") {
    write(name + "/run.meta",
          "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"proj-" + name +
              "\",\n  \"start_time_secs\": " + std::to_string(start) + ",\n  \"mode\": \"embedded\"\n}");
    if (!summary.empty()) write(name + "/summary.json", summary);
  }
  static std::vector<std::string> names(const std::vector<RunInfo>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.name);
    return out;
  }

  zilk::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are initialised in
  // declaration order.
  const fs::path root_ = tmp_.path();
};

// Its project differs from the one add_run puts in run.meta, and its values are distinct, so a
// mixed-up field shows in the comparison.
constexpr const char* kSummary =
    R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","duration_secs":12.5,)"
    R"("reason":"INTERRUPTED","steps":40,"dropped":3})";

TEST_F(RunsTest, ListsRunsNewestFirstWithSummaryWhenPresent) {
  add_run("old", 100.0, kSummary);
  add_run("new", 300.5);
  add_run("mid", 200.0, "{not json");
  write("stray.txt", "x");
  fs::create_directories(root_ / "no_meta");
  write("no_meta/metrics.jsonl", "");
  fs::create_directories(root_ / "meta_is_dir/run.meta");

  auto runs = list_runs(root_);
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_EQ(names(*runs), (std::vector<std::string>{"new", "mid", "old"}));

  const RunInfo& running = (*runs)[0];
  EXPECT_EQ(running.project, "proj-new");
  EXPECT_DOUBLE_EQ(running.start_time_secs, 300.5);
  EXPECT_FALSE(running.steps || running.duration_secs);
  EXPECT_EQ(running.status.state, RunState::Running);

  // A malformed summary is the same as none (and is warned about).
  EXPECT_FALSE((*runs)[1].steps || (*runs)[1].duration_secs);
  EXPECT_EQ((*runs)[1].status.state, RunState::Running);

  const RunInfo& done = (*runs)[2];
  EXPECT_EQ(done.steps, 40u);
  EXPECT_EQ(done.duration_secs, 12.5);
  EXPECT_EQ(done.status_text(), "INTERRUPTED");
}

// The run with context starts at 5 and the plain one at 4, which fixes their places in the list.
// Without the keys in run.meta, the name stays unset and the tags are an empty list.
TEST_F(RunsTest, RunContextFromRunMeta) {
  write("ctx/run.meta", R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p",)"
                        R"("start_time_secs":5,"mode":"sidecar","name":"bs=64","tags":["a","b"],"notes":"n"})");
  add_run("plain", 4.0, kSummary);
  auto runs = list_runs(root_);
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].run_name, "bs=64");
  EXPECT_EQ((*runs)[0].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*runs)[0].notes, "n");
  EXPECT_FALSE((*runs)[1].run_name);
  EXPECT_TRUE((*runs)[1].tags.empty());
}

// A run without a summary is running, or lost once its recorder's heartbeat
// is stale or names a process of this host that is gone. Without a
// heartbeat that reads, it is lost once nothing in it was written for a
// minute.
TEST_F(RunsTest, HeartbeatTellsRunningFromLost) {
  const double now = wall_clock_secs();
  const std::string host = host_name();
  // A pid that surely is gone: a child that has been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto beat = [](double t, const std::string& h, long pid, uint64_t step) {
    return R"({"time_secs":)" + std::to_string(t) + R"(,"host":")" + h + R"(","pid":)" +
           std::to_string(pid) + R"(,"step":)" + std::to_string(step) + "}";
  };
  struct Case { const char* name; std::string heartbeat; std::string metrics; bool lost; std::optional<uint64_t> steps; };
  const Case cases[] = {
      {"fresh", beat(now - 2, host, ::getpid(), 7), "", false, 7},
      {"stale", beat(now - 90, host, ::getpid(), 9), "", true, 9},
      {"gone", beat(now - 2, host, child, 3), "", true, 3},
      {"elsewhere", beat(now - 2, "another-host.invalid", child, 3), "", false, 3},
      {"no_heartbeat", "", "{\"step\":41,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":1.0}}\n", false, 42},
      {"rows_ahead", beat(now - 2, host, ::getpid(), 10),
       "{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"a\":1.0}}\n"
       "{\"step\":19,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"a\":1.0}}\n{\"step\":20,\"ep",
       false, 20},
      {"bad_heartbeat", "{\"time_secs\":", "", false, std::nullopt},
      {"old_no_heartbeat", "", "{\"step\":5,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":1.0}}\n", true, 6},
      {"old_bad_heartbeat", "not json", "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    add_run(c.name, now - 100);
    if (!c.heartbeat.empty()) write(std::string(c.name) + "/heartbeat.json", c.heartbeat);
    if (!c.metrics.empty()) write(std::string(c.name) + "/metrics.jsonl", c.metrics);
    if (std::string(c.name).substr(0, 4) == "old_") {
      // Nothing written for 70 s.
      const timespec then[2] = {{static_cast<time_t>(now) - 70, 0}, {static_cast<time_t>(now) - 70, 0}};
      for (const auto& f : fs::directory_iterator(root_ / c.name)) ::utimensat(AT_FDCWD, f.path().c_str(), then, 0);
    }
  }
  std::vector<std::string> warned;
  auto runs = list_runs(root_, [&](const fs::path&, const RunWarning& w, bool skips) {
    EXPECT_FALSE(skips);
    warned.push_back(w.file.parent_path().filename().string());
  });
  EXPECT_EQ(std::set<std::string>(warned.begin(), warned.end()),
            (std::set<std::string>{"bad_heartbeat", "old_bad_heartbeat"}));
  ASSERT_TRUE(runs) << runs.error().to_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(runs->begin(), runs->end(), [&](const RunInfo& r) { return r.name == c.name; });
    ASSERT_NE(it, runs->end());
    EXPECT_EQ(it->status.state == RunState::Lost, c.lost);
    EXPECT_EQ(it->status_text(), c.lost ? "lost" : "running");
    EXPECT_EQ(it->steps_so_far, c.steps);
    // Up to the last sign of life: the last write of a file of the run, or
    // the heartbeat (alone once lost).
    const std::string name = c.name;
    ASSERT_TRUE(it->duration_so_far);
    if (name == "stale") EXPECT_NEAR(*it->duration_so_far, 10, 1);
    else if (name.substr(0, 4) == "old_") EXPECT_NEAR(*it->duration_so_far, 30, 2);
    else EXPECT_NEAR(*it->duration_so_far, 100, 5);
  }
  // A finished run is never lost, whatever its heartbeat says.
  add_run("done", now - 50, kSummary);
  write("done/heartbeat.json", beat(now - 500, host, child, 1));
  runs = list_runs(root_);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->front().name, "done");
  EXPECT_EQ(runs->front().status.state, RunState::Finished);
  EXPECT_EQ(runs->front().status_text(), "INTERRUPTED");
  EXPECT_FALSE(runs->front().steps_so_far);
}

// A recorder stopped by a signal (a scheduler's suspend) is suspended, not
// lost, however old its heartbeat; once it goes on it is running again, or
// lost when its heartbeat is stale. A stopped process that started after
// the heartbeat was written took the recorder's pid and is not it.
TEST_F(RunsTest, AStoppedRecorderIsSuspended) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(st));
  const double now = wall_clock_secs();
  const std::string host = host_name();
  auto beat_at = [&](const std::string& name, double t, const std::string& h) {
    add_run(name, now - 100);
    write(name + "/heartbeat.json", R"({"time_secs":)" + std::to_string(t) + R"(,"host":")" + h + R"(","pid":)" +
                                        std::to_string(child) + R"(,"step":3,"steps":4})");
    auto run = RunDir::open(root_ / name);
    EXPECT_TRUE(run) << run.error().to_string();
    return std::move(*run);
  };
  const RunDir here = beat_at("here", now, host);
  const RunDir elsewhere = beat_at("elsewhere", now, "another-host.invalid");
  const RunDir before = beat_at("before", now - 30, host);  // written before the process began
  struct Case {
    const RunDir* run;
    double later;
    const char* stopped;
    const char* going;
  };
  const Case cases[] = {
      {&here, 2, "suspended", "running"},
      {&here, 90, "suspended", "lost"},
      {&elsewhere, 2, "running", "running"},
      {&elsewhere, 90, "lost", "lost"},
      {&before, 0, "running", "running"},
      {&before, 60, "lost", "lost"},
  };
  for (const bool stopped : {true, false}) {
    if (!stopped) {
      ASSERT_EQ(::kill(child, SIGCONT), 0);
      ASSERT_EQ(::waitpid(child, &st, WCONTINUED), child);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.run->name() + " after " + std::to_string(c.later) + (stopped ? " s, stopped" : " s, going on"));
      const RunStatus status = c.run->status(now + c.later, host);
      EXPECT_EQ(status.text(), stopped ? c.stopped : c.going);
      const auto info = run_info(*c.run, now + c.later, host);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->status_text(), status.text());
      // A suspended recorder still holds its run: not lost to a resume.
      const Heartbeat beat = *c.run->heartbeat();
      EXPECT_EQ(heartbeat_lost(beat, now + c.later, host), status.text() == "lost");
    }
  }
}

// Checks that runs with equal start times are not reordered by the sort.
TEST_F(RunsTest, EqualStartTimesKeepDirectoryOrder) {
  for (const char* n : {"a", "b", "c", "d", "e"}) add_run(n, 50.0);
  add_run("later", 60.0);
  // Directory order is up to the file system, so the expected list is read from the directory
  // instead of written out. The later run is taken out and put in front, where its start time
  // belongs.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename() != "later") listed.push_back(e.path().filename().string());
  listed.insert(listed.begin(), "later");

  auto runs = list_runs(root_);
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ(names(*runs), listed);
}

// The run is listed under the name of the link, not that of the directory it points to.
TEST_F(RunsTest, FollowsSymbolicLinksToRunDirectories) {
  add_run("elsewhere/real", 10.0);
  fs::create_directories(root_ / "logs");
  fs::create_directory_symlink(root_ / "elsewhere/real", root_ / "logs/linked");
  auto runs = list_runs(root_ / "logs");
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ(names(*runs), std::vector<std::string>{"linked"});
}

TEST_F(RunsTest, ListingFailures) {
  EXPECT_EQ(list_runs(root_ / "missing").error().kind(), ZilkError::Kind::Io);
  write("plain", "x");
  EXPECT_EQ(list_runs(root_ / "plain").error().kind(), ZilkError::Kind::Io);

  // A readable directory without runs gives an empty list, not an error; the root holds just the
  // plain file at this point.
  auto empty = list_runs(root_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const std::string missing_text = list_runs(root_ / "missing").error().to_string();
  EXPECT_NE(missing_text.find((root_ / "missing").native()), std::string::npos) << missing_text;
}

// One run.meta that does not parse leaves that run out and is reported with
// its file; every other run is still listed.
TEST_F(RunsTest, BadRunMetaSkipsOnlyThatRun) {
  add_run("good", 1.0);
  add_run("newer", 2.0);
  write("bad/run.meta", "{\"run_id\": ");
  write("wrong_type/run.meta", R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":7,)"
                               R"("start_time_secs":1.0,"mode":"file"})");
  std::vector<std::pair<fs::path, RunWarning>> skipped;
  auto runs = list_runs(root_, [&](const fs::path& dir, const RunWarning& w, bool skips) {
    EXPECT_TRUE(skips);
    skipped.emplace_back(dir, w);
  });
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ(names(*runs), (std::vector<std::string>{"newer", "good"}));
  ASSERT_EQ(skipped.size(), 2u);
  for (const auto& [dir, w] : skipped) {
    SCOPED_TRACE(dir.native());
    EXPECT_TRUE(dir == root_ / "bad" || dir == root_ / "wrong_type");
    EXPECT_EQ(w.file, dir / "run.meta");
    EXPECT_EQ(w.text.rfind("json error: ", 0), 0u) << w.text;
    EXPECT_NE(w.text.find((dir / "run.meta").native()), std::string::npos) << w.text;
  }
}

// Run files are opened without blocking and must be regular files: a
// summary.json that is a FIFO or a device is no summary, a metrics file that
// is one is a clear error naming it.
TEST_F(RunsTest, RunFilesThatAreNotRegularFiles) {
  add_run("fifo_summary", 2.0);
  ASSERT_EQ(::mkfifo((root_ / "fifo_summary/summary.json").c_str(), 0600), 0);
  add_run("zero_summary", 1.0);
  fs::create_symlink("/dev/zero", root_ / "zero_summary/summary.json");
  auto runs = list_runs(root_);
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_EQ(names(*runs), (std::vector<std::string>{"fifo_summary", "zero_summary"}));
  for (const RunInfo& r : *runs) {
    EXPECT_FALSE(r.steps || r.duration_secs);
    EXPECT_NE(r.status.state, RunState::Finished);
  }

  fs::create_directories(root_ / "m");
  ASSERT_EQ(::mkfifo((root_ / "m/metrics.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero.jsonl");
  for (const fs::path& p : {root_ / "m", root_ / "zero.jsonl"}) {
    SCOPED_TRACE(p.native());
    auto m = final_metrics(p);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ZilkError::Kind::Io);
    EXPECT_NE(m.error().to_string().find("not a regular file"), std::string::npos) << m.error().to_string();
    auto b = load_baseline(p);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string(), m.error().to_string());
  }
  const std::string text = final_metrics(root_ / "m").error().to_string();
  EXPECT_EQ(text, "io error: " + (root_ / "m/metrics.jsonl").native() + ": not a regular file");
}

// A line far longer than any record is an error, not a read into exhausted
// memory (a sparse file stands in for a huge one).
TEST_F(RunsTest, OverlongLineIsAnError) {
  const fs::path f = write("huge.jsonl", R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":2.0}})" "\n");
  fs::resize_file(f, 65 * 1024 * 1024 + 100);
  auto m = final_metrics(f);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ZilkError::Kind::Io);
  EXPECT_EQ(m.error().to_string(), "io error: " + f.native() + ": line 2 is longer than 67108864 bytes");
}

TEST_F(RunsTest, FinalMetricsKeepsTheLastValueOfEachName) {
  fs::path dir = root_ / "run";
  write("run/metrics.jsonl",
        "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":2.0,\"lr\":0.1}}\n"
        "{\"step\":2,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":1.5}}\n"
        // Rows of one step: file order wins.
        "{\"step\":2,\"epoch\":0,\"phase\":\"EVAL\",\"values\":{\"acc\":0.7}}\n");
  // lr appears in step 1 alone and still has a final value: the last value is kept for each name,
  // not for the last row.
  auto m = final_metrics(dir);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, (std::map<std::string, double>{{"acc", 0.7}, {"loss", 1.5}, {"lr", 0.1}}));

  // The same file named directly, whatever its name.
  fs::rename(dir / "metrics.jsonl", dir / "other.log");
  auto direct = final_metrics(dir / "other.log");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 3u);
}

// Reading in ranges changes nothing: the same final values, or the same
// error, as one range over the whole file.
TEST_F(RunsTest, FinalMetricsAreTheSameWhateverTheRanges) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const fs::path f = write("m.jsonl", zilk::testing::random_metrics_file(rng));
    // The largest chunk size puts the whole file in one range and serves as the reference for the
    // smaller ones.
    const auto plain = final_metrics(f, UINT64_MAX);
    for (uint64_t chunk : {1, 5, 64, 1000}) {
      // The smallest ranges on a few files only: they cost most.
      if (chunk < 64 && round >= 3) continue;
      SCOPED_TRACE(chunk);
      const auto got = final_metrics(f, chunk);
      // The outcome has to agree before the values do, since the random files may also hold lines
      // that fail.
      ASSERT_EQ(got.has_value(), plain.has_value());
      if (got) EXPECT_EQ(*got, *plain);
      else EXPECT_EQ(got.error().to_string(), plain.error().to_string());
    }
  }
}

// Final values come from one pass that converts only the numbers that end a
// range: on files in the writer's form, with values of every length, nulls,
// names that come and go, rewinds in some and a bad or half-written line in
// others, they are the last values of the series the full reading gives, or
// its error.
TEST_F(RunsTest, FinalMetricsMatchTheFullReading) {
  std::mt19937_64 rng(23);
  const std::vector<std::string> names = {"acc", "grad_norm", "loss", "lr", "sys/cpu", "val_loss"};
  // Sparse rows: a few of many names each, so that the last values lie on
  // many different lines.
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back("m" + std::to_string(100 + i));
  // Makes the text of one value: null, an integer, a power of ten from 1e-350 to 1e349, which goes
  // past both ends of the range of a double, or a 53-bit mantissa scaled by 2^-100 to 2^19 and
  // printed in the shortest form that reads back exactly.
  const auto number = [&]() -> std::string {
    switch (rng() % 8) {
      case 0: return "null";
      case 1: return std::to_string(rng() % 100000);
      case 2: return "1e" + std::to_string(static_cast<int>(rng() % 700) - 350);
      default: {
        char buf[32];
        const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100);
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rng() % 2 ? -v : v);
        return std::string(buf, end);
      }
    }
  };
  // The round number picks the features by different divisors: every third round rewinds, every
  // fourth is sparse, and of each seven one ends in a bad line and one in a half-written line.
  // With 40 rounds they also occur together.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const bool rewinds = round % 3 == 0;
    std::string text;
    uint64_t step = 0;
    const int rows = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < rows; ++i) {
      // The step is unsigned, so the amount taken off is capped at the step itself; 3 minus 5
      // would wrap to a huge number.
      if (rewinds && rng() % 40 == 0) step -= std::min<uint64_t>(step, rng() % 20);
      else step += rng() % 3;
      std::string values;
      if (round % 4 == 3) {
        // Takes up to three neighbouring names from a random start, fewer near the end of the
        // list.
        const size_t first = rng() % many.size();
        for (size_t k = first; k < many.size() && k < first + 3; ++k)
          values += (values.empty() ? "\"" : ",\"") + many[k] + "\":" + number();
      } else {
        for (const std::string& n : names) {
          if (rng() % 4 == 0) continue;
          values += (values.empty() ? "\"" : ",\"") + n + "\":" + number();
        }
      }
      text += "{\"step\":" + std::to_string(step) + ",\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{" + values + "}}";
      // Now and then a row ends in CRLF followed by a blank line, so that line ends and row ends
      // do not coincide.
      text += rng() % 30 == 0 ? "\r\n\n" : "\n";
    }
    // This line ends in a line feed, so it counts as finished and makes both readers fail. The
    // next one has none, so it is ignored and the round must succeed.
    if (round % 7 == 1) text += "{\"step\":1,\"values\":\n";
    if (round % 7 == 2) text += "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":0.25";
    const fs::path f = write("m.jsonl", text);
    // The full reading decodes every value of every row and so serves as the reference.
    auto series = load_baseline(f);
    for (uint64_t chunk : {uint64_t{64}, uint64_t{1000}, uint64_t{UINT64_MAX}}) {
      SCOPED_TRACE(chunk);
      auto got = final_metrics(f, chunk);
      ASSERT_EQ(got.has_value(), series.has_value());
      if (!got) {
        EXPECT_EQ(got.error().to_string(), series.error().to_string());
        continue;
      }
      // Equal sizes together with a lookup of every label show that both hold the same names.
      ASSERT_EQ(got->size(), series->size());
      for (const auto& s : *series) {
        const double want = s.values.back(), have = got->at(s.label);
        // Comparing bits tells 0.0 from -0.0, which == does not. NaNs are let through apart, as
        // they may differ in their bits.
        EXPECT_TRUE(std::memcmp(&want, &have, sizeof want) == 0 || (std::isnan(want) && std::isnan(have)))
            << s.label << ": " << have << " for " << want;
      }
    }
  }
}

// The last whole row's step, read from the file's end, whatever the length
// of that row and of what follows it.
TEST_F(RunsTest, LastRowStepFromTheEnd) {
  // The padding sits before the closing brace, so it lengthens the row itself and not the gap
  // after it.
  const auto row = [](uint64_t step, size_t pad) {
    return "{\"step\":" + std::to_string(step) + ",\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"p\":1}" +
           std::string(pad, ' ') + "}\n";
  };
  std::string many;
  for (uint64_t s = 0; s < 500; ++s) many += row(s, 0);
  struct Case {
    const char* label;
    std::string text;
    std::optional<uint64_t> step;
  };
  // The search from the end has a limit: a last row padded by 10000 bytes is found, one padded by
  // 70000 is not. The answer is then no step at all, not 499 from the row before it, which would
  // be wrong.
  const Case cases[] = {
      {"short file", row(1, 0) + row(2, 0), 2},
      {"long file", many, 499},
      {"a last row longer than the first look", many + row(600, 10000), 600},
      {"a last row longer than any look", many + row(700, 70000), std::nullopt},
      {"blank lines after the last row", many + std::string(6000, '\n'), 499},
      {"a half-written last line", many + "{\"step\":900,\"epo", 499},
      {"a rewind: the latest attempt's step", many + row(3, 0), 3},
      {"nothing but a half-written line", "{\"step\":1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(last_row_step(write("m.jsonl", c.text)), c.step);
  }
}

// A baseline from a run that restarted from earlier checkpoints holds the
// series of the rows the rule keeps, as do the final values.
TEST_F(RunsTest, RewoundRunsGiveTheKeptRowsBaselineAndFinalValues) {
  for (const zilk::testing::RewindCase& c : zilk::testing::rewind_cases()) {
    SCOPED_TRACE(c.label);
    const zilk::testing::RewindFiles f = zilk::testing::rewind_files(c);
    const fs::path full = write("full/metrics.jsonl", f.full), kept = write("kept/metrics.jsonl", f.shown);
    write("full/run.meta", f.meta);
    auto got = load_baseline(full), want = load_baseline(kept);
    ASSERT_TRUE(got && want);
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].label, (*want)[i].label);
      EXPECT_EQ((*got)[i].steps, (*want)[i].steps);
      EXPECT_EQ((*got)[i].values, (*want)[i].values);
    }
    EXPECT_EQ(*final_metrics(full, 7), *final_metrics(kept));
  }
}

// Within one row the series are in name order: the first row writes b before a, yet a comes first.
// A name first seen in a later row follows them. Each series has steps just for the rows that hold
// it, so b has one point and a has two.
TEST_F(RunsTest, LoadBaselineListsSeriesInOrderOfFirstAppearance) {
  fs::path f = write("m.jsonl",
                     "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"b\":2.0,\"a\":1.0}}\n"
                     "{\"step\":5,\"epoch\":1,\"phase\":\"TRAIN\",\"values\":{\"c\":3.0,\"a\":1.5}}\n");
  auto s = load_baseline(f);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].label, "a");
  EXPECT_EQ((*s)[0].steps, (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ((*s)[0].values, (std::vector<double>{1.0, 1.5}));
  EXPECT_EQ((*s)[1].label, "b");
  EXPECT_EQ((*s)[1].steps, std::vector<uint64_t>{1});
  EXPECT_EQ((*s)[2].label, "c");
  EXPECT_EQ((*s)[2].steps, std::vector<uint64_t>{5});
}

// Line rules shared by every reader of metric rows, checked through both
// final_metrics and load_baseline.
TEST_F(RunsTest, MetricFileLineRules) {
  // The two losses differ, so the final value shows which of the rows was read last.
  const std::string row1 = R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":2.0}})";
  const std::string row2 = R"({"step":2,"epoch":0,"phase":"TRAIN","values":{"loss":1.0}})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<ZilkError::Kind> error;
    size_t points = 0;      // of "loss", when no error
    double last_loss = 0;   // NaN checked with isnan
  };
  const double nan = std::nan("");
  // A last line without a line feed may still be in the writing, so it counts if it parses and is
  // dropped if not; the same text with a line feed is an error. Cutting row2 at 30 bytes ends it
  // inside "TRAIN". Invalid UTF-8 is reported as an I/O error, not a JSON one, except in such an
  // unfinished last line.
  const std::vector<Case> cases = {
      {"empty file", "", std::nullopt, 0, 0},
      {"blank lines, spaces and CRLF", "\n  \r\n" + row1 + "   \r\n\n\t" + row2 + "\t\r\n", std::nullopt, 2, 1.0},
      {"Unicode white space around a row", "\u3000" + row1 + "\u00a0\n", std::nullopt, 1, 2.0},
      {"last line without line feed parses", row1 + "\n" + row2, std::nullopt, 2, 1.0},
      {"null value reads as NaN", row1 + "\n" + R"({"step":2,"epoch":0,"phase":"TRAIN","values":{"loss":null}})" + "\n",
       std::nullopt, 2, nan},
      {"half-written last line is ignored", row1 + "\n" + row2.substr(0, 30), std::nullopt, 1, 2.0},
      {"last line cut inside a multi-byte character is ignored",
       row1 + "\n" + R"({"step":2,"epoch":0,"phase":"TRAIN","values":{")" + std::string("\xce"), std::nullopt, 1, 2.0},
      {"bad last line with line feed fails", row1 + "\n" + row2.substr(0, 30) + "\n", ZilkError::Kind::Json},
      {"bad middle line fails", row1 + "\n{\"step\":\n" + row2 + "\n", ZilkError::Kind::Json},
      {"trailing characters fail", row1 + " x\n", ZilkError::Kind::Json},
      {"invalid UTF-8 fails as I/O", row1 + "\n\xff\xfe\n" + row2 + "\n", ZilkError::Kind::Io},
      {"invalid UTF-8 in a blank-looking line fails", "  \xc3\n" + row1 + "\n", ZilkError::Kind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = write("rules.jsonl", c.text);
    auto m = final_metrics(f);
    auto s = load_baseline(f);
    if (c.error) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), *c.error) << m.error().to_string();
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), *c.error) << s.error().to_string();
      continue;
    }
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(s) << s.error().to_string();
    // With no rows there are no names either: both readers succeed with an empty result.
    if (c.points == 0) {
      EXPECT_TRUE(m->empty());
      EXPECT_TRUE(s->empty());
      continue;
    }
    ASSERT_EQ(s->size(), 1u);
    EXPECT_EQ((*s)[0].values.size(), c.points);
    const double last = m->at("loss");
    // NaN is not equal to itself, so it needs its own check.
    if (std::isnan(c.last_loss)) {
      EXPECT_TRUE(std::isnan(last));
      EXPECT_TRUE(std::isnan((*s)[0].values.back()));
    } else {
      EXPECT_EQ(last, c.last_loss);
      EXPECT_EQ((*s)[0].values.back(), c.last_loss);
    }
  }
}

TEST_F(RunsTest, MissingMetricsFileIsAnIoErrorNamingIt) {
  // The run directory exists but has no metrics file, which is an error here and not an empty
  // result.
  fs::create_directories(root_ / "run");
  EXPECT_EQ(final_metrics(root_ / "run").error().kind(), ZilkError::Kind::Io);
  EXPECT_EQ(load_baseline(root_ / "nope.jsonl").error().to_string(),
            "io error: " + (root_ / "nope.jsonl").native() + ": No such file or directory (os error 2)");
}

// A bad line is named by its file, and by its line and column in the file.
TEST_F(RunsTest, BadLineErrorsNameTheFileLineAndColumn) {
  const std::string row = R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":2.0}})";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // after "<path>: "
  };
  const Case cases[] = {
      {"missing field on line 4, indented", row + "\n\n" + row + "\n  {\"step\":1}\n",
       "missing field `values` at line 4 column 3"},
      {"syntax error on line 2", row + "\n" + R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":tru}})" "\n",
       "expected value at line 2 column 54"},
      {"CRLF lines count once each", row + "\r\n" + row + "\r\n" + R"({"step":1})" "\r\n",
       "missing field `values` at line 3 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = write("bad.jsonl", c.text);
    auto m = final_metrics(f);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "json error: " + f.native() + ": " + c.want);
  }
  const fs::path f = write("utf8.jsonl", row + "\n" + row + "\n\xff\n");
  EXPECT_EQ(final_metrics(f).error().to_string(),
            "io error: " + f.native() + ": stream did not contain valid UTF-8 at line 3");
}

// Lines far longer than the read buffer, and many lines straddling buffer
// boundaries, read back whole.
TEST_F(RunsTest, LinesAcrossBufferBoundaries) {
  std::string text;
  // One name of 200000 bytes makes the first line far longer than those after it, which are short
  // and end in CRLF.
  std::string long_name(200000, 'n');
  text += "{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"" + long_name + "\":1.0}}\n";
  const int rows = 20000;
  for (int i = 1; i <= rows; ++i)
    text += "{\"step\":" + std::to_string(i) + ",\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":" +
            std::to_string(i) + ".5}}\r\n";
  fs::path f = write("big.jsonl", text);
  auto s = load_baseline(f);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->size(), 2u);
  // The long name comes first although "loss" sorts before it, because it appears in an earlier
  // row.
  EXPECT_EQ((*s)[0].label, long_name);
  ASSERT_EQ((*s)[1].steps.size(), static_cast<size_t>(rows));
  // ASSERT stops at the first mismatch, so a shifted row does not print thousands of failures.
  // Halves are exact in binary, so plain equality is enough.
  for (int i = 1; i <= rows; ++i) {
    ASSERT_EQ((*s)[1].steps[i - 1], static_cast<uint64_t>(i));
    ASSERT_EQ((*s)[1].values[i - 1], i + 0.5);
  }
}

}  // namespace
}  // namespace runs_test
}  // namespace zilk::store
