#include "store/resume.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zilk::store {
namespace resume_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::read_text;
using zilk::testing::TempDir;
using zilk::testing::write_text;

std::string row(uint64_t step, const char* name = "loss") {
  return "{\"step\":" + std::to_string(step) + ",\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"" + name + "\":1.5}}\n";
}

// The history an earlier attempt shows, and what a new attempt keeps of it.
TEST(Resume, TheEarlierHistoryIsWhatItsReadersShow) {
  struct Case {
    const char* what;
    std::vector<uint64_t> steps;  // rows in file order; 1000 + s is a machine row at step s
    std::vector<uint64_t> history;
    uint64_t restart_at, kept;
  };
  const Case cases[] = {
      {"no rewind", {0, 1, 2, 3}, {0, 1, 2, 3}, 2, 2},
      {"restart past the end keeps all", {0, 1, 2, 3}, {0, 1, 2, 3}, 9, 4},
      {"a restart at the last step is no rewind", {0, 1, 2, 3}, {0, 1, 2, 3}, 3, 4},
      {"two rewinds", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 6, 7, 2, 3, 4}, {0, 1, 2, 3, 4}, 1, 1},
      {"rows of one step and machine rows", {0, 0, 1001, 1, 2, 1002, 1, 1001}, {0, 0, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string text;
    for (uint64_t s : c.steps) text += s >= 1000 ? row(s - 1000, "sys/cpu_percent") : row(s);
    write_text(tmp / "metrics.jsonl", text);
    write_text(tmp / "run.meta", R"({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p",
                                     "start_time_secs": 1, "mode": "sidecar"})");
    auto r = prepare_resume(tmp.path());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->history, c.history);
    EXPECT_EQ(r->rows_kept_before(c.restart_at), c.kept);
  }
}

// What an ended attempt leaves: its summary goes (the run records again),
// its losses and restarts are carried, a half-written last line is cut.
TEST(Resume, AnEndedAttemptIsCarriedAndItsTornLineCut) {
  TempDir tmp;
  write_text(tmp / "run.meta", R"({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p",
                                   "start_time_secs": 1, "mode": "sidecar", "restarts": 2})");
  write_text(tmp / "summary.json", R"({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p",
                                       "duration_secs": 30.5, "reason": "INTERRUPTED", "steps": 2, "dropped": 7})");
  write_text(tmp / "metrics.jsonl", row(0) + row(1) + "{\"step\":2,\"ep");
  write_text(tmp / "events.jsonl", "{\"type\":\"RUN_STARTED\"");
  auto r = prepare_resume(tmp.path());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->restarts, 2u);
  EXPECT_EQ(r->dropped, 7u);
  EXPECT_EQ(r->duration_secs, 30.5);
  EXPECT_EQ(r->last_step, 1u);
  EXPECT_EQ(read_text(tmp / "metrics.jsonl"), row(0) + row(1));
  EXPECT_EQ(read_text(tmp / "events.jsonl"), "");
  EXPECT_FALSE(fs::exists(tmp / "summary.json"));

  // Not a run.
  fs::remove(tmp / "run.meta");
  auto none = prepare_resume(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("run.meta"), std::string::npos) << none.error().to_string();
}

}  // namespace
}  // namespace resume_test
}  // namespace zilk::store
