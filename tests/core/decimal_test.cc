#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/decimal.h"
#include "core/json.h"

namespace zilk::core {
namespace decimal_test {
namespace {

// What std::from_chars reads from `text`, which must be a JSON number.
double reference(const std::string& text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(ptr, text.data() + text.size()) << text;
  return v;
}

// Whether to_double took `text`; when it did, its value must be the
// reference's, bit for bit.
bool agrees(const std::string& text) {
  const char* end = text.data() + text.size();
  JsonNumber n;
  EXPECT_EQ(scan_json_number(text.data(), text.data(), end, n), end) << text;
  double got = 0;
  if (!to_double(n, got)) return false;
  const double want = reference(text);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << std::hexfloat << got << " against " << want;
  return true;
}

TEST(ToDouble, TakesOrLeavesEachCase) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"0", true}, {"-0", true}, {"0.0", true}, {"-0.000", true}, {"1", true}, {"-1.5", true},
      {"0.1", true}, {"1e22", true}, {"123456789012345678", true},
      {"1e23", false},              // 5^23 2^23 with 5^23 of 54 bits: exactly halfway
      {"9007199254740993", false},  // 2^53 + 1, halfway between 2^53 and 2^53 + 2
      {"9007199254740995", false},  // 2^53 + 3
      {"9007199254740994", true},
      {"0.30000000000000004", true}, {"1.7976931348623157e308", true}, {"-2.5E-3", true}, {"4.9e+1", true},
      {"1234567890123456789", true},            // 19 digits
      {"12345678901234567890", false},          // 20: left to from_chars
      {"0.00000000001234567890123456789", true},  // leading zeros are not significant
      {"1.7976931348623159e308", false},        // beyond the largest double
      {"2.2250738585072011e-308", false},       // subnormal
      {"1e-400", false}, {"1e400", false}, {"1e999999999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agrees(c.text), c.taken) << c.text;
}

// Exact halfway cases need ties to even, which the 128-bit product cannot
// tell from nearly halfway: those are left, their neighbours taken.
TEST(ToDouble, LeavesExactTiesAndTakesTheirNeighbours) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const int sh = static_cast<int>(rng() % 10);  // doubles in [2^(53+sh), 2^(54+sh)) lie 2^(sh+1) apart
    const uint64_t below = (uint64_t{1} << (53 + sh)) + ((rng() & ((uint64_t{1} << 52) - 1)) << (sh + 1));
    const uint64_t tie = below + (uint64_t{1} << sh);
    EXPECT_FALSE(agrees(std::to_string(tie)));
    EXPECT_TRUE(agrees(std::to_string(tie - 1)));
    EXPECT_TRUE(agrees(std::to_string(tie + 1)));
    EXPECT_TRUE(agrees(std::to_string(tie + 1) + "e-30"));
    EXPECT_TRUE(agrees(std::to_string(below) + "e7"));
  }
}

// Every written form, and decimals of every length, point and exponent.
TEST(ToDouble, AgreesWithFromCharsEverywhere) {
  std::mt19937_64 rng(11);
  long taken = 0, shortest = 0;
  char buf[kMaxJsonNumber];
  for (int i = 0; i < 200000; ++i) {
    const uint64_t biased = 1 + rng() % 2046;
    const uint64_t bits = (rng() & (uint64_t{1} << 63)) | biased << 52 | (rng() & ((uint64_t{1} << 52) - 1));
    double v;
    std::memcpy(&v, &bits, sizeof v);
    const std::string json(buf, write_json_number(buf, v));
    std::string plain;
    append_plain_number(plain, v);
    // The written forms of values of training-like size are all taken.
    const bool ordinary = std::fabs(v) > 1e-200 && std::fabs(v) < 1e200;
    shortest += ordinary;
    taken += agrees(json) && ordinary;
    agrees(plain);
  }
  EXPECT_EQ(taken, shortest);
  for (int i = 0; i < 200000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 19);
    std::string digits(1, static_cast<char>('1' + rng() % 9));
    for (int k = 1; k < n; ++k) digits.push_back(static_cast<char>('0' + rng() % 10));
    const int point = static_cast<int>(rng() % (n + 1));
    std::string text = rng() % 2 ? "-" : "";
    if (point == 0) text += "0." + std::string(rng() % 4, '0') + digits;
    else if (point == n) text += digits;
    else text += digits.substr(0, point) + "." + digits.substr(point);
    if (rng() % 2) text += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 320);
    agrees(text);
  }
}

}  // namespace
}  // namespace decimal_test
}  // namespace zilk::core
