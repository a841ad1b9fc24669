// Decoding events and metric rows from a parsed document tree: the rules
// shared by JSON and MessagePack input. Each structure's fields are listed
// once, in the call that decodes it (see Field).
#include "core/decode.h"

#include <algorithm>
#include <string>

#include "core/decode_tree.h"

namespace zilk::core {
namespace {

using K = Node::Kind;

// Adapts a braced list to the span decode_struct takes; the list lives until the call returns.
// `found`, when given, points to an array with one slot for each field in the list, and callers
// index it by the field's position.
Status fields_of(const DocTree& t, const Node& n, std::string_view expected, std::initializer_list<Field> fields,
                 bool null_as_nan = false, const Node** found = nullptr) {
  return decode_struct(t, n, expected, std::span<const Field>(fields.begin(), fields.size()), null_as_nan,
                       found);
}

// The alert settings of a RunMeta: a map of metric name to null or
// {"z": number}.
Status alert_settings_of(const DocTree& t, const Node* alerts, RunMeta& m) {
  // An absent key arrives as a null pointer and counts the same as a JSON null: m.alerts stays as
  // it was.
  if (!alerts || alerts->kind == K::Null) return ok();
  if (alerts->kind != K::Map) return t.error_at(*alerts, invalid_type(*alerts, "a map"));
  // Map items alternate key and value, so values sit at odd indexes. This loop only validates:
  // each z is decoded into a local and dropped.
  for (size_t k = 0; k + 1 < alerts->items.size(); k += 2) {
    const Node& setting = alerts->items[k + 1];
    if (setting.kind == K::Null) continue;
    double z = 0;
    // z is required, and null_as_nan is left off, so {"z": null} fails even for a reader that
    // takes null as NaN elsewhere.
    ZILK_TRY(fields_of(t, setting, "struct AlertSetting", {{"z", &z}}));
  }
  // With all entries checked, the map is kept whole as a JSON value rather than rebuilt from the
  // decoded numbers.
  auto v = get_json_value(t, *alerts);
  if (!v) return v.error();
  m.alerts = std::move(*v);
  return ok();
}

// A list of pairs (batch values, registered names): each entry a
// two-element array.
template <class A, class B>
Status pairs_of(const DocTree& t, const Node& n, bool null_as_nan, std::vector<std::pair<A, B>>& out) {
  // Entries are appended in input order, repeats included. On an error `out` keeps the pairs read
  // before it, so callers must drop it, as decode_payload does by returning the error.
  if (n.kind != K::Array) return t.error_at(n, invalid_type(n, "a sequence"));
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    if (item.kind != K::Array) return t.error_at(item, invalid_type(item, "a tuple of size 2"));
    if (item.items.size() != 2)
      return t.error_at(item, "invalid length " + std::to_string(item.items.size()) +
                                  ", expected a tuple of size 2");
    std::pair<A, B> entry;
    ZILK_TRY(decode_value(t, item.items[0], &entry.first, null_as_nan));
    ZILK_TRY(decode_value(t, item.items[1], &entry.second, null_as_nan));
    out.push_back(std::move(entry));
  }
  return ok();
}

// A list of numbers (a distribution's edges and counts).
template <class T>
Status list_of(const DocTree& t, const Node& n, bool null_as_nan, std::vector<T>& out) {
  if (n.kind != K::Array) return t.error_at(n, invalid_type(n, "a sequence"));
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) ZILK_TRY(decode_value(t, n.items[i], &out[i], null_as_nan));
  return ok();
}

