#include "engine/session.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/registry.h"
#include "engine/processor.h"
#include "engine/stats.h"
#include "engine/throughput.h"
#include "engine/worker.h"
#include "store/meta.h"
#include "engine/recorder.h"

namespace zilk::engine {

namespace {

// An event of the training thread, with the time it was made.
core::Event stamped(core::Event e) {
  e.set_time(core::time_now());
  return e;
}

}  // namespace

using detail::LockedRegistry;

RunConfig::RunConfig(std::string project_name, std::filesystem::path dir)
    : project(std::move(project_name)),
      run_dir(std::move(dir)),
      system_metrics(default_system_metrics()) {}

core::Result<RunHandle> Engine::start(RunConfig config) {
  // The registry is not shared yet: no lock needed until the worker starts.
  // Each configured name is registered once (a repeated name keeps its
  // first id, and gets a detector and an average per mention).
  auto registry = std::make_shared<LockedRegistry>();
  std::vector<core::MetricId> ids;
  ids.reserve(config.metrics.size());
  for (const std::string& name : config.metrics) ids.push_back(registry->registry.register_metric(name));

  RecorderOptions options;
  options.watch_announced = false;
  options.alerts = config.alerts;
  options.system_metrics = config.system_metrics;
  options.training_pid = ::getpid();  // the training is this process
  options.adopt_run_started = false;
  options.media = config.media;
  if (config.anomaly_detection) {
    for (size_t i = 0; i < ids.size(); ++i) options.detectors.emplace_back(config.metrics[i], ids[i]);
  }
  // A name whose announcement the full ring dropped is still known here.
  options.fallback_name = [registry](core::MetricId id) -> std::optional<std::string> {
    std::lock_guard lock(registry->mu);
    const std::string* name = registry->registry.name_of(id);
    return name ? std::optional<std::string>(*name) : std::nullopt;
  };

  std::vector<std::unique_ptr<Processor>> processors;
  if (config.ema_alpha) {
    const double alpha = *config.ema_alpha;
    if (!config.metrics.empty() && !(alpha > 0.0 && alpha <= 1.0))
      core::fatal("EMA alpha must be in (0.0, 1.0], got " + core::plain_number(alpha));
    for (size_t i = 0; i < ids.size(); ++i)
      processors.push_back(std::make_unique<Ema>(config.metrics[i] + "_ema", alpha, ids[i]));
  }
  if (config.throughput) processors.push_back(std::make_unique<Throughput>(config.total_steps));

  auto bus = std::make_shared<core::EventBus>();
  auto [producer, consumer] = core::event_ring();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const double start_time_secs = store::wall_clock_secs();
  const core::Uuid run_id = core::Uuid::random_v4();

  store::RunMetaFile meta{run_id, config.project, start_time_secs, std::string(store::kModeEmbedded), {}};
  auto recorder = Recorder::start(config.run_dir, std::move(meta), config.config, std::move(options));
  if (!recorder) return recorder.error();

  producer.push(stamped(core::RunStarted{
      core::RunMeta{run_id, config.project, std::move(config.config), start_time_secs}}));
  std::vector<std::pair<core::MetricId, std::string>> names = registry->registry.entries_from(0);
  if (!names.empty()) producer.push(stamped(core::MetricsRegistered{std::move(names)}));

  auto thread = spawn_worker(std::move(*recorder), std::move(processors),
                             std::move(consumer), bus, registry, stop);
  return RunHandle(std::move(config.project), std::move(config.run_dir), std::move(producer),
                   std::move(bus), std::move(registry), std::move(stop), run_id, start_time_secs,
                   std::move(thread));
}

RunHandle::RunHandle(std::string project, std::filesystem::path run_dir,
                     core::EventProducer producer, std::shared_ptr<core::EventBus> bus,
                     std::shared_ptr<detail::LockedRegistry> registry,
                     std::shared_ptr<std::atomic<bool>> stop, core::Uuid run_id,
                     double start_time_secs, std::unique_ptr<detail::WorkerThread> worker)
    : project_(std::move(project)),
      run_dir_(std::move(run_dir)),
      started_(std::chrono::steady_clock::now()),
      producer_(std::move(producer)),
      bus_(std::move(bus)),
      registry_(std::move(registry)),
      stop_(std::move(stop)),
      run_id_(run_id),
      start_time_secs_(start_time_secs),
      worker_(std::move(worker)) {}

RunHandle::RunHandle(RunHandle&&) noexcept = default;

RunHandle::~RunHandle() {
  if (worker_) (void)finish_with(core::FinishReason::Interrupted);
}

core::MetricId RunHandle::register_metric(std::string_view name) {
  core::MetricId id;
  std::vector<std::pair<core::MetricId, std::string>> names;
  {
    // One critical section: a name the worker derives meanwhile can neither
    // slip into this announcement nor be mistaken for this one.
    std::lock_guard lock(registry_->mu);
    const size_t before = registry_->registry.size();
    id = registry_->registry.register_metric(name);
    if (id.value >= before) {
      names.emplace_back(id, std::string(name));
    } else if (registry_->is_derived(id)) {
      // A derived name the caller now records itself becomes a user metric.
      registry_->derived[id.value] = false;
      names.emplace_back(id, std::string(name));
    }
  }
  if (!names.empty()) (void)producer_.push(stamped(core::MetricsRegistered{std::move(names)}));
  return id;
}

void RunHandle::announce_new_names(size_t from) {
  std::vector<std::pair<core::MetricId, std::string>> names;
  {
    std::lock_guard lock(registry_->mu);
    names = registry_->user_entries_from(from);
  }
  if (!names.empty()) (void)producer_.push(stamped(core::MetricsRegistered{std::move(names)}));
}

bool RunHandle::emit(Values values) {
  core::Event batch(core::MetricsBatch{step_, epoch_, phase_, {values.begin(), values.end()}});
  batch.set_time(core::time_now());  // when the values were emitted, not when the worker took them
  bool dropped = producer_.push(std::move(batch));
  ++step_;
  return dropped;
}

core::Status RunHandle::finish_with(core::FinishReason reason) {
  if (!worker_) return core::ok();
  std::unique_ptr<detail::WorkerThread> worker = std::move(worker_);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  const double duration_secs = elapsed.count();

  // The end of the run is always recorded: wait for the worker to make room
  // rather than drop it (only a worker that already died cannot).
  core::Event finished = core::RunFinished{duration_secs, reason, std::nullopt};
  finished.set_time(core::time_now());
  while (!producer_.try_push(finished)) {
    if (worker->ended.load(std::memory_order_acquire)) {
      (void)producer_.push(std::move(finished));  // counted as dropped
      break;
    }
    std::this_thread::sleep_for(kIdlePoll);
  }
  stop_->store(true, std::memory_order_release);
  worker->thread.join();
  if (worker->failed) core::fatal("engine worker thread panicked");

  // Every event emitted but not persisted: lost in the ring, or by the
  // recorder's writer.
  FinishInfo info;
  info.reason = reason;
  info.elapsed_secs = duration_secs;
  info.steps = step_;
  info.lost_upstream = producer_.dropped();
  return worker->recorder->finish(info);
}

}  // namespace zilk::engine
