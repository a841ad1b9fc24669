// `zilk demo`: its synthetic curves, and whole runs on a real terminal.
#include "cli/demo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_util.h"
#include "tmux_session.h"

namespace zilk::cli {
namespace demo_test {
namespace {

using testing::TempDir;
using testing::TmuxSession;

TEST(DemoCurves, LossSpikesEvery400Steps) {
  EXPECT_DOUBLE_EQ(demo_loss(0), 2.0);
  EXPECT_NEAR(demo_loss(399), 3 * 2 / (1 + 0.005 * 399), 1e-12);
  EXPECT_NEAR(demo_loss(399), 2.003, 1e-3);
  EXPECT_NEAR(demo_loss(799), 1.201, 1e-3);
  EXPECT_DOUBLE_EQ(demo_loss(400), 2 / (1 + 0.005 * 400));
}

TEST(DemoCurves, BaselineStride) {
  struct Case {
    uint64_t steps;
    size_t points;
    uint64_t last_step;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {100, 100, 99}, {1000, 500, 998}, {2000, 400, 1995}}) {
    SCOPED_TRACE(c.steps);
    const auto b = demo_baseline(c.steps);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].label, "loss");
    EXPECT_EQ(b[1].label, "loss_ema");
    EXPECT_EQ(b[0].steps, b[1].steps);
    EXPECT_EQ(b[0].values, b[1].values);
    ASSERT_EQ(b[0].steps.size(), c.points);
    if (c.points == 0) continue;
    EXPECT_EQ(b[0].steps.back(), c.last_step);
    EXPECT_DOUBLE_EQ(b[0].values[0], 2.3);
    EXPECT_DOUBLE_EQ(b[0].values.back(), 2.3 / (1 + 0.0032 * static_cast<double>(c.last_step)));
  }
}

std::string demo_cmd(const TempDir& tmp, uint64_t steps) {
  return "TMPDIR=" + tmp.path().string() + " " + ZILK_EXE + " demo --steps " +
         std::to_string(steps);
}

TEST(DemoOnTerminal, CompletedRunStaysOnScreenUntilQuit) {
  TempDir tmp;
  TmuxSession tmux(demo_cmd(tmp, 150));
  ASSERT_TRUE(tmux.screen_has("finished", 20));
  const std::string screen = tmux.screen();
  // The header names the run even though RUN_STARTED may have been
  // published before the dashboard subscribed.
  EXPECT_NE(screen.find("demo  step 149  Train  finished"), std::string::npos) << screen;
  EXPECT_NE(screen.find("loss="), std::string::npos);
  EXPECT_NE(screen.find("loss_ema="), std::string::npos);
  EXPECT_NE(screen.find("╌ baseline"), std::string::npos) << screen;
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  EXPECT_FALSE(tmux.alternate_screen_on());
  EXPECT_TRUE(tmux.terminal_settings_restored());
  const std::string summary = testing::read_text(tmp / "zilk-demo/summary.json");
  EXPECT_NE(summary.find("\"reason\": \"COMPLETED\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"steps\": 150"), std::string::npos) << summary;
}

TEST(DemoOnTerminal, QuittingEarlyFinishesTheRunAsInterrupted) {
  TempDir tmp;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TmuxSession tmux(demo_cmd(tmp, 1000000));
    ASSERT_TRUE(tmux.screen_has("loss_ema=", 20));
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0);
    const std::string summary = testing::read_text(tmp / "zilk-demo/summary.json");
    EXPECT_NE(summary.find("\"reason\": \"INTERRUPTED\""), std::string::npos) << summary;
  }
  // Both runs appended to the same logs, each flushed to its end.
  const auto events = testing::read_lines(tmp / "zilk-demo/events.jsonl");
  int started = 0, finished = 0;
  for (const std::string& l : events) {
    started += l.find("\"RUN_STARTED\"") != std::string::npos;
    finished += l.find("\"RUN_FINISHED\"") != std::string::npos;
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(finished, 2);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("\"INTERRUPTED\""), std::string::npos) << events.back();
  // Every batch of the run reached metrics.jsonl: one row per step counted
  // in the summary (nothing was dropped at this pace).
  const std::string summary = testing::read_text(tmp / "zilk-demo/summary.json");
  size_t rows = 0;
  bool second_run = false;
  for (const std::string& l : events) {
    if (l.find("\"RUN_STARTED\"") != std::string::npos) {
      rows = 0;
      second_run = true;
    }
    rows += l.find("\"METRICS_BATCH\"") != std::string::npos;
  }
  ASSERT_TRUE(second_run);
  EXPECT_NE(summary.find("\"steps\": " + std::to_string(rows) + ","), std::string::npos)
      << summary << " rows " << rows;
}

}  // namespace
}  // namespace demo_test
}  // namespace zilk::cli
