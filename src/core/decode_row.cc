// The fast path of JsonReader::read_metric_row: metric rows in the exact
// compact form the writer produces, read without building a tree.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/decimal.h"
#include "core/decode_tree.h"

namespace zilk::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// a < b in byte order, as string_view compares; names of a row mostly
// differ in their first byte, and a call to memcmp costs more than that.
bool bytes_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// Whether the n bytes at a and b are the same: a key of the row shape
// (readable 16 bytes) and the line (with `room` bytes left).
bool same_key(const char* line, size_t room, const char* key, size_t n) {
  if (n > 16 || room < 16) return n <= room && std::memcmp(line, key, n) == 0;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, line, 8);
  std::memcpy(&a1, line + 8, 8);
  std::memcpy(&b0, key, 8);
  std::memcpy(&b1, key + 8, 8);
  auto low = [](size_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; };
  if (n <= 8) return ((a0 ^ b0) & low(n)) == 0;
  return a0 == b0 && ((a1 ^ b1) & low(n - 8)) == 0;
}

std::atomic<uint64_t> shapes_made{0};

// `shape` made to describe the names of `row`, under a new id.
void reshape(RowShape& shape, MetricRow& row) {
  shape.keys.clear();
  shape.ends.clear();
  for (const auto& [name, value] : row.values) {
    shape.keys.push_back('"');
    shape.keys.append(name);
    shape.keys.append("\":");
    shape.ends.push_back(static_cast<uint32_t>(shape.keys.size()));
  }
  shape.keys.append(16, '\0');
  shape.id = ++shapes_made;
  row.names_id = shape.id;
}

bool take(const char*& p, const char* end, std::string_view lit) {
  if (static_cast<size_t>(end - p) < lit.size() || std::memcmp(p, lit.data(), lit.size()) != 0) return false;
  p += lit.size();
  return true;
}

// A JSON integer (no sign, no leading zero) not above `max`.
bool take_uint(const char*& p, const char* end, uint64_t max, uint64_t& out) {
  if (p == end || !is_digit(*p)) return false;
  if (*p == '0') {
    ++p;
    out = 0;
    return true;
  }
  uint64_t v = 0;
  for (; p < end && is_digit(*p); ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// A JSON number, or null for NaN when `null_as_nan`. Integers of more than
// 18 characters are left to the general decoder, which keeps them exact up
// to 64 bits before converting; shorter ones convert exactly either way.
// Without `convert`, a number that cannot fail to convert is only checked
// (`out` is then 0): one of at most 40 characters with at most two exponent
// digits lies well inside the range of a double, on either side of zero.
// Any other number is converted, as it may be out of range, which makes the
// row the general decoder's. Bytes from `line` on may be read.
bool take_number(const char* line, const char*& p, const char* end, bool null_as_nan, bool convert, double& out) {
  if (p < end && *p == 'n') {
    if (!null_as_nan || !take(p, end, "null")) return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const char* start = p;
  JsonNumber n;
  const char* q = scan_json_number(line, p, end, n, convert);
  if (q == nullptr) return false;
  p = q;
  if (n.integral && p - start > 18) return false;
  if (!convert && p - start <= 40 && n.exponent_chars <= 2) {
    out = 0;
    return true;
  }
  if (convert && to_double(n, out)) return true;
  auto [ptr, ec] = std::from_chars(start, p, out);
  return ec == std::errc() && ptr == p;
}

}  // namespace

// The exact line the writer produces:
//   {"step":S,"epoch":E,"phase":"P","values":{"a":1.0,"b":null},"time":T}
// (the time absent in rows of older recorders)
// with no white space, names without escapes in strictly ascending order.
// False means "not that form", not "invalid".
bool read_compact_row(std::string_view s, const MetricRowOptions& opts, MetricRow& row, RowShape& shape,
                      bool (*new_names_ok)(std::string_view)) {
  const char* p = s.data();
  const char* const end = p + s.size();
  uint64_t epoch = 0;
  if (!take(p, end, "{\"step\":") || !take_uint(p, end, UINT64_MAX, row.step) ||
      !take(p, end, ",\"epoch\":") || !take_uint(p, end, UINT32_MAX, epoch) ||
      !take(p, end, ",\"phase\":\""))
    return false;
  row.epoch = static_cast<uint32_t>(epoch);
  const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
  if (q == nullptr) return false;
  const auto phase = from_wire_name<Phase>(std::string_view(p, static_cast<size_t>(q - p)));
  if (!phase) return false;
  row.phase = *phase;
  p = q + 1;
  if (!take(p, end, ",\"values\":{")) return false;
  row.values.clear();
  // The names are the shape's as long as their keys match it byte for byte
  // (and so are in order, without escapes); from the first that does not,
  // each is read and checked.
  bool shaped = true;
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (size_t i = 0;; ++i) {
      std::string_view name;
      if (shaped && i < shape.ends.size()) {
        const uint32_t from = i == 0 ? 0 : shape.ends[i - 1];
        const uint32_t n = shape.ends[i] - from;
        if (same_key(p, static_cast<size_t>(end - p), shape.keys.data() + from, n)) {
          name = std::string_view(p + 1, n - 3);
          p += n;
        } else {
          shaped = false;
        }
      } else {
        shaped = false;
      }
      if (!shaped) {
        if (p == end || *p != '"') return false;
        const char* k = ++p;
        for (; p < end && *p != '"'; ++p)
          if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
        if (p == end) return false;
        name = std::string_view(k, static_cast<size_t>(p - k));
        ++p;
        if (!row.values.empty() && !bytes_less(row.values.back().first, name)) return false;
        if (!take(p, end, ":")) return false;
      }
      double v;
      if (!take_number(s.data(), p, end, opts.null_as_nan, opts.convert_values, v)) return false;
      row.values.emplace_back(name, v);
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return false;
      ++p;
      break;
    }
  }
  row.time.reset();
  if (end - p > 8 && p[0] == ',' && take(p, end, ",\"time\":")) {
    double t;
    if (!take_number(s.data(), p, end, false, true, t)) return false;
    if (valid_time(t)) row.time = t;
  }
  if (end - p != 1 || *p != '}') return false;
  if (shaped && row.values.size() == shape.ends.size() && shape.id != 0) {
    row.names_id = shape.id;
    return true;
  }
  if (new_names_ok != nullptr && !new_names_ok(s)) return false;
  reshape(shape, row);
  return true;
}

}  // namespace zilk::core
