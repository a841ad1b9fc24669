// JSON text -> DocTree, on simdjson's on-demand parser. Every value is
// walked (so malformed atoms in skipped fields still fail) and its offset
// kept for error positions.
#include <simdjson.h>

#include <cstdlib>
#include <string>

#include "core/decode.h"
#include "core/decode_tree.h"

namespace zilk::core {
namespace {

namespace od = simdjson::ondemand;
using K = Node::Kind;

constexpr int kMaxDepth = 1024;

// ---------------------------------------------------------------------------
// JSON text -> tree

std::string json_syntax_message(simdjson::error_code e) {
  switch (e) {
    case simdjson::EMPTY: return "EOF while parsing a value";
    case simdjson::UNCLOSED_STRING: return "EOF while parsing a string";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "EOF while parsing an object or array";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "expected ident";
    case simdjson::NUMBER_ERROR: return "invalid number";
    case simdjson::UTF8_ERROR: return "invalid unicode code point";
    case simdjson::STRING_ERROR: return "invalid escape";
    case simdjson::UNESCAPED_CHARS: return "control character (\\u0000-\\u001F) found while parsing a string";
    case simdjson::TRAILING_CONTENT: return "trailing characters";
    case simdjson::DEPTH_ERROR: return "recursion limit exceeded";
    case simdjson::INCORRECT_TYPE:
    case simdjson::TAPE_ERROR: return "expected value";
    default: return simdjson::error_message(e);
  }
}

struct JsonBuilder {
  const char* base;
  size_t size;
  size_t last_pos = 0;
  simdjson::error_code err = simdjson::SUCCESS;

  size_t pos_of(od::value& v) {
    std::string_view tok = v.raw_json_token();
    if (tok.data() >= base && tok.data() <= base + size) last_pos = static_cast<size_t>(tok.data() - base);
    return last_pos;
  }

  bool fail(simdjson::error_code e) {
    err = e;
    return false;
  }

  bool number(od::value& v, Node& out) {
    od::number num;
    auto e = v.get_number().get(num);
    if (e == simdjson::NUMBER_ERROR) {
      // Integers beyond 64 bits are read as floating point; anything else
      // that failed is a malformed number.
      std::string tok(v.raw_json_token());
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' || tok.back() == '\t'))
        tok.pop_back();
      const size_t digits_from = !tok.empty() && tok[0] == '-' ? 1 : 0;
      const bool big_int = tok.size() > digits_from + 18 && tok[digits_from] != '0' &&
                           tok.find_first_not_of("0123456789", digits_from) == std::string::npos;
      if (!big_int) return fail(e);
      out.kind = K::Float;
      out.f = std::strtod(tok.c_str(), nullptr);
      return true;
    }
    if (e) return fail(e);
    switch (num.get_number_type()) {
      case od::number_type::signed_integer: {
        const int64_t i = num.get_int64();
        if (i == 0 && v.raw_json_token().substr(0, 1) == "-") {
          out.kind = K::Float;  // "-0" keeps its sign, as a float
          out.f = -0.0;
          return true;
        }
        out.set_int(i);
        return true;
      }
      case od::number_type::unsigned_integer:
        out.kind = K::Uint;
        out.u = num.get_uint64();
        return true;
      default:
        out.kind = K::Float;
        out.f = num.get_double();
        return true;
    }
  }

