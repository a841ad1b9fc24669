#include "core/types.h"

#include "core/json_put.h"
#include "core/utf8.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>

namespace zilk::core {
namespace {

// Indexed by the Phase value, so the entries must stay in the order of the enumerators.
constexpr std::string_view kPhaseDisplay[] = {"Train", "Eval", "Test", "Checkpoint", "Warmup"};

// to_chars adds no terminating NUL; the end it returns bounds the append. The largest uint64_t has
// 20 digits, so 24 bytes always suffice and the error code needs no test.
void append_uint(std::string& out, uint64_t v) {
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// Copies without escaping, so it is only for text that cannot hold a quote, backslash or control
// character: wire names, event tags and UUID text. Free text goes through append_json_string.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out += s;
  out.push_back('"');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PayloadWriter {
  std::string& out;

  void operator()(const Metric& m) {
    out += "{\"id\":";
    append_uint(out, m.id.value);
    out += ",\"value\":";
    append_json_number(out, m.value);
    out += ",\"step\":";
    append_uint(out, m.step);
    out += ",\"epoch\":";
    append_uint(out, m.epoch);
    out += ",\"phase\":";
    append_quoted(out, wire_name(m.phase));
    out.push_back('}');
  }
  void operator()(const PhaseChange& p) { append_quoted(out, wire_name(p.phase)); }
  void operator()(const Checkpoint& c) {
    out += "{\"path\":";
    append_json_string(out, c.path);
    out += ",\"step\":";
    append_uint(out, c.step);
    out.push_back('}');
  }
  void operator()(const ConfigPatch& c) { append_json_compact(out, c.patch); }
  void operator()(const Alert& a) {
    out += "{\"severity\":";
    append_quoted(out, wire_name(a.alert.severity));
    out += ",\"message\":";
    append_json_string(out, a.alert.message);
    if (a.alert.step) {
      out += ",\"step\":";
      append_uint(out, *a.alert.step);
    }
    out.push_back('}');
  }
  void operator()(const RunStarted& r) {
    out += "{\"run_id\":";
    append_quoted(out, r.meta.run_id.to_string());
    out += ",\"project\":";
    append_json_string(out, r.meta.project);
    out += ",\"config\":";
    append_json_compact(out, r.meta.config);
    out += ",\"start_time_secs\":";
    append_json_number(out, r.meta.start_time_secs);
    if (r.meta.name) {
      out += ",\"name\":";
      append_json_string(out, *r.meta.name);
    }
    if (!r.meta.tags.empty()) {
      out += ",\"tags\":[";
      for (size_t i = 0; i < r.meta.tags.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, r.meta.tags[i]);
      }
      out.push_back(']');
    }
    if (r.meta.notes) {
      out += ",\"notes\":";
      append_json_string(out, *r.meta.notes);
    }
    if (r.meta.alerts) {
      out += ",\"alerts\":";
      append_json_compact(out, *r.meta.alerts);
    }
    out.push_back('}');
  }
  void operator()(const MetricsRegistered& m) {
    out += "{\"names\":[";
    for (size_t i = 0; i < m.names.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
      append_uint(out, m.names[i].first.value);
      out.push_back(',');
      append_json_string(out, m.names[i].second);
      out.push_back(']');
    }
    out += "]}";
  }
  void operator()(const RunFinished& r) {
    out += "{\"duration_secs\":";
    append_json_number(out, r.duration_secs);
    out += ",\"reason\":";
    append_quoted(out, wire_name(r.reason));
    if (r.client_dropped) {
      out += ",\"client_dropped\":";
      append_uint(out, *r.client_dropped);
    }
    out.push_back('}');
  }
  void operator()(const RunResumed& r) {
    out += "{\"step\":";
    append_uint(out, r.step);
    out.push_back('}');
  }
  void name_step(std::string_view name, uint64_t step) {
    out += "{\"name\":";
    append_json_string(out, name);
    out += ",\"step\":";
    append_uint(out, step);
  }
  void operator()(const Distribution& d) {
    name_step(d.name, d.step);
    out += ",\"edges\":[";
    for (size_t i = 0; i < d.edges.size(); ++i) {
      if (i) out.push_back(',');
      append_json_number(out, d.edges[i]);
    }
    out += "],\"counts\":[";
    for (size_t i = 0; i < d.counts.size(); ++i) {
      if (i) out.push_back(',');
      append_uint(out, d.counts[i]);
    }
    out += "],\"min\":";
    append_json_number(out, d.min);
    out += ",\"max\":";
    append_json_number(out, d.max);
    out += ",\"sum\":";
    append_json_number(out, d.sum);
    out += ",\"count\":";
    append_uint(out, d.count);
    out.push_back('}');
  }
  void operator()(const Text& t) {
    name_step(t.name, t.step);
    out += ",\"text\":";
    // Text from the wire's bytes is checked by the recorder, which keeps
    // only UTF-8; a line is valid JSON whatever it was given.
    if (is_valid_utf8(t.text)) append_json_string(out, t.text);
    else append_json_string(out, to_valid_utf8(t.text));
    out.push_back('}');
  }
  // The reference to the image's file; its bytes are never a line.
  void operator()(const Image& i) {
    name_step(i.name, i.step);
    out += ",\"width\":";
    append_uint(out, i.width);
    out += ",\"height\":";
    append_uint(out, i.height);
    out += ",\"format\":";
    append_json_string(out, i.format);
    out += ",\"size\":";
    append_uint(out, i.size);
    out += ",\"digest\":";
    append_json_string(out, i.digest);
    out.push_back('}');
  }
};

}  // namespace

double time_now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us < 0 ? 0.0 : static_cast<double>(us) / 1e6;
}

