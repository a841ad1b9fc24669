#include "core/types.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>

namespace zilk::core {
namespace {

constexpr std::string_view kPhaseDisplay[] = {"Train", "Eval", "Test", "Checkpoint", "Warmup"};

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
    out.push_back('}');
  }
};

}  // namespace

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

namespace {

// The two lines written most (a METRICS_BATCH event, a metric row) are laid
// out straight into the output: room for the longest possible line is made
// once, then every piece is a copy at a moving pointer, and the output is
// cut to what was written.

template <size_t N>
char* put(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}
char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}
char* put_uint(char* p, uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// The form of append_json_string, at p (room for 2 + 6 x size bytes).
char* put_string(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    p = put(p, s.substr(run, i - run));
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
        p = put(p, "u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xf];
    }
  }
  p = put(p, s.substr(run));
  *p++ = '"';
  return p;
}

// Writes numbers plainly, or through a cache; both need kMaxJsonNumber
// bytes of room.
struct PlainNumbers {
  char* operator()(char* p, double v) const { return write_json_number(p, v); }
};
struct CachedNumbers {
  NumberCache& cache;
  char* operator()(char* p, double v) const { return cache.write(p, v); }
};

// Grows `out` by `room` bytes for the writer, which returns its end.
template <class Write>
void append_laid_out(std::string& out, size_t room, Write write) {
  const size_t at = out.size();
  out.resize(at + room);
  char* end = write(out.data() + at);
  out.resize(static_cast<size_t>(end - out.data()));
}

// The fields a batch line and a metric row share, in their written order:
// "step":S,"epoch":E,"phase":"P",
char* put_position(char* p, uint64_t step, uint64_t epoch, Phase phase) {
  p = put(p, "\"step\":");
  p = put_uint(p, step);
  p = put(p, ",\"epoch\":");
  p = put_uint(p, epoch);
  p = put(p, ",\"phase\":\"");
  p = put(p, wire_name(phase));
  return put(p, "\",");
}

template <class Numbers>
void append_batch(std::string& out, const MetricsBatch& b, Numbers number) {
  const size_t room = 128 + b.values.size() * (8 + kMaxJsonNumber);
  append_laid_out(out, room, [&](char* p) {
    p = put(p, "{\"type\":\"METRICS_BATCH\",\"data\":{");
    p = put_position(p, b.step, b.epoch, b.phase);
    p = put(p, "\"values\":[");
    for (size_t i = 0; i < b.values.size(); ++i) {
      if (i) *p++ = ',';
      *p++ = '[';
      p = put_uint(p, b.values[i].first.value);
      *p++ = ',';
      p = number(p, b.values[i].second);
      *p++ = ']';
    }
    return put(p, "]}}");
  });
}

template <class Numbers>
void append_event(std::string& out, const Event& e, Numbers number) {
  if (const auto* b = e.get_if<MetricsBatch>()) return append_batch(out, *b, number);
  out += "{\"type\":";
  append_quoted(out, e.tag());
  out += ",\"data\":";
  std::visit(PayloadWriter{out}, e.data());
  out.push_back('}');
}

template <class Numbers>
void append_row(std::string& out, const MetricRecord& r, Numbers number) {
  size_t room = 96;
  for (const auto& [name, value] : r.values) room += 6 * name.size() + 4 + kMaxJsonNumber;
  append_laid_out(out, room, [&](char* p) {
    *p++ = '{';
    p = put_position(p, r.step, r.epoch, r.phase);
    p = put(p, "\"values\":{");
    bool first = true;
    for (const auto& [name, value] : r.values) {
      if (!first) *p++ = ',';
      first = false;
      p = put_string(p, name);
      *p++ = ':';
      p = number(p, value);
    }
    return put(p, "}}");
  });
}

}  // namespace

namespace {

// Short texts are copied in one fixed-size move; the line's room allows for
// it, and the sources are padded to be readable that far.
constexpr size_t kWideCopy = 32;

char* put_padded(char* p, const char* text, size_t len) {
  if (len <= kWideCopy) {
    std::memcpy(p, text, kWideCopy);
    return p + len;
  }
  std::memcpy(p, text, len);
  return p + len;
}

// Text i of `texts`, which lie end to end, text i ending at ends[i].
char* put_text(char* p, const std::string& texts, const std::vector<uint32_t>& ends, size_t i) {
  const uint32_t from = i == 0 ? 0 : ends[i - 1];
  return put_padded(p, texts.data() + from, ends[i] - from);
}

}  // namespace

