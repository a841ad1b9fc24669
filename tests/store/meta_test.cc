#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/meta.h"
#include "test_util.h"

namespace zilk::store {
namespace meta_test {
namespace {

using zilk::testing::FileSizeLimit;
using zilk::testing::read_text;
using zilk::testing::TempDir;
using zilk::testing::write_text;

// Fractions are cut toward zero, not floored: -86400.5 becomes -86400, the midnight that starts 31
// December 1969, where flooring would give 23:59:59 of the day before. NaN counts as time zero.
// The year takes at least four characters including its sign, so year -1 prints as -001, while
// year 10000 grows to five digits.
TEST(RunDirName, UtcStampWithPreEpochAndOddInputs) {
  struct Case { double t; const char* want; };
  const Case cases[] = {
      {0.0, "p_19700101_000000"},          {-1.0, "p_19691231_235959"},
      {std::nan(""), "p_19700101_000000"}, {1700000000.9, "p_20231114_221320"},
      {951782400.0, "p_20000229_000000"},  {-86400.5, "p_19691231_000000"},
      {253402300799.0, "p_99991231_235959"}, {253402300800.0, "p_100000101_000000"},
      // Around leap days (2100 and 1900 have none, 2000 and 2400 do) and the
      // turn of a year.
      {1709251199.0, "p_20240229_235959"},   {1709251200.0, "p_20240301_000000"},
      {-2203891201.0, "p_19000228_235959"},  {-11670998400.0, "p_16000229_000000"},
      {13574606400.0, "p_24000229_120000"},  {1704067199.0, "p_20231231_235959"},
      {1704067200.0, "p_20240101_000000"},
      // The ends of a 400-year cycle counted from the epoch, and beyond it.
      {12622780799.0, "p_23691231_235959"},  {12622780800.0, "p_23700101_000000"},
      {-12622780801.0, "p_15691231_235959"}, {-62135596800.0, "p_00010101_000000"},
      {-62167219201.0, "p_-0011231_235959"},
      // Saturated times still get a date, not an overflow.
      {9.3e18, "p_2922770265961204_153007"}, {-9.3e18, "p_-2922770226570127_082952"},
  };
  // The last two cases lie just beyond the signed 64-bit range of about 9.22e18, so they pin the
  // dates to which times out of range are clamped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(run_dir_name("p", c.t), c.want);
  }
  // Out of range saturates instead of wrapping.
  EXPECT_EQ(run_dir_name("p", 1e300), run_dir_name("p", 9.3e18));
}

// A run of an array task carries the array and the task, padded to the
// array's widest task id, before its time: one array's runs sort by task.
// Anything that is not a decimal number names no task.
TEST(RunDirName, ArrayTasksSortByTask) {
  struct Case {
    ArrayTask task;
    const char* want;
  };
  const double t = 1700000000.0;
  const Case cases[] = {
      {{"901", "3", "15"}, "p_901_03_20231114_221320"},
      {{"901", "10", "15"}, "p_901_10_20231114_221320"},
      {{"901", "7", ""}, "p_901_7_20231114_221320"},
      {{"901", "007", "0100"}, "p_901_007_20231114_221320"},
      {{"901", "123", "9"}, "p_901_123_20231114_221320"},
      {{"901", "5", "99999999999"}, "p_901_0000005_20231114_221320"},
      {{"901", "5", "1x"}, "p_901_5_20231114_221320"},
      {{"", "3", "15"}, "p_20231114_221320"},
      {{"../x", "3", "15"}, "p_20231114_221320"},
      {{"901", "3/..", "15"}, "p_20231114_221320"},
      {{"901", "-1", "15"}, "p_20231114_221320"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(run_dir_name("p", t, c.task), c.want);
  }
  // The names of one array's tasks sort as the tasks do, and the second run
  // of a task started in the same second gets a suffix of its own.
  TempDir tmp;
  std::vector<std::string> made;
  for (const char* task : {"12", "2", "0", "2"}) {
    auto dir = create_run_dir(tmp.path(), "p", t + made.size(), ArrayTask{"77", task, "12"});
    ASSERT_TRUE(dir) << dir.error().to_string();
    made.push_back(dir->filename().native());
  }
  auto dir = create_run_dir(tmp.path(), "p", t + 1, ArrayTask{"77", "2", "12"});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), "p_77_02_20231114_221321_2");
  std::vector<std::string> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"p_77_00_20231114_221322", "p_77_02_20231114_221321",
                                              "p_77_02_20231114_221323", "p_77_12_20231114_221320"}));
}

