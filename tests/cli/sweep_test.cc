#include "cli/sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/decode.h"
#include "core/json.h"
#include "test_util.h"

namespace zilk::cli {
namespace sweep_test {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;

// A run of a sweep: its configuration as a JSON document, and per metric
// (last, min, max).
ComparedRun run(std::string shown, const std::string& config,
                std::vector<std::pair<std::string, std::vector<double>>> metrics, std::optional<std::string> name = {}) {
  ComparedRun r;
  r.shown = std::move(shown);
  r.name = std::move(name);
  auto doc = core::json_value_from_text(config);
  EXPECT_TRUE(doc) << config;
  if (doc) r.config = store::flatten_config(*doc);
  for (auto& [m, v] : metrics) r.metrics[m] = store::MetricStats{v.at(0), v.at(1), v.at(2), 3};
  return r;
}

std::vector<ComparedRun> sweep() {
  return {
      run("r1", R"({"optim":{"lr":0.1,"name":"adam"},"seed":1})", {{"val/loss", {0.5, 0.4, 2}}, {"acc", {0.7, 0.1, 0.8}}},
          "first"),
      run("r2", R"({"optim":{"lr":0.01,"name":"adam"},"seed":1})", {{"val/loss", {0.3, 0.25, 2}}, {"acc", {0.9, 0.1, 0.9}}}),
      run("r3", R"({"optim":{"lr":0.1,"name":"adam"},"seed":2})", {{"val/loss", {NAN, 0.2, 2}}}),
      run("r4", R"({"optim":{"lr":0.01,"name":"adam"},"seed":2,"extra":true})", {{"val/loss", {0.35, 0.35, 2}}, {"acc", {0.8, 0.1, 0.95}}}),
  };
}

const std::vector<ChosenMetric> kMetrics = {{"val/loss", Goal::Min}, {"acc", Goal::Max}};

std::string formatted(const std::vector<ComparedRun>& runs, const std::optional<std::string>& sort,
                      const std::vector<std::string>& group_by, CompareFormat format) {
  auto out = format_compare_runs(runs, kMetrics, sort, group_by, format);
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : std::string();
}

std::vector<std::string> first_cells(const std::string& table) {
  std::vector<std::string> out;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

TEST(CompareRuns, OneRowPerRunWithTheKeysThatDiffer) {
  // optim.name is the same everywhere and folds away; a key only some
  // runs have differs.
  EXPECT_EQ(formatted(sweep(), std::nullopt, {}, CompareFormat::Table),
            "RUN  NAME   extra  optim.lr  seed  val/loss:last  val/loss:min  acc:last  acc:max\n"
            "r1   first  -      0.1       1     0.5            0.4           0.7       0.8\n"
            "r2   -      -      0.01      1     0.3            0.25          0.9       0.9\n"
            "r3   -      -      0.1       2     NaN            0.2           -         -\n"
            "r4   -      true   0.01      2     0.35           0.35          0.8       0.95\n");
  EXPECT_EQ(formatted(sweep(), std::nullopt, {}, CompareFormat::Csv),
            "run,name,extra,optim.lr,seed,val/loss:last,val/loss:min,acc:last,acc:max\n"
            "r1,first,,0.1,1,0.5,0.4,0.7,0.8\n"
            "r2,,,0.01,1,0.3,0.25,0.9,0.9\n"
            "r3,,,0.1,2,NaN,0.2,,\n"
            "r4,,true,0.01,2,0.35,0.35,0.8,0.95\n");
  const std::string json = formatted(sweep(), std::nullopt, {}, CompareFormat::Json);
  EXPECT_EQ(json.substr(0, json.find('\n')),
            R"({"run":"r1","name":"first","config":{"optim.lr":0.1,"optim.name":"adam","seed":1},)"
            R"("metrics":{"val/loss":{"last":0.5,"best":0.4,"min":0.4,"max":2.0,"goal":"min","count":3},)"
            R"("acc":{"last":0.7,"best":0.8,"min":0.1,"max":0.8,"goal":"max","count":3}}})");
  // A NaN last value is null; a metric the run lacks is null.
  EXPECT_NE(json.find(R"({"run":"r3","name":null,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("val/loss":{"last":null,"best":0.2,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("acc":null}})"), std::string::npos) << json;
}

TEST(CompareRuns, SortsBestFirstWithMissingValuesLast) {
  struct Case {
    const char* sort;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"val/loss", {"r3", "r2", "r4", "r1"}},       // lowest best loss first
      {"val/loss:last", {"r2", "r4", "r1", "r3"}},  // NaN last
      {"val/loss:max", {"r1", "r2", "r3", "r4"}},   // all equal: order kept
      {"acc", {"r4", "r2", "r1", "r3"}},            // a score: highest first, lacking last
      {"acc:last", {"r2", "r4", "r1", "r3"}},
      {"optim.lr", {"r2", "r4", "r1", "r3"}},  // a configuration key: ascending
      {"extra", {"r4", "r1", "r2", "r3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(first_cells(formatted(sweep(), std::string(c.sort), {}, CompareFormat::Table)), c.order);
  }
  auto unknown = format_compare_runs(sweep(), kMetrics, std::string("val/los"), {}, CompareFormat::Table);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "--sort val/los: no such metric or configuration key among the runs");
  auto no_key = format_compare_runs(sweep(), kMetrics, std::nullopt, {"optim.wd"}, CompareFormat::Table);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), "--group-by optim.wd: no run has this configuration key");
}

TEST(CompareRuns, GroupsShowMeanStdAndCount) {
  // lr 0.1: best losses 0.4 and 0.2 (mean 0.3, sample std 0.1414);
  // lr 0.01: 0.25 and 0.35. acc only in one run of lr 0.1.
  EXPECT_EQ(formatted(sweep(), std::string("val/loss"), {"optim.lr"}, CompareFormat::Table),
            "optim.lr  N  val/loss:last  val/loss:min   acc:last       acc:max\n"
            "0.01      2  0.325 \u00b1 0.035  0.300 \u00b1 0.071  0.850 \u00b1 0.071  0.925 \u00b1 0.035\n"
            "0.1       2  NaN \u00b1 NaN      0.30 \u00b1 0.14    0.7 \u00b1 - (n=1)  0.8 \u00b1 - (n=1)\n");
  const std::string two_keys = formatted(sweep(), std::nullopt, {"optim.lr", "seed"}, CompareFormat::Csv);
  EXPECT_EQ(two_keys.substr(0, two_keys.find('\n')),
            "optim.lr,seed,n,val/loss:last:mean,val/loss:last:std,val/loss:last:n,val/loss:min:mean,val/loss:min:std,"
            "val/loss:min:n,acc:last:mean,acc:last:std,acc:last:n,acc:max:mean,acc:max:std,acc:max:n");
  const std::string csv = formatted(sweep(), std::nullopt, {"optim.lr"}, CompareFormat::Csv);
  EXPECT_NE(csv.find("\n0.1,2,NaN,NaN,2,0.30000000000000004,0.14142135623730953,2,0.7,,1,0.8,,1\n"), std::string::npos)
      << csv;
  const std::string json = formatted(sweep(), std::nullopt, {"optim.lr"}, CompareFormat::Json);
  EXPECT_EQ(json.substr(0, json.find('\n')),
            R"({"group":{"optim.lr":0.1},"n":2,"runs":["r1","r3"],"metrics":{"val/loss":{"last":{"mean":null,"std":null,"n":2},)"
            R"("best":{"mean":0.30000000000000004,"std":0.14142135623730953,"n":2},"goal":"min"},)"
            R"("acc":{"last":{"mean":0.7,"std":null,"n":1},"best":{"mean":0.8,"std":null,"n":1},"goal":"max"}}})");
}

TEST(CompareRuns, MeanAndSpreadToTheDigitsTheSpreadCarries) {
  struct Case {
    double mean, std;
    uint64_t n;
    const char* shown;
  };
  const Case cases[] = {
      {0.123456, 0.00321, 3, "0.1235 \u00b1 0.0032"},
      {1234.5, 12.3, 3, "1235 \u00b1 12"},
      {12345.0, 123.0, 3, "12350 \u00b1 120"},
      {0.8000000000000002, 1.4e-16, 3, "0.8 \u00b1 0"},  // equal values but for rounding
      {2.5, 0.0, 4, "2.5 \u00b1 0"},
      {0.5, NAN, 1, "0.5 \u00b1 -"},
      {-0.00001, 0.5, 2, "0.00 \u00b1 0.50"},
      {NAN, NAN, 2, "NaN \u00b1 NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(format_mean_std(c.mean, c.std, c.n), c.shown);
  }
}

TEST(CompareRuns, WhichWayAMetricImproves) {
  struct Case {
    const char* name;
    Goal goal;
  };
  const Case cases[] = {
      {"loss", Goal::Min},        {"val/loss", Goal::Min},      {"acc", Goal::Max},
      {"val/acc", Goal::Max},     {"eval/accuracy", Goal::Max}, {"top1_acc", Goal::Max},
      {"acc@5", Goal::Max},       {"f1", Goal::Max},            {"val/f1_macro", Goal::Max},
      {"reward_mean", Goal::Max}, {"error_rate", Goal::Min},    {"acc_loss", Goal::Min},
      {"vaccine", Goal::Min},     {"accuracy/loss", Goal::Min}, {"lr", Goal::Min},
      {"BLEU", Goal::Max},        {"perplexity", Goal::Min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(goal_of(c.name), c.goal);
  }
}

// The real program on a log directory.
class CompareCommand : public ::testing::Test {
 protected:
  void add_run(const std::string& dir, const std::string& project, int start, const std::string& config,
               const std::string& metrics) {
    zilk::testing::write_under(root_, dir + "/run.meta",
                               R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":")" + project +
                                   R"(","start_time_secs":)" + std::to_string(start) + R"(,"mode":"file"})");
    if (!config.empty()) zilk::testing::write_under(root_, dir + "/config.json", config);
    zilk::testing::write_under(root_, dir + "/metrics.jsonl", metrics);
  }
  zilk::testing::ProcResult run_cmd(std::vector<std::string> args) {
    return zilk::testing::run_zilk(std::move(args), {}, root_);
  }
  static std::string row(uint64_t step, const std::string& values) {
    return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
  }
  zilk::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

TEST_F(CompareCommand, ALogDirectoryOneRowPerRun) {
  add_run("logs/a", "mlp", 1, R"({"lr":0.1,"seed":1})", row(0, R"("loss":2)") + row(1, R"("loss":0.5)") + row(2, R"("loss":0.75)"));
  add_run("logs/b", "mlp", 2, R"({"lr":0.01,"seed":1})", row(0, R"("loss":1.5)") + row(5, R"("loss":null,"sys/load1":3)"));
  add_run("logs/c", "other", 3, R"({"lr":1})", row(0, R"("loss":9)"));
  add_run("logs/d", "mlp", 4, "", "");  // nothing logged yet, no config
  const auto all = run_cmd({"compare", "logs", "--project", "mlp", "--sort", "loss"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "RUN  lr    seed  loss:last  loss:min\n"
            "a    0.1   1     0.75       0.5\n"
            "b    0.01  1     NaN        1.5\n"
            "d    -     -     -          -\n");
  EXPECT_EQ(all.err, "");
  // Runs named one by one, with a metrics file; a sys/ metric only when asked.
  const auto named = run_cmd({"compare", "logs/a", "logs/b/metrics.jsonl", "logs/c", "--metric", "sys/load1:max"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out,
            "RUN  lr    seed  sys/load1:last  sys/load1:max\n"
            "a    0.1   1     -               -\n"
            "b    0.01  1     3               3\n"
            "c    1     -     -               -\n");
  // Two runs without the options of the many-run form: side by side.
  EXPECT_EQ(run_cmd({"compare", "logs/a", "logs/b"}).out.substr(0, 6), "METRIC");
  EXPECT_EQ(run_cmd({"compare", "logs/a", "logs/b", "--csv"}).out.substr(0, 4), "run,");
  EXPECT_EQ(run_cmd({"compare", "logs", "--project", "none"}).out, "no runs found\n");

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  zilk::testing::write_under(root_, "empty/.keep", "");
  add_run("bad/x", "mlp", 1, "", row(0, R"("loss":1)") + "nope\n");
  const Failure failures[] = {
      {{"compare", "logs", "nowhere"}, "zilk: io error: nowhere: No such file or directory (os error 2)\n"},
      {{"compare", "empty"}, "zilk: no runs found in empty\n"},
      {{"compare", "logs", "--group-by", "wd"}, "zilk: --group-by wd: no run has this configuration key\n"},
      {{"compare", "bad"},
       "zilk: json error: bad/x/metrics.jsonl: expected ident at line 2 column 1; --skip-bad-lines goes on "
       "without such lines\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.args.back());
    const auto r = run_cmd(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, f.err);
  }
  const auto skipped = run_cmd({"compare", "bad", "--skip-bad-lines"});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "RUN  loss:last  loss:min\nx    1          1\n");
  EXPECT_NE(skipped.err.find("zilk: warning: went past 1 line"), std::string::npos) << skipped.err;
}

TEST_F(CompareCommand, RunsShowConfigurationKeysAsColumns) {
  add_run("logs/a", "mlp", 1, R"({"optim":{"lr":0.1,"name":"sgd"},"seed":1})", row(0, R"("loss":2)"));
  add_run("logs/b", "mlp", 2, "", row(0, R"("loss":2)"));
  add_run("logs/c", "mlp", 3, "{\"optim\":", row(0, R"("loss":2)"));  // cut short
  const auto r = run_cmd({"runs", "--config", "optim.name,seed", "--log-dir", "logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].ends_with("  optim.name  seed")) << lines[0];
  EXPECT_TRUE(lines[3].starts_with("a ")) << r.out;
  EXPECT_TRUE(lines[3].ends_with("  sgd         1")) << lines[3];
  EXPECT_TRUE(lines[2].ends_with("  -           -")) << lines[2];
  EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;  // the one cut short, named
  const auto json = run_cmd({"runs", "--config", "optim.lr", "--log-dir", "logs", "--json"});
  EXPECT_NE(json.out.find(R"("slurm_array_task_id":null,"media":null,"config":{"optim.lr":0.1}})" "\n"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("config":{"optim.lr":null}})"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace sweep_test
}  // namespace zilk::cli