RowLayout::RowLayout(std::span<const MetricId> ids, std::span<const Entry> entries)
    : ids_(ids.begin(), ids.end()) {
  char text[8 + 20];
  for (size_t i = 0; i < ids.size(); ++i) {
    char* p = text;
    if (i) *p++ = ',';
    *p++ = '[';
    p = put_uint(p, ids[i].value);
    *p++ = ',';
    id_texts_.append(text, p);
    id_ends_.push_back(static_cast<uint32_t>(id_texts_.size()));
  }
  size_t names = 0;
  for (const Entry& e : entries) names += e.name.size();
  std::string key(1 + 2 + 6 * names + 1, '\0');  // room for the longest escaped key
  size_t longest_key = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    char* p = key.data();
    if (k) *p++ = ',';
    p = put_string(p, entries[k].name);
    *p++ = ':';
    keys_.append(key.data(), p);
    key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
    at_.push_back(entries[k].at);
    longest_key = std::max(longest_key, static_cast<size_t>(p - key.data()));
  }
  id_texts_.append(kWideCopy, '\0');
  keys_.append(kWideCopy, '\0');
  // Fixed parts and the position (96), then per value its segment and its
  // number, each copied wide.
  event_room_ = 128 + 96 + ids.size() * (2 * kWideCopy + 2);
  row_room_ = 128 + 96 + keys_.size() + entries.size() * (2 * kWideCopy + 2);
}

bool RowLayout::fits(const MetricsBatch& b) const {
  if (b.values.size() != ids_.size()) return false;
  for (size_t i = 0; i < ids_.size(); ++i)
    if (b.values[i].first != ids_[i]) return false;
  return true;
}

std::optional<LaidOutBatch> LaidOutBatch::from(const MetricsBatch& b, const RowLayout& layout) {
  if (b.values.size() > kMaxValues || !layout.fits(b)) return std::nullopt;
  LaidOutBatch out;
  out.step = b.step;
  out.epoch = b.epoch;
  out.phase = b.phase;
  for (size_t i = 0; i < b.values.size(); ++i) out.values[i] = b.values[i].second;
  out.layout = &layout;
  return out;
}

MetricsBatch LaidOutBatch::to_batch() const {
  MetricsBatch b{step, epoch, phase, {}};
  b.values.reserve(layout->size());
  for (size_t i = 0; i < layout->size(); ++i) b.values.emplace_back(layout->ids()[i], values[i]);
  return b;
}

BatchLines::BatchLines(const LaidOutBatch& b, NumberCache& cache) : b_(b) {
  position_len_ = static_cast<uint8_t>(put_position(position_, b.step, b.epoch, b.phase) - position_);
  for (size_t i = 0; i < b.layout->size(); ++i)
    number_lens_[i] = static_cast<uint8_t>(cache.write(numbers_[i], b.values[i]) - numbers_[i]);
}

// The position fields, shared by both lines.
char* BatchLines::put_position_text(char* p) const {
  std::memcpy(p, position_, sizeof position_);
  return p + position_len_;
}

char* BatchLines::put_number(char* p, size_t i) const { return put_padded(p, numbers_[i], number_lens_[i]); }

char* BatchLines::write_event_line(char* p) const {
  const RowLayout& layout = *b_.layout;
  p = put(p, "{\"type\":\"METRICS_BATCH\",\"data\":{");
  p = put(put_position_text(p), "\"values\":[");
  for (size_t i = 0; i < layout.ids_.size(); ++i) {
    p = put_number(put_text(p, layout.id_texts_, layout.id_ends_, i), i);
    *p++ = ']';
  }
  return put(p, "]}}\n");
}

char* BatchLines::write_row_line(char* p) const {
  const RowLayout& layout = *b_.layout;
  *p++ = '{';
  p = put(put_position_text(p), "\"values\":{");
  for (size_t k = 0; k < layout.at_.size(); ++k)
    p = put_number(put_text(p, layout.keys_, layout.key_ends_, k), layout.at_[k]);
  return put(p, "}}\n");
}

void append_json(std::string& out, const Event& e) { append_event(out, e, PlainNumbers{}); }
void append_json(std::string& out, const MetricRecord& r) { append_row(out, r, PlainNumbers{}); }
void append_json(std::string& out, const Event& e, NumberCache& cache) {
  append_event(out, e, CachedNumbers{cache});
}
void append_json(std::string& out, const MetricRecord& r, NumberCache& cache) {
  append_row(out, r, CachedNumbers{cache});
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
