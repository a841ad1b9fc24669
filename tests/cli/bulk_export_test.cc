// `zilk export csv` of many runs: one long table with a run column (into a
// file, standard output or a pipe), or one file per run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace zilk::cli {
namespace bulk_export_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::ProcResult;

class BulkExport : public ::testing::Test {
 protected:
  void add_run(const std::string& dir, int start, const std::optional<std::string>& metrics) {
    zilk::testing::write_under(root_, dir + "/run.meta",
                               R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","start_time_secs":)" +
                                   std::to_string(start) + R"(,"mode":"file"})");
    if (metrics) zilk::testing::write_under(root_, dir + "/metrics.jsonl", *metrics);
  }
  static std::string row(uint64_t step, const std::string& values) {
    return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
  }
  ProcResult run_cmd(std::vector<std::string> args) { return zilk::testing::run_zilk(std::move(args), {}, root_); }
  // The long table as every destination gets it: a file, standard output
  // (a file here) and a pipe.
  void expect_long(const std::vector<std::string>& args, const std::string& want, const std::string& err = "") {
    std::vector<std::string> to_file = args;
    to_file.insert(to_file.end(), {"--output", "long.csv"});
    const ProcResult file = run_cmd(to_file);
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(zilk::testing::read_text(root_ / "long.csv"), want);
    const ProcResult out = run_cmd(args);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, want);
    EXPECT_EQ(out.err, err);
    std::string line = ZILK_EXE;
    for (const std::string& a : args) line += " '" + a + "'";
    const ProcResult piped = zilk::testing::run_process({"/bin/sh", "-c", line + " | cat > piped.csv"}, {}, root_);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(zilk::testing::read_text(root_ / "piped.csv"), want);
  }
  zilk::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

