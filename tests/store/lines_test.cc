#include "store/lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/decode.h"
#include "test_util.h"

namespace zilk::store {
namespace lines_test {
namespace {

namespace fs = std::filesystem;

class LinesTest : public ::testing::Test {
 protected:
  // Each call writes to the same path, so a later text takes the place of the one before.
  fs::path write(const std::string& text) {
    fs::path p = root_ / "rows.jsonl";
    zilk::testing::write_text(p, text);
    return p;
  }

  zilk::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path root_ = tmp_.path();
};

// Comparing bytes tells -0.0 from 0.0, which == would treat as equal. NaN never equals itself and
// may have different bits, so two NaNs of any pattern count as the same.
bool same_number(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Every row the reader returns must be exactly what the general decoder
// makes of the same line, and every line the decoder refuses must fail the
// reader with the decoder's own error: the narrow parser for the writer's
// form may only ever be a shortcut.
TEST_F(LinesTest, ReaderAgreesWithTheGeneralDecoder) {
  const std::vector<std::string> lines = {
      R"({"step":3,"epoch":1,"phase":"EVAL","values":{"loss":0.5,"lr":0.001}})",
      R"({"step":0,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":18446744073709551615,"epoch":4294967295,"phase":"WARMUP","values":{"a":1}})",
      R"({"step":18446744073709551616,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":1,"epoch":4294967296,"phase":"TRAIN","values":{}})",
      R"({"step":01,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":-1,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":1.0,"epoch":0,"phase":"TRAIN","values":{}})",
      R"({"step":1,"epoch":0,"phase":"train","values":{}})",
      R"({"step":1,"epoch":0,"phase":"TR\u0041IN","values":{}})",
      R"({"step":1,"epoch":0,"phase":"CHECKPOINT","values":{"x":null,"y":-0.0,"z":-0}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"b":1.0,"a":2.0}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1.0,"a":2.0}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a\"b":1.0,"a\\b":2.0,"\u00e9":3.0}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"caf)" "\xc3\xa9" R"(":1e-7,"z":1.5e300}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1E+2,"b":2e-2,"c":0.30000000000000004}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":123456789012345678901234567890}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":9007199254740993}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1111111111111111111.7,"b":0.12345678901234567891}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":-9223372036854775809}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1e400}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1e-400,"b":5e-324}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1.}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":.5}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":01}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":+1}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":-}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":nul}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":NaN}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":"1"}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1,}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1}}})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1}, "extra":true})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1},"step":2})",
      R"({"values":{"a":1},"phase":"EVAL","epoch":2,"step":9})",
      R"({"step":2,"values":{"a":1}})",
      R"({"values":{"a":1},"step":4,"phase":"EVAL"})",
      R"({ "step": 1, "epoch": 0, "phase": "TEST", "values": { "a": 1 } })",
      R"([4,0,"TRAIN",{"a":1.5}])",
      R"({"step":1,"epoch":0,"phase":"TEST"})",
      R"({"step":1,"epoch":0,"phase":"TEST","values":{"a":1}})" "x",
      "{\"step\":1,\"epoch\":0,\"phase\":\"TEST\",\"values\":{\"a\tb\":1}}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto expect = core::metric_record_from_json(line, core::MetricRowOptions{.null_as_nan = true, .lenient = true, .fast_path = false});
    const fs::path file = write(line + "\n");
    auto rows = MetricRowReader::open(file);
    ASSERT_TRUE(rows);
    auto got = rows->next();
    if (!expect) {
      ASSERT_FALSE(got) << "reader accepted a line the decoder refuses: " << expect.error().to_string();
      EXPECT_EQ(got.error().to_string(), expect.error().with_path(file).to_string());
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    const MetricRow* row = *got;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->step, expect->step);
    EXPECT_EQ(row->epoch, expect->epoch);
    EXPECT_EQ(row->phase, expect->phase);
    ASSERT_EQ(row->values.size(), expect->values.size());
    size_t i = 0;
    for (const auto& [name, value] : expect->values) {
      EXPECT_EQ(row->values[i].first, name);
      EXPECT_TRUE(same_number(row->values[i].second, value))
          << name << ": " << row->values[i].second << " vs " << value;
      ++i;
    }
    auto end = rows->next();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
  }
}

TEST_F(LinesTest, LineReaderSplitsOnLineFeedsAndDropsCarriageReturns) {
  std::string big(LineReader::kBufferSize * 2 + 17, 'x');
  // One carriage return is dropped, and only directly before a line feed: "b\r\r\n" gives "b\r",
  // and the unterminated "last\r" keeps its own. The long line exceeds two buffers, so it cannot
  // fit in a single fill.
  auto lines = LineReader::open(write("a\r\n\nb\r\r\n" + big + "\nlast\r"));
  ASSERT_TRUE(lines);
  struct Want {
    std::string text;
    bool terminated;
  };
  const std::vector<Want> want = {{"a", true}, {"", true}, {"b\r", true}, {big, true}, {"last\r", false}};
  for (const Want& w : want) {
    auto l = lines->next();
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->has_value());
    EXPECT_EQ((*l)->text, w.text);
    EXPECT_EQ((*l)->terminated, w.terminated);
  }
  auto end = lines->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(NameIndexTest, DenseIndexesInOrderOfFirstAppearance) {
  NameIndex idx;
  bool fresh = false;
  // The first argument is the name's position in its row, the result its lasting index. The
  // position never decides the index: "a" gets 1 at position 1 and again at position 0.
  EXPECT_EQ(idx.intern(0, "b", &fresh), 0u);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(idx.intern(1, "a", &fresh), 1u);
  EXPECT_TRUE(fresh);
  // Same names at other positions than last time, and a new one.
  EXPECT_EQ(idx.intern(0, "a", &fresh), 1u);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(idx.intern(1, "c", &fresh), 2u);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(idx.intern(2, "b", &fresh), 0u);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(idx.find(0, "a"), 1u);
  // Looking up an unknown name must not add it, as the final list without "zz" confirms.
  EXPECT_EQ(idx.find(0, "zz"), NameIndex::npos);
  EXPECT_EQ(idx.find(0, "a"), 1u);
  EXPECT_EQ(idx.names(), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace lines_test
}  // namespace zilk::store
