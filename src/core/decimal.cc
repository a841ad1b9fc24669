#include "core/decimal.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace zilk::core {
namespace {

constexpr std::array<Pow10, kMaxPow10 - kMinPow10 + 1> make_pow10_table() {
  // Exact integers of up to 22 x 64 bits: 10^324 < 2^1077, and 2^1280.
  struct Big {
    uint64_t w[22] = {};
    constexpr void times10() {
      unsigned __int128 carry = 0;
      for (uint64_t& x : w) {
        carry += static_cast<unsigned __int128>(x) * 10;
        x = static_cast<uint64_t>(carry);
        carry >>= 64;
      }
    }
    constexpr void div10() {  // floor: floor(floor(x / 10) / 10) = floor(x / 100)
      unsigned __int128 rem = 0;
      for (int i = 21; i >= 0; --i) {
        const unsigned __int128 cur = (rem << 64) | w[i];
        w[i] = static_cast<uint64_t>(cur / 10);
        rem = cur % 10;
      }
    }
    constexpr int bits() const {
      for (int i = 21; i >= 0; --i)
        if (w[i] != 0) return i * 64 + 64 - std::countl_zero(w[i]);
      return 0;
    }
    constexpr uint64_t bit(int i) const { return i < 0 ? 0 : (w[i / 64] >> (i % 64)) & 1; }
    // The leading 128 bits, for a value that is x 2^-scale of the real one.
    constexpr Pow10 leading(int scale) const {
      const int from = bits() - 128;
      Pow10 p{0, 0, from - scale};
      for (int i = 0; i < 64; ++i) {
        p.lo |= bit(from + i) << i;
        p.hi |= bit(from + 64 + i) << i;
      }
      return p;
    }
  };
  std::array<Pow10, kMaxPow10 - kMinPow10 + 1> table{};
  Big up;
  up.w[0] = 1;
  for (int n = 0; n <= kMaxPow10; ++n, up.times10()) table[n - kMinPow10] = up.leading(0);
  Big down;
  down.w[20] = 1;  // 2^1280; floor(2^1280 / 10^n) keeps over 300 bits for n <= 292
  for (int n = -1; n >= kMinPow10; --n) {
    down.div10();
    table[n - kMinPow10] = down.leading(1280);
  }
  return table;
}

}  // namespace

constexpr std::array<Pow10, kMaxPow10 - kMinPow10 + 1> kPow10Table = make_pow10_table();
static_assert(kPow10Table[0 - kMinPow10].hi == uint64_t{1} << 63 && kPow10Table[0 - kMinPow10].e == -127);
static_assert(kPow10Table[1 - kMinPow10].hi == uint64_t{5} << 61 && kPow10Table[1 - kMinPow10].e == -124);

namespace {

using u128 = unsigned __int128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kZeros = 0x3030303030303030;  // eight '0'

// The value of eight ASCII digits, the first in the lowest byte: pairs,
// then fours, then the eight, each step one multiplication for all lanes.
[[gnu::always_inline]] inline uint32_t eight_value(uint64_t v) {
  v -= kZeros;
  v = v * 10 + (v >> 8);  // each 16-bit lane's low byte: two digits' value
  constexpr uint64_t kByte = 0x000000FF000000FF;
  v = ((v & kByte) * ((uint64_t{1000000} << 32) | 100) + ((v >> 16) & kByte) * ((uint64_t{10000} << 32) | 1)) >> 32;
  return static_cast<uint32_t>(v);
}

constexpr uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Takes the first n (0 to 8) bytes of v, all digits, into w.
[[gnu::always_inline]] inline void take_lanes(uint64_t v, int n, uint64_t& w, int& count) {
  if (n == 0) return;
  // The n digits moved to the top lanes, zeros before them.
  w = w * kTens[n] + eight_value(n == 8 ? v : (v << (8 * (8 - n))) | (kZeros >> (8 * n)));
  count += n;
}

// How many of v's bytes, from the lowest, are ASCII digits. Bytes '0' to '9'
// (0x30 to 0x39) have a high nibble of 3, which adding 6 keeps; a carry only
// runs from a byte that is no digit to later ones, so the lowest marked byte
// is the first that is not a digit.
[[gnu::always_inline]] inline int leading_digits(uint64_t v) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
  const uint64_t other = ((v & kHigh) | (((v + 0x0606060606060606) & kHigh) >> 4)) ^ 0x3333333333333333;
  return other == 0 ? 8 : std::countr_zero(other) / 8;
}

