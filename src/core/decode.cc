// Decoding events and metric rows from a parsed document tree: the rules
// shared by JSON and MessagePack input.
#include "core/decode.h"

#include <limits>
#include <string>

#include "core/decode_tree.h"

namespace zilk::core {
namespace {

using K = Node::Kind;

// ---------------------------------------------------------------------------
// Tree -> event / metric row

#define ZILK_GET(var, expr)          \
  auto var##_r = (expr);             \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

// An f64 field of an event. Run files record a non-finite number as null,
// which their readers take back as NaN; other input keeps null no number.
Result<double> get_event_f64(const DocTree& t, const Node& n, const EventReadOptions& opts) {
  if (n.kind == K::Null && opts.null_as_nan) return std::numeric_limits<double>::quiet_NaN();
  return get_f64(t, n);
}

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

Result<Event> decode_metric(const DocTree& t, const Node& n, const EventReadOptions& opts) {
  ZILK_STRUCT(f, n, "struct variant Event::Metric", 5, "id", "value", "step", "epoch", "phase");
  ZILK_TRY(require(t, n, f, {"id", "value", "step", "epoch", "phase"}));
  Metric m;
  ZILK_GET(id, get_metric_id(t, *f[0]));
  ZILK_GET(value, get_event_f64(t, *f[1], opts));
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

Result<Event> decode_batch(const DocTree& t, const Node& n, const EventReadOptions& opts) {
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
    ZILK_GET(v, get_event_f64(t, *pair.second, opts));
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

Result<Event> decode_run_started(const DocTree& t, const Node& n, const EventReadOptions& opts) {
  ZILK_STRUCT(f, n, "struct RunMeta", 4, "run_id", "project", "config", "start_time_secs");
  ZILK_TRY(require(t, n, f, {"run_id", "project", "config", "start_time_secs"}));
  RunMeta m;
  ZILK_GET(id, get_uuid(t, *f[0]));
  ZILK_GET(project, get_string(t, *f[1]));
  ZILK_GET(config, get_json_value(t, *f[2]));
  ZILK_GET(start, get_event_f64(t, *f[3], opts));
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

Result<Event> decode_finished(const DocTree& t, const Node& n, const EventReadOptions& opts) {
  ZILK_STRUCT(f, n, "struct variant Event::RunFinished", 2, "duration_secs", "reason");
  ZILK_TRY(require(t, n, f, {"duration_secs", "reason"}));
  ZILK_GET(d, get_event_f64(t, *f[0], opts));
  ZILK_GET(reason, get_finish_reason(t, *f[1]));
  return Event(RunFinished{d, reason});
}

Result<Event> decode_payload(const DocTree& t, size_t variant, const Node& n,
                             const EventReadOptions& opts) {
  switch (variant) {
    case 0: return decode_metric(t, n, opts);
    case 1: return decode_batch(t, n, opts);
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
    case 6: return decode_run_started(t, n, opts);
    case 7: return decode_registered(t, n);
    default: return decode_finished(t, n, opts);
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

}  // namespace

Result<Event> decode_event(DocTree& t, EventReadOptions opts) {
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
  return decode_payload(t, variant, *content, opts);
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

}  // namespace zilk::core
