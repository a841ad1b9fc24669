// JSON text -> DocTree, on simdjson's on-demand parser. Every value is
// walked (so malformed atoms in skipped fields still fail) and its offset
// kept for error positions.
#include <simdjson.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/decode.h"
#include "core/decode_tree.h"

namespace zilk::core {
namespace {

namespace od = simdjson::ondemand;
using K = Node::Kind;

// Depth counts from 0 at the root, so containers at depths 0 to 1023 are accepted and one at depth
// 1024 gives DEPTH_ERROR; a scalar inside the deepest container still passes. The cap bounds the
// recursion of JsonBuilder::build.
constexpr int kMaxDepth = 1024;

// ---------------------------------------------------------------------------
// JSON text -> tree

std::string json_syntax_message(simdjson::error_code e) {
  // Not all of these codes come from simdjson: JsonBuilder raises DEPTH_ERROR and parse raises
  // TRAILING_CONTENT, so both kinds of failure share this wording. Codes without a case keep
  // simdjson's own text.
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

// One rule for a number wherever it stands (nested or as the whole
// document): integers within 64 bits stay integers, "-0" keeps its sign as
// a float, integers beyond 64 bits are read as floating point, anything else
// that simdjson refused is a malformed number. `raw` is the number's token
// (white space after it allowed).
simdjson::error_code number_node(simdjson::error_code e, od::number num, std::string_view raw,
                                 Node& out) {
  // The token of a whole-document number can carry the white space after it. It must go first,
  // since the digit test, the length tests and the from_chars end check below need the bare
  // number.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  // The sign is taken from the text because an integer 0 cannot carry it: "-0" arrives from
  // get_int64 as plain 0.
  const bool negative = !raw.empty() && raw[0] == '-';
  if (e == simdjson::NUMBER_ERROR) {
    const size_t digits_from = negative ? 1 : 0;
    // An integer of 18 digits or fewer fits in 64 bits, so a refusal of one means it is malformed.
    // From 19 digits on it may simply be too large: "18446744073709551616" (2^64, 20 digits)
    // passes this test and becomes the float 1.8446744073709552e19. A leading zero, or a character
    // that is not a digit, keeps the original error.
    const bool big_int = raw.size() > digits_from + 18 && raw[digits_from] != '0' &&
                         raw.find_first_not_of("0123456789", digits_from) == std::string_view::npos;
    if (!big_int) return e;
    out.kind = K::Float;
    // strtod needs a terminated string and raw is only a view into the text, hence the copy.
    out.f = std::strtod(std::string(raw).c_str(), nullptr);
    return simdjson::SUCCESS;
  }
  if (e) return e;
  switch (num.get_number_type()) {
    case od::number_type::signed_integer: {
      const int64_t i = num.get_int64();
      if (i == 0 && negative) {
        out.kind = K::Float;
        out.f = -0.0;
      } else {
        out.set_int(i);
      }
      return simdjson::SUCCESS;
    }
    case od::number_type::unsigned_integer:
      out.kind = K::Uint;
      out.u = num.get_uint64();
      return simdjson::SUCCESS;
    default:
      out.kind = K::Float;
      out.f = num.get_double();
      // simdjson 3.0's get_number() yields 0 for a float of more than 19
      // significant digits (its slow path does not reach the number it
      // returns). A token that long is converted here instead, exactly.
      if (raw.size() > 19) {
        const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out.f);
        if (ec != std::errc() || end != raw.data() + raw.size())
          out.f = std::strtod(std::string(raw).c_str(), nullptr);  // underflow: 0 or subnormal
      }
      return simdjson::SUCCESS;
  }
}

// Fills a Node tree depth first. On failure, build returns false through every level, leaving the
// code in err and the offset of the last value reached in last_pos; parse makes its error from
// these two.
struct JsonBuilder {
  const char* base;
  size_t size;
  size_t last_pos = 0;
  simdjson::error_code err = simdjson::SUCCESS;

  // Must run before the value is consumed, as build does on entry. A token that lies outside the
  // buffer leaves last_pos at the previous value, so an error still gets a usable offset.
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
    const auto e = number_node(v.get_number().get(num), num, v.raw_json_token(), out);
    return e == simdjson::SUCCESS || fail(e);
  }

