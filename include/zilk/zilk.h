// zilk: record a training run from inside a C++ program.
//
//   zilk::RunConfig cfg;
//   cfg.project = "my_project";
//   cfg.log_dir = "logs";                        // a new run directory under it
//   cfg.metrics = {"loss", "lr"};
//   auto run = zilk::Run::start(std::move(cfg));
//   if (!run) { /* run.error().message() */ }
//   zilk::MetricId loss = run->register_metric("loss");
//   for (...) run->emit({{loss, value}});         // never blocks
//   zilk::Status st = run->finish();              // writes summary.json
//
// The run directory holds run.meta, config.json, events.jsonl, metrics.jsonl
// and, once finished, summary.json; `zilk runs`, `zilk watch` and the
// dashboards read it like any other run. Its run.meta says "mode":
// "embedded" (the sidecar's runs say "sidecar").
//
// Behind a Run a worker thread takes the emitted values from a bounded
// lock-free queue and writes them; emit never blocks and never takes a
// lock. When the queue is full the batch is dropped and counted (summary's
// "dropped").
//
// Thread safety: a Run belongs to one thread at a time (it may be moved to
// another). A Subscription may be read on any thread, independently of the
// Run. Error, Status and Result are values.
//
// Needs C++20. Link the CMake target zilk::engine (find_package(zilk CONFIG))
// or use pkg-config's `zilk` module.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zilk {

// What went wrong, as zilk words it: "io error: <path>: No such file or
// directory (os error 2)", "json error: ...", or a plain sentence.
class Error {
 public:
  enum class Kind { Io, Json, Protocol, Message };

  Error(Kind kind, std::string message, int os_error = 0)
      : kind_(kind), message_(std::move(message)), os_error_(os_error) {}

  Kind kind() const { return kind_; }
  // The full text, ready to print.
  const std::string& message() const { return message_; }
  // The errno behind an Io error that came from one, else 0.
  int os_error() const { return os_error_; }