// Past the digits at p, taking them into w (w x 10^count + their value; it
// wraps beyond 19 digits, which `count` tells) when `values`, and their
// count into `count`. Reads eight bytes at a time, none outside [lo, end).
template <bool values>
[[gnu::always_inline]] inline const char* take_digits(const char* lo, const char* p, const char* end, uint64_t& w,
                                                      int& count) {
  for (;;) {
    uint64_t v;
    if (end - p >= 8) {
      std::memcpy(&v, p, sizeof v);
    } else if (end - lo >= 8 && p < end) {
      // The last bytes, read as the top lanes of the eight before `end`,
      // zeros above them.
      const int r = static_cast<int>(end - p);
      std::memcpy(&v, end - 8, sizeof v);
      v = (v >> (8 * (8 - r))) | (kZeros << (8 * r));
      const int n = std::min(leading_digits(v), r);
      if constexpr (values) take_lanes(v, n, w, count);
      return p + n;
    } else {
      for (; p < end && is_digit(*p); ++p, ++count)
        if constexpr (values) w = w * 10 + static_cast<uint64_t>(*p - '0');
      return p;
    }
    const int n = leading_digits(v);
    if constexpr (values) take_lanes(v, n, w, count);
    p += n;
    if (n < 8) return p;
  }
}

// Powers of ten that a double holds exactly.
constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};


template <bool values>
const char* scan_number(const char* lo, const char* p, const char* end, JsonNumber& n) {
  const char* const start = p;
  n = JsonNumber{};
  n.negative = p < end && *p == '-';
  p += n.negative;
  if (p == end) return nullptr;
  int count = 0;  // digits taken into n.digits, leading zeros of "0.000" included
  bool zero_whole = false;
  if (*p == '0') {
    zero_whole = true;
    ++p;
  } else if (is_digit(*p)) {
    p = take_digits<values>(lo, p, end, n.digits, count);
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    const int whole = count;
    p = take_digits<values>(lo, p, end, n.digits, count);
    n.exp10 = whole - count;
    n.integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const char* digits = p;
    int64_t e = 0;
    for (; p < end && is_digit(*p); ++p) e = std::min<int64_t>(e * 10 + (*p - '0'), 100000);
    if (p == digits) return nullptr;
    n.exponent_chars = static_cast<int>(p - digits);
    n.exp10 += down ? -e : e;
    n.integral = false;
  }
  n.significant = count;
  if (values && count > 19 && zero_whole) {
    // Only the zeros that lead the fraction of "0.000..." are not significant.
    int zeros = 0;
    for (const char* z = start + n.negative + 2; z < p && *z == '0'; ++z) ++zeros;
    n.significant = count - zeros;
  }
  return p;
}

}  // namespace

const char* scan_json_number(const char* lo, const char* p, const char* end, JsonNumber& n, bool values) {
  return values ? scan_number<true>(lo, p, end, n) : scan_number<false>(lo, p, end, n);
}

bool to_double(const JsonNumber& n, double& out) {
  if (n.significant > 19) return false;
  const uint64_t w = n.digits;
  const int64_t exp10 = n.exp10;
  const bool negative = n.negative;
  if (w == 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  // Both w and 10^|q| exact doubles: one correctly rounded operation.
  if (w <= uint64_t{1} << 53 && exp10 >= -22 && exp10 <= 22) {
    const auto x = static_cast<double>(w);
    out = exp10 >= 0 ? x * kExact[exp10] : x / kExact[-exp10];
    if (negative) out = -out;
    return true;
  }
  if (exp10 < kMinPow10 || exp10 > 308) return false;
  // w 10^q = W 2^-lz x m 2^e, W = w << lz in [2^63, 2^64). The top 128
  // bits of the 192-bit product W m, H, are in [2^126, 2^128), and the
  // exact value is H' 2^(64 + e - lz) with H <= H' < H + 3 (m is cut by
  // under 2, W < 2^64, and the bits dropped from the product add under 1).
  const Pow10& t = pow10_of(static_cast<int>(exp10));
  const int lz = std::countl_zero(w);
  const uint64_t big = w << lz;
  const u128 high = static_cast<u128>(big) * t.hi;
  const u128 h = high + ((static_cast<u128>(big) * t.lo) >> 64);
  // 53 bits kept; H' rounds as H unless H lies within 3 below halfway (the
  // margin is taken on both sides).
  const int shift = (h >> 127) != 0 ? 75 : 74;
  const u128 rest = h & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  if (rest + 3 >= half && rest <= half + 3) return false;
  uint64_t m = static_cast<uint64_t>(h >> shift) + (rest > half ? 1 : 0);
  int biased = shift + 64 + t.e - lz + 1075;
  if (m == uint64_t{1} << 53) {
    m >>= 1;
    ++biased;
  }
  if (biased < 1 || biased > 2046) return false;
  const uint64_t bits = (negative ? uint64_t{1} << 63 : 0) | (static_cast<uint64_t>(biased) << 52) |
                        (m & ((uint64_t{1} << 52) - 1));
  std::memcpy(&out, &bits, sizeof out);
  return true;
}

}  // namespace zilk::core