Result<Event> decode_payload(const DocTree& t, size_t variant, const Node& n, const EventReadOptions& opts) {
  const bool nan = opts.null_as_nan;
  switch (variant) {
    case 0: {
      Metric m;
      ZILK_TRY(fields_of(t, n, "struct variant Event::Metric",
                         {{"id", &m.id}, {"value", &m.value}, {"step", &m.step}, {"epoch", &m.epoch},
                          {"phase", &m.phase}},
                         nan));
      return Event(std::move(m));
    }
    case 1: {
      MetricsBatch b;
      const Node* f[4];
      ZILK_TRY(fields_of(t, n, "struct variant Event::MetricsBatch",
                         {{"step", &b.step}, {"epoch", &b.epoch}, {"phase", &b.phase},
                          {"values", Field::Deferred{}}},
                         nan, f));
      ZILK_TRY(pairs_of(t, *f[3], nan, b.values));
      return Event(std::move(b));
    }
    case 2: {
      PhaseChange p;
      ZILK_TRY(decode_value(t, n, &p.phase, nan));
      return Event(p);
    }
    case 3: {
      Checkpoint c;
      ZILK_TRY(fields_of(t, n, "struct variant Event::Checkpoint", {{"path", &c.path}, {"step", &c.step}}));
      return Event(std::move(c));
    }
    case 4: {
      ConfigPatch c;
      ZILK_TRY(decode_value(t, n, &c.patch, nan));
      return Event(std::move(c));
    }
    case 5: {
      AlertRecord a;
      ZILK_TRY(fields_of(t, n, "struct AlertRecord",
                         {{"severity", &a.severity}, {"message", &a.message}, {"step", &a.step, false}}));
      return Event(Alert{std::move(a)});
    }
    case 6: {
      RunMeta m;
      const Node* f[8];
      ZILK_TRY(fields_of(t, n, "struct RunMeta",
                         {{"run_id", &m.run_id}, {"project", &m.project}, {"config", &m.config},
                          {"start_time_secs", &m.start_time_secs}, {"name", &m.name, false},
                          {"tags", &m.tags, false}, {"notes", &m.notes, false},
                          {"alerts", Field::Deferred{}, false}},
                         nan, f));
      ZILK_TRY(alert_settings_of(t, f[7], m));
      return Event(RunStarted{std::move(m)});
    }
    case 7: {
      MetricsRegistered r;
      const Node* f[1];
      ZILK_TRY(fields_of(t, n, "struct variant Event::MetricsRegistered", {{"names", Field::Deferred{}}}, nan, f));
      ZILK_TRY(pairs_of(t, *f[0], nan, r.names));
      return Event(std::move(r));
    }
    case 8: {
      RunFinished r;
      ZILK_TRY(fields_of(t, n, "struct variant Event::RunFinished",
                         {{"duration_secs", &r.duration_secs},
                          {"reason", &r.reason},
                          {"client_dropped", &r.client_dropped, false}},
                         nan));
      return Event(r);
    }
    case 9: {
      RunResumed r;
      ZILK_TRY(fields_of(t, n, "struct variant Event::RunResumed", {{"step", &r.step}}));
      return Event(r);
    }
    case 10: {
      Distribution d;
      const Node* f[8];
      ZILK_TRY(fields_of(t, n, "struct variant Event::Distribution",
                         {{"name", &d.name}, {"step", &d.step}, {"edges", Field::Deferred{}},
                          {"counts", Field::Deferred{}}, {"min", &d.min}, {"max", &d.max}, {"sum", &d.sum},
                          {"count", &d.count}},
                         nan, f));
      ZILK_TRY(list_of(t, *f[2], nan, d.edges));
      ZILK_TRY(list_of(t, *f[3], nan, d.counts));
      return Event(std::move(d));
    }
    case 11: {
      Text x;
      const Node* f[3];
      ZILK_TRY(fields_of(t, n, "struct variant Event::Text",
                         {{"name", &x.name}, {"step", &x.step}, {"text", Field::Deferred{}}}, nan, f));
      // Bytes are taken as they came (the recorder checks them for UTF-8).
      if (t.msgpack && f[2]->kind == K::Bin) x.text = std::string(f[2]->s);
      else ZILK_TRY(decode_value(t, *f[2], &x.text, nan));
      return Event(std::move(x));
    }
    default: {
      // From the wire: the encoded bytes (`data`); from events.jsonl: the
      // reference to the file (`format`, `size`, `digest`).
      Image i;
      const Node* f[8];
      ZILK_TRY(fields_of(t, n, "struct variant Event::Image",
                         {{"name", &i.name}, {"step", &i.step}, {"width", &i.width}, {"height", &i.height},
                          {"data", Field::Deferred{}, false}, {"format", &i.format, false},
                          {"size", &i.size, false}, {"digest", &i.digest, false}},
                         nan, f));
      if (f[4]) {
        if (f[4]->kind != K::Bin) return t.error_at(*f[4], invalid_type(*f[4], "bytes"));
        i.data = std::string(f[4]->s);
        // A size beyond the bytes is an image the client did not send
        // (too large): refused by that size.
        i.size = std::max<uint64_t>(i.size, i.data.size());
      } else if (!f[7]) {
        return t.error_at(n, "missing field `data`");
      }
      return Event(std::move(i));
    }
  }
}

