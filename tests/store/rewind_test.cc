#include "store/rewind.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/decode.h"
#include "test_util.h"

namespace zilk::store {
namespace rewind_test {
namespace {

namespace fs = std::filesystem;

// Which rows the rule keeps, straight from its definition: row i goes when
// a later rewind j (a step below the row before it) has a step at or below i's.
std::vector<bool> kept_by_definition(const std::vector<uint64_t>& steps) {
  std::vector<bool> kept(steps.size(), true);
  for (size_t i = 0; i < steps.size(); ++i)
    for (size_t j = i + 1; j < steps.size(); ++j)
      if (steps[j] < steps[j - 1] && steps[j] <= steps[i]) kept[i] = false;
  return kept;
}

std::vector<bool> kept_by_index(const std::vector<uint64_t>& steps) {
  RewindIndex index;
  for (size_t i = 0; i < steps.size(); ++i) index.note(10 * i, steps[i]);
  RewindIndex::Cursor cursor(index);
  std::vector<bool> kept;
  for (size_t i = 0; i < steps.size(); ++i) kept.push_back(!cursor.superseded(10 * i, steps[i]));
  return kept;
}

TEST(RewindIndex, AgreesWithTheRuleOnRandomHistories) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 3000; ++round) {
    // Mostly rising steps with repeats and jumps back, as resumed jobs log them.
    std::vector<uint64_t> steps;
    uint64_t step = rng() % 3;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = rng() % 10;
      if (r < 6) ++step;
      else if (r < 8) step -= std::min<uint64_t>(step, rng() % 8);
      steps.push_back(step);
    }
    SCOPED_TRACE(::testing::PrintToString(steps));
    ASSERT_EQ(kept_by_index(steps), kept_by_definition(steps));
  }
}

TEST(RewindIndex, TheRulesOwnExamples) {
  const std::vector<uint64_t> one = {0, 1, 2, 3, 4, 5, 3, 4, 5, 6};
  EXPECT_EQ(kept_by_index(one), (std::vector<bool>{1, 1, 1, 0, 0, 0, 1, 1, 1, 1}));
  std::vector<uint64_t> two;
  for (uint64_t s = 0; s <= 9; ++s) two.push_back(s);
  for (uint64_t s = 5; s <= 7; ++s) two.push_back(s);
  for (uint64_t s = 2; s <= 12; ++s) two.push_back(s);
  std::vector<uint64_t> shown;
  const auto kept = kept_by_index(two);
  for (size_t i = 0; i < two.size(); ++i)
    if (kept[i]) shown.push_back(two[i]);
  EXPECT_EQ(shown, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_FALSE(kept[2]);  // the first attempt's 2 gave way to the last one's
  RewindIndex flat;
  for (uint64_t s : {3, 3, 3, 4, 4}) flat.note(s, s);
  EXPECT_FALSE(flat.any());
}

// The step read off the front of a line is the decoder's whenever the
// decoder takes the line.
TEST(LeadingStep, AgreesWithTheDecoder) {
  const std::vector<std::string> lines = {
      R"({"step":0,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":42,"epoch":1,"phase":"EVAL","values":{"a":1}})",
      R"({"step":18446744073709551615,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":18446744073709551616,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":99999999999999999999,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":01,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":-1,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":1.5,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":1e2,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":7,"step":9,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":7,"epoch":0,"phase":"TRAIN","values":{},"step":9})",
      R"({"epoch":0,"step":5,"phase":"TRAIN","values":{}})",
      R"( {"step":5,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({ "step":5,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":5 ,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":5})",
      R"({"step":)",
      R"({"step":5,)",
      "",
  };
  core::JsonReader json;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const auto quick = leading_step(line);
    auto row = json.read_metric_row(line, core::MetricRowOptions{.null_as_nan = true});
    if (row && quick) {
      EXPECT_EQ(*quick, (*row)->step);
    }
  }
  EXPECT_EQ(leading_step(lines[1]), std::optional<uint64_t>(42));
  EXPECT_EQ(leading_step(lines[2]), std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(leading_step(lines[3]), std::nullopt);
}

class ShownRowsTest : public ::testing::Test {
 protected:
  std::vector<uint64_t> shown_steps(const fs::path& file, const RewindScan& scan) {
    std::vector<uint64_t> steps;
    auto rows = ShownRowReader::open(file, scan);
    EXPECT_TRUE(rows);
    for (;;) {
      auto row = rows->next();
      EXPECT_TRUE(row) << row.error().to_string();
      if (!row || *row == nullptr) break;
      steps.push_back((*row)->step);
    }
    return steps;
  }
  static std::string row(uint64_t step) {
    return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{"a":1}})" "\n";
  }
  zilk::testing::TempDir tmp_;
};

TEST_F(ShownRowsTest, ReadsTheFileAsTheFirstPassFoundIt) {
  const fs::path file = tmp_.path() / "m.jsonl";
  // Rows in the writer's form and in others the decoder takes, a blank line,
  // and a last row still being written that would be a rewind.
  zilk::testing::write_text(file, row(0) + row(1) + "  " + row(2) + "\n" + row(3) +
                                      R"({ "step" : 1, "epoch":0,"phase":"TRAIN","values":{}})" "\n" + row(2) +
                                      R"({"step":0,"epoch":0,"pha)");
  auto scan = scan_rewinds(file);
  ASSERT_TRUE(scan) << scan.error().to_string();
  EXPECT_TRUE(scan->index.any());
  EXPECT_EQ(shown_steps(file, *scan), (std::vector<uint64_t>{0, 1, 2}));

  // Rows appended after the first pass wait for the next read, even one
  // that finishes the line that was being written.
  const std::string whole = zilk::testing::read_text(file);
  zilk::testing::write_text(file, whole + R"(se":"TRAIN","values":{}})" "\n" + row(0));
  EXPECT_EQ(shown_steps(file, *scan), (std::vector<uint64_t>{0, 1, 2}));
  auto again = scan_rewinds(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(shown_steps(file, *again), (std::vector<uint64_t>{0, 0}));
}

TEST_F(ShownRowsTest, ABadLineIsStillReportedAfterTheFirstPass) {
  const fs::path file = tmp_.path() / "m.jsonl";
  zilk::testing::write_text(file, row(0) + row(1) + "nope\n");
  auto scan = scan_rewinds(file);
  ASSERT_TRUE(scan);
  auto rows = ShownRowReader::open(file, *scan);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->next());
  ASSERT_TRUE(rows->next());
  auto bad = rows->next();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("line 3"), std::string::npos) << bad.error().to_string();
}

}  // namespace
}  // namespace rewind_test
}  // namespace zilk::store