 private:
  Kind kind_;
  std::string message_;
  int os_error_ = 0;
};

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only when !ok().
  const Error& error() const {
    assert(error_);
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// A value, or an Error; shaped like std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  // Only when !has_value().
  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// A metric name's number within one run (0..65535), from
// Run::register_metric.
struct MetricId {
  uint16_t value = 0;
  friend bool operator==(MetricId, MetricId) = default;
};

enum class Phase : uint8_t { Train, Eval, Test, Checkpoint, Warmup };
enum class Severity : uint8_t { Info, Warning, Critical };
enum class FinishReason : uint8_t { Completed, Interrupted, Failed };

struct RunConfig {
  // Names the run; one directory name (not empty, ".", "..", no '/' or
  // NUL).
  std::string project;
  // Where the run is recorded: either a log directory, under which a new
  // run directory "<project>_YYYYMMDD_HHMMSS" (suffixed "_2", "_3", ... when
  // taken) is created, or an existing directory to record into. Give
  // exactly one.
  std::filesystem::path log_dir;
  std::filesystem::path run_dir;
  // Registered at start, in order. Each gets a NaN/spike detector and, when
  // ema_alpha is set, a live "<name>_ema" moving average.
  std::vector<std::string> metrics;
  // The run's configuration, a JSON object, written to config.json.
  std::string config_json = "{}";
  std::optional<double> ema_alpha = 0.1;  // in (0, 1]; nothing: no averages
  std::optional<uint64_t> total_steps;    // enables the live "eta_secs"
  bool anomaly_detection = true;
  bool throughput = true;  // the live "steps_per_sec" (and "eta_secs")
  // What the run may record besides metric values (log_histogram,
  // log_text, log_image): items of every kind, and bytes of images and
  // texts. Past either, items are dropped and counted in summary.json's
  // "media" (with one warning).
  uint64_t media_max_count = 100000;
  uint64_t media_max_bytes = uint64_t{1} << 30;
};

// One event of a run, as published to subscribers. Fields that do not
// apply to a kind keep their defaults; `json` always holds the whole event.
struct Event {
  enum class Kind : uint8_t {
    Metrics,            // values at one step (step, epoch, phase, values)
    PhaseChange,        // phase
    Checkpoint,         // text: the path; step
    ConfigPatch,        // json only
    Alert,              // severity, text: the message; step when known
    RunStarted,         // json only
    MetricsRegistered,  // names: ids and names, in announcement order
    RunFinished,        // reason, duration_secs
    RunResumed,         // step: the history goes on from it (a continued run)
    Distribution,       // text: the name; step (the buckets are in json)
    Text,               // text: the name; step (the text is in json)
    Image,              // text: the name; step (json refers to the file)
  };
  Kind kind = Kind::Metrics;
  uint64_t step = 0;
  uint32_t epoch = 0;
  Phase phase = Phase::Train;
  std::vector<std::pair<MetricId, double>> values;
  std::vector<std::pair<MetricId, std::string>> names;
  Severity severity = Severity::Info;
  std::string text;
  FinishReason reason = FinishReason::Completed;
  double duration_secs = 0;
  // The event as one line of events.jsonl (without the line feed).
  std::string json;
};

// A live view of a run: the events its worker publishes after the
// subscription was made, in order, each one once. It has its own bounded
// queue; a reader that falls behind misses events, it never slows the run.
// Besides what is written to the run directory it sees the derived values
// ("<name>_ema", "steps_per_sec", "eta_secs") under ids announced by a
// MetricsRegistered event before their first use.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next event, waiting at most `timeout`; nothing when none came.
  std::optional<Event> next(std::chrono::milliseconds timeout);
  // The next event if one is queued.
  std::optional<Event> try_next();
  // True once the Run is gone and every event was read: nothing will come.
  bool closed() const;

  // A moved-from Subscription may only be assigned to or destroyed.

 private:
  friend class Run;
  struct Impl;
  explicit Subscription(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Run {
 public:
  using Values = std::span<const std::pair<MetricId, double>>;

  // Creates the run directory (from log_dir), writes run.meta and
  // config.json and starts the worker. Errors: an invalid configuration
  // (project name, both or neither of log_dir and run_dir, config_json not
  // a JSON object, ema_alpha outside (0, 1]), or a file or directory that
  // cannot be created.
  static Result<Run> start(RunConfig config);

  Run(Run&&) noexcept;
  // Ends this run as INTERRUPTED first, if it is unfinished.
  Run& operator=(Run&&) noexcept;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // An unfinished run ends as INTERRUPTED; its outcome is discarded.
  ~Run();

  // A moved-from Run may only be assigned to or destroyed.

  // The id of `name`, registered (and recorded) if new. More than 65 536
  // distinct names in one run abort the program.
  MetricId register_metric(std::string_view name);

  // Records the values at the current step, epoch and phase, with the
  // wall-clock time of the call (the rows' "time"), then advances the step.
  // Never blocks; returns true when the queue was full and the
  // values were dropped (the step is used all the same). Nothing emitted
  // after finish is recorded.
  bool emit(Values values);
  bool emit(std::initializer_list<std::pair<MetricId, double>> values) {
    return emit(Values(values.begin(), values.size()));
  }

  // Media, at `step` (by default the step of the last emit, 0 before any).
  // Never block; each returns true when the queue was full and the item was
  // dropped. The recorder checks each (bounds in README.md: names, at most
  // 4096 buckets, 64 KiB of UTF-8 text, 8 MiB of PNG or JPEG whose header
  // gives its dimensions) and refuses, counts and warns about what breaks
  // them or the run's media limits.
  //
  // A histogram of `values` in `buckets` equal buckets from their lowest to
  // their highest finite value (NaN and infinities left out).
  bool log_histogram(std::string_view name, std::span<const double> values, std::optional<uint64_t> step = {},
                     size_t buckets = 64);
  // Counts already bucketed: counts[i] values in [edges[i], edges[i+1]).
  bool log_histogram(std::string_view name, std::span<const double> edges, std::span<const uint64_t> counts,
                     std::optional<uint64_t> step = {});
  bool log_text(std::string_view name, std::string_view text, std::optional<uint64_t> step = {});
  // PNG or JPEG bytes, written to a file of the run named by their digest.
  bool log_image(std::string_view name, std::string_view png_or_jpeg, std::optional<uint64_t> step = {});

  // Stamped on values emitted from now on.
  void set_epoch(uint32_t epoch);
  void set_phase(Phase phase);
  uint32_t epoch() const;
  Phase phase() const;

  // Events published from now on (see Subscription). `capacity` bounds its
  // queue.
  Subscription subscribe(size_t capacity = 16384);

  // Ends the run with `reason`: waits until everything emitted is written,
  // then writes summary.json. The run's end that cannot be written yet (a
  // full disk, a file system gone) is tried again for up to 5 s. Returns
  // the log writer's error when it ended failing (the summary counts what
  // was lost), else the summary's. Once finished, does nothing and
  // succeeds.
  Status finish(FinishReason reason = FinishReason::Completed);

  // The step of the next emit: the number of emit calls so far.
  uint64_t step() const;
  // Values dropped so far because the queue was full.
  uint64_t dropped() const;
  bool finished() const;
  // The run's id, as written to run.meta: lower-case hyphenated UUID text.
  std::string run_id() const;
  const std::string& project() const;
  const std::filesystem::path& run_dir() const;

 private:
  struct Impl;
  explicit Run(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zilk
