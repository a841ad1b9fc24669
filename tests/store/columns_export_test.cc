#include "store/columns_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/decode.h"
#include "store/export.h"
#include "test_util.h"

namespace zilk::store {
namespace columns_export_test {
namespace {

namespace fs = std::filesystem;

const core::JsonValue& member(const core::JsonValue& v, const std::string& key) {
  static const core::JsonValue kNull;
  for (const auto& [k, child] : v.as_object())
    if (k == key) return child;
  ADD_FAILURE() << "no " << key;
  return kNull;
}

// The export read back as its header says.
struct Decoded {
  std::string header;
  std::vector<std::string> names;  // the metric columns
  std::vector<uint64_t> steps, epochs;
  std::vector<std::string> phases;
  std::vector<double> times;
  std::vector<std::vector<double>> values;
};

Decoded decode(const std::string& bytes) {
  Decoded d;
  const size_t nl = bytes.find('\n');
  EXPECT_NE(nl, std::string::npos);
  EXPECT_EQ((nl + 1) % 8, 0u) << "the columns start 8-aligned";
  d.header = bytes.substr(0, nl);
  auto doc = core::json_value_from_text(d.header);
  EXPECT_TRUE(doc) << d.header;
  if (!doc) return d;
  const core::JsonValue& rows = member(*doc, "rows");
  const uint64_t n = rows.is_uint() ? rows.as_uint() : static_cast<uint64_t>(rows.as_double());
  const auto& columns = member(*doc, "columns").as_array();
  size_t at = nl + 1;
  auto take = [&](auto& out, size_t width) {
    out.resize(n);
    EXPECT_LE(at + n * width, bytes.size());
    if (at + n * width <= bytes.size()) std::memcpy(out.data(), bytes.data() + at, n * width);
    at += n * width;
  };
  std::vector<std::string> phase_names;
  for (const auto& c : columns) {
    const std::string name = member(c, "name").as_string(), type = member(c, "type").as_string();
    if (type == "u64") {
      take(name == "step" ? d.steps : d.epochs, 8);
    } else if (type == "u8") {
      for (const auto& v : member(c, "values").as_array()) phase_names.push_back(v.as_string());
      std::vector<uint8_t> codes;
      take(codes, 1);
      at = (at + 7) / 8 * 8;
      for (uint8_t code : codes) d.phases.push_back(code < phase_names.size() ? phase_names[code] : "?");
    } else if (name == "time") {
      EXPECT_EQ(type, "f64");
      take(d.times, 8);
    } else {
      EXPECT_EQ(type, "f64");
      d.names.push_back(name);
      d.values.emplace_back();
      take(d.values.back(), 8);
    }
  }
  EXPECT_EQ(at, bytes.size()) << "nothing after the last column";
  return d;
}

std::string columns_of(const fs::path& path, uint64_t chunk = kChunkBytes, SkippedLines* skipped = nullptr) {
  StringSink out;
  auto n = export_columns(path, out, chunk, skipped);
  EXPECT_TRUE(n) << n.error().to_string();
  return out.str();
}

// The same values as the CSV export gives, by their CSV text (NaN for null
// and empty for a value a row lacks, as the CSV writes them); `runtime`
// empty, as for a metrics file without its run.meta.
std::string as_csv(const Decoded& d) {
  std::string out = "step,epoch,phase,time,runtime";
  for (const std::string& name : d.names) out += "," + name;
  out += "\n";
  for (size_t r = 0; r < d.steps.size(); ++r) {
    out += std::to_string(d.steps[r]) + "," + std::to_string(d.epochs[r]) + "," + d.phases[r] + ",";
    if (!std::isnan(d.times[r])) out += core::plain_number(d.times[r]);
    out += ",";
    for (const auto& column : d.values) {
      out += ",";
      if (!std::isnan(column[r])) out += core::plain_number(column[r]);
    }
    out += "\n";
  }
  return out;
}

TEST(ColumnsExport, TheRowsOfTheCsvExportAsNumbers) {
  zilk::testing::TempDir tmp;
  const fs::path run = zilk::testing::write_under(
      tmp.path(), "run/metrics.jsonl",
      R"({"step":0,"epoch":0,"phase":"TRAIN","values":{"loss":2.5,"lr":0.001}})" "\n"
      R"({"step":1,"epoch":0,"phase":"EVAL","values":{"val/acc":0.25},"time":1767571200.125})" "\n"
      R"({"step":7,"epoch":3,"phase":"WARMUP","values":{"loss":1e-300}})" "\n"
      R"({"step":18446744073709551615,"values":{"a,b":-0.0}})" "\n"
      R"({"step":9,"epoch":1,"phase":"TRAIN","values":{}})" "\n"
      R"({"step":10,"epoch":1,"phase":"TR)");  // still being written
  const Decoded d = decode(columns_of(run.parent_path()));
  EXPECT_EQ(d.names, (std::vector<std::string>{"loss", "lr", "val/acc", "a,b"}));
  EXPECT_EQ(d.steps, (std::vector<uint64_t>{0, 1, 7, 18446744073709551615ull, 9}));
  EXPECT_EQ(d.epochs, (std::vector<uint64_t>{0, 0, 3, 0, 1}));
  EXPECT_EQ(d.phases, (std::vector<std::string>{"TRAIN", "EVAL", "WARMUP", "TRAIN", "TRAIN"}));
  ASSERT_EQ(d.values.size(), 4u);
  EXPECT_EQ(d.values[0][0], 2.5);
  EXPECT_EQ(d.values[0][2], 1e-300);
  EXPECT_TRUE(std::isnan(d.values[0][1]));
  EXPECT_TRUE(std::signbit(d.values[3][3]));
  // Value for value what the CSV export writes.
  StringSink csv;
  ASSERT_TRUE(export_csv(run, csv));
  std::string want = csv.str();
  EXPECT_EQ(as_csv(d), want.replace(want.find("\"a,b\""), 5, "a,b"));

  // No rows: the header alone, every column empty.
  const fs::path empty = zilk::testing::write_under(tmp.path(), "empty/metrics.jsonl", "\n");
  const Decoded none = decode(columns_of(empty));
  EXPECT_TRUE(none.steps.empty());
  EXPECT_TRUE(none.names.empty());
}

// Every range size gives the same bytes, and a restarted run reads as the
// rows it keeps.
TEST(ColumnsExport, RangesAndRewindsReadAsOnePass) {
  for (const zilk::testing::RewindCase& c : zilk::testing::rewind_cases()) {
    SCOPED_TRACE(c.label);
    zilk::testing::TempDir tmp;
    const zilk::testing::RewindFiles f = zilk::testing::rewind_files(c);
    zilk::testing::write_under(tmp.path(), "full/metrics.jsonl", f.full);
    zilk::testing::write_under(tmp.path(), "full/run.meta", f.meta);
    zilk::testing::write_under(tmp.path(), "kept/metrics.jsonl", f.shown);
    const std::string kept = columns_of(tmp.path() / "kept");
    EXPECT_EQ(decode(kept).steps.size(), f.shown_rows);
    for (const uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{64}, kChunkBytes}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(columns_of(tmp.path() / "full", chunk), kept);
    }
  }
}

TEST(ColumnsExport, ALineThatDoesNotReadIsNamedOrGonePast) {
  zilk::testing::TempDir tmp;
  std::string text;
  for (int i = 0; i < 50; ++i) text += R"({"step":)" + std::to_string(i) + R"(,"values":{"x":1}})" "\n";
  text += "nope\n";
  for (int i = 50; i < 60; ++i) text += R"({"step":)" + std::to_string(i) + R"(,"values":{"y":2}})" "\n";
  const fs::path file = zilk::testing::write_under(tmp.path(), "run/metrics.jsonl", text);
  for (const uint64_t chunk : {uint64_t{100}, kChunkBytes}) {
    SCOPED_TRACE(chunk);
    StringSink out;
    auto failed = export_columns(file, out, chunk);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("metrics.jsonl: expected ident at line 51 column 1"), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(out.str(), "");  // nothing written
    SkippedLines skipped;
    const Decoded d = decode(columns_of(file, chunk, &skipped));
    EXPECT_EQ(d.steps.size(), 60u);
    EXPECT_EQ(d.names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(skipped.count, 1u);
    EXPECT_EQ(skipped.first_line, 51u);
  }
}

}  // namespace
}  // namespace columns_export_test
}  // namespace zilk::store
