#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_put.h"
#include "core/json_writer.h"
#include "core/types.h"
#include "json_numbers.h"

namespace zilk::core {
namespace json_test {
namespace {

std::string json_number(double v) {
  std::string s;
  append_json_number(s, v);
  return s;
}

// The rows sit around the switches of notation: 1e15 is still written out with ".0" while 1e16
// takes an exponent, and 0.00001 stays plain while 1e-6 does not. Negative zero keeps its sign,
// and NaN and both infinities become null.
TEST(JsonNumber, ShortestRoundTripWithFractionOrExponent) {
  struct Case { double v; const char* want; };
  const Case cases[] = {
      {1.0, "1.0"},          {0.25, "0.25"},        {1e-7, "1e-7"},       {1.5e300, "1.5e300"},
      {0.1, "0.1"},          {-2.5, "-2.5"},        {0.0, "0.0"},         {-0.0, "-0.0"},
      {100.0, "100.0"},      {1e15, "1000000000000000.0"},              {1e16, "1e16"},
      {1.25e16, "1.25e16"},  {0.0001, "0.0001"},    {0.00001, "0.00001"}, {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},        {123456.789, "123456.789"},                {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json_number(c.v), c.want);
    // Null does not read back as the number it replaced, so only finite values are parsed again.
    // This comparison treats -0.0 and 0.0 as equal, which leaves the sign of zero to the text
    // check above.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(json_number(c.v).c_str(), nullptr), c.v);
    }
  }
}

// Every fast path (integers, values with few digits) writes the bytes of
// the general algorithm.
TEST(JsonNumber, FastPathsWriteTheSameBytesAsTheGeneralAlgorithm) {
  for (double v : zilk::testing::hard_doubles()) {
    const std::string want = zilk::testing::reference_json_number(v);
    std::string got;
    append_json_number(got, v);
    ASSERT_EQ(got, want) << std::hexfloat << v;
    // The return value marks where the text ends, so the buffer needs no terminating NUL. It gets
    // the negated value, so it must also have room for a minus sign.
    char buf[kMaxJsonNumber];
    ASSERT_EQ(std::string(buf, write_json_number(buf, -v)), zilk::testing::reference_json_number(-v)) << std::hexfloat << v;
  }
}

// A time's fast form (whole microseconds) writes the bytes of the general
// one: times of six places, fewer, none, near the range's ends, and values
// just off whole microseconds (which take the general form).
TEST(JsonNumber, TimesWriteTheSameBytesAsAnyNumber) {
  std::mt19937_64 gen(7);
  std::vector<double> times = {1.0, 1.5, 7.25, 1767571200.0, 1767571200.5, 1767571200.000001, 1767571200.123456,
                               1767571200.10001, 999999999.999999, 4294967295.999999, 4294967296.0, 0.5, 0.000001,
                               std::nextafter(1767571200.123456, 2e9), std::nextafter(1767571200.123456, 0.0)};
  for (int i = 0; i < 200000; ++i) {
    const uint64_t us = gen() % (uint64_t{4294967296} * 1000000);
    times.push_back(static_cast<double>(us) / 1e6);
    times.push_back(std::uniform_real_distribution<double>(1.0, 4294967296.0)(gen));
  }
  for (const double t : times) {
    char got[kMaxJsonNumber], want[kMaxJsonNumber];
    ASSERT_EQ(std::string(got, put::time_number(got, t)), std::string(want, write_json_number(want, t)))
        << std::hexfloat << t;
  }
}

// Every binary exponent, with significands at the ends of their range and
// at random, and decimals of 16 and 17 digits (most real metrics), written
// as the reference writes them. Covers the interval reasoning's table from
// end to end and the cases it hands back (powers of two, subnormals,
// integers past 2^53).
TEST(JsonNumber, ShortestDigitsAtEveryExponentAreTheReferences) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(16);
  const uint64_t mask = (uint64_t{1} << 52) - 1;
  std::vector<double> values;
  // Exponent field 0 holds zero and the subnormals. The loop stops before 2047, which encodes
  // infinity and NaN.
  for (uint64_t biased = 0; biased < 2047; ++biased) {
    // Fraction 0 makes a power of two, where the gap to the next double below is usually half the
    // gap above. The others lie at both ends of the 52-bit range and at its middle.
    std::vector<uint64_t> fractions = {0, 1, 2, mask, mask - 1, uint64_t{1} << 51};
    for (int i = 0; i < 40; ++i) fractions.push_back(rng() & mask);
    for (uint64_t f : fractions) {
      // The shift binds tighter than the OR. Field 1023 with fraction 1 << 51 gives 1.5, and the
      // sign bit stays clear, so these values are never negative.
      const uint64_t bits = biased << 52 | f;
      double v;
      std::memcpy(&v, &bits, sizeof v);
      values.push_back(v);
    }
  }
  for (int i = 0; i < 100000; ++i) {
    // The sum runs from 10^15 to 10^17 - 1, which is 16 or 17 digits.
    const uint64_t digits = 1000000000000000 + rng() % 99000000000000000;
    // The remainder becomes an int before 50 is taken away, because an unsigned result would wrap
    // below zero. Exponents therefore run from -50 to 29.
    values.push_back(std::strtod((std::to_string(digits) + "e" + std::to_string(int(rng() % 80) - 50)).c_str(), nullptr));
  }
  for (double v : values) {
    // Exponent field 0 with fraction 0 is zero, whose text the fixed tables check for both signs.
    if (v == 0) continue;
    char buf[kMaxJsonNumber];
    ASSERT_EQ(std::string(buf, write_json_number(buf, v)), zilk::testing::reference_json_number(v)) << std::hexfloat << v;
    std::string plain;
    append_plain_number(plain, -v);
    ASSERT_EQ(plain, zilk::testing::reference_plain_number(-v)) << std::hexfloat << v;
  }
}

// Unsigned integers (steps, epochs, ids, counts) at every length, and at the
// ends of the wide path.
TEST(JsonNumber, UnsignedIntegersAreTheirDigits) {
  std::vector<uint64_t> values = {0, 9, 10, 99, 100, 10000000000000000, 99999999999999999, 100000000000000000,
                                  UINT64_MAX};
  std::mt19937_64 rng(3);
  // p is 10^e. For e = 2 the list adds 100, 99, 101, 700 and 999, and the random values have three
  // digits. At e = 19 some products wrap modulo 2^64, which is harmless because the expected text
  // is made from the same wrapped value.
  for (uint64_t p = 1, e = 0; e < 20; ++e, p *= 10) {
    values.insert(values.end(), {p, p - 1, p + 1, 7 * p, p * 10 - 1});
    for (int i = 0; i < 50; ++i) values.push_back(p + rng() % (p * 9));
  }
  for (uint64_t v : values) {
    // UINT64_MAX is 18446744073709551615, exactly 20 digits, so the buffer has no room for a
    // terminator.
    char buf[20];
    ASSERT_EQ(std::string(buf, write_json_uint(buf, v)), std::to_string(v));
  }
}

// The plain form of every hard double, both signs, is the obvious layout
// of the shortest round-trip digits.
TEST(JsonNumber, PlainFormLaysOutTheShortestDigits) {
  std::vector<double> values = zilk::testing::hard_doubles();
  values.insert(values.end(), {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity(), 1e-300, 1e300, 123456789012345678.0});
  for (double v : values) {
    for (double x : {v, -v}) {
      // Starting from "x" shows that the writer appends and leaves earlier text alone.
      std::string got = "x";
      append_plain_number(got, x);
      ASSERT_EQ(got, "x" + zilk::testing::reference_plain_number(x)) << std::hexfloat << x;
    }
  }
}

TEST(JsonNumber, PlainFormNeverUsesAnExponent) {
  struct Case { double v; const char* want; };
  // Unlike the JSON form, whole numbers carry no ".0" and NaN is spelled out instead of becoming
  // null. Negative zero still keeps its sign.
  const Case cases[] = {{1.0, "1"},       {0.5, "0.5"},   {1e-7, "0.0000001"}, {-0.0, "-0"},
                        {3.0, "3"},       {0.1, "0.1"},   {1e21, "1000000000000000000000"},
                        {-12.75, "-12.75"}, {std::nan(""), "NaN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(plain_number(c.v), c.want);
  }
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  std::string s;
  append_json_string(s, "a\"b\\c\nd\te\x01\x1f\x7f é—");
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f é—\"");
}

TEST(JsonValueWriting, CompactAndPretty) {
  // Of the two "b" entries the later one wins, so the array is gone and true remains. The keys
  // come out sorted, although "b" was given first.
  JsonValue v = JsonValue::object_sorted({{"b", JsonValue(JsonValue::Array{1, 2.5, nullptr})},
                                          {"a", JsonValue(JsonValue::Object{})},
                                          {"b", true},
                                          {"c", JsonValue(JsonValue::Array{})}});
  EXPECT_EQ(to_json_compact(v), R"({"a":{},"b":true,"c":[]})");
  // An object built directly keeps the order it was given, so "k" stays ahead of "e". Empty
  // containers stay on one line even in the pretty form.
  JsonValue nested(JsonValue::Object{{"k", JsonValue(JsonValue::Array{1, "x"})}, {"e", JsonValue(JsonValue::Object{})}});
  EXPECT_EQ(to_json_pretty(nested), "{\n  \"k\": [\n    1,\n    \"x\"\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(to_json_pretty(JsonValue()), "null");
}

TEST(EventWriting, WritesEveryVariantInItsFixedForm) {
  Uuid id = *Uuid::parse("2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50");
  struct Case { Event e; const char* want; };
  // An alert without a step leaves the key out, whereas a null config is written as null. Batches
  // and registrations write pairs of id and value or name as two-element arrays, and a NaN metric
  // value becomes null.
  const Case cases[] = {
      {Metric{MetricId{0}, 2.5, 10, 0, Phase::Train},
       R"({"type":"METRIC","data":{"id":0,"value":2.5,"step":10,"epoch":0,"phase":"TRAIN"}})"},
      {MetricsBatch{3, 1, Phase::Eval, {{MetricId{0}, 0.5}, {MetricId{1}, 0.001}}},
       R"({"type":"METRICS_BATCH","data":{"step":3,"epoch":1,"phase":"EVAL","values":[[0,0.5],[1,0.001]]}})"},
      {PhaseChange{Phase::Eval}, R"({"type":"PHASE_CHANGE","data":"EVAL"})"},
      {Checkpoint{"ckpt/step_100.pt", 100}, R"({"type":"CHECKPOINT","data":{"path":"ckpt/step_100.pt","step":100}})"},
      {ConfigPatch{JsonValue::object_sorted({{"z", 1}, {"a", -2}})}, R"({"type":"CONFIG_PATCH","data":{"a":-2,"z":1}})"},
      {Alert{{Severity::Warning, "Loss spiked at step 7 (z-score 5.2) — this may be a transient blip.", 7}},
       R"({"type":"ALERT","data":{"severity":"WARNING","message":"Loss spiked at step 7 (z-score 5.2) — this may be a transient blip.","step":7}})"},
      {Alert{{Severity::Info, "x", std::nullopt}}, R"({"type":"ALERT","data":{"severity":"INFO","message":"x"}})"},
      {RunStarted{{id, "p", JsonValue(), 1.5}},
       R"({"type":"RUN_STARTED","data":{"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","config":null,"start_time_secs":1.5}})"},
      {MetricsRegistered{{{MetricId{0}, "loss"}, {MetricId{1}, "lr"}}},
       R"({"type":"METRICS_REGISTERED","data":{"names":[[0,"loss"],[1,"lr"]]}})"},
      {RunFinished{12.5, FinishReason::Completed}, R"({"type":"RUN_FINISHED","data":{"duration_secs":12.5,"reason":"COMPLETED"}})"},
      {Metric{MetricId{1}, std::nan(""), 2, 0, Phase::Train},
       R"({"type":"METRIC","data":{"id":1,"value":null,"step":2,"epoch":0,"phase":"TRAIN"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_json(c.e), c.want);
    std::string appended = "prefix";  // appended after what is there
    append_json(appended, c.e);
    EXPECT_EQ(appended, std::string("prefix") + c.want);
  }
}

// Metric names are escaped as every other JSON string, in both writers.
TEST(EventWriting, MetricRowNamesAreEscapedAsJsonStrings) {
  MetricRecord r{7, 2, Phase::Warmup, {}};
  for (const char* name : {"plain", "q\"uote", "back\\slash", "new\nline", "tab\t", "\x01ctl\x1f", "caf\xc3\xa9", ""})
    r.values[name] = 0.5;
  std::string want = R"({"step":7,"epoch":2,"phase":"WARMUP","values":{)";
  bool first = true;
  // The expected text follows the record's own iteration order, so this test checks escaping
  // alone. Key order is checked separately, with literal text.
  for (const auto& [name, v] : r.values) {
    if (!first) want += ',';
    first = false;
    append_json_string(want, name);
    want += ":0.5";
  }
  want += "}}";
  EXPECT_EQ(to_json(r), want);
}

TEST(EventWriting, MetricRecordKeysComeOutInByteOrder) {
  MetricRecord r{3, 1, Phase::Eval, {}};
  r.values["lr"] = 0.001;
  r.values["loss"] = 0.5;
  // Upper case sorts before lower case in byte order, so "Zeta" comes first although it was added
  // last. "loss" precedes "lr" because 'o' is below 'r'.
  r.values["Zeta"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json(r), R"({"step":3,"epoch":1,"phase":"EVAL","values":{"Zeta":null,"loss":0.5,"lr":0.001}})");
}

// The writer places every comma and colon, at any depth, and writes each
// value in the system's forms; what was in the string before is kept.
TEST(JsonWriter, WritesCompactDocumentsMemberByMember) {
  struct Case {
    const char* what;
    void (*write)(JsonWriter&);
    const char* want;
  };
  const Case cases[] = {
      {"empty containers", [](JsonWriter& w) { w.begin_object().key("a").begin_array().end_array().key("o").begin_object().end_object().end_object(); },
       R"({"a":[],"o":{}})"},
      {"every scalar",
       [](JsonWriter& w) {
         w.begin_array().string("t\"\n").number(0.1).number(1.0).number(-std::numeric_limits<double>::infinity());
         w.number(std::nan("")).number(std::optional<double>()).number(std::optional<double>(2.5));
         w.uint(0).uint(UINT64_MAX).uint(std::optional<uint64_t>()).boolean(true).boolean(false).null().end_array();
       },
       R"(["t\"\n",0.1,1.0,null,null,null,2.5,0,18446744073709551615,null,true,false,null])"},
      {"nested in arrays and objects",
       [](JsonWriter& w) {
         w.begin_object().key("k\"").begin_array().begin_array().uint(1).uint(2).end_array().begin_object().key("x").null();
         w.end_object().begin_array().end_array().end_array().key("v").value(JsonValue(JsonValue::Object{{"a", 1}}));
         w.key("z").uint(3).end_object();
       },
       R"({"k\"":[[1,2],{"x":null},[]],"v":{"a":1},"z":3})"},
      {"values one after another at the top", [](JsonWriter& w) { w.uint(1).begin_object().end_object(); }, "1,{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "kept";
    JsonWriter w(out);
    c.write(w);
    EXPECT_EQ(out, std::string("kept") + c.want);
  }
}

TEST(Uuid, ParsesEveryStandardTextFormAndWritesLowerHyphenated) {
  const std::string canonical = "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50";
  for (std::string text : {canonical, std::string("2F1D0C7A5B7E4D2A9C1E0A6B2D3E4F50"),
                           "{" + canonical + "}", "urn:uuid:" + canonical}) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->to_string(), canonical);
  }
  // The first text is one digit short. The second has the right length, 32 digits and four
  // hyphens, but one hyphen is misplaced, so counting characters would not be enough to reject it.
  EXPECT_FALSE(Uuid::parse("2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f5"));
  EXPECT_FALSE(Uuid::parse("2f1d0c7a5b7e-4d2a-9c1e-0a6b2d3e4f50-"));
  const Uuid r = Uuid::random_v4();
  EXPECT_EQ(r.bytes[6] >> 4, 4);        // version 4
  EXPECT_EQ(r.bytes[8] & 0xc0, 0x80);   // RFC 4122 variant
}

}  // namespace
}  // namespace json_test
}  // namespace zilk::core