// A record's time: a number that is a valid_time. Anything else (null, text,
// a negative or absurd number) reads as no time rather than failing the
// record, whose values do not depend on it.
std::optional<double> time_of(const Node* n) {
  if (n == nullptr) return std::nullopt;
  double v;
  if (n->kind == K::Float) {
    v = n->f;
  } else if (n->kind == K::Uint) {
    v = static_cast<double>(n->u);
  } else {
    return std::nullopt;
  }
  if (!valid_time(v)) return std::nullopt;
  return v;
}

}  // namespace

Result<Event> decode_event(DocTree& t, EventReadOptions opts) {
  const Node& root = t.root;
  const Node* tag = nullptr;
  const Node* content = nullptr;
  const Node* time = nullptr;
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
      } else if (key.is_key("time") || (t.msgpack && key.kind == K::Uint && key.u == 2)) {
        time = &root.items[k + 1];  // the last, as any reader of JSON would
      }
    }
  } else if (root.kind == K::Array) {
    if (root.items.size() != 2 && root.items.size() != 3)
      return t.error_at(root, "invalid length " + std::to_string(root.items.size()) +
                                  ", expected adjacently tagged enum Event");
    tag = &root.items[0];
    content = &root.items[1];
    if (root.items.size() == 3) time = &root.items[2];
  } else {
    return t.error_at(root, invalid_type(root, "adjacently tagged enum Event"));
  }
  if (!tag) return t.error_at(root, "missing field `type`");
  auto variant = get_variant(t, *tag, kEventTags, "variant identifier");
  if (!variant) return variant.error();
  if (!content) return t.error_at(root, "missing field `data`");
  const std::optional<double> at = time_of(time);
  t.held = t.msgpack && content_first;
  auto event = decode_payload(t, *variant, *content, opts);
  if (event && at) event->set_time(at);
  return event;
}

Status decode_metric_row(const DocTree& t, MetricRowOptions opts, MetricRow& row) {
  const Node* f[5];
  row.epoch = 0;
  row.phase = Phase::Train;
  row.time.reset();
  ZILK_TRY(fields_of(t, t.root, "struct MetricRecord",
                     {{"step", &row.step}, {"epoch", &row.epoch, !opts.lenient},
                      {"phase", &row.phase, !opts.lenient}, {"values", Field::Deferred{}},
                      {"time", Field::Deferred{}, false}},
                     opts.null_as_nan, f));
  row.time = time_of(f[4]);
  const Node& values = *f[3];
  if (values.kind != K::Map) return t.error_at(values, invalid_type(values, "a map"));
  row.values.clear();
  row.values.reserve(values.map_size());
  for (size_t k = 0; k + 1 < values.items.size(); k += 2) {
    const Node& key = values.items[k];
    if (key.kind != K::Str) return t.error_at(key, invalid_type(key, "a string key"));
    double v;
    ZILK_TRY(decode_value(t, values.items[k + 1], &v, opts.null_as_nan));
    row.values.emplace_back(key.s, v);
  }
  // Names in ascending byte order, each once: a repeated name keeps its last
  // value. Rows nearly always arrive sorted already.
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(row.values.begin(), row.values.end(), by_name))
    std::stable_sort(row.values.begin(), row.values.end(), by_name);
  auto last = std::unique(row.values.rbegin(), row.values.rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  row.values.erase(row.values.begin(), last.base());
  return ok();
}

}  // namespace zilk::core