  bool build(od::value v, Node& out, int depth) {
    out.pos = pos_of(v);
    od::json_type type;
    if (auto e = v.type().get(type)) return fail(e);
    switch (type) {
      case od::json_type::object: {
        // Tested before the object is opened, so text nested too deeply stops here instead of
        // using up the stack.
        if (depth >= kMaxDepth) return fail(simdjson::DEPTH_ERROR);
        od::object obj;
        if (auto e = v.get_object().get(obj)) return fail(e);
        out.kind = K::Map;
        size_t n = 0;
        for (auto field_r : obj) {
          od::field field;
          if (auto e = std::move(field_r).get(field)) return fail(e);
          std::string_view key;
          // On-demand parsing only moves forward, so the key has to be read before field.value()
          // is asked for.
          if (auto e = field.unescaped_key().get(key)) return fail(e);
          // Child nodes left from the previous document are reused, so
          // reading rows of one shape allocates nothing after the first.
          if (out.items.size() < n + 2) out.items.resize(n + 2);
          // Keys and values alternate in items: member i has its key at 2i and its value at 2i +
          // 1. The reference is taken after the resize, which could move the nodes; the recursive
          // call below grows only the items of the value node.
          Node& k = out.items[n];
          k.kind = K::Str;
          k.s = key;
          // A key takes the offset of the value visited last, not its own. In {"a":1,"b":2} the
          // key "a" gets 0, the opening brace, and "b" gets 5, the offset of the 1.
          k.pos = last_pos;
          k.items.clear();
          if (!build(field.value(), out.items[n + 1], depth + 1)) return false;
          n += 2;
        }
        // Cuts off children left by a larger earlier document: after an object of three members (6
        // nodes), one with a single member ends with n = 2. Repeated keys are all kept here, in
        // text order.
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
        // get stores a string_view here, so out.s points at the parser's unescaped copy and lasts
        // only until the next document is parsed.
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
        // The type is judged by the first character alone, so a token such as "nul" gets this far
        // and is refused only by the is_null result.
        if (!is_null) return fail(simdjson::N_ATOM_ERROR);
        out.kind = K::Null;
        return true;
      }
    }
    return fail(simdjson::TAPE_ERROR);
  }
};

// A document that is a bare scalar; simdjson reads those from the document
// itself (and checks that nothing follows them).
simdjson::error_code scalar_root(od::document& doc, od::json_type type, Node& out,
                                 const char*& refused_end) {
  switch (type) {
    case od::json_type::string:
      out.kind = K::Str;
      return doc.get_string().get(out.s);
    case od::json_type::boolean:
      out.kind = K::Bool;
      return doc.get_bool().get(out.b);
    case od::json_type::null: {
      // As in build, the n that selected this case does not prove the whole word, so the result is
      // checked as well.
      bool is_null = false;
      if (auto e = doc.is_null().get(is_null)) return e;
      out.kind = K::Null;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    default: {
      od::number num;
      const auto e = doc.get_number().get(num);
      std::string_view raw;
      if (auto re = doc.raw_json_token().get(raw)) return re;
      // simdjson leaves its position on a number it refused (an integer
      // beyond 64 bits, read here as a float): what follows that token is
      // then checked by the caller.
      if (e == simdjson::NUMBER_ERROR) refused_end = raw.data() + raw.size();
      return number_node(e, num, raw, out);
    }
  }
}


}  // namespace

// ---------------------------------------------------------------------------

struct JsonReader::Impl {
  od::parser parser;
  // A tree filled by parse has json_text pointing into this buffer, so the next parse on the same
  // reader invalidates it.
  std::string buf;  // the text copied with simdjson's padding after it
  DocTree tree;     // reused between documents (see JsonBuilder)
  MetricRow row;    // the last row read_metric_row returned
  RowShape shape;   // the names of the last row read in compact form
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, because destroying impl_ needs its full definition.
JsonReader::~JsonReader() = default;
// A move hands over the Impl without relocating it, so row pointers already returned stay usable
// with the new owner. The source is left with a null impl_ and must be assigned to before it reads
// again.
JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;

Status JsonReader::parse(std::string_view text, DocTree& out, TextOrigin origin) {
  auto& buf = impl_->buf;
  buf.assign(text);
  // simdjson may read past the end of the text, so the padding has to be allocated. json_text is
  // set only after this append, which can reallocate the buffer, and its length leaves the padding
  // out.
  buf.append(simdjson::SIMDJSON_PADDING, '\0');
  out.msgpack = false;
  out.held = false;
  out.root.pos = 0;
  out.json_text = std::string_view(buf.data(), text.size());
  out.origin = origin;
  JsonBuilder b{buf.data(), text.size()};
  auto syntax_error = [&](simdjson::error_code e, size_t pos) {
    Node at;
    at.pos = pos;
    return out.error_at(at, json_syntax_message(e));
  };
  od::document doc;
  // This step indexes the whole text and reports faults such as empty input or bad UTF-8 without a
  // location, hence offset 0.
  if (auto e = impl_->parser.iterate(buf.data(), text.size(), buf.size()).get(doc))
    return syntax_error(e, 0);
  od::json_type type;
  if (auto e = doc.type().get(type)) return syntax_error(e, 0);
  const char* refused_end = nullptr;
  // simdjson does not hand out a bare scalar through get_value, so only containers go to the
  // builder.
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value root;
    if (auto e = doc.get_value().get(root)) return syntax_error(e, 0);
    if (!b.build(root, out.root, 0)) return syntax_error(b.err, b.last_pos);
  } else {
    // scalar_root does not touch items, so children from an earlier document are dropped here.
    out.root.items.clear();
    if (auto e = scalar_root(doc, type, out.root, refused_end)) return syntax_error(e, 0);
  }
  const char* const text_end = buf.data() + text.size();
  // After a refused number simdjson still stands on that number, and the current_location test
  // below would take it for trailing text. So the rest is scanned by hand: "18446744073709551616
  // x" fails at offset 21.
  if (refused_end != nullptr) {
    for (const char* p = refused_end; p < text_end; ++p)
      if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t')
        return syntax_error(simdjson::TRAILING_CONTENT, static_cast<size_t>(p - buf.data()));
    return ok();
  }
  const char* loc = nullptr;
  // The builder stops at the closing bracket, so anything after it shows up only here: {"a":1} x
  // fails at offset 8. Having no current location, or one at the end of the text, is the good
  // case.
  if (doc.current_location().get(loc) == simdjson::SUCCESS && loc && loc < text_end) {
    return syntax_error(simdjson::TRAILING_CONTENT, static_cast<size_t>(loc - buf.data()));
  }
  return ok();
}

Result<Event> JsonReader::read_event(std::string_view text, EventReadOptions opts, TextOrigin origin) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t, origin));
  return decode_event(t, opts);
}

