// Writing a compact JSON document member by member into a std::string, in
// the forms of json.h: strings escaped, doubles in their shortest
// round-trip form with a fraction or an exponent and non-finite ones as
// null, unsigned integers as their digits, no spaces. The writer places the
// commas and colons; the caller says what comes, in order:
//
//   core::JsonWriter w(out);
//   w.begin_object();
//   w.key("step").uint(s.step);
//   w.key("history").begin_array();
//   for (double v : history) w.number(v);
//   w.end_array();
//   w.end_object();  // {"step":12,"history":[0.5,null]}
//
// In an object each value follows its key(); in an array values follow one
// another. The writer keeps one flag (whether the next value follows a
// sibling) and checks nothing else: a call out of order writes what it
// says. It appends to `out` and never reads or clears it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zilk::core {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // A member's key, escaped like any string; its value comes next.
  JsonWriter& key(std::string_view k) {
    separate();
    append_json_string(out_, k);
    out_ += ':';
    sibling_ = false;
    return *this;
  }

  JsonWriter& string(std::string_view s) {
    separate();
    append_json_string(out_, s);
    return *this;
  }
  JsonWriter& number(double v) {
    separate();
    append_json_number(out_, v);
    return *this;
  }
  JsonWriter& number(const std::optional<double>& v) { return v ? number(*v) : null(); }
  JsonWriter& uint(uint64_t v) {
    separate();
    append_uint(out_, v);
    return *this;
  }
  JsonWriter& uint(const std::optional<uint64_t>& v) { return v ? uint(*v) : null(); }
  JsonWriter& boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
  }
  JsonWriter& null() {
    separate();
    out_ += "null";
    return *this;
  }
  // A whole value (append_json_compact's form).
  JsonWriter& value(const JsonValue& v) {
    separate();
    append_json_compact(out_, v);
    return *this;
  }

 private:
  void separate() {
    if (sibling_) out_ += ',';
    sibling_ = true;
  }
  JsonWriter& open(char c) {
    separate();
    out_ += c;
    sibling_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    out_ += c;
    sibling_ = true;
    return *this;
  }

  std::string& out_;
  bool sibling_ = false;  // the next key or value follows another: a comma first
};

}  // namespace zilk::core
