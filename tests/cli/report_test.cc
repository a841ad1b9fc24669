#include "cli/report.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "test_util.h"

namespace zilk::cli {
namespace report_test {
namespace {

namespace fs = std::filesystem;

// std::getline drops the newline and adds no empty entry after a final one, so "a\nb\n" gives two
// lines and the size of the result is the number of rows, header included. A blank line in the
// middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The ASSERT guards the back() call, which is undefined on an empty string. It returns from this
// helper only, not from the calling test, and it needs the void return type.
void expect_no_trailing_space(const std::string& table) {
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table.back(), '\n');
  for (const std::string& l : lines_of(table)) EXPECT_TRUE(l.empty() || l.back() != ' ') << "[" << l << "]";
}

// Columns are separated by two spaces, and a cell is padded to the widest cell of its column,
// header included. In the second table column A is 4 wide because of "long", so "A" is followed by
// 3 spaces of padding and 2 of separator. The last column gets no padding, and a table without
// rows still prints its header.
TEST(RenderTableTest, PadsEveryColumnButTheLast) {
  EXPECT_EQ(render_table({"RUN", "PROJECT"}, {{"a", "p"}}), "RUN  PROJECT\na    p\n");
  // An empty last cell leaves the separator after the previous column.
  EXPECT_EQ(render_table({"A", "B", "C"}, {{"long", "", "x"}, {"", "bb", ""}}),
            "A     B   C\n"
            "long      x\n"
            "      bb  \n");
  EXPECT_EQ(render_table({"H"}, {}), "H\n");
}

// Seven deltas are 14 bytes but 7 characters, so the first column must be 7 wide: "METRIC" takes 1
// space of padding plus the 2 of the separator. Counting bytes would make it 14 wide, and would
// also put the "café" and "cafe" rows out of line with each other.
TEST(RenderTableTest, WidthsCountCharactersNotBytes) {
  // "Δ" and "é" are two bytes each but one character.
  const std::string t = render_table({"METRIC", "\u0394"}, {{"caf\u00e9", "1"}, {"cafe", "2"}, {"\u0394\u0394\u0394\u0394\u0394\u0394\u0394", "3"}});
  EXPECT_EQ(t,
            "METRIC   \u0394\n"
            "caf\u00e9     1\n"
            "cafe     2\n"
            "\u0394\u0394\u0394\u0394\u0394\u0394\u0394  3\n");
}

// A run that finished as `reason`.
store::RunInfo finished(std::string name, std::string project, double start, uint64_t steps, double secs,
                        core::FinishReason reason) {
  store::RunInfo r{std::move(name), std::move(project), start, steps, secs};
  r.status = {store::RunState::Finished, reason};
  return r;
}

TEST(FormatRunsTest, FinishedAndRunningRuns) {
  std::vector<store::RunInfo> runs(3);
  runs[0] = {"live_20240101_000000", "live", 5.0, std::nullopt, std::nullopt};
  runs[1] = finished("p_1", "p", 4.0, 1200, 12.04, core::FinishReason::Completed);
  runs[2] = finished("p_0", "p", 3.0, 7, 3600.0, core::FinishReason::Failed);
  const std::string t = format_runs(runs);
  EXPECT_EQ(t,
            "RUN                   PROJECT  STEPS  STATUS     DURATION\n"
            "live_20240101_000000  live     -      running    -\n"
            "p_1                   p        1200   COMPLETED  12s\n"
            "p_0                   p        7      FAILED     1h 00m\n");
  expect_no_trailing_space(t);
}

TEST(FormatRunsTest, DurationRounding) {
  struct Case {
    double secs;
    const char* cell;
  };
  const Case cases[] = {{0.0, "0s"}, {0.05, "50ms"}, {0.25, "250ms"}, {9.96, "9.96s"}, {1e6, "11d 14h"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    std::vector<store::RunInfo> runs = {finished("r", "p", 0, 1, c.secs, core::FinishReason::Completed)};
    EXPECT_EQ(lines_of(format_runs(runs)).at(1), std::string("r    p        1      COMPLETED  ") + c.cell);
  }
}

// The difference is the second run minus the first, always signed: 0.25 - 0.5 gives -0.25, and
// equal values give +0. A metric that only one run has keeps its row, with "-" for the absent
// value and for the difference. Rows come out sorted by name although "loss" is given before
// "acc".
TEST(FormatCompareTest, SortedUnionWithSignedDifference) {
  const std::string t = format_compare("logs/a", "logs/b", {{"loss", 0.5}, {"acc", 0.8}, {"same", 1.0}},
                                       {{"loss", 0.25}, {"same", 1.0}, {"zeta", -3.0}});
  EXPECT_EQ(t,
            "METRIC  a    b     \u0394\n"
            "acc     0.8  -     -\n"
            "loss    0.5  0.25  -0.25\n"
            "same    1    1     +0\n"
            "zeta    -    -3    -\n");
  expect_no_trailing_space(t);
}

// NaN is a recorded value and must stay distinct from "-", which means the run lacks the metric. A
// NaN on either side makes the difference NaN.
TEST(FormatCompareTest, NaNValuesShowAsNaN) {
  const double nan = std::nan("");
  const auto rows = lines_of(format_compare("a", "b", {{"loss", nan}, {"lr", 0.1}}, {{"loss", 0.5}, {"lr", nan}}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "loss    NaN  0.5  NaN");
  EXPECT_EQ(rows[2], "lr      0.1  NaN  NaN");
}

// Values are shown as every view shows them: small learning rates keep their
// digits, bytes and rates get units, and a column keeps one notation.
TEST(FormatCompareTest, ValuesAreShownAsEveryViewShowsThem) {
  struct Case { const char* name; double a, b; const char* va; const char* vb; const char* delta; };
  const Case cases[] = {
      {"lr", 3e-5, 4e-7, "3e-05", "4e-07", "-2.96e-05"},
      {"lr", 1e-7, 1e-7, "1e-07", "1e-07", "+0"},
      {"m", 0.1, 0.3, "0.1", "0.3", "+0.2"},
      {"m", 0.1 + 0.2, 0.25, "0.3", "0.25", "-0.05"},
      {"m", -2.5, INFINITY, "-2.5", "inf", "+inf"},
      {"sys/host_mem_used_bytes", 1006714880, 1005830144, "1.01 GB", "1.01 GB", "-885 kB"},
      {"sys/cpu_percent", 45.25, 50, "45.3%", "50%", "+4.75%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = lines_of(format_compare("a", "b", {{c.name, c.a}}, {{c.name, c.b}}));
    // Cells are two spaces apart; a unit is one space after its number.
    std::vector<std::string> cells;
    for (size_t at = 0, gap; at < rows.at(1).size(); at = gap + 2) {
      gap = std::min(rows[1].find("  ", at), rows[1].size());
      cells.push_back(rows[1].substr(at, gap - at));
      while (gap + 2 < rows[1].size() && rows[1][gap + 2] == ' ') ++gap;
    }
    ASSERT_EQ(cells.size(), 4u);
    const std::string &va = cells[1], &vb = cells[2], &delta = cells[3];
    EXPECT_EQ(va, c.va);
    EXPECT_EQ(vb, c.vb);
    EXPECT_EQ(delta, c.delta);
  }
  // Two counts of one size that once read 1.00671488e+09 and 1005830144,
  // and a small value beside them: one notation down each column.
  const auto rows = lines_of(format_compare("a", "b", {{"tokens", 1006714880}, {"val", 0.5}},
                                            {{"tokens", 1005830144}, {"val", 0.25}}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "tokens  1.007e+09  1.006e+09  -884736");
  EXPECT_EQ(rows[2], "val     5e-01      2.5e-01    -0.25");
}

TEST(FormatCompareTest, DisplayNamesAreLastPathComponents) {
  struct Case {
    const char* path;
    const char* shown;
  };
  // Trailing slashes and "." components are dropped before the last component is taken. Paths that
  // leave no proper name, such as "/", "." and "logs/..", are shown as they were given.
  const Case cases[] = {
      {"logs/a/metrics.jsonl", "a"},  // the run directory, also for its metrics file
      {"logs/run_1", "run_1"},
      {"logs/run_1/", "run_1"},
      {"logs/run_1/.", "run_1"},
      {"/", "/"},
      {"logs/..", "logs/.."},
      {".", "."},
      {"plain", "plain"},
      {"logs//run_1//", "run_1"},
      {"./run_1", "run_1"},
      {"logs/./run_1/./", "run_1"},
      {"//", "//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto rows = lines_of(format_compare(c.path, "x", {{"m", 1.0}}, {}));
    // The metric "m" is narrower than its header, so the first column is "METRIC" plus the
    // two-space separator, 8 characters in all. The shown name then runs up to the next double
    // space, which is there because "x" follows as another column.
    const std::string rest = rows.at(0).substr(8);
    EXPECT_EQ(rows[0].substr(0, 8), "METRIC  ");
    EXPECT_EQ(rest.substr(0, rest.find("  ")), c.shown);
  }
  // Invalid UTF-8 in a name is replaced, not passed through.
  const auto rows = lines_of(format_compare(fs::path("run\xff"), "x", {{"m", 1.0}}, {}));
  EXPECT_NE(rows.at(0).find("run\uFFFD"), std::string::npos);
}

// The real program: what users see on standard output and standard error,
// and the exit status.
class ReportCommandTest : public ::testing::Test {
 protected:
  fs::path write(const fs::path& rel, const std::string& text) {
    return zilk::testing::write_under(root_, rel, text);
  }
  static std::string slurp(const fs::path& p) { return zilk::testing::read_text(p); }
  // The real program, run in the test's directory.
  zilk::testing::ProcResult run_cmd(std::vector<std::string> args) {
    // The arguments are relative to root_, which is the program's working directory. That is also
    // why a bare "runs" finds the logs directory the test has written.
    return zilk::testing::run_zilk(std::move(args), {}, root_);
  }
  // Lays out a run as the program reads it: run.meta, metrics.jsonl and, if finished,
  // summary.json. Leaving out the summary is what makes a run count as running. The start time
  // decides the order in the listing. The duration 2.25 is an exact tie, so tables show it as
  // 2.2s.
  void add_run(const std::string& name, double start, const std::string& metrics, bool finished) {
    write("logs/" + name + "/run.meta",
          "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"zp\",\n"
          "  \"start_time_secs\": " + std::to_string(start) + ",\n  \"mode\": \"file\"\n}");
    write("logs/" + name + "/metrics.jsonl", metrics);
    if (finished)
      write("logs/" + name + "/summary.json",
            R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"zp","duration_secs":2.25,)"
            R"("reason":"COMPLETED","steps":2,"dropped":0})");
  }

  // tmp_ must stay declared before root_: members are initialised in declaration order, and root_
  // is read from tmp_. GoogleTest builds a new fixture for each test, so no test sees another's
  // run files.
  zilk::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

// "acc" appears only in step 1 and "loss" ends as null. The final values are therefore acc 0.5,
// carried over from the earlier row, and loss NaN, not the 1.0 of step 1.
const std::string kRowsA =
    "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"acc\":0.5,\"loss\":1.0}}\n"
    "{\"step\":2,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":null}}\n";
// The second line is cut off and has no newline, so step 1 is the last whole row.
const std::string kRowsB =
    "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":0.75}}\n"
    "{\"step\":2,\"epoch\":0,\"phase\":\"TR";  // still being written

// A run written before rows had times and the same run with them read
// alike by every report: the times only add the export's columns.
TEST_F(ReportCommandTest, RowsWithAndWithoutTimesReadAlike) {
  const std::string timed =
      "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"acc\":0.5,\"loss\":1.0},\"time\":101.5}\n"
      "{\"step\":2,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":null},\"time\":102.25}\n";
  add_run("zp_old", 100.0, kRowsA, true);
  add_run("zp_new", 100.0, timed, true);
  add_run("zp_b", 100.0, kRowsB, false);
  auto without_name = [](std::string text, const std::string& name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), "RUN");
    return text;
  };
  const auto old_b = run_cmd({"compare", "logs/zp_old", "logs/zp_b", "--config"});
  const auto new_b = run_cmd({"compare", "logs/zp_new", "logs/zp_b", "--config"});
  EXPECT_EQ(old_b.status, 0) << old_b.err;
  EXPECT_EQ(without_name(old_b.out, "zp_old"), without_name(new_b.out, "zp_new"));
  const auto runs = run_cmd({"runs", "--json"});
  EXPECT_EQ(runs.status, 0) << runs.err;
  std::map<std::string, std::string> listed;
  for (const std::string& line : lines_of(runs.out)) {
    const size_t name_at = line.find("\"run\":\"") + 7;
    const std::string name = line.substr(name_at, line.find('"', name_at) - name_at);
    listed[name] = without_name(line, name);
  }
  EXPECT_EQ(listed.at("zp_old"), listed.at("zp_new"));
  EXPECT_EQ(run_cmd({"export", "csv", "logs/zp_old"}).out,
            "step,epoch,phase,time,runtime,acc,loss\n1,0,TRAIN,,,0.5,1\n2,0,TRAIN,,,,NaN\n");
  EXPECT_EQ(run_cmd({"export", "csv", "logs/zp_new"}).out,
            "step,epoch,phase,time,runtime,acc,loss\n1,0,TRAIN,101.5,1.5,0.5,1\n2,0,TRAIN,102.25,2.25,,NaN\n");
}

