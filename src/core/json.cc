#include "core/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/decimal.h"

namespace zilk::core {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero |v| and the
// position of the decimal point: v = 0.DIGITS x 10^point.
struct Digits {
  char buf[40];  // 17 digits, readable well past them (for wide copies)
  int len = 0;
  int point = 0;
};

// Shortest round-trip digits found without std::to_chars: v = 0.DIGITS x
// 10^point, DIGITS those of 10^15 <= m < 10^17 with the zeros that end them
// cut.
struct Decimal {
  uint64_t m;
  int point;
};

// How many digits 0 < m < 10^17 has, and how many up to the last that is
// not a zero (the digits a Digits keeps).
struct DigitCount {
  int n;
  int len;
};

#if defined(__SSE2__)

// The sixteen decimal digits of m < 10^16, leading zeros included, as ASCII
// in string order. The two halves of eight digits go through the same steps
// side by side: into groups of four, then pairs, then digits, each step one
// multiplication by a reciprocal that is exact in its range (x 0xD1B71759
// >> 45 is / 10^4 below 10^8, x 5243 >> 19 is / 100 below 10^4, x 6554 >> 16
// is / 10 below 100).
__m128i sixteen_digits(uint64_t m) {
  const uint64_t high = m / 100000000;
  const __m128i halves = _mm_set_epi64x(static_cast<int64_t>(m - high * 100000000), static_cast<int64_t>(high));
  // 64-bit lanes: high's first four digits, then low's.
  const __m128i firsts = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi64x(0xD1B71759)), 45);
  const __m128i lasts = _mm_sub_epi32(halves, _mm_mul_epu32(firsts, _mm_set1_epi64x(10000)));
  // 32-bit lanes, each group of four below 10^4.
  const __m128i groups = _mm_or_si128(firsts, _mm_slli_epi64(lasts, 32));
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi16(5243)), 3);
  const __m128i below_100 = _mm_sub_epi16(groups, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
  // 16-bit lanes, each pair below 100.
  const __m128i pairs = _mm_or_si128(hundreds, _mm_slli_epi32(below_100, 16));
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  return _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
}

// Bit i set where digit i of `digits` is not '0'.
unsigned nonzero_digits(__m128i digits) {
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_set1_epi8('0')))) & 0xFFFF;
}

// The digits of 10^15 <= m < 10^17 kept in a register: the first as ASCII,
// the others in `rest` (as many as follow, then zero bytes), `len` up to
// the last that is not a zero.
struct RegisterDigits {
  char first;
  int len;
  __m128i rest;
};

RegisterDigits register_digits(uint64_t m) {
  constexpr uint64_t k16 = 10000000000000000;
  if (m >= k16) {
    const uint64_t first = m / k16;
    const __m128i rest = sixteen_digits(m - first * k16);
    return {static_cast<char>('0' + first), 1 + static_cast<int>(std::bit_width(nonzero_digits(rest))), rest};
  }
  const __m128i digits = sixteen_digits(m);
  return {static_cast<char>(_mm_cvtsi128_si32(digits)), static_cast<int>(std::bit_width(nonzero_digits(digits))),
          _mm_srli_si128(digits, 1)};
}

// Writes the digits of 0 < m < 10^17 at out (readable and writable 24
// bytes).
DigitCount write_digits(uint64_t m, char* out) {
  if (m >= 10000000000000000) {
    const RegisterDigits r = register_digits(m);
    out[0] = r.first;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1), r.rest);
    return {17, r.len};
  }
  const __m128i digits = sixteen_digits(m);
  const unsigned nonzero = nonzero_digits(digits);
  const int lead = std::countr_zero(nonzero);  // leading zeros (m > 0: not all)
  const int len = static_cast<int>(std::bit_width(nonzero)) - lead;
  if (lead == 0) {  // the usual case: 16 digits
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits);
    return {16, len};
  }
  // Moved past the leading zeros in registers: read back from memory at an
  // offset, the digits would wait for their store to complete.
  const auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(digits));
  const auto high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)));
  const unsigned __int128 moved = ((static_cast<unsigned __int128>(high) << 64) | low) >> (8 * lead);
  std::memcpy(out, &moved, 16);
  return {16 - lead, len};
}

#else

constexpr uint64_t kZeros = 0x3030303030303030;  // eight '0'