// The index is not range-checked, here or in the functions below, so the argument must be one of
// the declared enumerators.
std::string_view wire_name(Phase p) { return kPhaseNames[static_cast<size_t>(p)]; }
std::string_view wire_name(Severity s) { return kSeverityNames[static_cast<size_t>(s)]; }
std::string_view wire_name(FinishReason r) { return kFinishReasonNames[static_cast<size_t>(r)]; }
std::string_view display_name(Phase p) { return kPhaseDisplay[static_cast<size_t>(p)]; }
JsonValue wire_value(Phase p) { return JsonValue(std::string(wire_name(p))); }
JsonValue wire_value(Severity s) { return JsonValue(std::string(wire_name(s))); }
JsonValue wire_value(FinishReason r) { return JsonValue(std::string(wire_name(r))); }

Uuid Uuid::random_v4() {
  // A generator per call keeps no hidden state between runs; runs are rare.
  boost::uuids::random_generator gen;
  boost::uuids::uuid u = gen();
  Uuid out;
  std::copy(u.begin(), u.end(), out.bytes.begin());
  return out;
}

// Reduces each accepted form to 32 characters, then converts them in pairs. The lengths pick the
// form: 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces. A wrapped UUID must
// therefore be hyphenated, and prefix and braces cannot be combined.
std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison rejects both a missing hyphen at its position and a stray one elsewhere.
      if (dash_pos != (t[i] == '-')) return std::nullopt;
      if (!dash_pos) hex.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (size_t i = 0; i < 16; ++i) {
    // The plain 32-character form arrives here unchecked, so this is where its bad digits are
    // caught. For "3f", hi is 3 and lo is 15, giving 63.
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xf]);
  }
  return s;
}

std::string_view Event::tag() const { return kEventTags[data_.index()]; }

namespace put {

// Writes s as a quoted JSON string, copying stretches that need no escape in one piece. A byte can
// grow to six, so the buffer needs up to 6 * s.size() + 2 bytes. Bytes from 0x80 up pass through
// unchanged and are not checked as UTF-8.
char* string(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush what came before this byte, then start the next run after it, since the byte itself is
    // written in escaped form.
    p = text(p, s.substr(run, i - run));
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\t': *p++ = 't'; break;
      case '\r': *p++ = 'r'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        p = text(p, "u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xf];
    }
  }
  // run is at most s.size(), so this substr cannot throw; it is empty when the last byte was
  // escaped.
  p = text(p, s.substr(run));
  *p++ = '"';
  return p;
}

// Ends with a comma, so the caller must write another member after it.
char* position(char* p, uint64_t step, uint64_t epoch, Phase phase) {
  p = text(p, "\"step\":");
  p = uint(p, step);
  p = text(p, ",\"epoch\":");
  p = uint(p, epoch);
  p = text(p, ",\"phase\":\"");
  p = text(p, wire_name(phase));
  return text(p, "\",");
}

}  // namespace put

void append_json(std::string& out, const Event& e) {
  std::visit(
      [&](const auto& payload) {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, MetricsBatch>) {
          put::batch_line(out, payload, e.time(), put::PlainNumbers{});  // laid out whole
        } else {
          out += "{\"type\":";
          append_quoted(out, e.tag());
          out += ",\"data\":";
          PayloadWriter{out}(payload);
          if (const auto t = e.time()) {
            char field[8 + kMaxJsonNumber];
            out.append(field, static_cast<size_t>(put::time_field(field, t) - field));
          }
          out.push_back('}');
        }
      },
      e.data());
}
void append_json(std::string& out, const MetricRecord& r) { put::row_line(out, r, put::PlainNumbers{}); }

std::string to_json(const Event& e) {
  std::string s;
  s.reserve(128);
  append_json(s, e);
  return s;
}

std::string to_json(const MetricRecord& r) {
  std::string s;
  s.reserve(128);
  append_json(s, r);
  return s;
}

}  // namespace zilk::core
