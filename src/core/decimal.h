// Exact conversions between decimal text and doubles: the powers of ten to
// 128 bits that the shortest-digit writer and the number reader share, and
// a reader of JSON numbers that does the common cases itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zilk::core {

// 10^n for kMinPow10 <= n <= kMaxPow10 as m x 2^e with 2^127 <= m < 2^128
// (m = hi x 2^64 + lo), m the leading 128 bits of the exact value, cut:
// m <= 10^n 2^-e < m + 2.
struct Pow10 {
  uint64_t hi, lo;
  int e;
};
inline constexpr int kMinPow10 = -292;  // 10^-k for the largest finite binary exponent
inline constexpr int kMaxPow10 = 324;   // 10^-k for the least normal one
extern const std::array<Pow10, kMaxPow10 - kMinPow10 + 1> kPow10Table;

inline const Pow10& pow10_of(int n) { return kPow10Table[static_cast<size_t>(n - kMinPow10)]; }

// A JSON number as scanned: (-1)^negative x digits x 10^exp10, `digits`
// holding its significant digits when it has at most 19.
struct JsonNumber {
  uint64_t digits = 0;
  int64_t exp10 = 0;     // beyond +-100000 it stays there
  int significant = 0;   // over 19: `digits` is not the number's
  bool negative = false;
  bool integral = true;  // no fraction, no exponent
  int exponent_chars = 0;  // the exponent's digits as written
};

// The JSON number (-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?) that
// starts at p: where it ends, or nullptr when none starts there. What
// follows it is the caller's ("012" ends after its "0"). Reads no byte
// outside [lo, end), lo <= p; with `values` false, n's digits and exponent
// are left out (its sign, kind and exponent_chars are still set).
const char* scan_json_number(const char* lo, const char* p, const char* end, JsonNumber& n, bool values = true);

// The double nearest n, ties to even, as std::from_chars reads the
// number's text. False, with `out` unspecified, for a number it leaves to
// std::from_chars: more than 19 significant digits, a result outside the
// normal range, or one within a hair of halfway between two doubles.
bool to_double(const JsonNumber& n, double& out);

}  // namespace zilk::core
