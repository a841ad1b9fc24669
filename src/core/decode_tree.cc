/*
 * Turns a parsed node tree into typed values and words the errors for nodes that do not fit.
 * decode_struct matches a map's keys or an array's positions to a table of fields, then passes
 * each present node to decode_value, where a FieldDecoder picks the reader by the destination's
 * type. The readers return a value or an error built by DocTree::error_at. The tree's msgpack and
 * held flags decide which forms are accepted. Decoding stops at the first error, so destinations
 * filled before it keep their new values.
 */
#include "core/decode_tree.h"

#include <algorithm>
#include <limits>

namespace zilk::core {

// Only JSON errors get a position. It is found by counting newlines from the start of json_text, a
// scan made only when an error is built.
ZilkError DocTree::error_at(const Node& n, std::string message) const {
  if (msgpack) return ZilkError::json(std::move(message));
  // Clamped so that the scan below stays inside the text.
  const size_t pos = std::min(n.pos, json_text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i)
    if (json_text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  uint64_t column = pos - line_start + 1;
  // The origin's column shifts only the first line, since later lines start at the file's own
  // column 1. With origin column 5, offset 2 on the first line gives 3 + 5 - 1 = 7.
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
      // NaN is the one value unequal to itself; append_json_number would write it as null.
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

// `max` is inclusive: with 255, 255 passes and 256 fails. An Int node is negative, so it fails for
// every `max`, but as an invalid value rather than an invalid type.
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
    // Integers are accepted for a double; above 2^53 the conversion may round.
    case Node::Kind::Uint: return static_cast<double>(n.u);
    case Node::Kind::Int: return static_cast<double>(n.i);
    default: return t.error_at(n, invalid_type(n, "f64"));
  }
}

Result<std::string> get_string(const DocTree& t, const Node& n) {
  if (n.kind == Node::Kind::Str) return std::string(n.s);
  return t.error_at(n, invalid_type(n, "a string"));
}

Result<size_t> get_variant(const DocTree& t, const Node& n, std::span<const std::string_view> names,
                           std::string_view what) {
  // Bin counts as a name too, compared byte for byte with no change of case.
  if (n.kind == Node::Kind::Str || n.kind == Node::Kind::Bin) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == n.s) return i;
    std::string msg = "unknown variant `" + std::string(n.s) + "`, expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
    return t.error_at(n, std::move(msg));
  }
  // In JSON an integer skips this block and gets the invalid-type error. With three names, index 2
  // is taken and 3 is refused.
  if (t.msgpack && (n.kind == Node::Kind::Uint || n.kind == Node::Kind::Int)) {
    if (n.kind == Node::Kind::Uint && n.u < names.size()) return static_cast<size_t>(n.u);
    const std::string value = n.kind == Node::Kind::Uint ? std::to_string(n.u) : std::to_string(n.i);
    return t.error_at(n, "invalid value: integer `" + value + "`, expected variant index 0 <= i < " +
                             std::to_string(names.size()));
  }
  return t.error_at(n, invalid_type(n, what));
}

namespace {

template <class E>
Result<E> get_enum(const DocTree& t, const Node& n, std::string_view what) {
  auto i = get_variant(t, n, kWireNames<E>, what);
  if (!i) return i.error();
  // The index becomes the enumerator's value, so kWireNames<E> must list the names in enumerator
  // order, counting from 0 without gaps.
  return static_cast<E>(*i);
}

// Takes text in JSON or held content, 16 raw bytes in MessagePack, and an array of 16 integers
// only in held content.
Result<Uuid> get_uuid(const DocTree& t, const Node& n) {
  const bool text_like = !t.msgpack || t.held;
  if (n.kind == Node::Kind::Str && text_like) {
    if (auto u = Uuid::parse(n.s)) return *u;
    std::string found;
    append_json_string(found, n.s);
    return t.error_at(n, "invalid value: string " + found + ", expected a UUID string");
  }
  if (n.kind == Node::Kind::Bin && t.msgpack) {
    // Checked before the copy, because std::copy writes as many bytes as the node has without
    // regard to the room in u.bytes.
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
      // A bad element is reported at its own node, not at the array's.
      auto b = get_uint(t, n.items[i], 255, "u8");
      if (!b) return b.error();
      u.bytes[i] = static_cast<uint8_t>(*b);
    }
    return u;
  }
  return t.error_at(n, invalid_type(n, text_like ? "a UUID string" : "bytes"));
}

