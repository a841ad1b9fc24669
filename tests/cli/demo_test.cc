// `zilk demo`: its synthetic curves, and whole runs on a real terminal.
#include "cli/demo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "tmux_session.h"

namespace zilk::cli {
namespace demo_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TmuxSession;

// The curve is 2 / (1 + 0.005 * step), tripled on the last step of each block of 400 tested here.
// Step 399 gives 6 / 2.995, about 2.003, and step 799 gives 6 / 4.995, about 1.201; step 400 is
// back on the plain curve at 2 / 3.
TEST(DemoCurves, LossSpikesEvery400Steps) {
  EXPECT_DOUBLE_EQ(demo_loss(0), 2.0);
  EXPECT_NEAR(demo_loss(399), 3 * 2 / (1 + 0.005 * 399), 1e-12);
  EXPECT_NEAR(demo_loss(399), 2.003, 1e-3);
  EXPECT_NEAR(demo_loss(799), 1.201, 1e-3);
  EXPECT_DOUBLE_EQ(demo_loss(400), 2 / (1 + 0.005 * 400));
}

// Longer runs get a thinned baseline: 1000 steps are sampled every 2nd step, which gives 500
// points ending at 998, and 2000 every 5th, which gives 400 ending at 1995. Both labels carry the
// same points.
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
    // With no steps the series are empty, and calling back() on them would be undefined.
    if (c.points == 0) continue;
    EXPECT_EQ(b[0].steps.back(), c.last_step);
    EXPECT_DOUBLE_EQ(b[0].values[0], 2.3);
    EXPECT_DOUBLE_EQ(b[0].values.back(), 2.3 / (1 + 0.0032 * static_cast<double>(c.last_step)));
  }
}

// `as` goes before the program (another user's setpriv).
std::string demo_cmd(const TempDir& tmp, uint64_t steps, const std::string& as = "") {
  return "TMPDIR=" + tmp.path().string() + " " + as + ZILK_EXE + " demo --steps " + std::to_string(steps);
}

// Where the demo of user `uid` records.
fs::path demo_dir(const TempDir& tmp, uid_t uid = ::geteuid()) {
  return tmp / ("zilk-demo-" + std::to_string(uid));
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
  const std::string summary = testing::read_text(demo_dir(tmp) / "summary.json");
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
    const std::string summary = testing::read_text(demo_dir(tmp) / "summary.json");
    EXPECT_NE(summary.find("\"reason\": \"INTERRUPTED\""), std::string::npos) << summary;
  }
  // Both runs appended to the same logs, each flushed to its end.
  const auto events = testing::read_lines(demo_dir(tmp) / "events.jsonl");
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
  const std::string summary = testing::read_text(demo_dir(tmp) / "summary.json");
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

// Users who share a $TMPDIR (mode 1777, as /tmp) each record their demo in a
// directory of their own that nobody else can write into; one of the
// user's own that others could write into is made private first.
TEST(DemoOnTerminal, UsersOfOneMachineEachRecordTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(demo_dir(tmp, 0).c_str(), 0700), 0);
  ASSERT_EQ(::chmod(demo_dir(tmp, 0).c_str(), 0777), 0);
  std::string other;
  for (const std::string& word : testing::as_other_user_command()) other += word + " ";
  for (const std::string& as : {std::string(), other}) {
    SCOPED_TRACE(as);
    TmuxSession tmux(demo_cmd(tmp, 150, as));
    ASSERT_TRUE(tmux.screen_has("finished", 20)) << tmux.screen();
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0) << tmux.screen();
  }
  for (const uid_t uid : {uid_t{0}, testing::kOtherUser}) {
    SCOPED_TRACE(uid);
    const fs::path dir = demo_dir(tmp, uid);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string summary = testing::read_text(dir / "summary.json");
    EXPECT_NE(summary.find("\"reason\": \"COMPLETED\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"steps\": 150"), std::string::npos) << summary;
  }
}

// Whatever else is at the demo's path (another user's directory, a link to
// one, a file) is refused before anything is recorded, naming the path,
// and nothing is written into or through it.
TEST(Demo, RecordsOnlyIntoADirectoryOfYourOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to make";
  struct Case {
    const char* what;
    // Plants at `at`; `theirs` is a directory of the other user's.
    std::function<bool(const fs::path& at, const fs::path& theirs)> plant;
    const char* says;
  };
  const auto as_other = [](auto fn) { return testing::as_other_user(fn); };
  const std::vector<Case> cases = {
      {"their directory",
       [&](const fs::path& at, const fs::path&) {
         return as_other([&] { return ::mkdir(at.c_str(), 0700) == 0 && ::chmod(at.c_str(), 0777) == 0; });
       },
       "belongs to user 65534"},
      {"their link to their directory",
       [&](const fs::path& at, const fs::path& theirs) {
         return as_other([&] { return ::symlink(theirs.c_str(), at.c_str()) == 0; });
       },
       "is a symbolic link"},
      {"a link of your own to their directory",
       [](const fs::path& at, const fs::path& theirs) { return ::symlink(theirs.c_str(), at.c_str()) == 0; },
       "is a symbolic link"},
      {"their file",
       [&](const fs::path& at, const fs::path&) {
         return as_other([&] {
           testing::write_text(at, "theirs\n");
           return fs::exists(at);
         });
       },
       "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    const fs::path theirs = tmp / "theirs", at = demo_dir(tmp);
    ASSERT_TRUE(as_other([&] { return ::mkdir(theirs.c_str(), 0777) == 0 && ::chmod(theirs.c_str(), 0777) == 0; }));
    ASSERT_TRUE(c.plant(at, theirs));
    struct stat before {};
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    const auto r = testing::run_zilk({"demo", "--steps", "10"}, {"TMPDIR=" + tmp.path().native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zilk: io error: " + at.native() + ": " + c.says), std::string::npos) << r.err;
    // Nothing recorded, anywhere.
    EXPECT_TRUE(fs::is_empty(theirs));
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(fs::is_empty(at));
    }
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(testing::read_text(at), "theirs\n");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
  }
}

}  // namespace
}  // namespace demo_test
}  // namespace zilk::cli