  bool build(od::value v, Node& out, int depth) {
    out.pos = pos_of(v);
    od::json_type type;
    if (auto e = v.type().get(type)) return fail(e);
    switch (type) {
      case od::json_type::object: {
        if (depth >= kMaxDepth) return fail(simdjson::DEPTH_ERROR);
        od::object obj;
        if (auto e = v.get_object().get(obj)) return fail(e);
        out.kind = K::Map;
        size_t n = 0;
        for (auto field_r : obj) {
          od::field field;
          if (auto e = std::move(field_r).get(field)) return fail(e);
          std::string_view key;
          if (auto e = field.unescaped_key().get(key)) return fail(e);
          // Child nodes left from the previous document are reused, so
          // reading rows of one shape allocates nothing after the first.
          if (out.items.size() < n + 2) out.items.resize(n + 2);
          Node& k = out.items[n];
          k.kind = K::Str;
          k.s = key;
          k.pos = last_pos;
          k.items.clear();
          if (!build(field.value(), out.items[n + 1], depth + 1)) return false;
          n += 2;
        }
        out.items.resize(n);
        return true;
      }
      case od::json_type::array: {
        if (depth >= kMaxDepth) return fail(simdjson::DEPTH_ERROR);
        od::array arr;
        if (auto e = v.get_array().get(arr)) return fail(e);
        out.kind = K::Array;
        size_t n = 0;
        for (auto el_r : arr) {
          od::value el;
          if (auto e = std::move(el_r).get(el)) return fail(e);
          if (out.items.size() < n + 1) out.items.resize(n + 1);
          if (!build(el, out.items[n], depth + 1)) return false;
          ++n;
        }
        out.items.resize(n);
        return true;
      }
      case od::json_type::number:
        out.items.clear();
        return number(v, out);
      case od::json_type::string: {
        out.items.clear();
        out.kind = K::Str;
        if (auto e = v.get_string().get(out.s)) return fail(e);
        return true;
      }
      case od::json_type::boolean: {
        out.items.clear();
        out.kind = K::Bool;
        if (auto e = v.get_bool().get(out.b)) return fail(e);
        return true;
      }
      case od::json_type::null: {
        out.items.clear();
        bool is_null = false;
        if (auto e = v.is_null().get(is_null)) return fail(e);
        if (!is_null) return fail(simdjson::N_ATOM_ERROR);
        out.kind = K::Null;
        return true;
      }
    }
    return fail(simdjson::TAPE_ERROR);
  }
};


// itself (and checks that nothing follows them).
simdjson::error_code scalar_root(od::document& doc, od::json_type type, Node& out) {
  switch (type) {
    case od::json_type::string:
      out.kind = K::Str;
      return doc.get_string().get(out.s);
    case od::json_type::boolean:
      out.kind = K::Bool;
      return doc.get_bool().get(out.b);
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = doc.is_null().get(is_null)) return e;
      out.kind = K::Null;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    default: {
      od::number num;
      if (auto e = doc.get_number().get(num)) return e;
      if (num.is_int64()) {
        out.set_int(num.get_int64());
      } else if (num.is_uint64()) {
        out.kind = K::Uint;
        out.u = num.get_uint64();
      } else {
        out.kind = K::Float;
        out.f = num.get_double();
      }
      return simdjson::SUCCESS;
    }
  }
}


}  // namespace

// ---------------------------------------------------------------------------

struct JsonReader::Impl {
  od::parser parser;
  std::string buf;  // the text copied with simdjson's padding after it
  DocTree tree;     // reused between documents (see JsonBuilder)
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;
JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;

Status JsonReader::parse(std::string_view text, DocTree& out) {
  auto& buf = impl_->buf;
  buf.assign(text);
  buf.append(simdjson::SIMDJSON_PADDING, '\0');
  out.msgpack = false;
  out.held = false;
  out.root.pos = 0;
  out.json_text = std::string_view(buf.data(), text.size());
  JsonBuilder b{buf.data(), text.size()};
  auto syntax_error = [&](simdjson::error_code e, size_t pos) {
    Node at;
    at.pos = pos;
    return out.error_at(at, json_syntax_message(e));
  };
  od::document doc;
  if (auto e = impl_->parser.iterate(buf.data(), text.size(), buf.size()).get(doc))
    return syntax_error(e, 0);
  od::json_type type;
  if (auto e = doc.type().get(type)) return syntax_error(e, 0);
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value root;
    if (auto e = doc.get_value().get(root)) return syntax_error(e, 0);
    if (!b.build(root, out.root, 0)) return syntax_error(b.err, b.last_pos);
  } else {
    out.root.items.clear();
    if (auto e = scalar_root(doc, type, out.root)) return syntax_error(e, 0);
  }
  const char* loc = nullptr;
  if (doc.current_location().get(loc) == simdjson::SUCCESS && loc && loc < buf.data() + text.size()) {
    return syntax_error(simdjson::TRAILING_CONTENT, static_cast<size_t>(loc - buf.data()));
  }
  return ok();
}

Result<Event> JsonReader::read_event(std::string_view text, EventReadOptions opts) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t));
  return decode_event(t, opts);
}

Result<MetricRecord> JsonReader::read_metric_record(std::string_view text, MetricRecordOptions opts) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t));
  return decode_metric_record(t, opts);
}

Result<JsonValue> JsonReader::read_value(std::string_view text) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t));
  return get_json_value(t, t.root);
}

Result<Event> event_from_json(std::string_view text, EventReadOptions opts) {
  return JsonReader().read_event(text, opts);
}

Result<MetricRecord> metric_record_from_json(std::string_view text, MetricRecordOptions opts) {
  return JsonReader().read_metric_record(text, opts);
}

Result<JsonValue> json_value_from_text(std::string_view text) { return JsonReader().read_value(text); }

}  // namespace zilk::core