// Decodes one field's node into its destination.
struct FieldDecoder {
  // References only, so a decoder must not outlive the tree or the node; decode_value builds one
  // for a single visit.
  const DocTree& t;
  const Node& n;
  // Affects plain double destinations only. write_json_number writes non-finite values as null,
  // and with this set such a null reads back as NaN.
  bool null_as_nan;

  // Writes the destination only on success, so a failed field keeps its earlier value.
  template <class T>
  Status store(Result<T> r, T* out) {
    if (!r) return r.error();
    *out = std::move(*r);
    return ok();
  }
  Status operator()(uint64_t* out) { return store(get_uint(t, n, UINT64_MAX, "u64"), out); }
  Status operator()(uint32_t* out) {
    // The range check comes first, so the narrowing cast loses nothing.
    auto v = get_uint(t, n, UINT32_MAX, "u32");
    if (!v) return v.error();
    *out = static_cast<uint32_t>(*v);
    return ok();
  }
  Status operator()(MetricId* out) {
    auto v = get_uint(t, n, 0xffff, "u16");
    if (!v) return v.error();
    *out = MetricId{static_cast<uint16_t>(*v)};
    return ok();
  }
  Status operator()(double* out) {
    if (n.kind == Node::Kind::Null && null_as_nan) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return ok();
    }
    return store(get_f64(t, n), out);
  }
  Status operator()(std::optional<uint64_t>* out) {
    // Null leaves the destination as it was, just like an absent field; a caller that reuses one
    // must reset it itself.
    if (n.kind == Node::Kind::Null) return ok();
    auto v = get_uint(t, n, UINT64_MAX, "u64");
    if (!v) return v.error();
    *out = *v;
    return ok();
  }
  Status operator()(std::string* out) { return store(get_string(t, n), out); }
  Status operator()(std::optional<std::string>* out) {
    if (n.kind == Node::Kind::Null) return ok();
    auto v = get_string(t, n);
    if (!v) return v.error();
    *out = std::move(*v);
    return ok();
  }
  Status operator()(std::vector<std::string>* out) {
    if (n.kind != Node::Kind::Array) return t.error_at(n, invalid_type(n, "a sequence"));
    // The old contents are replaced, not added to. If an item is not a string, the vector is left
    // with the items before it.
    out->clear();
    for (const Node& item : n.items) {
      auto v = get_string(t, item);
      if (!v) return v.error();
      out->push_back(std::move(*v));
    }
    return ok();
  }
  Status operator()(Phase* out) { return store(get_enum<Phase>(t, n, "enum Phase"), out); }
  Status operator()(Severity* out) { return store(get_enum<Severity>(t, n, "enum Severity"), out); }
  Status operator()(FinishReason* out) {
    return store(get_enum<FinishReason>(t, n, "enum FinishReason"), out);
  }
  Status operator()(Uuid* out) { return store(get_uuid(t, n), out); }
  Status operator()(JsonValue* out) { return store(get_json_value(t, n), out); }
  // Succeeds whatever the node holds; checking it is left to the caller.
  Status operator()(Field::Deferred) { return ok(); }
};

