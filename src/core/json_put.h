// The pieces the line writers lay out: the two lines written most (a
// METRICS_BATCH event, a metric row) are written straight into the output,
// room for the longest possible line made once, then every piece a copy at
// a moving pointer, and the output cut to what was written.
//
// The number form is a parameter (`Numbers`: char* (char* p, double v),
// room for kMaxJsonNumber bytes at p), so that a writer can format numbers
// its own way (the log writer remembers recent ones) and still write these
// bytes exactly.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/types.h"

namespace zilk::core::put {

template <size_t N>
inline char* text(char* p, const char (&t)[N]) {
  std::memcpy(p, t, N - 1);
  return p + N - 1;
}
inline char* text(char* p, std::string_view t) {
  std::memcpy(p, t.data(), t.size());
  return p + t.size();
}
inline char* uint(char* p, uint64_t v) { return write_json_uint(p, v); }

// The form of append_json_string, at p (room for 2 + 6 x size bytes).
char* string(char* p, std::string_view s);

// The fields a batch line and a metric row share, in their written order:
// "step":S,"epoch":E,"phase":"P",  (room for 96 bytes)
char* position(char* p, uint64_t step, uint64_t epoch, Phase phase);

// T as write_json_number writes it (room for kMaxJsonNumber bytes). A time
// of whole microseconds from 1 s to 2^32 s (what the clients and the
// recorder stamp) is written straight from its integer: the nearest double
// to a decimal of six places there is closer to it than to any other such
// decimal, so those digits, trailing zeros cut (one kept), are its shortest
// form.
inline char* time_number(char* p, double t) {
  if (t >= 1 && t < 4294967296.0) {
    const auto us = static_cast<uint64_t>(t * 1e6 + 0.5);
    if (static_cast<double>(us) / 1e6 == t) {
      p = write_json_uint(p, us / 1000000);
      *p++ = '.';
      auto frac = static_cast<uint32_t>(us % 1000000);
      char digits[6];
      for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      size_t n = 6;
      while (n > 1 && digits[n - 1] == '0') --n;
      std::memcpy(p, digits, n);
      return p + n;
    }
  }
  return write_json_number(p, t);
}

// ,"time":T when there is a time (room for 8 + kMaxJsonNumber bytes).
inline char* time_field(char* p, const std::optional<double>& time) {
  if (!time) return p;
  std::memcpy(p, ",\"time\":", 8);
  return time_number(p + 8, *time);
}

struct PlainNumbers {
  char* operator()(char* p, double v) const { return write_json_number(p, v); }
};

// Grows `out` by `room` bytes for `write`, which returns its end.
template <class Write>
void laid_out(std::string& out, size_t room, Write write) {
  const size_t at = out.size();
  out.resize(at + room);
  char* end = write(out.data() + at);
  out.resize(static_cast<size_t>(end - out.data()));
}

// The events.jsonl line of a batch (no line feed).
template <class Numbers>
void batch_line(std::string& out, const MetricsBatch& b, const std::optional<double>& time, Numbers number) {
  const size_t room = 128 + kMaxJsonNumber + b.values.size() * (8 + kMaxJsonNumber);
  laid_out(out, room, [&](char* p) {
    p = text(p, "{\"type\":\"METRICS_BATCH\",\"data\":{");
    p = position(p, b.step, b.epoch, b.phase);
    p = text(p, "\"values\":[");
    for (size_t i = 0; i < b.values.size(); ++i) {
      if (i) *p++ = ',';
      *p++ = '[';
      p = uint(p, b.values[i].first.value);
      *p++ = ',';
      p = number(p, b.values[i].second);
      *p++ = ']';
    }
    p = time_field(text(p, "]}"), time);
    *p++ = '}';
    return p;
  });
}

// The metrics.jsonl line of a row (no line feed).
template <class Numbers>
void row_line(std::string& out, const MetricRecord& r, Numbers number) {
  size_t room = 96 + 8 + kMaxJsonNumber;
  for (const auto& [name, value] : r.values) room += 6 * name.size() + 4 + kMaxJsonNumber;
  laid_out(out, room, [&](char* p) {
    *p++ = '{';
    p = position(p, r.step, r.epoch, r.phase);
    p = text(p, "\"values\":{");
    bool first = true;
    for (const auto& [name, value] : r.values) {
      if (!first) *p++ = ',';
      first = false;
      p = string(p, name);
      *p++ = ':';
      p = number(p, value);
    }
    p = time_field(text(p, "}"), r.time);
    *p++ = '}';
    return p;
  });
}

}  // namespace zilk::core::put
