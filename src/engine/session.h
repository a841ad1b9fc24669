// The engine session: the in-process recorder of one training run, and the
// public entry point for programs that embed the engine.
//
//   engine::RunConfig cfg("my_project", run_dir);   // run_dir already exists
//   cfg.metrics = {"loss", "lr"};
//   auto run = engine::Engine::start(std::move(cfg));
//   if (!run) { /* run.error().to_string() */ }
//   auto rx = run->subscribe();                      // optional live view
//   core::MetricId loss = run->register_metric("loss");
//   for (...) run->emit({{loss, value}});            // never blocks
//   core::Status st = run->finish();                 // writes summary.json
//
// Behind the handle a worker thread takes events from a lock-free ring,
// appends them to events.jsonl (and metric rows, names resolved, to
// metrics.jsonl), publishes them on the event bus, raises anomaly alerts
// (persisted and published) and derives smoothed values, throughput and
// time to completion (published on the bus only).
//
// Thread safety: a RunHandle belongs to one thread at a time (it may be
// moved). Receivers from `subscribe` may be read on any thread. The bus
// itself may be shared further (see core/bus.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "core/ring.h"
#include "core/types.h"
#include "engine/anomaly.h"
#include "store/media.h"

namespace zilk::engine {

struct RunConfig {
  // Defaults below.
  RunConfig(std::string project, std::filesystem::path run_dir);

  std::string project;
  std::filesystem::path run_dir;  // created beforehand (store::create_run_dir)
  // Registered at start, in order; each gets an anomaly detector and, when
  // ema_alpha is set, a "<name>_ema" moving average.
  std::vector<std::string> metrics;
  core::JsonValue config;  // written to config.json and carried by RUN_STARTED
  std::optional<double> ema_alpha = 0.1;  // in (0, 1]; nothing: no averages
  std::optional<uint64_t> total_steps;    // enables "eta_secs"
  bool anomaly_detection = true;
  // Per-metric detector settings (a metric turned off, another threshold).
  AlertSettings alerts;
  // The machine's own "sys/" metrics, sampled this often (nothing: off);
  // by default every second, or as $ZILK_SYSTEM_METRICS says.
  std::optional<std::chrono::milliseconds> system_metrics;
  bool throughput = true;  // "steps_per_sec" (and "eta_secs")
  // What the run may record besides metric values (store/media.h).
  store::MediaLimits media;
};

namespace detail {
struct LockedRegistry;
struct WorkerThread;
}  // namespace detail

class RunHandle {
 public:
  using Values = std::span<const std::pair<core::MetricId, double>>;

  RunHandle(RunHandle&&) noexcept;
  RunHandle& operator=(RunHandle&&) = delete;
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;
  // An unfinished run ends as INTERRUPTED; its outcome is discarded.
  ~RunHandle();

  // The id of `name`, registering and announcing it (METRICS_REGISTERED) if
  // new. A 65 537th distinct name is fatal.
  core::MetricId register_metric(std::string_view name);
  // Announces every name whose id is `from` or higher, if there is any.
  void announce_new_names(size_t from);

  // Queues one METRICS_BATCH stamped with the current step, epoch, phase and
  // wall-clock time (core::time_now),
  // then advances the step. Never blocks and takes no lock; returns true
  // when the ring was full and the batch was dropped (its step is consumed
  // all the same).
  bool emit(Values values);
  bool emit(std::initializer_list<std::pair<core::MetricId, double>> values) {
    return emit(Values(values.begin(), values.size()));
  }

  // Queues a distribution, text or image (core/types.h) for the recorder,
  // which checks it (core/media.h) and counts what it refuses. Never blocks;
  // true when the ring was full and it was dropped.
  bool record_media(core::Event media) { return producer_.push(std::move(media)); }

  // Ends the run as COMPLETED: pushes RUN_FINISHED, waits for the worker to
  // persist everything queued, writes summary.json. Returns the worker's
  // (sink's) error if it had one, else the result of writing the summary.
  core::Status finish() { return finish_with(core::FinishReason::Completed); }
  // As finish, with the given reason. Once finished, does nothing and
  // succeeds.
  core::Status finish_with(core::FinishReason reason);

  // Live view: events the worker publishes from now on (earlier ones, such
  // as RUN_STARTED, may already be gone).
  core::Receiver<core::Event> subscribe(size_t capacity = core::kDefaultSubscriberCapacity) {
    return bus_->subscribe_with_capacity(capacity);
  }
  const std::shared_ptr<core::EventBus>& bus() const { return bus_; }

  // Stamped on batches emitted from now on; the engine never changes them.
  void set_epoch(uint32_t epoch) { epoch_ = epoch; }
  void set_phase(core::Phase phase) { phase_ = phase; }
  uint32_t epoch() const { return epoch_; }
  core::Phase phase() const { return phase_; }

  // The step of the next batch, i.e. the number of emit calls so far.
  uint64_t step() const { return step_; }
  // Events dropped because the ring was full.
  uint64_t dropped() const { return producer_.dropped(); }
  bool finished() const { return worker_ == nullptr; }
  const core::Uuid& run_id() const { return run_id_; }
  const std::string& project() const { return project_; }
  // Wall-clock start written to run.meta and RUN_STARTED.
  double start_time_secs() const { return start_time_secs_; }
  const std::filesystem::path& run_dir() const { return run_dir_; }

 private:
  friend class Engine;
  RunHandle(std::string project, std::filesystem::path run_dir, core::EventProducer producer,
            std::shared_ptr<core::EventBus> bus, std::shared_ptr<detail::LockedRegistry> registry,
            std::shared_ptr<std::atomic<bool>> stop, core::Uuid run_id, double start_time_secs,
            std::unique_ptr<detail::WorkerThread> worker);

  std::string project_;
  std::filesystem::path run_dir_;
  std::chrono::steady_clock::time_point started_;
  core::EventProducer producer_;
  std::shared_ptr<core::EventBus> bus_;
  std::shared_ptr<detail::LockedRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> stop_;
  uint64_t step_ = 0;
  core::Uuid run_id_;
  double start_time_secs_ = 0;
  std::unique_ptr<detail::WorkerThread> worker_;  // null once finished
  uint32_t epoch_ = 0;
  core::Phase phase_ = core::Phase::Train;
};

class Engine {
 public:
  // Registers the configured metrics, builds detectors and processors,
  // starts the JSONL sink, writes run.meta and config.json, queues
  // RUN_STARTED and METRICS_REGISTERED and starts the worker. Errors: the
  // sink's files cannot be opened, or a metadata file cannot be written.
  // Fatal: ema_alpha outside (0, 1] with a non-empty metrics list; a thread
  // that cannot be started.
  static core::Result<RunHandle> start(RunConfig config);
};

}  // namespace zilk::engine