// Copies the strings, so the result does not depend on the tree's source buffer. Recurses into
// elements and members; a Bin or Ext node at any depth fails the whole value.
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
        // Stricter than decode_struct, which also takes Bin keys.
        if (key.kind != K::Str) return t.error_at(key, invalid_type(key, "a string key"));
        auto v = json_value_at(t, n.items[k + 1]);
        if (!v) return v.error();
        o.emplace_back(std::string(key.s), std::move(*v));
      }
      // Repeated keys are no error here: members b=1, a=2, b=3 become a=2, b=3, sorted with the
      // later value kept.
      return JsonValue::object_sorted(std::move(o));
    }
    default: return t.error_at(n, invalid_type(n, "any valid JSON value"));
  }
}

}  // namespace

Status decode_struct(const DocTree& t, const Node& n, std::string_view expected,
                     std::span<const Field> fields, bool null_as_nan, const Node** found) {
  // Used when the caller does not ask for the nodes. Only this array is bound by kMaxFields, so
  // the check applies to it alone.
  const Node* own[kMaxFields];
  if (found == nullptr) {
    if (fields.size() > kMaxFields) fatal("structure with more fields than kMaxFields");
    found = own;
  }
  const size_t count = fields.size();
  // Null means absent from here on, and neither array can be relied on to start out null.
  std::fill(found, found + count, nullptr);
  if (n.kind == Node::Kind::Map) {
    for (size_t k = 0; k + 1 < n.items.size(); k += 2) {
      const Node& key = n.items[k];
      // `count` stands for no matching field, as it is one past the last valid index.
      size_t idx = count;
      if (key.kind == Node::Kind::Str || key.kind == Node::Kind::Bin) {
        idx = 0;
        while (idx < count && fields[idx].name != key.s) ++idx;
      } else if (t.msgpack && key.kind == Node::Kind::Uint && key.u < count) {
        idx = static_cast<size_t>(key.u);
      }
      if (idx == count) continue;  // unknown keys are skipped with their values
      // The test is on the slot, not the key, so a field given once by name and once by index is a
      // duplicate too.
      if (found[idx])
        return t.error_at(key, "duplicate field `" + std::string(fields[idx].name) + "`");
      found[idx] = &n.items[k + 1];
    }
  } else if (n.kind == Node::Kind::Array) {
    // An array must reach the last required field.
    size_t min_len = 0;
    // With required flags yes, no, yes, no this ends at 3, so lengths 3 and 4 pass. An optional
    // field before the last required one must still hold its place.
    for (size_t i = 0; i < count; ++i)
      if (fields[i].required) min_len = i + 1;
    const size_t len = n.items.size();
    if (len < min_len)
      return t.error_at(n, "invalid length " + std::to_string(len) + ", expected " +
                               std::string(expected) + " with " + std::to_string(count) +
                               " elements");
    if (len > count)
      return t.error_at(n.items[count], "invalid length " + std::to_string(len) +
                                            ", expected fewer elements in array");
    for (size_t i = 0; i < len; ++i) found[i] = &n.items[i];
  } else {
    return t.error_at(n, invalid_type(n, expected));
  }
  // Runs before any destination is written, so a missing field is reported ahead of a bad value
  // elsewhere.
  for (size_t i = 0; i < count; ++i)
    if (!found[i] && fields[i].required)
      return t.error_at(n, "missing field `" + std::string(fields[i].name) + "`");
  // Goes in table order, so which of two bad values is reported does not depend on the order of
  // the input's keys.
  for (size_t i = 0; i < count; ++i)
    if (found[i]) ZILK_TRY(decode_value(t, *found[i], fields[i].target, null_as_nan));
  return ok();
}

// The alternative held by `target` selects the FieldDecoder overload; a new destination type needs
// an overload that accepts it, or this does not compile.
Status decode_value(const DocTree& t, const Node& n, const Field::Target& target, bool null_as_nan) {
  return std::visit(FieldDecoder{t, n, null_as_nan}, target);
}

Result<JsonValue> get_json_value(const DocTree& t, const Node& n) { return json_value_at(t, n); }

}  // namespace zilk::core