TEST_F(ReportCommandTest, RunsListsNewestFirstOrSaysNoneFound) {
  fs::create_directories(root_ / "empty");
  zilk::testing::ProcResult none = run_cmd({"runs", "--log-dir", "empty"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no runs found\n");
  EXPECT_EQ(none.err, "");

  add_run("zp_a", 100.0, kRowsA, true);
  add_run("zp_b", 200.0, kRowsB, false);
  // Without --log-dir the current directory's logs is listed.
  zilk::testing::ProcResult listed = run_cmd({"runs"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The running run shows the steps of its last whole row and the time
  // from its start to its last write.
  const auto rows = lines_of(listed.out);
  ASSERT_EQ(rows.size(), 3u) << listed.out;
  EXPECT_EQ(rows[0], "RUN   PROJECT  STEPS  STATUS     DURATION");
  EXPECT_EQ(rows[1].rfind("zp_b  zp       2      running    ", 0), 0u) << rows[1];
  EXPECT_NE(std::string("smh").find(rows[1].back()), std::string::npos) << rows[1];  // a duration
  EXPECT_EQ(rows[2], "zp_a  zp       2      COMPLETED  2.25s");

  zilk::testing::ProcResult missing = run_cmd({"runs", "--log-dir", "nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "zilk: io error: nowhere: No such file or directory (os error 2)\n");
  // Without --log-dir and no ./logs: the way to name one.
  zilk::testing::TempDir elsewhere;
  const auto no_logs = zilk::testing::run_zilk({"runs"}, {}, elsewhere.path());
  EXPECT_EQ(no_logs.status, 1);
  EXPECT_NE(no_logs.err.find("no logs directory in"), std::string::npos) << no_logs.err;
  EXPECT_NE(no_logs.err.find("--log-dir"), std::string::npos) << no_logs.err;
}

// A run that lost records says what its logs lack, from its summary: a
// LOST column appears once any listed run has something to show there.
TEST_F(ReportCommandTest, RunsSayWhatEachRunsLogsLack) {
  struct Case {
    const char* run;
    const char* losses;  // the summary's
    const char* shown;
  };
  const Case cases[] = {
      {"zp_1", R"("dropped":0,"dropped_rows":0,"dropped_events":0)", "-"},
      {"zp_2", R"("dropped":9028,"dropped_rows":9028,"dropped_events":9029)", "9028 rows, 9029 events"},
      {"zp_3", R"("dropped":0,"dropped_rows":1,"dropped_events":0)", "1 row"},
      {"zp_4", R"("dropped":3)", "3 events"},  // an older recorder's
  };
  double start = 100;
  for (const Case& c : cases) {
    add_run(c.run, start++, kRowsA, false);
    write(std::string("logs/") + c.run + "/summary.json",
          std::string(R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"zp","duration_secs":2.25,)") +
              R"("reason":"COMPLETED","steps":12000,)" + c.losses + "}");
  }
  const auto listed = run_cmd({"runs"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const auto rows = lines_of(listed.out);
  ASSERT_EQ(rows.size(), std::size(cases) + 1) << listed.out;
  EXPECT_EQ(rows[0], "RUN   PROJECT  STEPS  STATUS     DURATION  LOST");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    EXPECT_NE(listed.out.find(std::string(c.run) + "  zp       12000  COMPLETED  2.25s     " + c.shown + "\n"),
              std::string::npos)
        << listed.out;
  }
}

// The SLURM job that recorded each run, and its array task, in JOB and TASK
// columns (each once any listed run has one) and in --json; a run of no job
// shows "-" there and null.
TEST_F(ReportCommandTest, RunsShowTheSlurmJobAndArrayTask) {
  struct Case {
    const char* run;
    const char* slurm;  // run.meta's "slurm" object, or none
    const char* job;
    const char* task;
  };
  const Case cases[] = {
      {"zp_plain", nullptr, "-", "-"},
      {"zp_job", R"({"job_id":"4242","job_name":"train"})", "4242", "-"},
      {"zp_task0", R"({"job_id":"5001","array_job_id":"5000","array_task_id":"0"})", "5001", "0"},
      {"zp_task12", R"({"job_id":5013,"array_job_id":"5000","array_task_id":12})", "5013", "12"},
      {"zp_odd", R"({"job_id":"77\u001b[2J","array_task_id":"3"})", "77\\u{1b}[2J", "3"},
  };
  double start = 100;
  for (const Case& c : cases) {
    std::string meta = std::string(R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"zp",)") +
                       R"("start_time_secs":)" + std::to_string(start--) + R"(,"mode":"sidecar")";
    if (c.slurm) meta += std::string(R"(,"host":"n1","slurm":)") + c.slurm;
    write(std::string("logs/") + c.run + "/run.meta", meta + "}");
    write(std::string("logs/") + c.run + "/summary.json",
          R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"zp","duration_secs":2.25,)"
          R"("reason":"COMPLETED","steps":2,"dropped":0})");
  }
  const auto listed = run_cmd({"runs"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const auto rows = lines_of(listed.out);
  ASSERT_EQ(rows.size(), std::size(cases) + 1) << listed.out;
  EXPECT_EQ(rows[0], "RUN        PROJECT  STEPS  STATUS     DURATION  JOB          TASK");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].run);
    std::string run = cases[i].run, job = cases[i].job;
    run.resize(9, ' ');
    job.resize(std::max<size_t>(job.size(), 11), ' ');
    EXPECT_EQ(rows[i + 1], run + "  zp       2      COMPLETED  2.25s     " + job + "  " + cases[i].task);
  }

  const auto json = run_cmd({"runs", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto lines = lines_of(json.out);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].run);
    auto doc = core::json_value_from_text(lines[i]);
    ASSERT_TRUE(doc && doc->is_object()) << lines[i];
    const core::JsonValue* job = doc->find("slurm_job_id");
    const core::JsonValue* task = doc->find("slurm_array_task_id");
    ASSERT_TRUE(job && task) << lines[i];
    const std::string want_job = cases[i].job == std::string("77\\u{1b}[2J") ? "77\x1b[2J" : cases[i].job;
    if (want_job == "-") EXPECT_TRUE(job->is_null());
    else EXPECT_EQ(job->is_string() ? job->as_string() : "", want_job);
    if (cases[i].task == std::string("-")) EXPECT_TRUE(task->is_null());
    else EXPECT_EQ(task->is_string() ? task->as_string() : "", cases[i].task);
  }
}

TEST_F(ReportCommandTest, CompareToleratesNaNAndAHalfWrittenLastLine) {
  add_run("zp_a", 100.0, kRowsA, true);
  add_run("zp_b", 200.0, kRowsB, false);
  zilk::testing::ProcResult o = run_cmd({"compare", "logs/zp_a", "logs/zp_b"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "METRIC  zp_a  zp_b  \u0394\n"
            "acc     0.5   -     -\n"
            "loss    NaN   0.75  NaN\n");
  EXPECT_EQ(o.err, "");

  // A run's name from its run.meta follows its directory's.
  write("logs/zp_named/run.meta", R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"zp",)"
                                  R"("start_time_secs":1,"mode":"sidecar","name":"bs=64","tags":["x"]})");
  write("logs/zp_named/metrics.jsonl", kRowsA);
  const auto named = run_cmd({"compare", "logs/zp_named", "logs/zp_b"});
  EXPECT_EQ(lines_of(named.out).at(0), "METRIC  zp_named (bs=64)  zp_b  \u0394");
  const auto listed = run_cmd({"runs", "--project", "zp", "--status", "running"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out).at(0).rfind("RUN       NAME   PROJECT  STEPS  STATUS   DURATION  ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("zp_named  bs=64  zp"), std::string::npos) << listed.out;
  ASSERT_EQ(lines_of(listed.out).size(), 3u) << listed.out;  // zp_b and zp_named; not the completed zp_a
  const auto json = run_cmd({"runs", "--json", "--status", "COMPLETED"});
  EXPECT_EQ(json.out.rfind(R"({"run":"zp_a","project":"zp","name":null,"tags":[],"notes":null,)", 0), 0u) << json.out;
  // A summary without losses by file (an older recorder's) has them null.
  EXPECT_NE(json.out.find(R"("status":"COMPLETED","steps":2,"duration_secs":2.25,"dropped":0,)"
                          R"("dropped_rows":null,"dropped_events":null,)"
                          R"("slurm_job_id":null,"slurm_array_task_id":null,"media":null})" "\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(run_cmd({"runs", "--project", "other"}).out, "no runs found\n");

  zilk::testing::ProcResult by_file = run_cmd({"compare", "logs/zp_a/metrics.jsonl", "logs/zp_b/metrics.jsonl"});
  EXPECT_EQ(by_file.status, 0);
  EXPECT_EQ(lines_of(by_file.out).at(0), "METRIC  zp_a  zp_b  \u0394");
}

TEST_F(ReportCommandTest, CompareMessagesAndFailures) {
  write("e1/metrics.jsonl", "");
  write("e2/metrics.jsonl", "\n\n");
  zilk::testing::ProcResult empty = run_cmd({"compare", "e1", "e2"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "no metrics found\n");

  write("bad/metrics.jsonl", "{\"step\":1}\n");
  zilk::testing::ProcResult bad = run_cmd({"compare", "bad", "e1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // The bad line is named by its file and its line in the file.
  EXPECT_EQ(bad.err, "zilk: json error: bad/metrics.jsonl: missing field `values` at line 1 column 1; "
                     "--skip-bad-lines goes on without such lines\n");

  zilk::testing::ProcResult missing = run_cmd({"compare", "e1", "nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zilk: io error: nowhere: No such file or directory (os error 2)\n");
}

// One malformed run.meta leaves only its run out, named in one warning line.
TEST_F(ReportCommandTest, RunsListsTheOthersWhenOneRunMetaIsBad) {
  add_run("zp_a", 100.0, kRowsA, true);
  write("logs/zp_bad/run.meta", "{\"run_id\": ");
  zilk::testing::ProcResult r = run_cmd({"runs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "RUN   PROJECT  STEPS  STATUS     DURATION\nzp_a  zp       2      COMPLETED  2.25s\n");
  const auto warn = lines_of(r.err);
  ASSERT_EQ(warn.size(), 1u) << r.err;
  EXPECT_EQ(warn[0].rfind("zilk: warning: skipping run ", 0), 0u) << r.err;
  EXPECT_NE(warn[0].find("logs/zp_bad: json error: "), std::string::npos) << r.err;
  EXPECT_NE(warn[0].find("logs/zp_bad/run.meta: expected value at line 1 column 12"), std::string::npos) << r.err;
}

// Run files that are FIFOs or devices are refused at once with their path;
// nothing waits for a writer or reads without end. (Each command runs under
// a timeout so that a hang fails the test instead of stalling it.)
// A run that restarted from an earlier checkpoint reads as one history in
// every report: exactly as a file holding only the rows the rule keeps.
TEST_F(ReportCommandTest, RewoundRunsReadAsTheRowsTheyKeep) {
  for (const zilk::testing::RewindCase& c : zilk::testing::rewind_cases()) {
    SCOPED_TRACE(c.label);
    const zilk::testing::RewindFiles f = zilk::testing::rewind_files(c, "zp");
    fs::remove_all(root_ / "logs");
    add_run("full", 100.0, f.full, false);
    write("logs/full/run.meta", f.meta);
    add_run("kept", 200.0, f.shown, false);
    const std::string original = slurp(root_ / "logs/full/metrics.jsonl");

    const auto full_csv = run_cmd({"export", "csv", "logs/full"});
    const auto kept_csv = run_cmd({"export", "csv", "logs/kept"});
    EXPECT_EQ(full_csv.status, 0) << full_csv.err;
    EXPECT_EQ(full_csv.out, kept_csv.out);
    // The training's rows; the machine's apart.
    const size_t training_rows = f.shown_rows - f.shown_machine_rows;
    EXPECT_EQ(lines_of(full_csv.out).size(), training_rows + 1);
    const auto full_sys = run_cmd({"export", "csv", "--system", "logs/full"});
    EXPECT_EQ(full_sys.out, run_cmd({"export", "csv", "--system", "logs/kept"}).out);
    EXPECT_EQ(lines_of(full_sys.out).size(), f.shown_machine_rows + 1) << full_sys.out;
    const auto to_file = run_cmd({"export", "csv", "logs/full", "--output", "out.csv"});
    EXPECT_EQ(to_file.err, "zilk: wrote " + std::to_string(training_rows) + " rows to out.csv\n");
    EXPECT_EQ(slurp(root_ / "out.csv"), kept_csv.out);
    // Standard output sent to a file, as a shell sends it.
    const auto redirected = zilk::testing::run_process(
        {"/bin/sh", "-c", std::string(ZILK_EXE) + " export csv logs/full > redirected.csv"}, {}, root_);
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(slurp(root_ / "redirected.csv"), kept_csv.out);
    // The run's own log is never the output.
    const auto onto_log = run_cmd({"export", "csv", "logs/full", "--output", "logs/full/metrics.jsonl"});
    EXPECT_NE(onto_log.status, 0);
    EXPECT_NE(onto_log.err.find("the output is the metrics file itself"), std::string::npos) << onto_log.err;

    // Final values are those of the kept rows: the two runs agree on all.
    const auto cmp = run_cmd({"compare", "logs/full", "logs/kept"});
    EXPECT_EQ(cmp.status, 0) << cmp.err;
    const auto table = lines_of(cmp.out);
    ASSERT_GE(table.size(), 2u) << cmp.out;
    for (size_t i = 1; i < table.size(); ++i) {
      std::istringstream cells(table[i]);
      std::string name, a, b, delta;
      cells >> name >> a >> b >> delta;
      EXPECT_EQ(a, b) << cmp.out;
      EXPECT_EQ(delta, "+0") << cmp.out;
    }
    const auto reversed = run_cmd({"compare", "logs/kept", "logs/full"});
    EXPECT_EQ(lines_of(reversed.out).size(), table.size()) << reversed.out;

    // Steps so far come from the last row, the latest attempt's.
    const auto runs = lines_of(run_cmd({"runs", "--log-dir", "logs"}).out);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].substr(4, 16), runs[2].substr(4, 16));

    // Nothing a reader does changes the file.
    EXPECT_EQ(slurp(root_ / "logs/full/metrics.jsonl"), original);
  }
}

TEST_F(ReportCommandTest, RunFilesThatAreNotRegularFilesAreRefused) {
  add_run("zp_a", 100.0, kRowsA, true);
  fs::create_directories(root_ / "fifo");
  ASSERT_EQ(::mkfifo((root_ / "fifo/metrics.jsonl").c_str(), 0600), 0);
  fs::create_directories(root_ / "zero");
  fs::create_symlink("/dev/zero", root_ / "zero/metrics.jsonl");
  add_run("zp_s", 300.0, kRowsA, false);
  ASSERT_EQ(::mkfifo((root_ / "logs/zp_s/summary.json").c_str(), 0600), 0);
  auto timed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "30", ZILK_EXE});
    return zilk::testing::run_process(args, {}, root_);
  };
  for (const char* dir : {"fifo", "zero"}) {
    SCOPED_TRACE(dir);
    const std::string want = std::string("zilk: io error: ") + dir + "/metrics.jsonl: not a regular file\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"compare", dir, "logs/zp_a"}, {"compare", "logs/zp_a", dir}, {"export", "csv", "--run-dir", dir}}) {
      const auto r = timed(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err, want) << args[0];
    }
  }
  const auto listed = timed({"runs"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const auto listed_rows = lines_of(listed.out);
  ASSERT_EQ(listed_rows.size(), 3u) << listed.out;
  EXPECT_EQ(listed_rows[1].rfind("zp_s  zp       3      running    ", 0), 0u) << listed.out;
  EXPECT_EQ(listed_rows[2], "zp_a  zp       2      COMPLETED  2.25s");
}

// Names and texts from run files reach the terminal with their control
// characters escaped; the CSV keeps them byte for byte.
TEST_F(ReportCommandTest, ControlCharactersFromRunFilesAreEscapedOnOutput) {
  write("logs/r\x1b[2J/run.meta",
        "{\"run_id\":\"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\"project\":\"p\\u001b]0;x\\u0007\",\"start_time_secs\":1.0,"
        "\"mode\":\"file\"}");
  const zilk::testing::ProcResult runs = run_cmd({"runs"});
  EXPECT_EQ(runs.status, 0) << runs.err;
  EXPECT_EQ(runs.out, "RUN" + std::string(9, ' ') + "PROJECT" + std::string(11, ' ') + "STEPS  STATUS   DURATION\n" +
                          "r\\u{1b}[2J  p\\u{1b}]0;x\\u{7}  -" + std::string(6, ' ') + "running  -\n");

  write("a/metrics.jsonl", R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"\u001b[31mloss\n":0.5}})" "\n");
  const zilk::testing::ProcResult cmp = run_cmd({"compare", "a", "a"});
  EXPECT_EQ(cmp.status, 0) << cmp.err;
  EXPECT_EQ(cmp.out, "METRIC" + std::string(12, ' ') + "a" + std::string(4, ' ') + "a" + std::string(4, ' ') +
                         "\u0394\n\\u{1b}[31mloss\\n  0.5  0.5  +0\n");
  const zilk::testing::ProcResult csv = run_cmd({"export", "csv", "--run-dir", "a"});
  EXPECT_EQ(csv.out, "step,epoch,phase,time,runtime,\"\x1b[31mloss\n\"\n1,0,TRAIN,,,0.5\n");

  write("b/metrics.jsonl", R"({"step":1,"epoch":0,"phase":"\u001b[31m","values":{}})" "\n");
  const zilk::testing::ProcResult bad = run_cmd({"compare", "b", "a"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.find('\x1b'), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("unknown variant `\\u{1b}[31m`"), std::string::npos) << bad.err;
}

TEST_F(ReportCommandTest, ExportToFileAndToStandardOutput) {
  add_run("zp_a", 100.0, kRowsA, true);
  add_run("zp_b", 200.0, kRowsB, false);
  const std::string csv_a = "step,epoch,phase,time,runtime,acc,loss\n1,0,TRAIN,,,0.5,1\n2,0,TRAIN,,,,NaN\n";

  zilk::testing::ProcResult to_file = run_cmd({"export", "csv", "--run-dir", "logs/zp_a", "--output", "out.csv"});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(to_file.err, "zilk: wrote 2 rows to out.csv\n");
  EXPECT_EQ(slurp(root_ / "out.csv"), csv_a);

  // An existing output file is replaced.
  write("out.csv", std::string(1000, 'x'));
  EXPECT_EQ(run_cmd({"export", "csv", "--run-dir=logs/zp_b", "--output=out.csv"}).err, "zilk: wrote 1 rows to out.csv\n");
  EXPECT_EQ(slurp(root_ / "out.csv"), "step,epoch,phase,time,runtime,loss\n1,0,TRAIN,,,0.75\n");

  zilk::testing::ProcResult to_stdout = run_cmd({"export", "csv", "--run-dir", "logs/zp_a/metrics.jsonl"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, csv_a);
  EXPECT_EQ(to_stdout.err, "");
}

TEST_F(ReportCommandTest, ExportFailures) {
  write("bad/metrics.jsonl", "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{}}\nnope\n");
  zilk::testing::ProcResult bad = run_cmd({"export", "csv", "--run-dir", "bad", "--output", "out.csv"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("zilk: json error: ", 0), 0u) << bad.err;
  EXPECT_EQ(bad.err.find("wrote"), std::string::npos);
  // Nothing is created for a failed export ...
  EXPECT_FALSE(fs::exists(root_ / "out.csv"));
  // ... and a previous good export is kept whole, with nothing left beside it.
  write("good/metrics.jsonl", "{\"step\":1,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"loss\":0.5}}\n");
  ASSERT_EQ(run_cmd({"export", "csv", "--run-dir", "good", "--output", "out.csv"}).status, 0);
  const std::string good = slurp(root_ / "out.csv");
  EXPECT_EQ(good, "step,epoch,phase,time,runtime,loss\n1,0,TRAIN,,,0.5\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case failing[] = {
      {"bad line", {"export", "csv", "--run-dir", "bad", "--output", "out.csv"}},
      {"missing run", {"export", "csv", "--run-dir", "nowhere", "--output", "out.csv"}},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_cmd(c.args).status, 1);
    EXPECT_EQ(slurp(root_ / "out.csv"), good);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bad", "good", "out.csv"}));

  zilk::testing::ProcResult unwritable = run_cmd({"export", "csv", "--run-dir", "bad", "--output", "no/such/dir/out.csv"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "zilk: io error: no/such/dir/out.csv: No such file or directory (os error 2)\n");

  zilk::testing::ProcResult usage = run_cmd({"export", "csv", "bad", "--run-dir", "good"});
  EXPECT_EQ(usage.status, 2);
  // The run directory as a positional value, as `compare` and `watch` take it.
  const zilk::testing::ProcResult positional = run_cmd({"export", "csv", "good"});
  const zilk::testing::ProcResult option = run_cmd({"export", "csv", "--run-dir", "good"});
  EXPECT_EQ(positional.status, 0) << positional.err;
  EXPECT_EQ(positional.out, option.out);
  EXPECT_FALSE(positional.out.empty());
}

}  // namespace
}  // namespace report_test
}  // namespace zilk::cli
