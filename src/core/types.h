// The event vocabulary: every fact about a training run travels as an Event.
//
// This header is the single home of the JSON the system writes for events and
// metric rows, and of the JSON and MessagePack it accepts for them (decoders
// in core/decode.h). All types are plain values: an Event owns its data, and
// copying it is a deep copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "core/json.h"

namespace zilk::core {

// An interned metric name (ids 0..65535, handed out by MetricRegistry).
struct MetricId {
  uint16_t value = 0;
  friend bool operator==(MetricId, MetricId) = default;
  friend auto operator<=>(MetricId, MetricId) = default;
};

enum class Phase : uint8_t { Train, Eval, Test, Checkpoint, Warmup };
enum class Severity : uint8_t { Info, Warning, Critical };
enum class FinishReason : uint8_t { Completed, Interrupted, Failed };

// Wire names ("TRAIN", "WARNING", "COMPLETED"): the JSON and MessagePack
// form. One table per enumeration, indexed by value (the index MessagePack
// may send instead of the name); writers and every decoder read these.
inline constexpr std::array<std::string_view, 5> kPhaseNames = {"TRAIN", "EVAL", "TEST", "CHECKPOINT",
                                                                "WARMUP"};
inline constexpr std::array<std::string_view, 3> kSeverityNames = {"INFO", "WARNING", "CRITICAL"};
inline constexpr std::array<std::string_view, 3> kFinishReasonNames = {"COMPLETED", "INTERRUPTED", "FAILED"};

template <class E>
inline constexpr std::span<const std::string_view> kWireNames{};
template <>
inline constexpr std::span<const std::string_view> kWireNames<Phase> = kPhaseNames;
template <>
inline constexpr std::span<const std::string_view> kWireNames<Severity> = kSeverityNames;
template <>
inline constexpr std::span<const std::string_view> kWireNames<FinishReason> = kFinishReasonNames;

// The value whose wire name is exactly `name`, if any.
template <class E>
constexpr std::optional<E> from_wire_name(std::string_view name) {
  for (size_t i = 0; i < kWireNames<E>.size(); ++i)
    if (kWireNames<E>[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

std::string_view wire_name(Phase p);
std::string_view wire_name(Severity s);
std::string_view wire_name(FinishReason r);
// On-screen names of phases: "Train", "Eval", "Test", "Checkpoint", "Warmup".
std::string_view display_name(Phase p);
// The wire name as a JSON string value.
JsonValue wire_value(Phase p);
JsonValue wire_value(Severity s);
JsonValue wire_value(FinishReason r);

// A 128-bit UUID; written as lower-case hyphenated text.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  static Uuid random_v4();
  // Accepts hyphenated, 32 plain hex digits, braced and urn:uuid: forms.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct AlertRecord {
  Severity severity = Severity::Info;
  std::string message;
  std::optional<uint64_t> step;
  friend bool operator==(const AlertRecord&, const AlertRecord&) = default;
};

// The run's start as its client announces it. The four first fields are
// always sent; the others are optional context (absent = empty) and are
// written back only when present, so runs of older clients read and write
// byte for byte as before. `alerts` maps metric names to null (no anomaly
// detector) or {"z": number} (the detector's threshold).
struct RunMeta {
  Uuid run_id;
  std::string project;
  JsonValue config;
  double start_time_secs = 0;
  std::optional<std::string> name{};
  std::vector<std::string> tags{};
  std::optional<std::string> notes{};
  std::optional<JsonValue> alerts{};
  friend bool operator==(const RunMeta&, const RunMeta&) = default;
};

// The values of a metric row by name, byte-wise ascending. A sorted vector
// with a map's interface: a row holds a handful of names, and one block per
// row is far cheaper to build, walk and free than a node per name.
using MetricValues = boost::container::flat_map<std::string, double>;

// Whether `t` can be a record's wall-clock time (seconds since the Unix
// epoch): finite, not negative and below 2^53 (a time outside that is taken
// as no time at all, by every reader and by the recorder).
inline bool valid_time(double t) { return t >= 0 && t < 9007199254740992.0; }
// The wall clock now, as a record's time: whole microseconds, so it is
// written in at most six decimals ("1767571200.123456").
double time_now();

// One row of metrics.jsonl: the values observed at one step, by name, and
// the wall-clock time they were taken (absent in rows of older recorders).
struct MetricRecord {
  uint64_t step = 0;
  uint32_t epoch = 0;
  Phase phase = Phase::Train;
  MetricValues values;
  std::optional<double> time{};
  friend bool operator==(const MetricRecord&, const MetricRecord&) = default;
};

// Event payloads, in declaration (variant index) order.
struct Metric {
  MetricId id;
  double value = 0;
  uint64_t step = 0;
  uint32_t epoch = 0;
  Phase phase = Phase::Train;
  friend bool operator==(const Metric&, const Metric&) = default;
};
struct MetricsBatch {
  uint64_t step = 0;
  uint32_t epoch = 0;
  Phase phase = Phase::Train;
  std::vector<std::pair<MetricId, double>> values;  // sender's order, duplicates allowed
  friend bool operator==(const MetricsBatch&, const MetricsBatch&) = default;
};
struct PhaseChange {
  Phase phase = Phase::Train;
  friend bool operator==(const PhaseChange&, const PhaseChange&) = default;
};
struct Checkpoint {
  std::string path;
  uint64_t step = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
struct ConfigPatch {
  JsonValue patch;
  friend bool operator==(const ConfigPatch&, const ConfigPatch&) = default;
};
struct Alert {
  AlertRecord alert;
  friend bool operator==(const Alert&, const Alert&) = default;
};
struct RunStarted {
  RunMeta meta;
  friend bool operator==(const RunStarted&, const RunStarted&) = default;
};
struct MetricsRegistered {
  std::vector<std::pair<MetricId, std::string>> names;  // id order as announced
  friend bool operator==(const MetricsRegistered&, const MetricsRegistered&) = default;
};
struct RunFinished {
  double duration_secs = 0;
  FinishReason reason = FinishReason::Completed;
  // Events the client could not send (its queue was full); optional, and
  // written only when present.
  std::optional<uint64_t> client_dropped{};
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};
// A recorder continued the run from an earlier checkpoint: the history goes
// on from `step`, and what the run recorded at that step or later before is
// superseded. Only a recorder writes it (at the start of a continued
// attempt's rows); a training client never sends it.
struct RunResumed {
  uint64_t step = 0;
  friend bool operator==(const RunResumed&, const RunResumed&) = default;
};

// Media: a distribution of values, a text sample and an image, each under
// a name (not a metric id) at a step. Their bounds and checks live in
// core/media.h; the recorder refuses what breaks them.
//
// A distribution: `counts[i]` values fell in [edges[i], edges[i+1]) (the
// last bucket includes its upper edge), so edges has one more entry than
// counts; min, max, sum and count describe the values themselves.
struct Distribution {
  std::string name;
  uint64_t step = 0;
  std::vector<double> edges;
  std::vector<uint64_t> counts;
  double min = 0;
  double max = 0;
  double sum = 0;
  uint64_t count = 0;
  friend bool operator==(const Distribution&, const Distribution&) = default;
};
// A text sample. `text` is UTF-8 once recorded; from the socket it may come
// as bytes, checked by the recorder.
struct Text {
  std::string name;
  uint64_t step = 0;
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// An image. On the wire it carries its encoded bytes (`data`: PNG or JPEG);
// in events.jsonl it is a reference to the file the recorder wrote, named by
// its content: `format` ("png", "jpeg"), `size` (bytes) and `digest`
// ("sha256:" and 64 lower-case hex digits), and then no bytes.
struct Image {
  std::string name;
  uint64_t step = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  std::string data;
  std::string format;
  uint64_t size = 0;
  std::string digest;
  friend bool operator==(const Image&, const Image&) = default;
};

using EventData = std::variant<Metric, MetricsBatch, PhaseChange, Checkpoint, ConfigPatch,
                               Alert, RunStarted, MetricsRegistered, RunFinished, RunResumed,
                               Distribution, Text, Image>;

// A tagged union of the thirteen event kinds. Construct from any payload:
//   Event e = PhaseChange{Phase::Eval};
class Event {
 public:
  Event() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<EventData, T&&>>>
  Event(T&& payload) : data_(std::forward<T>(payload)) {}

  const EventData& data() const { return data_; }
  EventData& data() { return data_; }
  template <class T> const T* get_if() const { return std::get_if<T>(&data_); }
  template <class T> T* get_if() { return std::get_if<T>(&data_); }
  template <class T> bool is() const { return std::holds_alternative<T>(data_); }
  // The wire tag: "METRIC", "METRICS_BATCH", ..., "RUN_FINISHED".
  std::string_view tag() const;
  // Whether this is a Metric or MetricsBatch event (the only ones with values).
  bool carries_metrics() const { return data_.index() <= 1; }
  // The wall-clock time the event was taken, in seconds since the Unix
  // epoch: the client's stamp, else the recorder's when it received it
  // (nothing only before that). Always valid_time when present.
  std::optional<double> time() const { return time_; }
  void set_time(std::optional<double> t) { time_ = t && valid_time(*t) ? t : std::nullopt; }

  friend bool operator==(const Event&, const Event&) = default;

 private:
  EventData data_;
  std::optional<double> time_{};
};

// The wire tags of the event kinds, by variant index.
inline constexpr std::array<std::string_view, 13> kEventTags = {
    "METRIC",      "METRICS_BATCH", "PHASE_CHANGE",       "CHECKPOINT",   "CONFIG_PATCH",
    "ALERT",       "RUN_STARTED",   "METRICS_REGISTERED", "RUN_FINISHED", "RUN_RESUMED",
    "DISTRIBUTION", "TEXT",         "IMAGE"};

// Compact JSON as written to events.jsonl / metrics.jsonl (no line feed).
// A time, when there is one, is the line's last key:
//   {"type":"PHASE_CHANGE","data":"EVAL","time":1767571200.25}
//   {"step":3,"epoch":1,"phase":"EVAL","values":{"loss":0.5},"time":1767571200.25}
void append_json(std::string& out, const Event& e);
void append_json(std::string& out, const MetricRecord& r);
std::string to_json(const Event& e);
std::string to_json(const MetricRecord& r);

}  // namespace zilk::core
