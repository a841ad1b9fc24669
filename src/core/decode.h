// Reading events, metric rows and other records back from JSON text and
// MessagePack.
//
// Accepted forms (both encodings unless noted):
//  - an event is a map with a tag key ("type"; in MessagePack also key 0) and
//    a content key ("data"; key 1), in either order, other keys skipped; or a
//    two-element array [tag, content]; an optional time key ("time"; in
//    MessagePack also key 2, or a third element of the array) holds the
//    event's wall-clock time (a number; anything that is not a number
//    within valid_time reads as none, never as an error);
//  - a tag is a wire name, or in MessagePack a variant index 0..9;
//  - structures are maps keyed by field name (MessagePack: also by field
//    position) or arrays of the fields in declaration order;
//  - enumerations are wire names, or in MessagePack indexes;
//  - integer fields take any integer encoding within range, never floats;
//    f64 fields take floats and integers; null is never a number (unless a
//    reader of run files asks for null as NaN);
//  - JSON text holds exactly one document (trailing white space only).
// Errors name the problem with the templates users and scripts see
// ("missing field `data`", "unknown variant `X`, expected one of ...");
// JSON errors end in " at line L column C".
//
// The two inputs read most (socket frames holding a METRICS_BATCH, metric
// rows in the writer's compact form) have a fast path behind the same entry
// point: it accepts a subset of the general decoder's input and gives the
// same value; everything else, and every error, comes from the general
// decoder. Turning it off changes nothing but the speed.
//
// A JsonReader keeps its parser's buffers between calls: hold one on hot
// paths (tailers, exporters). It is not thread-safe; use one per thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace zilk::core {

struct EventReadOptions {
  // Readers of the run files treat null in an f64 field of an event (how the
  // writer records NaN and infinities) as NaN instead of failing the event.
  // Socket frames are read without it.
  bool null_as_nan = false;
  // MessagePack: read the common METRICS_BATCH frame directly.
  bool fast_path = true;
};

struct MetricRowOptions {
  // Readers of metric rows treat a null value (how the writer records NaN and
  // infinities) as NaN instead of failing the row.
  bool null_as_nan = false;
  // The tailer's reading: epoch (then 0) and phase (then TRAIN) may be
  // missing; step and values are always required.
  bool lenient = false;
  // Read rows in the writer's exact compact form directly.
  bool fast_path = true;
  // False for readers that want a row's step and names only: a row in the
  // compact form has its numbers checked but not converted, and its values
  // are then unspecified. Whether a line reads as a row, and its error, stay
  // the same.
  bool convert_values = true;
};

// One metric row as read: `values` holds the names in ascending byte order,
// each once (a repeated name keeps its last value). The name views point
// into the text read or the reader's buffers: valid while that text lives
// and until the reader's next call.
struct MetricRow {
  uint64_t step = 0;
  uint32_t epoch = 0;
  Phase phase = Phase::Train;
  std::vector<std::pair<std::string_view, double>> values;
  // When the values were taken (seconds since the Unix epoch); rows of older
  // recorders have none. Anything but a number within valid_time reads as
  // none.
  std::optional<double> time;
  // Rows with the same non-zero names_id have the same names in the same
  // order, whichever reader read them, so a reader of many rows can skip
  // looking their names up again; 0 tells nothing.
  uint64_t names_id = 0;
};

// Where a piece of JSON text starts in the file it came from (1-based), so
// that errors name the file's line and column rather than the piece's.
struct TextOrigin {
  uint64_t line = 1;
  uint64_t column = 1;
};

// One field of a structure: its name, where its decoded value goes, and
// whether it may be absent (an absent optional field leaves its destination
// as it was; an optional<u64> or optional<string> also takes null as
// absent; a list of strings is a sequence of strings). A structure's
// fields are listed once, in declaration order: that list gives the map
// keys, the array positions, the missing-field errors and the order in which
// field values are checked. f64 destinations take null as NaN when the
// reader asks for it.
struct Field {
  // The decoder of the structure reads this field itself (lists, maps).
  struct Deferred {};
  using Target = std::variant<uint64_t*, uint32_t*, MetricId*, double*, std::optional<uint64_t>*,
                              std::string*, Phase*, Severity*, FinishReason*, Uuid*, JsonValue*,
                              std::optional<std::string>*, std::vector<std::string>*, Deferred>;
  std::string_view name;
  Target target;
  bool required = true;
};

class DocTree;

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(JsonReader&&) noexcept;
  JsonReader& operator=(JsonReader&&) noexcept;

  Result<Event> read_event(std::string_view text, EventReadOptions opts = {}, TextOrigin origin = {});
  // The one reader of metric rows (metrics files, the tailer, exports). The
  // row is the reader's and valid until its next call.
  Result<const MetricRow*> read_metric_row(std::string_view text, MetricRowOptions opts = {},
                                           TextOrigin origin = {});
  // The row of `text` when it is in the writer's exact compact form: besides
  // its names it is then all ASCII, with nothing to trim. A row whose names
  // are not those of the last row this reader read in that form is taken
  // only if `new_names_ok(text)` (the caller's checks of a line whose names
  // it has not seen). nullptr for any other text, which read_metric_row
  // then reads as it would have. Its row is the reader's, as
  // read_metric_row's.
  const MetricRow* read_compact_row(std::string_view text, MetricRowOptions opts,
                                    bool (*new_names_ok)(std::string_view));
  // read_metric_row, as an owning record.
  Result<MetricRecord> read_metric_record(std::string_view text, MetricRowOptions opts = {},
                                          TextOrigin origin = {});
  Result<JsonValue> read_value(std::string_view text);
  // A structure of the caller's (metadata files): decodes `text` into the
  // fields' destinations. `expected` names the structure in errors, as
  // "struct Summary".
  Status read_struct(std::string_view text, std::string_view expected, std::initializer_list<Field> fields);

 private:
  Status parse(std::string_view text, DocTree& out, TextOrigin origin = {});

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot conveniences (allocate a parser per call).
Result<Event> event_from_json(std::string_view text, EventReadOptions opts = {});
Result<MetricRecord> metric_record_from_json(std::string_view text, MetricRowOptions opts = {});
Result<JsonValue> json_value_from_text(std::string_view text);
Status struct_from_json(std::string_view text, std::string_view expected, std::initializer_list<Field> fields);

// Decodes the first MessagePack value of `bytes` as an Event; bytes after it
// are ignored. Nesting deeper than 1024 levels is an error.
Result<Event> event_from_msgpack(std::string_view bytes, EventReadOptions opts = {});

}  // namespace zilk::core