// SLURM's variables of an array task, read as given; none outside one.
TEST(RunDirName, TheArrayTaskComesFromSlurmsVariables) {
  struct Case {
    const char* job;
    const char* task;
    const char* max;
    std::optional<std::string> want;  // the name's part for the task
  };
  const Case cases[] = {
      {"5000", "4", "31", "5000_04"},
      {"5000", "4", nullptr, "5000_4"},
      {nullptr, "4", "31", std::nullopt},
      {"5000", nullptr, "31", std::nullopt},
      {"5000", "4;rm", "31", std::nullopt},
  };
  const char* vars[] = {"SLURM_ARRAY_JOB_ID", "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MAX"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job ? c.job : "-") + " " + (c.task ? c.task : "-"));
    const char* values[] = {c.job, c.task, c.max};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i]) ::setenv(vars[i], values[i], 1);
      else ::unsetenv(vars[i]);
    }
    const auto task = slurm_array_task();
    EXPECT_EQ(task.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(run_dir_name("p", 0, task), "p_" + *c.want + "_19700101_000000");
    }
  }
  for (const char* v : vars) ::unsetenv(v);
}

// All calls in the loop pass the same time, so the stamp cannot tell them apart; a counter that
// starts at 2 does. The first call also has to make both missing parent directories.
TEST(CreateRunDir, CreatesParentsAndNeverReusesADirectory) {
  TempDir tmp;
  const auto logs = tmp / "logs" / "nested";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto d = create_run_dir(logs, "zilk-demo", 1700000000.0);
    ASSERT_OK(d);
    EXPECT_TRUE(std::filesystem::is_directory(*d));
    names.push_back(d->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zilk-demo_20231114_221320", "zilk-demo_20231114_221320_2",
                                             "zilk-demo_20231114_221320_3"}));
  // Whatever holds a name (here a plain file) is left alone.
  write_text(logs / "p_19700101_000000", "");
  auto p = create_run_dir(logs, "p", 0.0);
  ASSERT_OK(p);
  EXPECT_EQ(p->filename(), "p_19700101_000000_2");
}

// Runs of a job array start in the same second: each gets its own directory.
TEST(CreateRunDir, ConcurrentStartsInOneSecondGetDistinctDirectories) {
  TempDir tmp;
  constexpr int kRuns = 8;
  // Sized before the threads start, so that each thread assigns to its own element and no lock is
  // needed.
  std::vector<std::filesystem::path> dirs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] {
      // A failed call leaves its path empty, which the count of empty paths below reports; the
      // threads themselves make no assertions.
      auto d = create_run_dir(tmp / "logs", "job", 1700000000.5);
      if (d) dirs[i] = *d;
    });
  for (auto& t : threads) t.join();
  std::set<std::filesystem::path> unique(dirs.begin(), dirs.end());
  EXPECT_EQ(unique.size(), size_t{kRuns});
  EXPECT_EQ(unique.count(std::filesystem::path()), 0u);
}

TEST(CreateRunDir, RefusesProjectNamesThatEscapeTheLogDir) {
  TempDir tmp;
  // The explicit length keeps the NUL byte and what follows it; built from the bare literal the
  // string would end at "a" and be a valid name.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../x"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto r = create_run_dir(tmp / "logs", bad, 0.0);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid project name"), std::string::npos);
  }
  // The name is checked before anything is created: six refused calls have not even made the log
  // directory.
  EXPECT_FALSE(std::filesystem::exists(tmp / "logs"));
  EXPECT_TRUE(create_run_dir(tmp / "logs", "..x", 0.0));  // dots inside a name are fine
}

TEST(CreateRunDir, FileInTheWayIsAnIoError) {
  TempDir tmp;
  write_text(tmp / "logs", "not a directory");
  auto r = create_run_dir(tmp / "logs", "p", 0.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ZilkError::Kind::Io);
}

TEST(MetaFiles, PrettyJsonWithoutFinalNewlineAndReadBack) {
  TempDir tmp;
  // The fraction .25 is exact in binary, so the time prints as short, predictable text.
  RunMetaFile meta{*core::Uuid::parse("2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50"), "zilk-demo", 1700000000.25,
                   "embedded"};
  ASSERT_OK(write_json(tmp.path(), "run.meta", meta.to_json()));
  EXPECT_EQ(read_text(tmp / "run.meta"),
            "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"zilk-demo\",\n"
            "  \"start_time_secs\": 1700000000.25,\n  \"mode\": \"embedded\"\n}");
  auto back = read_run_meta(tmp / "run.meta");
  ASSERT_OK(back);
  EXPECT_EQ(back->run_id, meta.run_id);
  EXPECT_EQ(back->project, "zilk-demo");

  Summary s{meta.run_id, "p", 2.5, core::FinishReason::Interrupted, 3, 1};
  ASSERT_OK(write_json(tmp.path(), "summary.json", s.to_json()));
  auto sb = read_summary(tmp / "summary.json");
  ASSERT_OK(sb);
  EXPECT_EQ(sb->reason, core::FinishReason::Interrupted);
  EXPECT_EQ(sb->steps, 3u);
  EXPECT_EQ(sb->dropped, 1u);

  // NaN duration is written as null, and then does not read back.
  s.duration_secs = std::nan("");
  ASSERT_OK(write_json(tmp.path(), "summary.json", s.to_json()));
  EXPECT_NE(read_text(tmp / "summary.json").find("\"duration_secs\": null"), std::string::npos);
  EXPECT_FALSE(read_summary(tmp / "summary.json"));
}

