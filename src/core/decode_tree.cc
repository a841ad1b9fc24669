#include "core/decode_tree.h"

#include <algorithm>

namespace zilk::core {

ZilkError DocTree::error_at(const Node& n, std::string message) const {
  if (msgpack) return ZilkError::json(std::move(message));
  const size_t pos = std::min(n.pos, json_text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i)
    if (json_text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  uint64_t column = pos - line_start + 1;
  if (line == 1) column += origin.column - 1;
  message += " at line " + std::to_string(origin.line + line - 1) + " column " + std::to_string(column);
  return ZilkError::json(std::move(message));
}

std::string describe(const Node& n) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::Null: return "null";
    case K::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case K::Int: return "integer `" + std::to_string(n.i) + "`";
    case K::Uint: return "integer `" + std::to_string(n.u) + "`";
    case K::Float: {
      std::string s = "floating point `";
      if (n.f != n.f) s += "NaN";
      else append_json_number(s, n.f);
      return s + "`";
    }
    case K::Str: {
      std::string s = "string ";
      append_json_string(s, n.s);
      return s;
    }
    case K::Bin: return "byte array";
    case K::Array: return "sequence";
    case K::Map: return "map";
    case K::Ext: return "extension";
  }
  return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
  return "invalid type: " + describe(n) + ", expected " + std::string(expected);
}

ZilkError missing_field(const DocTree& t, const Node& n, std::string_view name) {
  return t.error_at(n, "missing field `" + std::string(name) + "`");
}

Status struct_fields(const DocTree& t, const Node& n, std::string_view expected,
                     std::initializer_list<std::string_view> names, const Node** out,
                     size_t min_array) {
  const size_t count = names.size();
  std::fill(out, out + count, nullptr);
  if (n.kind == Node::Kind::Map) {
    for (size_t k = 0; k + 1 < n.items.size(); k += 2) {
      const Node& key = n.items[k];
      size_t idx = count;
      if (key.kind == Node::Kind::Str || key.kind == Node::Kind::Bin) {
        idx = static_cast<size_t>(std::find(names.begin(), names.end(), key.s) - names.begin());
      } else if (t.msgpack && key.kind == Node::Kind::Uint && key.u < count) {
        idx = static_cast<size_t>(key.u);
      }
      if (idx == count) continue;  // unknown keys are skipped with their values
      if (out[idx])
        return t.error_at(key, "duplicate field `" + std::string(names.begin()[idx]) + "`");
      out[idx] = &n.items[k + 1];
    }
    return ok();
  }
  if (n.kind == Node::Kind::Array) {
    const size_t len = n.items.size();
    if (len < min_array)
      return t.error_at(n, "invalid length " + std::to_string(len) + ", expected " +
                               std::string(expected) + " with " + std::to_string(count) +
                               " elements");
    if (len > count)
      return t.error_at(n.items[count], "invalid length " + std::to_string(len) +
                                            ", expected fewer elements in array");
    for (size_t i = 0; i < len; ++i) out[i] = &n.items[i];
    return ok();
  }
  return t.error_at(n, invalid_type(n, expected));
}

Result<uint64_t> get_uint(const DocTree& t, const Node& n, uint64_t max, std::string_view type_name) {
  if (n.kind == Node::Kind::Uint) {
    if (n.u > max)
      return t.error_at(n, "invalid value: integer `" + std::to_string(n.u) + "`, expected " +
                               std::string(type_name));
    return n.u;
  }
  if (n.kind == Node::Kind::Int)
    return t.error_at(n, "invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                             std::string(type_name));
  return t.error_at(n, invalid_type(n, type_name));
}

Result<double> get_f64(const DocTree& t, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Float: return n.f;
    case Node::Kind::Uint: return static_cast<double>(n.u);
    case Node::Kind::Int: return static_cast<double>(n.i);
    default: return t.error_at(n, invalid_type(n, "f64"));
  }
}

Result<std::string> get_string(const DocTree& t, const Node& n) {
  if (n.kind == Node::Kind::Str) return std::string(n.s);
  return t.error_at(n, invalid_type(n, "a string"));
}

