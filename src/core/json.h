// JSON values and the JSON text the system writes.
//
// Written forms (every file, line and HTTP body the system produces):
//  - compact: no spaces, no line breaks;
//  - pretty: two-space indent, one member per line, ": " after keys, empty
//    containers as {} and [], no final line feed;
//  - a finite double is written in the shortest form that reads back to the
//    same value and always carries a fraction or an exponent (1.0, 0.25,
//    1e-7, 1.5e300); NaN and infinities are written as null;
//  - strings escape '"', '\\' and control characters; all else is raw UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zilk::core {

// An arbitrary JSON document tree. Integers stay integers (signed or
// unsigned 64-bit) and floats stay floats, so a value reads back and writes
// out unchanged.
//
// Objects are member lists written in list order. Values decoded from input
// (and built with `object_sorted`) hold one member per key in ascending byte
// order, which is how configuration documents are written; structures the
// system writes itself (run.meta, summary.json) keep their declared order.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int v) : JsonValue(static_cast<int64_t>(v)) {}
  // Non-negative integers are always held as unsigned, negative ones as
  // signed, so equal numbers compare equal however they were made.
  JsonValue(int64_t v) {
    if (v < 0) v_ = v; else v_ = static_cast<uint64_t>(v);
  }
  JsonValue(uint64_t v) : v_(v) {}
  JsonValue(double v) : v_(v) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  // Sorts members by key; of repeated keys the last one is kept.
  static JsonValue object_sorted(Object members);

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_int() const { return v_.index() == 2; }   // a negative integer
  bool is_uint() const { return v_.index() == 3; }  // a non-negative integer
  bool is_double() const { return v_.index() == 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }

  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  uint64_t as_uint() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Member lookup in an object; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Appends the shortest round-trip form of a finite double, always with a
// fraction or exponent ("1.0", "1e-7"). Non-finite values append "null".
void append_json_number(std::string& out, double v);
// The same form written at `p` (room for kMaxJsonNumber bytes); returns the
// end.
inline constexpr size_t kMaxJsonNumber = 32;
char* write_json_number(char* p, double v);
// The decimal digits of `v` written at `p` (room for 20 bytes); returns the
// end.
char* write_json_uint(char* p, uint64_t v);
// Appends the same digits (JSON documents, terminal escape sequences).
inline void append_uint(std::string& out, uint64_t v) {
  char buf[20];
  out.append(buf, static_cast<size_t>(write_json_uint(buf, v) - buf));
}

// Shortest round-trip digits in plain decimal, never an exponent: "1",
// "0.5", "0.0000001", "-0". Non-finite values give "NaN", "inf", "-inf".
void append_plain_number(std::string& out, double v);
std::string plain_number(double v);
// The same form written at `p` (room for kMaxPlainNumber bytes: a sign,
// "0.", 323 zeros and a digit for the least subnormal, or 309 digits, and
// room for wide moves); returns the end.
inline constexpr size_t kMaxPlainNumber = 360;
char* write_plain_number(char* p, double v);
// Appends a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

void append_json_compact(std::string& out, const JsonValue& v);
std::string to_json_compact(const JsonValue& v);
// Pretty form as used by the metadata files (no final line feed).
std::string to_json_pretty(const JsonValue& v);

}  // namespace zilk::core
