// The shared table of shown values, axes, metric orders and folded alerts
// (tests/core/display_cases.json), which the pages' JavaScript is checked
// against too, and what only the C++ side has.
#include "core/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/decode.h"
#include "core/format.h"
#include "test_util.h"

namespace zilk::core {
namespace display_test {
namespace {

const JsonValue& cases() {
  static const JsonValue doc = [] {
    auto v = json_value_from_text(testing::read_text(std::string(ZILK_SOURCE_DIR) + "/tests/core/display_cases.json"));
    if (!v) throw std::runtime_error(v.error().to_string());
    return *v;
  }();
  return doc;
}

const JsonValue::Array& table(std::string_view name) {
  const JsonValue* t = cases().find(name);
  if (!t || !t->is_array()) throw std::runtime_error("no table " + std::string(name));
  return t->as_array();
}

double number(const JsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_string() && v.as_string() == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (v.is_string() && v.as_string() == "inf") return INFINITY;
  if (v.is_string() && v.as_string() == "-inf") return -INFINITY;
  throw std::runtime_error("not a number: " + to_json_compact(v));
}

std::vector<double> numbers(const JsonValue& v) {
  std::vector<double> out;
  for (const JsonValue& x : v.as_array()) out.push_back(number(x));
  return out;
}

std::vector<std::string> strings(const JsonValue& v) {
  std::vector<std::string> out;
  for (const JsonValue& x : v.as_array()) out.push_back(x.as_string());
  return out;
}

const std::string& text(const JsonValue& c, std::string_view key) { return c.find(key)->as_string(); }

TEST(DisplayCases, Values) {
  ASSERT_GT(table("values").size(), 40u);
  for (const JsonValue& c : table("values")) {
    SCOPED_TRACE(to_json_compact(c));
    EXPECT_EQ(format_metric(text(c, "name"), number(*c.find("value"))), text(c, "shown"));
  }
}

TEST(DisplayCases, Columns) {
  for (const JsonValue& c : table("columns")) {
    SCOPED_TRACE(to_json_compact(c));
    EXPECT_EQ(format_column(numbers(*c.find("values")), unit_of(text(c, "name"))), strings(*c.find("shown")));
  }
}

TEST(DisplayCases, Ticks) {
  for (const JsonValue& c : table("ticks")) {
    SCOPED_TRACE(to_json_compact(c));
    const auto ticks = axis_ticks(number(*c.find("lo")), number(*c.find("hi")),
                                  static_cast<size_t>(c.find("count")->as_uint()));
    EXPECT_EQ(format_ticks(ticks, unit_of(text(c, "name"))), strings(*c.find("shown")));
  }
}

TEST(DisplayCases, DefaultMetricAndOrder) {
  for (const JsonValue& c : table("default_metric")) {
    SCOPED_TRACE(to_json_compact(c));
    const std::optional<size_t> got = default_metric(strings(*c.find("names")));
    const JsonValue* want = c.find("index");
    if (want->is_null()) EXPECT_FALSE(got);
    else EXPECT_EQ(got, std::optional<size_t>(want->as_uint()));
  }
  for (const JsonValue& c : table("order")) {
    SCOPED_TRACE(to_json_compact(c));
    const std::vector<std::string> names = strings(*c.find("names"));
    std::vector<std::string> shown;
    for (size_t i : display_order(names)) shown.push_back(names[i]);
    EXPECT_EQ(shown, strings(*c.find("order")));
  }
}

TEST(DisplayCases, FoldedAlerts) {
  for (const JsonValue& c : table("fold")) {
    SCOPED_TRACE(text(c, "what"));
    std::deque<AlertRecord> alerts;
    for (const JsonValue& a : c.find("alerts")->as_array()) {
      const std::string& sev = text(a, "severity");
      const JsonValue* step = a.find("step");
      alerts.push_back(AlertRecord{sev == "CRITICAL" ? Severity::Critical : sev == "WARNING" ? Severity::Warning : Severity::Info,
                                   text(a, "message"),
                                   step->is_null() ? std::nullopt : std::optional<uint64_t>(step->as_uint())});
    }
    std::vector<std::string> lines;
    for (const FoldedAlert& line : fold_spikes(alerts)) lines.push_back(folded_text(alerts, line));
    EXPECT_EQ(lines, strings(*c.find("lines")));
  }
}

TEST(DisplayCases, SystemPanel) {
  for (const JsonValue& c : table("system")) {
    SCOPED_TRACE(to_json_compact(c));
    std::vector<std::pair<std::string_view, double>> latest;
    for (const JsonValue& p : c.find("latest")->as_array())
      latest.emplace_back(p.as_array()[0].as_string(), number(p.as_array()[1]));
    std::vector<std::string> got, want;
    for (const SystemItem& item : system_panel(latest)) got.push_back(item.label + "=" + item.value);
    for (const JsonValue& p : c.find("items")->as_array())
      want.push_back(p.as_array()[0].as_string() + "=" + p.as_array()[1].as_string());
    EXPECT_EQ(got, want);
  }
}

// A column never mixes notations, whatever the order of its values; a value
// and its column agree when the column needs no other notation.
TEST(FormatColumn, OneNotationDownAColumn) {
  const std::vector<double> mixed = {1005830144, 1006714880, 0.25};
  for (const std::vector<double>& values : {mixed, std::vector<double>{0.25, 1005830144}}) {
    const auto shown = format_column(values, Unit::Plain);
    for (const std::string& s : shown) EXPECT_NE(s.find('e'), std::string::npos) << s;
  }
  EXPECT_EQ(format_column({0.25, 12345}, Unit::Plain), (std::vector<std::string>{"0.25", "12345"}));
}

TEST(FormatNumber, DigitsAndEveryMagnitude) {
  EXPECT_EQ(format_number(0.123456, 2), "0.12");
  EXPECT_EQ(format_number(0.123456, 0), "0.1");  // at least one digit
  EXPECT_EQ(format_number(9.9999e-5, 4), "1e-04");
  // Every power of two shows in one of the two notations, and reads back
  // within its rounding.
  for (int e = -1022; e <= 1023; ++e) {
    const double v = std::ldexp(1.0, e);
    const std::string s = format_number(v);
    SCOPED_TRACE(s);
    EXPECT_LE(std::fabs(std::strtod(s.c_str(), nullptr) - v), v * 5e-4);
  }
}

}  // namespace
}  // namespace display_test
}  // namespace zilk::core
