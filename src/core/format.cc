#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zilk::core {
namespace {

// A positive number as decimal digits: d[0].d[1]d[2]... x 10^e, d without
// trailing zeros (at least one digit).
struct Digits {
  std::string d;
  int e = 0;
};

// The shortest decimal form that reads back to `a` (finite, > 0).
Digits shortest(double a) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.d.push_back(*p);
  if (p < r.ptr) {
    ++p;  // 'e', then a sign and the digits
    const bool negative = p < r.ptr && *p == '-';
    if (p < r.ptr && (*p == '-' || *p == '+')) ++p;
    for (; p < r.ptr; ++p) out.e = out.e * 10 + (*p - '0');
    if (negative) out.e = -out.e;
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

// `x` rounded to `p` (>= 1) significant digits, half away from zero.
Digits round_to(Digits x, int p) {
  const size_t n = static_cast<size_t>(std::max(p, 1));
  if (x.d.size() > n) {
    const bool up = x.d[n] >= '5';
    x.d.resize(n);
    if (up) {
      size_t i = n;
      while (i > 0 && x.d[i - 1] == '9') x.d[--i] = '0';
      if (i == 0) {
        x.d.insert(x.d.begin(), '1');
        x.d.resize(n);
        ++x.e;
      } else {
        ++x.d[i - 1];
      }
    }
  }
  while (x.d.size() > 1 && x.d.back() == '0') x.d.pop_back();
  return x;
}

std::string fixed_text(const Digits& x) {
  std::string out;
  if (x.e >= 0) {
    const size_t whole = static_cast<size_t>(x.e) + 1;
    out = x.d.substr(0, std::min(whole, x.d.size()));
    if (out.size() < whole) out.append(whole - out.size(), '0');
    if (x.d.size() > whole) out += "." + x.d.substr(whole);
  } else {
    out = "0." + std::string(static_cast<size_t>(-x.e - 1), '0') + x.d;
  }
  return out;
}

std::string exp_text(const Digits& x) {
  std::string out(1, x.d[0]);
  if (x.d.size() > 1) out += "." + x.d.substr(1);
  out += x.e < 0 ? "e-" : "e+";
  const int a = std::abs(x.e);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

constexpr bool fixed_range(int e) { return e >= -3 && e <= 5; }

// A plain number and whether it came out in scientific notation.
struct Plain {
  std::string text;
  bool sci = false;
};

Plain plain(double v, int digits, bool force_sci = false) {
  if (std::isnan(v)) return {"NaN"};
  if (std::isinf(v)) return {v > 0 ? "inf" : "-inf"};
  if (v == 0) return {"0"};
  const std::string sign = v < 0 ? "-" : "";
  const Digits x = shortest(std::fabs(v));
  if (!force_sci) {
    // The integral digits of a fixed number are kept.
    const Digits f = round_to(x, std::max(digits, x.e + 1));
    if (fixed_range(f.e)) return {sign + fixed_text(f)};
  }
  return {sign + exp_text(round_to(x, digits)), true};
}

// SI prefixes of 1000: the powers and the names.
constexpr double kPow1000[] = {1, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18};
constexpr const char* kPrefix[] = {"", "k", "M", "G", "T", "P", "E"};
constexpr size_t kLastPrefix = 6;

size_t prefix_of(double a) {
  size_t k = kLastPrefix;
  while (k > 0 && !(a >= kPow1000[k])) --k;
  return k;
}

std::string unit_suffix(Unit unit, size_t k) {
  switch (unit) {
    case Unit::Bytes: return std::string(" ") + kPrefix[k] + "B";
    case Unit::BytesPerSec: return std::string(" ") + kPrefix[k] + "B/s";
    case Unit::PerSec: return std::string(kPrefix[k]) + "/s";
    default: return "";
  }
}

std::string with_prefix(double v, Unit unit) {
  if (!std::isfinite(v)) return plain(v, kUnitDigits).text;
  if (v == 0) return "0" + unit_suffix(unit, 0);
  const std::string sign = v < 0 ? "-" : "";
  const double a = std::fabs(v);
  size_t k = prefix_of(a);
  std::string text = plain(a / kPow1000[k], kUnitDigits).text;
  if (text == "1000" && k < kLastPrefix) {
    ++k;
    text = plain(a / kPow1000[k], kUnitDigits).text;
  }
  return sign + text + unit_suffix(unit, k);
}

std::string two(uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `part` is `word` or ends with "_" + word.
bool names(std::string_view part, std::string_view word) {
  return part == word || (ends_with(part, word) && part.size() > word.size() &&
                          part[part.size() - word.size() - 1] == '_');
}

// Labels of ticks of one spacing in one notation (see format_ticks).
std::vector<std::string> plain_ticks(const std::vector<double>& ts) {
  double step = 0, most = 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    if (std::isfinite(ts[i])) most = std::max(most, std::fabs(ts[i]));
    if (i > 0) {
      const double d = ts[i] - ts[i - 1];
      if (d > 0 && std::isfinite(d) && (step == 0 || d < step)) step = d;
    }
  }
  if (step == 0) step = most > 0 ? most : 1;
  // The place of the spacing's last digit (round spacings have one or two).
  const Digits s = round_to(shortest(step), 2);
  const int last_place = s.e - static_cast<int>(s.d.size()) + 1;
  bool sci = false;
  if (most > 0) {
    const Digits m = shortest(most);
    sci = !fixed_range(round_to(m, std::max(1, m.e - last_place + 1)).e);
  }
  std::vector<std::string> out;
  out.reserve(ts.size());
  for (double t : ts) {
    if (!std::isfinite(t)) {
      out.push_back(plain(t, kPlainDigits).text);
      continue;
    }
    if (std::fabs(t) < step * 1e-6) {
      out.push_back("0");
      continue;
    }
    const Digits x = shortest(std::fabs(t));
    const Digits r = round_to(x, std::max(1, x.e - last_place + 1));
    out.push_back((t < 0 ? "-" : "") + (sci ? exp_text(r) : fixed_text(r)));
  }
  return out;
}

}  // namespace

Unit unit_of(std::string_view name) {
  const size_t slash = name.rfind('/');
  std::string part(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : part)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (names(part, "bytes_per_sec") || names(part, "bytes_per_s")) return Unit::BytesPerSec;
  if (names(part, "bytes")) return Unit::Bytes;
  if (ends_with(part, "_per_sec") || ends_with(part, "_per_s") || ends_with(part, "_per_second"))
    return Unit::PerSec;
  if (names(part, "percent") || names(part, "pct")) return Unit::Percent;
  if (names(part, "secs") || names(part, "sec") || names(part, "seconds")) return Unit::Seconds;
  if (ends_with(part, "temp_c") || names(part, "celsius")) return Unit::Celsius;
  if (ends_with(part, "power_w") || names(part, "watts")) return Unit::Watts;
  return Unit::Plain;
}

std::string format_number(double v, int digits) { return plain(v, std::max(digits, 1)).text; }

std::string format_duration(double secs) {
  if (!std::isfinite(secs)) return plain(secs, kUnitDigits).text;
  if (secs == 0) return "0s";
  const std::string sign = secs < 0 ? "-" : "";
  const double a = std::fabs(secs);
  if (a < 1e-3) return sign + plain(a * 1e6, kUnitDigits).text + "µs";
  if (a < 1) {
    const std::string ms = plain(a * 1e3, kUnitDigits).text;
    if (ms != "1000") return sign + ms + "ms";
  }
  if (a < 60) {
    const std::string s = plain(a, kUnitDigits).text;
    if (s != "60") return sign + s + "s";
  }
  if (a < 3600) {
    const uint64_t r = static_cast<uint64_t>(std::round(a));
    if (r < 3600) return sign + std::to_string(r / 60) + "m " + two(r % 60) + "s";
  }
  if (a < 86400) {
    const uint64_t m = static_cast<uint64_t>(std::round(a / 60));
    if (m < 1440) return sign + std::to_string(m / 60) + "h " + two(m % 60) + "m";
  }
  const double hours = std::round(a / 3600);
  if (!(hours < 1e15)) return sign + plain(a / 86400, kUnitDigits).text + "d";
  const uint64_t h = static_cast<uint64_t>(hours);
  return sign + std::to_string(h / 24) + "d " + two(h % 24) + "h";
}

std::string format_value(double v, Unit unit) {
  switch (unit) {
    case Unit::Plain: return plain(v, kPlainDigits).text;
    case Unit::Bytes:
    case Unit::BytesPerSec:
    case Unit::PerSec: return with_prefix(v, unit);
    case Unit::Percent: return plain(v, kUnitDigits).text + (std::isfinite(v) ? "%" : "");
    case Unit::Seconds: return format_duration(v);
    case Unit::Celsius: return plain(v, kUnitDigits).text + (std::isfinite(v) ? "°C" : "");
    case Unit::Watts: return plain(v, kUnitDigits).text + (std::isfinite(v) ? " W" : "");
  }
  return plain(v, kPlainDigits).text;
}

std::string format_metric(std::string_view name, double v) { return format_value(v, unit_of(name)); }

std::vector<std::string> format_column(const std::vector<double>& values, Unit unit) {
  return format_column(values, std::vector<Unit>(values.size(), unit));
}

std::vector<std::string> format_column(const std::vector<double>& values, const std::vector<Unit>& units) {
  std::vector<std::string> out;
  out.reserve(values.size());
  bool sci = false;
  for (size_t i = 0; i < values.size(); ++i) {
    out.push_back(format_value(values[i], units[i]));
    sci = sci || (units[i] == Unit::Plain && plain(values[i], kPlainDigits).sci);
  }
  if (sci)
    for (size_t i = 0; i < values.size(); ++i)
      if (units[i] == Unit::Plain && std::isfinite(values[i]) && values[i] != 0)
        out[i] = plain(values[i], kPlainDigits, true).text;
  return out;
}

std::vector<double> axis_ticks(double lo, double hi, size_t count) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return {};
  if (!(hi > lo)) return {lo};
  const double raw = (hi - lo) / static_cast<double>(std::max<size_t>(count, 1));
  if (!(raw > 0) || !std::isfinite(raw)) return {lo};
  const double mag = std::strtod(("1e" + std::to_string(shortest(raw).e)).c_str(), nullptr);
  const double norm = raw / mag;
  const double unit = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
  const double k0 = std::ceil(lo / unit - 1e-9), k1 = std::floor(hi / unit + 1e-9);
  std::vector<double> out;
  for (double k = k0; k <= k1 && out.size() < 1000; ++k) {
    const double t = k * unit;
    out.push_back(std::fabs(t) < unit * 1e-9 ? 0.0 : t);
  }
  return out;
}

std::vector<std::string> format_ticks(const std::vector<double>& ticks, Unit unit) {
  if (ticks.empty()) return {};
  switch (unit) {
    case Unit::Bytes:
    case Unit::BytesPerSec:
    case Unit::PerSec: {
      double most = 0;
      for (double t : ticks)
        if (std::isfinite(t)) most = std::max(most, std::fabs(t));
      const size_t k = prefix_of(most);
      std::vector<double> scaled;
      scaled.reserve(ticks.size());
      for (double t : ticks) scaled.push_back(t / kPow1000[k]);
      std::vector<std::string> out = plain_ticks(scaled);
      for (std::string& s : out) s += unit_suffix(unit, k);
      return out;
    }
    case Unit::Seconds: {
      std::vector<std::string> out;
      for (double t : ticks) out.push_back(format_duration(t));
      return out;
    }
    default: {
      std::vector<std::string> out = plain_ticks(ticks);
      const char* suffix = unit == Unit::Percent ? "%" : unit == Unit::Celsius ? "°C" : unit == Unit::Watts ? " W" : "";
      for (std::string& s : out) s += suffix;
      return out;
    }
  }
}

}  // namespace zilk::core