TEST_F(BulkExport, OneLongTableUnderEveryRunsColumns) {
  add_run("logs/a", 1, row(1, R"("z":1)") + row(2, R"("x":0.5)"));
  // Columns of its own, one whose name needs quoting.
  add_run("logs/b", 2, row(1, R"("y":2,"x":3)") + row(2, R"("a,\"b\"":4)"));
  add_run("logs/c", 3, "");                  // nothing logged: no records
  add_run("logs/d", 4, std::nullopt);        // no metrics file yet
  add_run("other/a", 5, row(7, R"("x":9)"));  // a second run named a
  // Newest first from a log directory; a's columns in another order, and
  // one that comes after the others were written.
  expect_long({"export", "csv", "logs"},
              "run,step,epoch,phase,time,runtime,x,y,\"a,\"\"b\"\"\",z\n"
              "b,1,0,TRAIN,,,3,2,,\n"
              "b,2,0,TRAIN,,,,,4,\n"
              "a,1,0,TRAIN,,,,,,1\n"
              "a,2,0,TRAIN,,,0.5,,,\n",
              "zilk: warning: leaving out run logs/d: it has no metrics.jsonl yet\n");
  // In the order given; runs of one name told apart by their paths.
  expect_long({"export", "csv", "logs/a", "logs/b/metrics.jsonl", "other/a"},
              "run,step,epoch,phase,time,runtime,z,x,y,\"a,\"\"b\"\"\"\n"
              "logs/a,1,0,TRAIN,,,1,,,\n"
              "logs/a,2,0,TRAIN,,,,0.5,,\n"
              "b,1,0,TRAIN,,,,3,2,\n"
              "b,2,0,TRAIN,,,,,,4\n"
              "other/a,7,0,TRAIN,,,,9,,\n");
  EXPECT_EQ(run_cmd({"export", "csv", "logs/a", "logs/b", "--output", "long.csv"}).err,
            "zilk: wrote 4 rows of 2 runs to long.csv\n");
}

// Many runs, more than are laid out at once, with a column that first comes
// late: every record under the final header.
TEST_F(BulkExport, ColumnsThatComeLateReachEveryRecord) {
  std::vector<std::string> args{"export", "csv"};
  std::string want = "run,step,epoch,phase,time,runtime,m,late\n";
  for (int i = 0; i < 70; ++i) {
    const std::string name = "r" + std::to_string(i);
    const bool late = i == 61;
    // A bad line in a run laid out again under the new column.
    add_run("logs/" + name, i,
            row(0, R"("m":)" + std::to_string(i)) + (late ? row(1, R"("late":1.5)") : "") + (i == 66 ? "nope\n" : ""));
    args.push_back("logs/" + name);
    want += name + ",0,0,TRAIN,,," + std::to_string(i) + ",\n";
    if (late) want += name + ",1,0,TRAIN,,,,1.5\n";
  }
  args.push_back("--skip-bad-lines");
  expect_long(args, want,
              "zilk: warning: went past 1 line that did not read (the first: json error: logs/r66/metrics.jsonl: "
              "expected ident at line 2 column 1)\n");
}

TEST_F(BulkExport, OneFilePerRunAsItsOwnExport) {
  add_run("logs/a", 1, row(1, R"("x":1)"));
  add_run("logs/b", 2, row(1, R"("y":2)") + row(3, R"("x":1e-7)"));
  const ProcResult r = run_cmd({"export", "csv", "logs", "--output-dir", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zilk: wrote 3 rows of 2 runs to out\n");
  for (const char* run : {"a", "b"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(zilk::testing::read_text(root_ / "out" / (std::string(run) + ".csv")),
              run_cmd({"export", "csv", std::string("logs/") + run}).out);
  }
  EXPECT_EQ(zilk::testing::read_text(root_ / "out/b.csv"), "step,epoch,phase,time,runtime,y,x\n1,0,TRAIN,,,2,\n3,0,TRAIN,,,,0.0000001\n");
  // One run alone into a directory too.
  EXPECT_EQ(run_cmd({"export", "csv", "logs/a", "--output-dir", "one"}).status, 0);
  EXPECT_TRUE(fs::exists(root_ / "one/a.csv"));

  add_run("more/a", 3, row(1, R"("x":1)"));
  const ProcResult twice = run_cmd({"export", "csv", "logs", "more", "--output-dir", "out2"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "zilk: two runs are named a: export them one by one\n");
  EXPECT_EQ(run_cmd({"export", "csv", "logs", "--output-dir", "out", "--output", "x.csv"}).status, 2);
}

TEST_F(BulkExport, ARunThatDoesNotReadFailsTheExportAndKeepsThePreviousFile) {
  add_run("logs/a", 1, row(1, R"("x":1)"));
  add_run("logs/b", 2, row(1, R"("x":2)") + "nope\n" + row(2, R"("x":3)"));
  zilk::testing::write_under(root_, "long.csv", "before\n");
  const ProcResult bad = run_cmd({"export", "csv", "logs", "--output", "long.csv"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "zilk: json error: logs/b/metrics.jsonl: expected ident at line 2 column 1; --skip-bad-lines "
                     "goes on without such lines\n");
  EXPECT_EQ(zilk::testing::read_text(root_ / "long.csv"), "before\n");
  const ProcResult to_stdout = run_cmd({"export", "csv", "logs"});
  EXPECT_EQ(to_stdout.status, 1);
  EXPECT_EQ(to_stdout.out, "");  // nothing of the runs before it
  EXPECT_EQ(run_cmd({"export", "csv", "logs", "--output-dir", "out"}).status, 1);

  const ProcResult skipped = run_cmd({"export", "csv", "logs", "--skip-bad-lines"});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "run,step,epoch,phase,time,runtime,x\nb,1,0,TRAIN,,,2\nb,2,0,TRAIN,,,3\na,1,0,TRAIN,,,1\n");
  EXPECT_NE(skipped.err.find("zilk: warning: went past 1 line"), std::string::npos) << skipped.err;

  // The run's own log is never the output.
  const ProcResult onto = run_cmd({"export", "csv", "logs", "--output", "logs/a/metrics.jsonl"});
  EXPECT_EQ(onto.status, 1);
  EXPECT_NE(onto.err.find("the output is the metrics file of run a"), std::string::npos) << onto.err;
  EXPECT_EQ(zilk::testing::read_text(root_ / "logs/a/metrics.jsonl"), row(1, R"("x":1)"));
  const ProcResult empty = run_cmd({"export", "csv", "nowhere", "logs"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "zilk: io error: nowhere: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace bulk_export_test
}  // namespace zilk::cli
