// Reading events and metric rows back from JSON text and MessagePack.
//
// Accepted forms (both encodings unless noted):
//  - an event is a map with a tag key ("type"; in MessagePack also key 0) and
//    a content key ("data"; key 1), in either order, other keys skipped; or a
//    two-element array [tag, content];
//  - a tag is a wire name, or in MessagePack a variant index 0..8;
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
// A JsonReader keeps its parser's buffers between calls: hold one on hot
// paths (tailers, exporters). It is not thread-safe; use one per thread.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/types.h"

namespace zilk::core {

struct MetricRecordOptions {
  // Readers of metric rows treat a null value (how the writer records NaN and
  // infinities) as NaN instead of failing the row.
  bool null_as_nan = false;
};

struct EventReadOptions {
  // Readers of the run files treat null in an f64 field of an event (how the
  // writer records NaN and infinities) as NaN instead of failing the event.
  // Socket frames are read without it.
  bool null_as_nan = false;
};

class DocTree;

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(JsonReader&&) noexcept;
  JsonReader& operator=(JsonReader&&) noexcept;

  Result<Event> read_event(std::string_view text, EventReadOptions opts = {});
  Result<MetricRecord> read_metric_record(std::string_view text, MetricRecordOptions opts = {});
  Result<JsonValue> read_value(std::string_view text);
  // Parses text into a tree for structure decoders elsewhere in the system.
  Status parse(std::string_view text, DocTree& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot conveniences (allocate a parser per call).
Result<Event> event_from_json(std::string_view text, EventReadOptions opts = {});
Result<MetricRecord> metric_record_from_json(std::string_view text, MetricRecordOptions opts = {});
Result<JsonValue> json_value_from_text(std::string_view text);

// Decodes the first MessagePack value of `bytes` as an Event; bytes after it
// are ignored. Nesting deeper than 1024 levels is an error.
Result<Event> event_from_msgpack(std::string_view bytes);

}  // namespace zilk::core
