#include "core/decode.h"

#include <msgpuck.h>
#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/decode_tree.h"
#include "core/utf8.h"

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
        if (i < 0) {
          out.kind = K::Int;
          out.i = i;
        } else {
          out.kind = K::Uint;
          out.u = static_cast<uint64_t>(i);
        }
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

// ---------------------------------------------------------------------------
// MessagePack bytes -> tree (every length is checked against the buffer
// before it is trusted)

struct MsgpackBuilder {
  const char* end;
  std::string err;

  bool fail(std::string msg) {
    err = std::move(msg);
    return false;
  }
  bool truncated() { return fail("unexpected end of MessagePack data"); }

  bool build(const char*& p, Node& out, int depth) {
    if (p >= end) return truncated();
    const auto marker = static_cast<unsigned char>(*p);
    if (marker == 0xc1) return fail("invalid MessagePack marker 0xc1");
    switch (mp_typeof(*p)) {
      case MP_NIL:
        if (mp_check_nil(p, end) > 0) return truncated();
        mp_decode_nil(&p);
        out.kind = K::Null;
        return true;
      case MP_BOOL:
        if (mp_check_bool(p, end) > 0) return truncated();
        out.kind = K::Bool;
        out.b = mp_decode_bool(&p);
        return true;
      case MP_UINT:
        if (mp_check_uint(p, end) > 0) return truncated();
        out.kind = K::Uint;
        out.u = mp_decode_uint(&p);
        return true;
      case MP_INT: {
        if (mp_check_int(p, end) > 0) return truncated();
        const int64_t i = mp_decode_int(&p);
        if (i < 0) {
          out.kind = K::Int;
          out.i = i;
        } else {
          out.kind = K::Uint;
          out.u = static_cast<uint64_t>(i);
        }
        return true;
      }
      case MP_FLOAT:
        if (mp_check_float(p, end) > 0) return truncated();
        out.kind = K::Float;
        out.f = mp_decode_float(&p);
        return true;
      case MP_DOUBLE:
        if (mp_check_double(p, end) > 0) return truncated();
        out.kind = K::Float;
        out.f = mp_decode_double(&p);
        return true;
      case MP_STR: {
        if (mp_check_strl(p, end) > 0) return truncated();
        const uint32_t len = mp_decode_strl(&p);
        if (len > static_cast<size_t>(end - p)) return truncated();
        out.kind = K::Str;
        out.s = std::string_view(p, len);
        p += len;
        if (!is_valid_utf8(out.s)) return fail("invalid UTF-8 in MessagePack string");
        return true;
      }
      case MP_BIN: {
        if (mp_check_binl(p, end) > 0) return truncated();
        const uint32_t len = mp_decode_binl(&p);
        if (len > static_cast<size_t>(end - p)) return truncated();
        out.kind = K::Bin;
        out.s = std::string_view(p, len);
        p += len;
        return true;
      }
      case MP_ARRAY: {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        if (mp_check_array(p, end) > 0) return truncated();
        const uint32_t n = mp_decode_array(&p);
        if (n > static_cast<size_t>(end - p)) return truncated();  // each element takes a byte
        out.kind = K::Array;
        out.items.resize(n);
        for (uint32_t i = 0; i < n; ++i)
          if (!build(p, out.items[i], depth + 1)) return false;
        return true;
      }
      case MP_MAP: {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        if (mp_check_map(p, end) > 0) return truncated();
        const uint32_t n = mp_decode_map(&p);
        if (2 * static_cast<uint64_t>(n) > static_cast<uint64_t>(end - p)) return truncated();
        out.kind = K::Map;
        out.items.resize(2 * static_cast<size_t>(n));
        for (size_t i = 0; i < out.items.size(); ++i)
          if (!build(p, out.items[i], depth + 1)) return false;
        return true;
      }
      default:
        return fail("unsupported MessagePack extension type");
    }
  }
};

// ---------------------------------------------------------------------------
// Tree -> event / metric row

