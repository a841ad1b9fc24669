// Every command and server that reads run directories reads the same odd
// ones the same way: `zilk runs`, `zilk export csv`, `zilk compare`, the
// project dashboard's store, the /metrics scraper, the run-directory tailer
// behind `watch`, `tui` and `web --run-dir`, and resume. Each case is a run
// directory a real recorder, another tool or a failing machine may leave;
// every reader must agree on its rows, its last step and its status, and a
// file that cannot be read is named, never a silent answer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/decode.h"
#include "core/json.h"
#include "ingest/live.h"
#include "store/meta.h"
#include "store/resume.h"
#include "store/run_dir.h"
#include "test_util.h"
#include "web/metrics.h"
#include "web/project.h"
#include "web/state.h"

namespace zilk::cli {
namespace readers_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::TempDir;
using zilk::testing::write_under;

std::string row(uint64_t step, const std::string& values) {
  return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
}
std::string loss_row(uint64_t step) { return row(step, R"("loss":)" + std::to_string(step) + ".5"); }

// What every reader must say of one run directory.
struct Expect {
  std::optional<size_t> rows;         // rows holding "loss" a reader shows; nothing: the metrics file is refused
  std::optional<uint64_t> loss_step;  // of the last of them
  std::string status;                 // as `zilk runs` words it
  bool bad_line = false;               // a line that does not read (export without --skip-bad-lines fails)
  size_t other_rows = 0;               // rows shown without "loss"
  std::optional<uint64_t> last_step{};  // of the last row shown (unset: loss_step)
  std::optional<uint64_t> top_step{};   // the highest step shown (unset: loss_step)
  std::optional<uint64_t> steps{};      // the distinct steps of the history (unset: loss_step + 1)
};

struct Case {
  const char* name;
  std::string metrics;  // metrics.jsonl (unless `special` makes it something else)
  Expect expect;
  enum Special { None, FifoMetrics, ZeroLinkMetrics, BadSummary, FifoMeta, DeadBadHeartbeat } special = None;
  std::vector<uint64_t> attempts{};  // where continued attempts begin in metrics.jsonl (run.meta says)
  std::optional<uint64_t> counted_steps{};  // the heartbeat's "steps", as a recorder that counts them writes
};

std::vector<Case> cases() {
  const std::string three = loss_row(0) + loss_row(1) + loss_row(2);
  const std::string six = three + loss_row(3) + loss_row(4) + loss_row(5);
  const std::string val = row(1, R"("val/loss":0.25)");
  return {
      {"no_epoch_or_phase", R"({"step":0,"values":{"loss":0.5}})" "\n" R"({"step":1,"values":{"loss":1.5}})" "\n" +
                                loss_row(2),
       {3, 2, "running"}},
      {"form_feed_first", "\f" + loss_row(0) + "\v " + loss_row(1) + loss_row(2), {3, 2, "running"}},
      {"no_break_space_last", loss_row(0) + loss_row(1) + loss_row(2).substr(0, loss_row(2).size() - 1) +
                                  "\xc2\xa0\n",
       {3, 2, "running"}},
      {"null_values", loss_row(0) + row(1, R"("loss":null)") + loss_row(2), {3, 2, "running"}},
      {"control_characters", three + row(3, R"("loss":3.5,"bell\u0007\u001b[2J":1.0)"), {4, 3, "running"}},
      {"torn_last_line", three + R"({"step":3,"epoch":0,"pha)", {3, 2, "running"}},
      // A continued attempt from step 3: the first attempt's rows from 3 on
      // are superseded.
      {"continued_attempt", six + loss_row(3) + loss_row(4), {5, 4, "running"}, Case::None, {six.size()}, 5},
      // Within one attempt a step below the last is kept as logged: an
      // evaluation logged at its epoch.
      {"lower_step_in_one_attempt", six + val, {6, 5, "running", false, 1, 1, 5, 6}, Case::None, {}, 6},
      {"lower_step_in_a_continued_attempt", six + loss_row(4) + val + loss_row(5) + loss_row(6),
       {7, 6, "running", false, 1}, Case::None, {six.size()}, 7},
      {"huge_line", loss_row(0) + row(1, "\"" + std::string(300000, 'n') + "\":1.0,\"loss\":1.5") + loss_row(2),
       {3, 2, "running"}},
      {"corrupt_line_mid_file", loss_row(0) + loss_row(1) + "{oops\n" + loss_row(2) + loss_row(3),
       {4, 3, "running", true}},
      {"metrics_is_a_fifo", "", {std::nullopt, std::nullopt, "running"}, Case::FifoMetrics},
      {"metrics_links_to_dev_zero", "", {std::nullopt, std::nullopt, "running"}, Case::ZeroLinkMetrics},
      {"summary_does_not_read", three, {3, 2, "running"}, Case::BadSummary},
      {"heartbeat_does_not_read_and_quiet", three, {3, 2, "lost"}, Case::DeadBadHeartbeat},
      {"run_meta_is_a_fifo", three, {3, 2, "skipped"}, Case::FifoMeta},
  };
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    const double now = store::wall_clock_secs();
    for (const Case& c : cases()) {
      const fs::path dir = logs_ / c.name;
      fs::create_directories(dir);
      if (c.special == Case::FifoMeta) {
        ASSERT_EQ(::mkfifo((dir / "run.meta").c_str(), 0600), 0);
      } else {
        std::string attempts;
        for (const uint64_t at : c.attempts)
          attempts += std::string(attempts.empty() ? "" : ",") + R"({"metrics_offset":)" + std::to_string(at) +
                      R"(,"events_offset":0})";
        write_under(dir, "run.meta",
                    R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","start_time_secs":)" +
                        std::to_string(now - 100) + R"(,"mode":"sidecar")" +
                        (attempts.empty() ? std::string()
                                          : R"(,"restarts":)" + std::to_string(c.attempts.size()) +
                                                R"(,"attempts":[)" + attempts + "]") +
                        "}");
      }
      if (c.special == Case::FifoMetrics) {
        ASSERT_EQ(::mkfifo((dir / "metrics.jsonl").c_str(), 0600), 0);
      } else if (c.special == Case::ZeroLinkMetrics) {
        fs::create_symlink("/dev/zero", dir / "metrics.jsonl");
      } else {
        write_under(dir, "metrics.jsonl", c.metrics);
      }
      if (c.special == Case::BadSummary) write_under(dir, "summary.json", "{\"run_id\": tru");
      if (c.special == Case::DeadBadHeartbeat) {
        write_under(dir, "heartbeat.json", "not json");
        const timespec then[2] = {{static_cast<time_t>(now) - 300, 0}, {static_cast<time_t>(now) - 300, 0}};
        for (const auto& f : fs::directory_iterator(dir)) ::utimensat(AT_FDCWD, f.path().c_str(), then, 0);
      } else {
        // A recorder alive on this host: this process.
        write_under(dir, "heartbeat.json",
                    R"({"time_secs":)" + std::to_string(now) + R"(,"host":")" + store::host_name() +
                        R"(","pid":)" + std::to_string(::getpid()) + R"(,"step":0)" +
                        (c.counted_steps ? R"(,"steps":)" + std::to_string(*c.counted_steps) : std::string()) + "}");
      }
    }
  }

  zilk::testing::ProcResult zilk(std::vector<std::string> args) {
    return zilk::testing::run_zilk(std::move(args), {}, tmp_.path());
  }

  TempDir tmp_;
  const fs::path logs_ = tmp_ / "logs";
};

