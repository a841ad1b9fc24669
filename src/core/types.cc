#include "core/types.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <charconv>

namespace zilk::core {
namespace {

constexpr std::string_view kPhaseWire[] = {"TRAIN", "EVAL", "TEST", "CHECKPOINT", "WARMUP"};
constexpr std::string_view kPhaseDisplay[] = {"Train", "Eval", "Test", "Checkpoint", "Warmup"};
constexpr std::string_view kSeverityWire[] = {"INFO", "WARNING", "CRITICAL"};
constexpr std::string_view kReasonWire[] = {"COMPLETED", "INTERRUPTED", "FAILED"};

void append_uint(std::string& out, uint64_t v) {
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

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
  void operator()(const MetricsBatch& b) {
    out += "{\"step\":";
    append_uint(out, b.step);
    out += ",\"epoch\":";
    append_uint(out, b.epoch);
    out += ",\"phase\":";
    append_quoted(out, wire_name(b.phase));
    out += ",\"values\":[";
    for (size_t i = 0; i < b.values.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
      append_uint(out, b.values[i].first.value);
      out.push_back(',');
      append_json_number(out, b.values[i].second);
      out.push_back(']');
    }
    out += "]}";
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
    out.push_back('}');
  }
};

}  // namespace

std::string_view wire_name(Phase p) { return kPhaseWire[static_cast<size_t>(p)]; }
std::string_view wire_name(Severity s) { return kSeverityWire[static_cast<size_t>(s)]; }
std::string_view wire_name(FinishReason r) { return kReasonWire[static_cast<size_t>(r)]; }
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

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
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
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xf]);
  }
  return s;
}

std::string_view Event::tag() const { return kEventTags[data_.index()]; }

void append_json(std::string& out, const Event& e) {
  out += "{\"type\":";
  append_quoted(out, e.tag());
  out += ",\"data\":";
  std::visit(PayloadWriter{out}, e.data());
  out.push_back('}');
}

void append_json(std::string& out, const MetricRecord& r) {
  out += "{\"step\":";
  append_uint(out, r.step);
  out += ",\"epoch\":";
  append_uint(out, r.epoch);
  out += ",\"phase\":";
  append_quoted(out, wire_name(r.phase));
  out += ",\"values\":{";
  bool first = true;
  for (const auto& [name, value] : r.values) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_json_number(out, value);
  }
  out += "}}";
}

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