#define ZILK_GET(var, expr)          \
  auto var##_r = (expr);             \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

Result<MetricId> get_metric_id(const DocTree& t, const Node& n) {
  ZILK_GET(v, get_uint(t, n, 0xffff, "u16"));
  return MetricId{static_cast<uint16_t>(v)};
}

Result<std::pair<const Node*, const Node*>> get_pair(const DocTree& t, const Node& n) {
  if (n.kind != K::Array) return t.error_at(n, invalid_type(n, "a tuple of size 2"));
  if (n.items.size() != 2)
    return t.error_at(n, "invalid length " + std::to_string(n.items.size()) +
                             ", expected a tuple of size 2");
  return std::make_pair(&n.items[0], &n.items[1]);
}

// Requires every field of a structure (all but those in `optional_mask`).
template <size_t N>
Status require(const DocTree& t, const Node& n, const Node* (&f)[N],
               std::initializer_list<std::string_view> names, unsigned optional_mask = 0) {
  size_t i = 0;
  for (auto name : names) {
    if (!f[i] && !(optional_mask & (1u << i))) return missing_field(t, n, name);
    ++i;
  }
  return ok();
}

#define ZILK_STRUCT(fields, node, expected, min, ...)                                        \
  const Node* fields[std::initializer_list<std::string_view>{__VA_ARGS__}.size()];           \
  ZILK_TRY(struct_fields(t, node, expected, {__VA_ARGS__}, fields, min))

Result<Event> decode_metric(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct variant Event::Metric", 5, "id", "value", "step", "epoch", "phase");
  ZILK_TRY(require(t, n, f, {"id", "value", "step", "epoch", "phase"}));
  Metric m;
  ZILK_GET(id, get_metric_id(t, *f[0]));
  ZILK_GET(value, get_f64(t, *f[1]));
  ZILK_GET(step, get_uint(t, *f[2], UINT64_MAX, "u64"));
  ZILK_GET(epoch, get_uint(t, *f[3], UINT32_MAX, "u32"));
  ZILK_GET(phase, get_phase(t, *f[4]));
  m.id = id;
  m.value = value;
  m.step = step;
  m.epoch = static_cast<uint32_t>(epoch);
  m.phase = phase;
  return Event(std::move(m));
}

Result<Event> decode_batch(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct variant Event::MetricsBatch", 4, "step", "epoch", "phase", "values");
  ZILK_TRY(require(t, n, f, {"step", "epoch", "phase", "values"}));
  MetricsBatch b;
  ZILK_GET(step, get_uint(t, *f[0], UINT64_MAX, "u64"));
  ZILK_GET(epoch, get_uint(t, *f[1], UINT32_MAX, "u32"));
  ZILK_GET(phase, get_phase(t, *f[2]));
  b.step = step;
  b.epoch = static_cast<uint32_t>(epoch);
  b.phase = phase;
  const Node& values = *f[3];
  if (values.kind != K::Array) return t.error_at(values, invalid_type(values, "a sequence"));
  b.values.reserve(values.items.size());
  for (const Node& item : values.items) {
    ZILK_GET(pair, get_pair(t, item));
    ZILK_GET(id, get_metric_id(t, *pair.first));
    ZILK_GET(v, get_f64(t, *pair.second));
    b.values.emplace_back(id, v);
  }
  return Event(std::move(b));
}

Result<Event> decode_checkpoint(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct variant Event::Checkpoint", 2, "path", "step");
  ZILK_TRY(require(t, n, f, {"path", "step"}));
  ZILK_GET(path, get_string(t, *f[0]));
  ZILK_GET(step, get_uint(t, *f[1], UINT64_MAX, "u64"));
  return Event(Checkpoint{std::move(path), step});
}