TEST(MetaFiles, RunContextKeysAreWrittenOnlyWhenSetAndRead) {
  TempDir tmp;
  RunMetaFile meta{*core::Uuid::parse("2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50"), "p", 1.5, "sidecar"};
  meta.name = "bs=64";
  meta.tags = {"ablation", "ü"};
  meta.notes = "second try";
  ASSERT_OK(write_json(tmp.path(), "run.meta", meta.to_json()));
  // Compared as a whole string, so key order, two-space indent and the missing final newline are
  // all part of the format. The previous test leaves name, tags and notes unset and its exact text
  // lacks those keys.
  EXPECT_EQ(read_text(tmp / "run.meta"),
            "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"p\",\n"
            "  \"start_time_secs\": 1.5,\n  \"mode\": \"sidecar\",\n  \"name\": \"bs=64\",\n"
            "  \"tags\": [\n    \"ablation\",\n    \"ü\"\n  ],\n  \"notes\": \"second try\"\n}");
  auto back = read_run_meta(tmp / "run.meta");
  ASSERT_OK(back);
  EXPECT_EQ(back->name, "bs=64");
  EXPECT_EQ(back->tags, (std::vector<std::string>{"ablation", "ü"}));
  EXPECT_EQ(back->notes, "second try");

  // Unknown keys are ignored; a key of the wrong type is an error.
  auto extra = parse_run_meta(R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p",)"
                              R"("start_time_secs":1,"mode":"file","future":[1],"notes":null})");
  // A null for an optional key reads as unset, unlike the null duration in the test above, which
  // is a required number.
  ASSERT_OK(extra);
  EXPECT_FALSE(extra->name);
  EXPECT_FALSE(extra->notes);
  EXPECT_FALSE(parse_run_meta(R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p",)"
                              R"("start_time_secs":1,"mode":"file","tags":"x"})"));
}

// A full disk while a metadata file is replaced: the old file stays whole,
// the error is reported, and no temporary file is left behind.
TEST(MetaFiles, FailedWriteLeavesTheOldFileWhole) {
  TempDir tmp;
  Summary s{*core::Uuid::parse("2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50"), "p", 2.5,
            core::FinishReason::Interrupted, 3, 0};
  ASSERT_OK(write_json(tmp.path(), "summary.json", s.to_json()));
  const std::string old_text = read_text(tmp / "summary.json");
  // The new content has to differ from the old, or the final comparison could not tell a kept file
  // from a replaced one.
  s.reason = core::FinishReason::Completed;
  core::Status st;
  {
    // Forty bytes end inside the first key's line, since the run id alone takes 36, so the write
    // fails partway. The inner block ends the limit's lifetime before the results are checked.
    FileSizeLimit full(40);
    st = write_json(tmp.path(), "summary.json", s.to_json());
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "io error: " + (tmp / "summary.json").native() + ": File too large (os error 27)");
  EXPECT_EQ(read_text(tmp / "summary.json"), old_text);
  // The full listing of the directory would show a leftover temporary file under whatever name it
  // was given.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"summary.json"});
}

// A run's metadata file is replaced at its own name: a link planted there
// goes and what it named is untouched; a regular file keeps its mode.
TEST(MetaFiles, ReplacesTheNameItselfAndKeepsTheMode) {
  TempDir tmp;
  write_text(tmp / "real.json", "old");
  std::filesystem::create_symlink("real.json", tmp / "config.json");
  ASSERT_OK(write_json(tmp.path(), "config.json", core::JsonValue(1.5)));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "config.json"));
  EXPECT_EQ(read_text(tmp / "config.json"), "1.5");
  EXPECT_EQ(read_text(tmp / "real.json"), "old");
  ::chmod((tmp / "config.json").c_str(), 0640);
  ASSERT_OK(write_json(tmp.path(), "config.json", core::JsonValue(2.5)));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "real.json"}));
}

// In the array form values are matched by position, in the order in which the object form writes
// its keys.
TEST(MetaFiles, ReadingAcceptsArrayFormAndNamesMissingKeys) {
  auto arr = parse_run_meta(R"(["2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","p",1.0,"file"])");
  ASSERT_OK(arr);
  EXPECT_EQ(arr->mode, "file");
  // Several keys are absent here; the error names duration_secs, the first of them in written
  // order, and the unknown key does not matter.
  auto missing = parse_summary(R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","extra":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `duration_secs`"), std::string::npos);
  auto io = read_run_meta("/nonexistent/run.meta");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().to_string(), "io error: /nonexistent/run.meta: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace meta_test
}  // namespace zilk::store