Result<const MetricRow*> JsonReader::read_metric_row(std::string_view text, MetricRowOptions opts,
                                                     TextOrigin origin) {
  MetricRow& row = impl_->row;
  // The compact reader either fills the row or declines, and declining is not an error: the full
  // parse below then decides. The returned pointer refers to the reader's single row, which the
  // next row read overwrites.
  if (opts.fast_path && core::read_compact_row(text, opts, row, impl_->shape)) return &row;
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t, origin));
  ZILK_TRY(decode_metric_row(t, opts, row));
  // The row is reused, so an id that an earlier compact read may have left must not stay on names
  // decoded from the tree.
  row.names_id = 0;
  return &row;
}

const MetricRow* JsonReader::read_compact_row(std::string_view text, MetricRowOptions opts,
                                              bool (*new_names_ok)(std::string_view)) {
  MetricRow& row = impl_->row;
  // The core:: prefix is needed because the member of the same name hides the free function.
  // Unlike read_metric_row there is no fallback: nullptr means the fast path is off or did not
  // take the text, and the caller must choose what to do next.
  if (opts.fast_path && core::read_compact_row(text, opts, row, impl_->shape, new_names_ok)) return &row;
  return nullptr;
}

Result<MetricRecord> JsonReader::read_metric_record(std::string_view text, MetricRowOptions opts,
                                                   TextOrigin origin) {
  auto row = read_metric_row(text, opts, origin);
  if (!row) return row.error();
  MetricRecord r;
  r.step = (*row)->step;
  r.epoch = (*row)->epoch;
  r.phase = (*row)->phase;
  r.time = (*row)->time;
  for (const auto& [name, value] : (*row)->values) r.values.emplace(name, value);
  return r;
}

Status JsonReader::read_struct(std::string_view text, std::string_view expected,
                               std::initializer_list<Field> fields) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t, {}));
  return decode_struct(t, t.root, expected, std::span<const Field>(fields.begin(), fields.size()), false);
}

Result<JsonValue> JsonReader::read_value(std::string_view text) {
  DocTree& t = impl_->tree;
  ZILK_TRY(parse(text, t));
  return get_json_value(t, t.root);
}

// Builds a reader, with its parser and buffers, for this one call, as do the free functions below.
// Code that reads many lines saves those allocations by keeping one JsonReader.
Result<Event> event_from_json(std::string_view text, EventReadOptions opts) {
  return JsonReader().read_event(text, opts);
}

Result<MetricRecord> metric_record_from_json(std::string_view text, MetricRowOptions opts) {
  return JsonReader().read_metric_record(text, opts);
}

Status struct_from_json(std::string_view text, std::string_view expected, std::initializer_list<Field> fields) {
  return JsonReader().read_struct(text, expected, fields);
}

Result<JsonValue> json_value_from_text(std::string_view text) { return JsonReader().read_value(text); }

}  // namespace zilk::core