// The eight decimal digits of v < 10^8 as ASCII, the first in the lowest
// byte: split in 16-bit lanes of two digits, then in bytes, each step one
// multiplication for all lanes (x 10486 >> 20 is / 100 below 43700, and
// x 103 >> 10 is / 10 below 179).
uint64_t eight_digits(uint32_t v) {
  const uint64_t x = (v / 10000) | (uint64_t{v % 10000} << 32);
  const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007F;
  const uint64_t pairs = hundreds | ((x - hundreds * 100) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;
  return (tens | ((pairs - tens * 10) << 8)) | 0x3030303030303030;
}

// How many zeros end the n digits at `digits` (8 <= n <= 17, the first
// not a zero), eight at a time from the end.
int ending_zeros(const char* digits, int n) {
  uint64_t tail;
  std::memcpy(&tail, digits + n - 8, sizeof tail);
  const int zeros = std::countl_zero(tail ^ kZeros) / 8;
  if (zeros < 8) return zeros;
  // The eight before (or the first eight, which then overlap the zeros just
  // counted by 16 - n).
  const int from = std::max(n - 16, 0);
  std::memcpy(&tail, digits + from, sizeof tail);
  return 8 + std::countl_zero(tail ^ kZeros) / 8 - (from + 16 - n);
}

// Writes the digits of 0 < m < 10^17 at out (readable and writable 24
// bytes).
int write_all_digits(uint64_t m, char* out) {
  const uint64_t high = m / 100000000;
  const uint64_t low = eight_digits(static_cast<uint32_t>(m - high * 100000000));
  const auto first = static_cast<uint32_t>(high / 100000000);
  const uint64_t middle = eight_digits(static_cast<uint32_t>(high - uint64_t{first} * 100000000));
  if (first != 0) {
    out[0] = static_cast<char>('0' + first);
    std::memcpy(out + 1, &middle, 8);
    std::memcpy(out + 9, &low, 8);
    return 17;
  }
  if (middle != kZeros) {
    const int zeros = std::countr_zero(middle ^ kZeros) / 8;  // leading zero digits
    const uint64_t lead = middle >> (8 * zeros);
    std::memcpy(out, &lead, 8);
    std::memcpy(out + 8 - zeros, &low, 8);
    return 16 - zeros;
  }
  const int zeros = std::countr_zero(low ^ kZeros) / 8;
  const uint64_t lead = low >> (8 * zeros);
  std::memcpy(out, &lead, 8);
  return 8 - zeros;
}

DigitCount write_digits(uint64_t m, char* out) {
  const int n = write_all_digits(m, out);
  return {n, n - ending_zeros(out, n)};
}

#endif

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Values with at most 15 significant digits (0.5, 3e-4, 1.25), for those
// the interval reasoning below leaves (mostly values a double holds
// exactly, such as 0.5): D / 10^k == v, with D < 10^15 and 10^k exact, means D x 10^-k
// reads back as v. At that precision decimals are further apart than two
// doubles, so there is one such D (the rounding of v x 10^k, whose own
// rounding error is far below 0.5) and, with its trailing zeros cut, its
// digits are the shortest that read back: the same digits as the general
// algorithm. Returns false when v needs more digits or is out of range.
bool short_decimal(double a, Decimal& d) {
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  // a = f x 2^e2 with 0.5 <= f < 1 (a subnormal a gets a lower e2 than
  // that, and is out of range below either way).
  const int e2 = static_cast<int>(bits >> 52) - 1022;
  // floor(log10(a)) is e10 or e10 - 1; (x * 78913) >> 18 is floor(x log10 2)
  // for |x| < 1650.
  const int e10 = ((e2 - 1) * 78913) >> 18;
  int k = 14 - e10;
  if (k < 1 || k > 22) return false;
  double x = a * kPow10[k];
  if (x >= 1e15) {
    if (--k < 1) return false;
    x = a * kPow10[k];
  }
  // Round to an integer (x < 2^52, so adding 2^52 leaves no fraction).
  const double r = (x + 0x1p52) - 0x1p52;
  // If r / 10^k rounds to a, then a = r/10^k (1 + d1) and x = a 10^k (1 + d2)
  // with |d1|, |d2| <= 2^-53, so |x - r| <= r (2^-52 + 2^-106) < r 2^-51
  // (x - r and r 2^-51 are exact). A value that needs more digits mostly
  // fails this, and is turned away without waiting for the division.
  if (std::fabs(x - r) > r * 0x1p-51) return false;
  if (r / kPow10[k] != a) return false;
  // r has n <= 16 digits (15 as a rule), moved up to 16 (the zeros added
  // end the digits, and are cut with the others).
  auto m = static_cast<uint64_t>(r);
  int n = 16;
  for (; m < 1000000000000000; m *= 10) --n;
  d.m = m;
  d.point = n - k;
  return true;
}

// Shortest digits by looking at the interval of reals that read back as a.
//
// a = c x 2^q (c < 2^53) reads back from every real within half a unit of
// it: R = (c -/+ 1/2) 2^q, its ends included when c is even. With k =
// floor(log10 2^q) (so 10^k <= 2^q, R's width, < 10^(k+1)), R holds at
// least one multiple of 10^k and at most one of 10^(k+1). So the shortest
// digits are those of R's multiple of 10^(k+1) if it has one (10 floor(X/10)
// or the next one, X = a / 10^k); else those of R's multiples of 10^k
// nearest a (floor(X) or the next), the nearer of the two when both are in
// R. The three reals X, and R's ends in the same unit, are computed with 64
// bits after the point and an error under 2^-61 (10^-k is known to 128
// bits); when any of them lies within 2^-48 of an integer (or X of a half),
// where an end's inclusion or a tie could matter or the error could move a
// floor, this gives up, and the short-number path or std::to_chars decides.
// Most of those are values of few digits that a double holds exactly (0.5,
// 1.25). Subnormals and powers of two (whose R is lopsided) are left to
// them too.

bool interval_decimal(double a, Decimal& d) {
  using u128 = unsigned __int128;
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0 || fraction == 0) return false;
  const uint64_t c = fraction | (uint64_t{1} << 52);
  const int q = biased - 1075;
  const int k = (q * 78913) >> 18;  // floor(q log10 2), exact for |q| < 1650
  const Pow10& p = pow10_of(-k);
  // (4c + delta) 2^(q-2) 10^-k x 2^64, i.e. X (or an end of R) with 64 bits
  // after the point: (4c + delta) 2^j x m, shifted right by 65. The shift
  // j = q + e + 127 is 0 to 3 (4c + 2 < 2^55, so the factor fits 64 bits).
  const int j = q + p.e + 127;
  const uint64_t cx = (4 * c) << j;
  const u128 low = static_cast<u128>(p.lo) * cx;
  const u128 high = static_cast<u128>(p.hi) * cx;
  const u128 mid = (low >> 64) + static_cast<uint64_t>(high);
  const u128 top = (high >> 64) + (mid >> 64);  // bits 128 and up
  const u128 x = ((top << 64) | static_cast<uint64_t>(mid)) >> 1;
  // R's ends are X -/+ 2 x 2^j x m shifted right by 65: m shifted right by
  // 64 - j, cut (off by under one unit more than X).
  const u128 half_unit = ((static_cast<u128>(p.hi) << 64) | p.lo) >> (64 - j);
  const u128 xl = x - half_unit, xr = x + half_unit;
  constexpr uint64_t kGuard = uint64_t{1} << 16;  // 2^-48
  auto near_integer = [](uint64_t f) { return f < kGuard || f > ~uint64_t{0} - kGuard; };
  const auto fl = static_cast<uint64_t>(xl), f = static_cast<uint64_t>(x), fr = static_cast<uint64_t>(xr);
  const uint64_t half = uint64_t{1} << 63;
  if (near_integer(fl) || near_integer(fr) || near_integer(f) || f - (half - kGuard) < 2 * kGuard) return false;
  // R's ends are not integers: n is in R when floor(left) < n <= floor(right).
  const auto il = static_cast<uint64_t>(xl >> 64), s = static_cast<uint64_t>(x >> 64),
             ir = static_cast<uint64_t>(xr >> 64);
  auto in_r = [&](uint64_t n) { return il < n && n <= ir; };
  uint64_t m;
  const uint64_t s10 = s / 10 * 10;
  const bool s10_in = in_r(s10), t10_in = in_r(s10 + 10);
  if (s10_in != t10_in) {
    m = s10_in ? s10 : s10 + 10;
  } else {
    const bool s_in = in_r(s), t_in = in_r(s + 1);
    if (s10_in || (!s_in && !t_in)) return false;  // cannot happen; to_chars decides
    m = s_in && t_in ? (f < half ? s : s + 1) : (s_in ? s : s + 1);
  }
  // m has 16 or 17 digits (2^52 <= X < 2^56.4).
  d.m = m;
  d.point = (m >= 10000000000000000 ? 17 : 16) + k;
  return true;
}