// The CSV's records: their count and the last one's step.
std::pair<size_t, std::optional<uint64_t>> csv_rows(const std::string& csv) {
  size_t records = 0;
  std::optional<uint64_t> last;
  size_t at = csv.find('\n');  // past the header
  while (at != std::string::npos && at + 1 < csv.size()) {
    const size_t end = csv.find('\n', at + 1);
    last = std::stoull(csv.substr(at + 1, csv.find(',', at + 1) - at - 1));
    ++records;
    at = end;
  }
  return {records, last};
}

// The value `compare` shows for `metric` in its first run's column.
std::string compared_value(const std::string& table, const std::string& metric) {
  for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = table.substr(at, end - at);
    if (line.rfind(metric + " ", 0) != 0) continue;
    const size_t value = line.find_first_not_of(' ', metric.size());
    return line.substr(value, line.find(' ', value) - value);
  }
  return "(none)";
}

TEST_F(Readers, AgreeOnRowsStepsAndStatus) {
  // `zilk runs --json`: status, and steps so far (the heartbeat's count, or
  // from a recorder that did not count them the last row's step + 1).
  const auto listed = zilk({"runs", "--json", "--log-dir", "logs"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, core::JsonValue> runs;
  for (size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1) {
    auto doc = core::json_value_from_text(listed.out.substr(at, end - at));
    ASSERT_TRUE(doc && doc->is_object()) << listed.out;
    runs.emplace(doc->find("run")->as_string(), *doc);
  }

  // The project dashboard's store and the /metrics scraper, as the servers
  // hold them.
  std::map<std::string, std::string> project_warnings;
  auto project = web::ProjectStore::open(
      logs_, [&](const std::string& run, const std::string& text) { project_warnings[run] = text; });
  ASSERT_TRUE(project) << project.error().to_string();
  auto document = core::json_value_from_text(*(*project)->metric_document("loss", 1 << 20));
  ASSERT_TRUE(document) << document.error().to_string();
  std::map<std::string, const core::JsonValue*> project_runs;
  for (const auto& r : document->find("runs")->as_array()) project_runs[r.find("name")->as_string()] = &r;
  web::ProjectScraper scraper(logs_);
  std::map<std::string, web::RunMetrics> scraped;
  for (auto& r : scraper.scrape(store::wall_clock_secs())) scraped.emplace(r.run, r);

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path dir = logs_ / c.name;
    const Expect& want = c.expect;
    const std::optional<uint64_t> last_step = want.last_step ? want.last_step : want.loss_step;
    const std::optional<uint64_t> top_step = want.top_step ? want.top_step : want.loss_step;
    const std::optional<uint64_t> steps =
        want.steps ? want.steps : want.loss_step ? std::optional<uint64_t>(*want.loss_step + 1) : std::nullopt;

    // zilk runs
    if (want.status == "skipped") {
      EXPECT_EQ(runs.count(c.name), 0u);
      EXPECT_NE(listed.err.find("skipping run " + ("logs/" + std::string(c.name)) + ": io error: logs/" +
                                std::string(c.name) + "/run.meta: not a regular file"),
                std::string::npos)
          << listed.err;
    } else {
      ASSERT_EQ(runs.count(c.name), 1u);
      EXPECT_EQ(runs.at(c.name).find("status")->as_string(), want.status);
      const core::JsonValue* listed_steps = runs.at(c.name).find("steps");
      if (steps) {
        ASSERT_TRUE(listed_steps->is_uint()) << core::to_json_compact(runs.at(c.name));
        EXPECT_EQ(listed_steps->as_uint(), *steps);
      }
    }

    // zilk export csv, with and without --skip-bad-lines
    const std::string run_path = "logs/" + std::string(c.name);
    const auto csv = zilk({"export", "csv", run_path, "--skip-bad-lines"});
    if (!want.rows) {
      EXPECT_EQ(csv.status, 1);
      EXPECT_NE(csv.err.find(run_path + "/metrics.jsonl"), std::string::npos) << csv.err;
    } else {
      ASSERT_EQ(csv.status, 0) << csv.err;
      const auto [records, last] = csv_rows(csv.out);
      EXPECT_EQ(records, *want.rows + want.other_rows) << csv.out;
      EXPECT_EQ(last, last_step);
      EXPECT_EQ(csv.err.find("went past") != std::string::npos, want.bad_line) << csv.err;
      const auto strict = zilk({"export", "csv", run_path});
      EXPECT_EQ(strict.status, want.bad_line ? 1 : 0) << strict.err;
      if (want.bad_line) {
        EXPECT_EQ(strict.err.rfind("zilk: json error: " + run_path + "/metrics.jsonl: ", 0), 0u) << strict.err;
        EXPECT_NE(strict.err.find(" at line 3 column "), std::string::npos) << strict.err;
        EXPECT_NE(strict.err.find("; --skip-bad-lines goes on without such lines\n"), std::string::npos) << strict.err;
      }
    }

    // zilk compare (the run against itself): the last loss logged
    const auto compared = zilk({"compare", run_path, run_path, "--skip-bad-lines"});
    EXPECT_EQ(compared.status, want.rows ? 0 : 1) << compared.err;
    if (want.loss_step) {
      EXPECT_EQ(compared_value(compared.out, "loss"), std::to_string(*want.loss_step) + ".5");
    }

    // The project dashboard
    ASSERT_EQ(project_runs.count(c.name), 1u);
    const core::JsonValue& p = *project_runs.at(c.name);
    EXPECT_EQ(p.find("status")->as_string(), want.status == "skipped" ? "unreadable" : want.status);
    const core::JsonValue* loss = nullptr;
    for (const auto& m : p.find("metrics")->as_array())
      if (m.find("label")->as_string() == "loss") loss = &m;
    if (want.rows && want.status != "skipped") {
      ASSERT_NE(loss, nullptr) << core::to_json_compact(p);
      EXPECT_EQ(loss->find("n")->as_uint(), *want.rows);
      EXPECT_EQ(loss->find("steps")->as_array().back().as_uint(), *want.loss_step);
    } else {
      EXPECT_EQ(loss, nullptr);
    }
    const bool project_warned = project_warnings.count(c.name) > 0;
    EXPECT_EQ(project_warned, !want.rows || want.bad_line || want.status == "skipped" ||
                                  c.special == Case::BadSummary || c.special == Case::DeadBadHeartbeat)
        << (project_warned ? project_warnings.at(c.name) : "");

    // /metrics: running runs and runs lost in the last ten minutes (each
    // case here is one or the other), with the last step and the status
    // zilk runs gives (a run.meta that does not read does not stop it)
    ASSERT_EQ(scraped.count(c.name), 1u);
    EXPECT_EQ(scraped.at(c.name).last_step, top_step);
    EXPECT_EQ(web::status_label(scraped.at(c.name).status), want.status == "skipped" ? "running" : want.status);

    // The tailer behind watch, tui and web --run-dir, folded as the web
    // dashboard folds it
    auto tailer = ingest::spawn_run_dir_tailer(dir, web::WebState().limits());
    if (!want.rows) {
      ASSERT_FALSE(tailer);
      EXPECT_NE(tailer.error().to_string().find((dir / "metrics.jsonl").native()), std::string::npos)
          << tailer.error().to_string();
    } else {
      ASSERT_TRUE(tailer) << tailer.error().to_string();
      tailer->stop->store(true);
      tailer->thread.join();
      web::WebState state = web::WebState::with_labels(tailer->labels);
      state.take_backlog(std::move(tailer->backlog));
      const auto m = std::find_if(state.metrics.begin(), state.metrics.end(),
                                  [](const auto& s) { return s.label == "loss"; });
      ASSERT_NE(m, state.metrics.end());
      EXPECT_EQ(m->history.count(), *want.rows);
      EXPECT_EQ(state.step, *top_step);
    }

    // Resume: the steps of the history the earlier attempts left, and the
    // highest
    if (want.status != "skipped") {
      const fs::path copy = tmp_ / "resume" / c.name;
      fs::create_directories(copy);
      for (const auto& f : fs::directory_iterator(dir)) {
        const fs::path to = copy / f.path().filename();
        if (f.is_symlink()) fs::copy_symlink(f.path(), to);
        else if (f.is_fifo()) ASSERT_EQ(::mkfifo(to.c_str(), 0600), 0);
        else fs::copy_file(f.path(), to);
      }
      auto resumed = store::prepare_resume(copy, /*check_live=*/false);
      if (!want.rows) {
        ASSERT_FALSE(resumed);
        EXPECT_NE(resumed.error().to_string().find((copy / "metrics.jsonl").native()), std::string::npos)
            << resumed.error().to_string();
      } else {
        ASSERT_TRUE(resumed) << resumed.error().to_string();
        EXPECT_EQ(resumed->steps.count(), *steps);
        EXPECT_EQ(resumed->last_step, *top_step);
      }
    }
  }
}

// A training script as people write it: the training loss at steps 0-29,
// and at each epoch's end the validation loss logged with step=epoch.
// Recorded by the Python client's own engine, every reader shows the 30
// training rows and the 3 evaluations, and counts 30 steps.
TEST(RecordedRun, AnEvaluationLoggedAtItsEpochHidesNothing) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", R"PY(
import zilk
run = zilk.init(project="p", log_dir="logs", system_metrics=False)
for step in range(30):
    run.log({"train/loss": 1.0 / (step + 1)}, step=step)
    if step % 10 == 9:
        epoch = step // 10
        run.log({"val/loss": 0.5 / (epoch + 1)}, step=epoch)
run.finish()
)PY");
  const auto trained = zilk::testing::run_process(
      {"/usr/bin/python3", (tmp / "train.py").native()},
      {"PYTHONPATH=" ZILK_SOURCE_DIR "/clients/python", "ZILK_BIN=" ZILK_EXE, "PYTHONDONTWRITEBYTECODE=1"},
      tmp.path());
  ASSERT_EQ(trained.status, 0) << trained.err;
  const fs::path logs = tmp / "logs";
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(logs)) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path dir = dirs[0];
  auto zilk = [&](std::vector<std::string> args) { return zilk::testing::run_zilk(std::move(args), {}, tmp.path()); };

  // The summary and `zilk runs`: 30 steps.
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->steps, 30u);
  const auto listed = zilk({"runs", "--json", "--log-dir", "logs"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto doc = core::json_value_from_text(listed.out.substr(0, listed.out.find('\n')));
  ASSERT_TRUE(doc) << listed.out;
  EXPECT_EQ(doc->find("steps")->as_uint(), 30u);

  // export csv: every row, in the order logged.
  const auto csv = zilk({"export", "csv", dir.native()});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv_rows(csv.out), (std::pair<size_t, std::optional<uint64_t>>{33, 2}));  // the last, epoch 2's
  // compare: the last of each.
  const auto compared = zilk({"compare", dir.native(), dir.native()});
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_EQ(compared_value(compared.out, "train/loss"), "0.03333");  // as shown: one rule, four digits
  EXPECT_EQ(compared_value(compared.out, "val/loss"), "0.1667");

  // The project dashboard: each metric's points at their own steps.
  auto project = web::ProjectStore::open(logs, [](const std::string&, const std::string& text) { ADD_FAILURE() << text; });
  ASSERT_TRUE(project) << project.error().to_string();
  const std::string name = dir.filename().native();
  for (const auto& [metric, n, steps] : {std::tuple<std::string, size_t, std::string>{"train/loss", 30, ""},
                                         {"val/loss", 3, R"("steps":[0,1,2])"}}) {
    SCOPED_TRACE(metric);
    auto series = (*project)->series_json(name, metric, 0, UINT64_MAX, 1000);
    ASSERT_TRUE(series);
    EXPECT_NE(series->find(R"("n":)" + std::to_string(n) + ","), std::string::npos) << *series;
    EXPECT_NE(series->find(steps), std::string::npos) << *series;
  }

  // The tailer behind watch, tui and web --run-dir: both metrics whole, the
  // run at step 29.
  auto tailer = ingest::spawn_run_dir_tailer(dir, web::WebState().limits());
  ASSERT_TRUE(tailer) << tailer.error().to_string();
  tailer->stop->store(true);
  tailer->thread.join();
  web::WebState state = web::WebState::with_labels(tailer->labels);
  state.take_backlog(std::move(tailer->backlog));
  std::map<std::string, uint64_t> counts;
  for (const auto& m : state.metrics) counts[m.label] = m.history.count();
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"train/loss", 30}, {"val/loss", 3}}));
  EXPECT_EQ(state.step, 29u);

  // Resume: the 30 steps, the run at step 29.
  auto resumed = store::prepare_resume(dir);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->steps.count(), 30u);
  EXPECT_EQ(resumed->last_step, 29u);
}

}  // namespace
}  // namespace readers_test
}  // namespace zilk::cli
