#include "store/resume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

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

// The history an earlier attempt shows (its distinct steps), and what a new
// attempt keeps of it.
TEST(Resume, TheEarlierHistoryIsWhatItsReadersShow) {
  struct Case {
    const char* what;
    std::vector<uint64_t> steps;  // rows in file order; 1000 + s is a machine row at step s
    std::vector<size_t> attempts;  // the rows where a continued attempt began
    uint64_t distinct, restart_at, kept;
  };
  const Case cases[] = {
      {"one attempt", {0, 1, 2, 3}, {}, 4, 2, 2},
      {"restart past the end keeps all", {0, 1, 2, 3}, {}, 4, 9, 4},
      {"a restart at the last step drops it", {0, 1, 2, 3}, {}, 4, 3, 3},
      {"a lower step within an attempt stands", {0, 1, 2, 0, 3, 1}, {}, 4, 9, 4},
      {"two continued attempts", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 6, 7, 2, 3, 4}, {10, 13}, 5, 1, 1},
      {"rows of one step and machine rows", {0, 0, 1001, 1, 2, 1002, 1, 1001}, {}, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string text, attempts;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (std::find(c.attempts.begin(), c.attempts.end(), i) != c.attempts.end())
        attempts += std::string(attempts.empty() ? "" : ",") + R"({"metrics_offset":)" +
                    std::to_string(text.size()) + R"(,"events_offset":0})";
      const uint64_t s = c.steps[i];
      text += s >= 1000 ? row(s - 1000, "sys/cpu_percent") : row(s);
    }
    write_text(tmp / "metrics.jsonl", text);
    write_text(tmp / "run.meta", R"({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p",
                                     "start_time_secs": 1, "mode": "sidecar", "attempts": [)" +
                                     attempts + "]}");
    auto r = prepare_resume(tmp.path());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->steps.count(), c.distinct);
    EXPECT_EQ(r->metrics_size, text.size());
    core::StepSet kept = r->steps;
    kept.cut_from(c.restart_at);
    EXPECT_EQ(kept.count(), c.kept);
  }
}

// One recorder at a time: a second resume of a run being continued is
// refused, naming the holder, until the first lets go; and another user's
// run is never continued.
TEST(Resume, OneRecorderAtATimeAndOnlyYourOwnRuns) {
  TempDir tmp;
  write_text(tmp / "run.meta", R"({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p",
                                   "start_time_secs": 1, "mode": "sidecar"})");
  write_text(tmp / "metrics.jsonl", row(0));
  {
    auto first = prepare_resume(tmp.path());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(RunLock::taken(tmp.path()));
    auto second = prepare_resume(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("is being recorded by process " + std::to_string(::getpid())),
              std::string::npos)
        << second.error().to_string();
  }
  EXPECT_FALSE(RunLock::taken(tmp.path()));
  ASSERT_TRUE(prepare_resume(tmp.path()));

  if (::geteuid() != 0) GTEST_SKIP() << "another user's run needs root to make";
  ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
  auto theirs = prepare_resume(tmp.path());
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().to_string().find("belongs to user 65534"), std::string::npos) << theirs.error().to_string();
  ASSERT_EQ(::chown(tmp.path().c_str(), 0, 0), 0);
}

// Whom a refused recorder is told holds the run: the holder once it has
// written its line, never an earlier holder's line still in the file while
// the new holder has yet to write its own; a lock of the whole file (as
// older versions take it) names its holder at once.
TEST(Resume, TheLockNamesItsHolderOnlyOnceTheHolderHasSaidWhoItIs) {
  struct Case {
    const char* what;
    off_t lock_len;  // of the lock taken from byte 0; 0 for the whole file
    const char* says;
  };
  for (const Case& c : {Case{"locked, not yet named", 1, "is being recorded by another process"},
                        Case{"an older recorder's lock", 0, "is being recorded by process 123 on elsewhere"}}) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp / std::string(kRunLockFile);
    write_text(file, "123 elsewhere\n");
    core::Fd holder(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = c.lock_len;
    ASSERT_EQ(::fcntl(holder.get(), F_OFD_SETLK, &lock), 0);
    EXPECT_TRUE(RunLock::taken(tmp.path()));
    auto refused = RunLock::acquire(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "run " + tmp.path().native() + " " + c.says);
    holder = core::Fd();
    EXPECT_FALSE(RunLock::taken(tmp.path()));
    EXPECT_TRUE(RunLock::acquire(tmp.path()));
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
  {
    auto r = prepare_resume(tmp.path());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->restarts, 2u);
    EXPECT_EQ(r->dropped, 7u);
    EXPECT_EQ(r->duration_secs, 30.5);
    EXPECT_EQ(r->last_step, 1u);
    EXPECT_EQ(read_text(tmp / "metrics.jsonl"), row(0) + row(1));
    EXPECT_EQ(read_text(tmp / "events.jsonl"), "");
    EXPECT_FALSE(fs::exists(tmp / "summary.json"));
  }

  // Not a run.
  fs::remove(tmp / "run.meta");
  auto none = prepare_resume(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("run.meta"), std::string::npos) << none.error().to_string();
}

}  // namespace
}  // namespace resume_test
}  // namespace zilk::store
