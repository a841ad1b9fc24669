// Doubles that are hard to write, and their written form computed the slow
// and obvious way, for the tests of every number writer.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zilk::testing {

// The shortest round-trip digits of finite, non-zero |v| from
// std::to_chars, and where the decimal point goes: |v| = 0.DIGITS x 10^kk.
inline std::string reference_digits(double v, int& kk) {
  char tmp[64];
  char* end = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific).ptr;
  std::string sci(tmp, end);
  const size_t e = sci.find('e');
  kk = std::stoi(sci.substr(e + 1)) + 1;
  return sci.substr(0, 1) + (e > 1 ? sci.substr(2, e - 2) : "");
}

// The written form, computed the slow and obvious way: the shortest
// round-trip digits, then laid out.
inline std::string reference_json_number(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  int kk = 0;
  const std::string digits = reference_digits(v, kk);
  const int n = static_cast<int>(digits.size());
  if (kk - n >= 0 && kk <= 16) return out + digits + std::string(kk - n, '0') + ".0";
  if (kk > 0 && kk <= 16) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  if (kk > -5 && kk <= 0) return out + "0." + std::string(-kk, '0') + digits;
  return out + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(kk - 1);
}

// The plain form (never an exponent), computed the same slow way.
inline std::string reference_plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  std::string out = std::signbit(v) ? "-" : "";
  if (std::isinf(v)) return out + "inf";
  if (v == 0) return out + "0";
  int kk = 0;
  const std::string digits = reference_digits(v, kk);
  const int n = static_cast<int>(digits.size());
  if (kk <= 0) return out + "0." + std::string(-kk, '0') + digits;
  if (kk >= n) return out + digits + std::string(kk - n, '0');
  return out + digits.substr(0, kk) + "." + digits.substr(kk);
}

// Random bit patterns, decimals of every length and magnitude, integers
// around 2^53, neighbours of powers of ten.
inline std::vector<double> hard_doubles() {
  std::mt19937_64 rng(20261215);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  std::uniform_int_distribution<int> digits(1, 17), exp10(-12, 22);
  for (int i = 0; i < 100000; ++i) {
    std::string text = std::to_string(rng() % 10) + ".";
    for (int d = digits(rng); d > 1; --d) text += static_cast<char>('0' + rng() % 10);
    values.push_back(std::strtod((text + "e" + std::to_string(exp10(rng))).c_str(), nullptr));
  }
  // Every power of ten, and its neighbours: the short path's digits can
  // round up to the next power.
  for (int k = -323; k <= 308; ++k) {
    const double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), 3 * p, p / 3}) values.push_back(v);
  }
  for (int64_t d = -4; d <= 8; ++d) values.push_back(static_cast<double>((int64_t{1} << 53) + d));
  for (double v : {0.1 + 0.2, 1e15 - 1, 1e15 + 0.5, 999999999999999.9, 123456789012345.6, 5e-324, 1e-8, 1.5e-8})
    values.push_back(v);

  return values;
}

}  // namespace zilk::testing