Result<Event> decode_alert(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct AlertRecord", 2, "severity", "message", "step");
  ZILK_TRY(require(t, n, f, {"severity", "message", "step"}, 0b100));
  AlertRecord a;
  ZILK_GET(severity, get_severity(t, *f[0]));
  ZILK_GET(message, get_string(t, *f[1]));
  a.severity = severity;
  a.message = std::move(message);
  if (f[2] && f[2]->kind != K::Null) {
    ZILK_GET(step, get_uint(t, *f[2], UINT64_MAX, "u64"));
    a.step = step;
  }
  return Event(Alert{std::move(a)});
}

Result<Event> decode_run_started(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct RunMeta", 4, "run_id", "project", "config", "start_time_secs");
  ZILK_TRY(require(t, n, f, {"run_id", "project", "config", "start_time_secs"}));
  RunMeta m;
  ZILK_GET(id, get_uuid(t, *f[0]));
  ZILK_GET(project, get_string(t, *f[1]));
  ZILK_GET(config, get_json_value(t, *f[2]));
  ZILK_GET(start, get_f64(t, *f[3]));
  m.run_id = id;
  m.project = std::move(project);
  m.config = std::move(config);
  m.start_time_secs = start;
  return Event(RunStarted{std::move(m)});
}

Result<Event> decode_registered(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct variant Event::MetricsRegistered", 1, "names");
  ZILK_TRY(require(t, n, f, {"names"}));
  const Node& names = *f[0];
  if (names.kind != K::Array) return t.error_at(names, invalid_type(names, "a sequence"));
  MetricsRegistered r;
  r.names.reserve(names.items.size());
  for (const Node& item : names.items) {
    ZILK_GET(pair, get_pair(t, item));
    ZILK_GET(id, get_metric_id(t, *pair.first));
    ZILK_GET(name, get_string(t, *pair.second));
    r.names.emplace_back(id, std::move(name));
  }
  return Event(std::move(r));
}

Result<Event> decode_finished(const DocTree& t, const Node& n) {
  ZILK_STRUCT(f, n, "struct variant Event::RunFinished", 2, "duration_secs", "reason");
  ZILK_TRY(require(t, n, f, {"duration_secs", "reason"}));
  ZILK_GET(d, get_f64(t, *f[0]));
  ZILK_GET(reason, get_finish_reason(t, *f[1]));
  return Event(RunFinished{d, reason});
}

Result<Event> decode_payload(const DocTree& t, size_t variant, const Node& n) {
  switch (variant) {
    case 0: return decode_metric(t, n);
    case 1: return decode_batch(t, n);
    case 2: {
      ZILK_GET(p, get_phase(t, n));
      return Event(PhaseChange{p});
    }
    case 3: return decode_checkpoint(t, n);
    case 4: {
      ZILK_GET(v, get_json_value(t, n));
      return Event(ConfigPatch{std::move(v)});
    }
    case 5: return decode_alert(t, n);
    case 6: return decode_run_started(t, n);
    case 7: return decode_registered(t, n);
    default: return decode_finished(t, n);
  }
}

Result<size_t> decode_tag(const DocTree& t, const Node& n) {
  if (n.kind == K::Str || n.kind == K::Bin) {
    for (size_t i = 0; i < kEventTags.size(); ++i)
      if (kEventTags[i] == n.s) return i;
    std::string msg = "unknown variant `" + std::string(n.s) + "`, expected one of ";
    for (size_t i = 0; i < kEventTags.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(kEventTags[i]) + "`";
    }
    return t.error_at(n, std::move(msg));
  }
  if (t.msgpack && (n.kind == K::Uint || n.kind == K::Int)) {
    if (n.kind == K::Uint && n.u < kEventTags.size()) return static_cast<size_t>(n.u);
    const std::string v = n.kind == K::Uint ? std::to_string(n.u) : std::to_string(n.i);
    return t.error_at(n, "invalid value: integer `" + v + "`, expected variant index 0 <= i < 9");
  }
  return t.error_at(n, invalid_type(n, "variant identifier"));
}