bool fast_decimal(double a, Decimal& d) { return interval_decimal(a, d) || short_decimal(a, d); }

// The digits of std::to_chars, for values the fast paths leave.
Digits general_digits(double a) {
  Digits d;
  // Form: D[.DDD]e(+|-)XX[X], the exponent of two or three digits; the
  // digits are the shortest that read back.
  char tmp[48];
  const char* end = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific).ptr;
  const char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp = 0;
  for (const char* x = e + 2; x < end; ++x) exp = exp * 10 + (*x - '0');
  if (e[1] == '-') exp = -exp;
  d.buf[0] = tmp[0];
  std::memcpy(d.buf + 1, tmp + 2, 16);  // the digits after the point, and what follows
  d.len = e == tmp + 1 ? 1 : static_cast<int>(e - tmp) - 1;
  d.point = exp + 1;
  return d;
}

Digits shortest_digits(double v) {
  const double a = std::fabs(v);
  Decimal fast;
  if (!fast_decimal(a, fast)) return general_digits(a);
  Digits d;
  d.len = write_digits(fast.m, d.buf).len;
  d.point = fast.point;
  return d;
}

void append_pretty(std::string& out, const JsonValue& v, int indent) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) { out += "[]"; return; }
    out.push_back('[');
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      newline(indent + 1);
      append_pretty(out, a[i], indent + 1);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) { out += "{}"; return; }
    out.push_back('{');
    for (size_t i = 0; i < o.size(); ++i) {
      if (i) out.push_back(',');
      newline(indent + 1);
      append_json_string(out, o[i].first);
      out += ": ";
      append_pretty(out, o[i].second, indent + 1);
    }
    newline(indent);
    out.push_back('}');
  } else {
    append_json_compact(out, v);
  }
}

}  // namespace