namespace {

template <size_t N>
Result<size_t> get_enum(const DocTree& t, const Node& n, const std::string_view (&names)[N],
                        std::string_view what) {
  if (n.kind == Node::Kind::Str || n.kind == Node::Kind::Bin) {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == n.s) return i;
    std::string msg = "unknown variant `" + std::string(n.s) + "`, expected one of ";
    for (size_t i = 0; i < N; ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
    return t.error_at(n, std::move(msg));
  }
  if (t.msgpack && (n.kind == Node::Kind::Uint || n.kind == Node::Kind::Int)) {
    if (n.kind == Node::Kind::Uint && n.u < N) return static_cast<size_t>(n.u);
    const std::string value = n.kind == Node::Kind::Uint ? std::to_string(n.u) : std::to_string(n.i);
    return t.error_at(n, "invalid value: integer `" + value + "`, expected variant index 0 <= i < " +
                             std::to_string(N));
  }
  return t.error_at(n, invalid_type(n, what));
}

constexpr std::string_view kPhases[] = {"TRAIN", "EVAL", "TEST", "CHECKPOINT", "WARMUP"};
constexpr std::string_view kSeverities[] = {"INFO", "WARNING", "CRITICAL"};
constexpr std::string_view kReasons[] = {"COMPLETED", "INTERRUPTED", "FAILED"};

Result<JsonValue> json_value_at(const DocTree& t, const Node& n) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::Null: return JsonValue();
    case K::Bool: return JsonValue(n.b);
    case K::Int: return JsonValue(n.i);
    case K::Uint: return JsonValue(n.u);
    case K::Float: return JsonValue(n.f);
    case K::Str: return JsonValue(std::string(n.s));
    case K::Array: {
      JsonValue::Array a;
      a.reserve(n.items.size());
      for (const Node& e : n.items) {
        auto v = json_value_at(t, e);
        if (!v) return v.error();
        a.push_back(std::move(*v));
      }
      return JsonValue(std::move(a));
    }
    case K::Map: {
      JsonValue::Object o;
      o.reserve(n.map_size());
      for (size_t k = 0; k + 1 < n.items.size(); k += 2) {
        const Node& key = n.items[k];
        if (key.kind != K::Str) return t.error_at(key, invalid_type(key, "a string key"));
        auto v = json_value_at(t, n.items[k + 1]);
        if (!v) return v.error();
        o.emplace_back(std::string(key.s), std::move(*v));
      }
      return JsonValue::object_sorted(std::move(o));
    }
    default: return t.error_at(n, invalid_type(n, "any valid JSON value"));
  }
}

}  // namespace

Result<Phase> get_phase(const DocTree& t, const Node& n) {
  auto i = get_enum(t, n, kPhases, "enum Phase");
  if (!i) return i.error();
  return static_cast<Phase>(*i);
}

Result<Severity> get_severity(const DocTree& t, const Node& n) {
  auto i = get_enum(t, n, kSeverities, "enum Severity");
  if (!i) return i.error();
  return static_cast<Severity>(*i);
}

Result<FinishReason> get_finish_reason(const DocTree& t, const Node& n) {
  auto i = get_enum(t, n, kReasons, "enum FinishReason");
  if (!i) return i.error();
  return static_cast<FinishReason>(*i);
}

Result<Uuid> get_uuid(const DocTree& t, const Node& n) {
  const bool text_like = !t.msgpack || t.held;
  if (n.kind == Node::Kind::Str && text_like) {
    if (auto u = Uuid::parse(n.s)) return *u;
    std::string found;
    append_json_string(found, n.s);
    return t.error_at(n, "invalid value: string " + found + ", expected a UUID string");
  }
  if (n.kind == Node::Kind::Bin && t.msgpack) {
    if (n.s.size() != 16)
      return t.error_at(n, "invalid length " + std::to_string(n.s.size()) + ", expected 16 bytes");
    Uuid u;
    std::copy(n.s.begin(), n.s.end(), u.bytes.begin());
    return u;
  }
  if (n.kind == Node::Kind::Array && t.held) {
    if (n.items.size() != 16)
      return t.error_at(n, "invalid length " + std::to_string(n.items.size()) +
                               ", expected 16 bytes");
    Uuid u;
    for (size_t i = 0; i < 16; ++i) {
      auto b = get_uint(t, n.items[i], 255, "u8");
      if (!b) return b.error();
      u.bytes[i] = static_cast<uint8_t>(*b);
    }
    return u;
  }
  return t.error_at(n, invalid_type(n, text_like ? "a UUID string" : "bytes"));
}

Result<JsonValue> get_json_value(const DocTree& t, const Node& n) { return json_value_at(t, n); }

}  // namespace zilk::core