Result<Event> decode_event(DocTree& t) {
  const Node& root = t.root;
  const Node* tag = nullptr;
  const Node* content = nullptr;
  bool content_first = false;
  if (root.kind == K::Map) {
    for (size_t k = 0; k + 1 < root.items.size(); k += 2) {
      const Node& key = root.items[k];
      const bool is_tag = key.is_key("type") || (t.msgpack && key.kind == K::Uint && key.u == 0);
      const bool is_content =
          key.is_key("data") || (t.msgpack && key.kind == K::Uint && key.u == 1);
      if (is_tag) {
        if (tag) return t.error_at(key, "duplicate field `type`");
        tag = &root.items[k + 1];
      } else if (is_content) {
        if (content) return t.error_at(key, "duplicate field `data`");
        content = &root.items[k + 1];
        content_first = tag == nullptr;
      }
    }
  } else if (root.kind == K::Array) {
    if (root.items.size() != 2)
      return t.error_at(root, "invalid length " + std::to_string(root.items.size()) +
                                  ", expected adjacently tagged enum Event");
    tag = &root.items[0];
    content = &root.items[1];
  } else {
    return t.error_at(root, invalid_type(root, "adjacently tagged enum Event"));
  }
  if (!tag) return missing_field(t, root, "type");
  ZILK_GET(variant, decode_tag(t, *tag));
  if (!content) return missing_field(t, root, "data");
  t.held = t.msgpack && content_first;
  return decode_payload(t, variant, *content);
}

Result<MetricRecord> decode_metric_record(const DocTree& t, MetricRecordOptions opts) {
  const Node& n = t.root;
  ZILK_STRUCT(f, n, "struct MetricRecord", 4, "step", "epoch", "phase", "values");
  ZILK_TRY(require(t, n, f, {"step", "epoch", "phase", "values"}));
  MetricRecord r;
  ZILK_GET(step, get_uint(t, *f[0], UINT64_MAX, "u64"));
  ZILK_GET(epoch, get_uint(t, *f[1], UINT32_MAX, "u32"));
  ZILK_GET(phase, get_phase(t, *f[2]));
  r.step = step;
  r.epoch = static_cast<uint32_t>(epoch);
  r.phase = phase;
  const Node& values = *f[3];
  if (values.kind != K::Map) return t.error_at(values, invalid_type(values, "a map"));
  for (size_t k = 0; k + 1 < values.items.size(); k += 2) {
    const Node& key = values.items[k];
    const Node& val = values.items[k + 1];
    if (key.kind != K::Str) return t.error_at(key, invalid_type(key, "a string key"));
    double v;
    if (val.kind == K::Null && opts.null_as_nan) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      ZILK_GET(x, get_f64(t, val));
      v = x;
    }
    r.values.insert_or_assign(std::string(key.s), v);  // a repeated name keeps its last value
  }
  return r;
}

// A document that is a bare scalar; simdjson reads those from the document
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
      if (num.is_int64() && num.get_int64() < 0) {
        out.kind = K::Int;
        out.i = num.get_int64();
      } else if (num.is_int64() || num.is_uint64()) {
        out.kind = K::Uint;
        out.u = num.is_int64() ? static_cast<uint64_t>(num.get_int64()) : num.get_uint64();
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

Result<Event> JsonReader::read_event(std::string_view text) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t));
  return decode_event(t);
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

Result<Event> event_from_json(std::string_view text) { return JsonReader().read_event(text); }

Result<MetricRecord> metric_record_from_json(std::string_view text, MetricRecordOptions opts) {
  return JsonReader().read_metric_record(text, opts);
}

Result<JsonValue> json_value_from_text(std::string_view text) { return JsonReader().read_value(text); }