JsonValue JsonValue::object_sorted(Object members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (!out.empty() && out.back().first == m.first)
      out.back().second = std::move(m.second);  // the later value wins
    else
      out.push_back(std::move(m));
  }
  return JsonValue(std::move(out));
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {

// Sixteen bytes of digits at p, from memory or from a register.
void store16(char* p, const char* digits) { std::memcpy(p, digits, 16); }
#if defined(__SSE2__)
void store16(char* p, __m128i digits) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digits); }
#endif

// The written form of `n` significant digits (1 <= n <= 17) with the
// decimal point `kk` places from their start, at `p` (room for
// kMaxJsonNumber - 1 bytes): the first digit is `first`, the others run on
// in `rest` (16 of them: readable 32 bytes, or a register). Written with
// fixed-size moves straight into place, none read back.
template <class Rest>
char* put_digits(char* p, char first, Rest rest, int n, int kk) {
  static_assert(kMaxJsonNumber - 1 >= 31);
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {  // integral: digits, zeros, ".0" (n <= 16, k <= 15)
    p[0] = first;
    store16(p + 1, rest);
    p += n;
    std::memset(p, '0', 15);
    p += k;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  if (kk > 0 && kk <= 16) {  // point inside the digits (n > kk)
    p[0] = first;
#if defined(__SSE2__)
    if constexpr (!std::is_same_v<Rest, const char*>) {
      // The digits after the point, moved one place on, end at p + 17;
      // then those before it, the point and the rest of the moved ones
      // from one register, chosen byte by byte.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2), rest);
      const __m128i place = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const __m128i point = _mm_set1_epi8(static_cast<char>(kk - 1));
      const __m128i after = _mm_cmpgt_epi8(place, point);
      const __m128i at = _mm_cmpeq_epi8(place, point);
      const __m128i moved = _mm_or_si128(_mm_andnot_si128(after, rest), _mm_and_si128(after, _mm_slli_si128(rest, 1)));
      store16(p + 1, _mm_or_si128(_mm_andnot_si128(at, moved), _mm_and_si128(at, _mm_set1_epi8('.'))));
      return p + n + 1;
    } else
#endif
    {
      std::memcpy(p + 1, rest, 16);
      p[kk] = '.';
      if (kk <= 14) {
        std::memcpy(p + kk + 1, rest + kk - 1, 16);
      } else {
        std::memcpy(p + kk + 1, rest + kk - 1, static_cast<size_t>(n - kk));
      }
      return p + n + 1;
    }
  }
  if (kk > -5 && kk <= 0) {  // small: "0.000ddd"
    std::memcpy(p, "0.0000", 6);
    p += 2 - kk;
    p[0] = first;
    store16(p + 1, rest);
    return p + n;
  }
  // Exponent form: "d.ddde-7", "1e300".
  p[0] = first;
  if (n > 1) {
    p[1] = '.';
    store16(p + 2, rest);
    p += n + 1;
  } else {
    p += 1;
  }
  *p++ = 'e';
  return std::to_chars(p, p + 8, kk - 1).ptr;
}

}  // namespace

