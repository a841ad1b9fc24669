// The parsed form of one JSON or MessagePack document, and the helpers that
// decode structures from it. Both encodings parse into the same tree, so the
// decoding rules (struct as map or array, enum by name or index, integer
// ranges, duplicate and missing fields) live in one place.
//
// Strings in the tree point into the source bytes or the JSON parser's
// buffer: a DocTree is valid until its JsonReader parses the next document
// (MessagePack trees: as long as the source bytes live).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

  // A decoding error; JSON errors get " at line L column C" of the node.
  ZilkError error_at(const Node& n, std::string message) const;
};

// "integer `5`", "string \"x\"", "map", "sequence", "null", ...: what was
// found, as the invalid-type messages say it.
std::string describe(const Node& n);
std::string invalid_type(const Node& n, std::string_view expected);

// Finds the fields of a structure given as a map (by name, or in MessagePack
// by position) or an array (in declaration order). On success out[i] points
// at field i's value, or is null when absent (the caller decides which absent
// fields are errors). `min_array` is how many elements an array form needs.
Status struct_fields(const DocTree& t, const Node& n, std::string_view expected,
                     std::initializer_list<std::string_view> names, const Node** out,
                     size_t min_array);

Result<uint64_t> get_uint(const DocTree& t, const Node& n, uint64_t max, std::string_view type_name);
Result<double> get_f64(const DocTree& t, const Node& n);
Result<std::string> get_string(const DocTree& t, const Node& n);
Result<Phase> get_phase(const DocTree& t, const Node& n);
Result<Severity> get_severity(const DocTree& t, const Node& n);
Result<FinishReason> get_finish_reason(const DocTree& t, const Node& n);
Result<Uuid> get_uuid(const DocTree& t, const Node& n);
Result<JsonValue> get_json_value(const DocTree& t, const Node& n);
ZilkError missing_field(const DocTree& t, const Node& n, std::string_view name);

// The event or metric row a whole tree holds. decode_event notes in the tree
// whether a MessagePack event's content came before its tag.
Result<Event> decode_event(DocTree& t, EventReadOptions opts = {});
Result<MetricRecord> decode_metric_record(const DocTree& t, MetricRecordOptions opts);

}  // namespace zilk::core