namespace {

// The shape a training client sends for nearly every event:
//   {"type": "METRICS_BATCH", "data": {step, epoch, phase, values}}
// with string keys, unsigned integers and float values. This reads it
// without building a tree; anything else (other shapes, other encodings,
// any error) returns nothing and goes through the general decoder, which
// also produces the error messages.
class FastBatchReader {
 public:
  explicit FastBatchReader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<Event> read() {
    if (map_len() != 2 || !key("type") || !key("METRICS_BATCH") || !key("data")) return std::nullopt;
    if (map_len() != 4) return std::nullopt;
    MetricsBatch b;
    unsigned seen = 0;
    for (int i = 0; i < 4; ++i) {
      std::string_view k;
      if (!str(k)) return std::nullopt;
      unsigned bit;
      if (k == "step") {
        bit = 1;
        if (!uint(UINT64_MAX, b.step)) return std::nullopt;
      } else if (k == "epoch") {
        bit = 2;
        uint64_t e;
        if (!uint(UINT32_MAX, e)) return std::nullopt;
        b.epoch = static_cast<uint32_t>(e);
      } else if (k == "phase") {
        bit = 4;
        std::string_view name;
        if (!str(name)) return std::nullopt;
        constexpr std::string_view kNames[] = {"TRAIN", "EVAL", "TEST", "CHECKPOINT", "WARMUP"};
        size_t idx = 0;
        while (idx < 5 && kNames[idx] != name) ++idx;
        if (idx == 5) return std::nullopt;
        b.phase = static_cast<Phase>(idx);
      } else if (k == "values") {
        bit = 8;
        if (!values(b.values)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      if (seen & bit) return std::nullopt;
      seen |= bit;
    }
    return Event(std::move(b));
  }

 private:
  int64_t map_len() {
    if (p_ >= end_ || mp_typeof(*p_) != MP_MAP || mp_check_map(p_, end_) > 0) return -1;
    return mp_decode_map(&p_);
  }
  bool str(std::string_view& out) {
    if (p_ >= end_ || mp_typeof(*p_) != MP_STR || mp_check_strl(p_, end_) > 0) return false;
    const uint32_t len = mp_decode_strl(&p_);
    if (len > static_cast<size_t>(end_ - p_)) return false;
    out = std::string_view(p_, len);
    p_ += len;
    return true;
  }
  bool key(std::string_view want) {
    std::string_view k;
    return str(k) && k == want;
  }
  bool uint(uint64_t max, uint64_t& out) {
    if (p_ >= end_ || mp_typeof(*p_) != MP_UINT || mp_check_uint(p_, end_) > 0) return false;
    out = mp_decode_uint(&p_);
    return out <= max;
  }
  bool number(double& out) {
    if (p_ >= end_) return false;
    switch (mp_typeof(*p_)) {
      case MP_DOUBLE:
        if (mp_check_double(p_, end_) > 0) return false;
        out = mp_decode_double(&p_);
        return true;
      case MP_FLOAT:
        if (mp_check_float(p_, end_) > 0) return false;
        out = mp_decode_float(&p_);
        return true;
      case MP_UINT: {
        uint64_t u;
        if (!uint(UINT64_MAX, u)) return false;
        out = static_cast<double>(u);
        return true;
      }
      default: return false;
    }
  }
  bool values(std::vector<std::pair<MetricId, double>>& out) {
    if (p_ >= end_ || mp_typeof(*p_) != MP_ARRAY || mp_check_array(p_, end_) > 0) return false;
    const uint32_t n = mp_decode_array(&p_);
    if (n > static_cast<size_t>(end_ - p_)) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (p_ >= end_ || mp_typeof(*p_) != MP_ARRAY || mp_check_array(p_, end_) > 0) return false;
      if (mp_decode_array(&p_) != 2) return false;
      uint64_t id;
      double v;
      if (!uint(0xffff, id) || !number(v)) return false;
      out.emplace_back(MetricId{static_cast<uint16_t>(id)}, v);
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<Event> event_from_msgpack(std::string_view bytes) {
  if (auto fast = FastBatchReader(bytes).read()) return std::move(*fast);
  DocTree t;
  t.msgpack = true;
  MsgpackBuilder b{bytes.data() + bytes.size(), {}};
  const char* p = bytes.data();
  if (!b.build(p, t.root, 0)) return ZilkError::json(b.err);
  return decode_event(t);
}

}  // namespace zilk::core