char* write_json_number(char* p, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (std::signbit(v)) *p++ = '-';
  const double a = std::fabs(v);
  if (a == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  // (Converted through int64_t, one instruction, as a < 2^53 fits.)
  if (a < 0x1p53 && a == static_cast<double>(static_cast<int64_t>(a))) {
    // An integer below 2^53 (< 10^16): its own digits, then ".0".
    p += write_digits(static_cast<uint64_t>(a), p).n;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
#if defined(__SSE2__)
  // The usual case: the digits go from register to place.
  if (Decimal fast; fast_decimal(a, fast)) {
    const RegisterDigits r = register_digits(fast.m);
    return put_digits(p, r.first, r.rest, r.len, fast.point);
  }
  const Digits d = general_digits(a);
#else
  const Digits d = shortest_digits(a);
#endif
  return put_digits(p, d.buf[0], static_cast<const char*>(d.buf + 1), d.len, d.point);
}

char* write_json_uint(char* p, uint64_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
#if defined(__SSE2__)
  // At most 17 bytes written, within the room.
  if (v < 100000000000000000) return p + write_digits(v, p).n;
#endif
  return std::to_chars(p, p + 20, v).ptr;
}

void append_json_number(std::string& out, double v) {
  // Laid out in a local buffer and appended once.
  char buf[kMaxJsonNumber];
  out.append(buf, static_cast<size_t>(write_json_number(buf, v) - buf));
}

char* write_plain_number(char* p, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::signbit(v)) *p++ = '-';
  if (std::isinf(v)) {
    std::memcpy(p, "inf", 3);
    return p + 3;
  }
  if (v == 0) {
    *p = '0';
    return p + 1;
  }
  // The digits (at most 17, readable 40 bytes) are laid out with moves of
  // fixed size where the layout allows: a point among them, up to 16 zeros
  // before or after them.
  const Digits d = shortest_digits(v);
  const int n = d.len, kk = d.point;
  static_assert(sizeof d.buf >= 17 + 17 && kMaxPlainNumber >= 1 + 2 + 323 + 17);
  if (kk > 0 && kk < n) {
    std::memcpy(p, d.buf, 17);
    p[kk] = '.';
    std::memcpy(p + kk + 1, d.buf + kk, 17);
    return p + n + 1;
  }
  if (kk <= 0) {
    if (kk >= -16) {
      std::memcpy(p, "0.0000000000000000", 18);
    } else {
      std::memcpy(p, "0.", 2);
      std::memset(p + 2, '0', static_cast<size_t>(-kk));
    }
    std::memcpy(p + 2 - kk, d.buf, 17);
    return p + 2 - kk + n;
  }
  std::memcpy(p, d.buf, 17);
  if (kk - n <= 16)
    std::memcpy(p + n, "0000000000000000", 16);
  else
    std::memset(p + n, '0', static_cast<size_t>(kk - n));
  return p + kk;
}

void append_plain_number(std::string& out, double v) {
  // Laid out in a local buffer and appended once.
  char buf[kMaxPlainNumber];
  out.append(buf, static_cast<size_t>(write_plain_number(buf, v) - buf));
}

std::string plain_number(double v) {
  std::string s;
  append_plain_number(s, v);
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_json_compact(std::string& out, const JsonValue& v) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, v.as_int()).ptr);
  } else if (v.is_uint()) {
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, v.as_uint()).ptr);
  } else if (v.is_double()) {
    append_json_number(out, v.as_double());
  } else if (v.is_string()) {
    append_json_string(out, v.as_string());
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      append_json_compact(out, e);
    }
    out.push_back(']');
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& m : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, m.first);
      out.push_back(':');
      append_json_compact(out, m.second);
    }
    out.push_back('}');
  }
}

std::string to_json_compact(const JsonValue& v) {
  std::string s;
  append_json_compact(s, v);
  return s;
}

std::string to_json_pretty(const JsonValue& v) {
  std::string s;
  append_pretty(s, v, 0);
  return s;
}

}  // namespace zilk::core
