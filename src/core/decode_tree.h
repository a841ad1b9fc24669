// The parsed form of one JSON or MessagePack document, and the helpers that
// decode structures from it. Both encodings parse into the same tree, so the
// decoding rules (struct as map or array, enum by name or index, integer
// ranges, duplicate and missing fields) live in one place. Internal to core:
// other subsystems read through core/decode.h.
//
// Strings in the tree point into the source bytes or the JSON parser's
// buffer: a DocTree is valid until its JsonReader parses the next document
// (MessagePack trees: as long as the source bytes live).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/error.h"
#include "core/types.h"

namespace zilk::core {

struct Node {
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;   // Int: always negative (non-negative integers are Uint)
  uint64_t u = 0;  // Uint
  double f = 0;    // Float
  std::string_view s;       // Str, Bin
  size_t pos = 0;           // byte offset of the value in JSON text
  std::vector<Node> items;  // Array: elements; Map: key, value, key, value, ...

  size_t map_size() const { return items.size() / 2; }
  // Stores an integer: negative ones as Int, the others as Uint.
  void set_int(int64_t v) {
    if (v < 0) {
      kind = Kind::Int;
      i = v;
    } else {
      kind = Kind::Uint;
      u = static_cast<uint64_t>(v);
    }
  }
  bool is_key(std::string_view name) const {
    return (kind == Kind::Str || kind == Kind::Bin) && s == name;
  }
};

class DocTree {
 public:
  Node root;
  bool msgpack = false;
  // Set when a MessagePack event's content preceded its tag: the held
  // content is read like text input (UUIDs may then be strings).
  bool held = false;
  std::string_view json_text;  // for error positions
  TextOrigin origin;           // where json_text starts in its file

  // A decoding error; JSON errors get " at line L column C" of the node.
  ZilkError error_at(const Node& n, std::string message) const;
};

// "integer `5`", "string \"x\"", "map", "sequence", "null", ...: what was
// found, as the invalid-type messages say it.
std::string describe(const Node& n);
std::string invalid_type(const Node& n, std::string_view expected);

// The most fields one structure has.
inline constexpr size_t kMaxFields = 12;

// Decodes the structure `n` into the destinations of `fields` (see Field):
// finds the fields of a map (by name, or in MessagePack by position) or an
// array (in declaration order; it must reach the last required field), then
// reports the first missing required field, then decodes each present field
// in order. `found[i]` (when given, fields.size() entries) is field i's node
// or null: Deferred fields are read from there by the caller.
Status decode_struct(const DocTree& t, const Node& n, std::string_view expected,
                     std::span<const Field> fields, bool null_as_nan, const Node** found = nullptr);

// The index of a tag or enumeration value among `names`: a name, or in
// MessagePack an index; `what` is the expectation of the invalid-type error.
Result<size_t> get_variant(const DocTree& t, const Node& n, std::span<const std::string_view> names,
                           std::string_view what);
// Decodes one value into a field destination (see Field).
Status decode_value(const DocTree& t, const Node& n, const Field::Target& target, bool null_as_nan);
Result<uint64_t> get_uint(const DocTree& t, const Node& n, uint64_t max, std::string_view type_name);
Result<double> get_f64(const DocTree& t, const Node& n);
Result<std::string> get_string(const DocTree& t, const Node& n);
Result<JsonValue> get_json_value(const DocTree& t, const Node& n);

// The event or metric row a whole tree holds. decode_event notes in the tree
// whether a MessagePack event's content came before its tag.
Result<Event> decode_event(DocTree& t, EventReadOptions opts = {});
Status decode_metric_row(const DocTree& t, MetricRowOptions opts, MetricRow& row);

// The names of the last row a reader took in compact form, as their keys
// are written ("\"acc\":"), so that the next row's names (nearly always the
// same) are read by comparing bytes. `id` is the row's names_id.
struct RowShape {
  std::string keys;            // the key texts end to end, then padding
  std::vector<uint32_t> ends;  // where each ends in `keys`
  uint64_t id = 0;
};

// The fast path of read_metric_row: true when `line` (trimmed) is in the
// writer's exact compact form, with `row` filled (its names_id set from
// `shape`, which then describes it); false for anything else, valid or not,
// with `shape` as it was. A row whose names are not `shape`'s is taken only
// if `new_names_ok` (when given) accepts the line.
bool read_compact_row(std::string_view line, const MetricRowOptions& opts, MetricRow& row, RowShape& shape,
                      bool (*new_names_ok)(std::string_view) = nullptr);

}  // namespace zilk::core
