#include "engine/worker.h"

#include <optional>
#include <string>
#include <utility>

#include "core/thread.h"
#include "engine/rows.h"

namespace zilk::engine {
namespace {

using detail::LockedRegistry;

class Worker {
 public:
  Worker(store::JsonlSink sink, std::vector<AnomalyDetector> detectors,
         std::vector<std::unique_ptr<Processor>> processors, core::EventConsumer consumer,
         std::shared_ptr<core::EventBus> bus, std::shared_ptr<LockedRegistry> registry,
         std::shared_ptr<std::atomic<bool>> stop)
      : sink_(std::move(sink)),
        detectors_(std::move(detectors)),
        processors_(std::move(processors)),
        consumer_(std::move(consumer)),
        bus_(std::move(bus)),
        registry_(std::move(registry)),
        stop_(std::move(stop)) {}

  // Handles ring events until RUN_FINISHED or the stop flag, then drains
  // whatever is still queued and finishes the sink; its result is the
  // sink's, and `sink_dropped` what the sink did not persist.
  core::Status run(size_t& sink_dropped) {
    while (!stop_->load(std::memory_order_acquire)) {
      std::optional<core::Event> event = consumer_.pop();
      if (!event) {
        std::this_thread::sleep_for(kIdlePoll);
        continue;
      }
      handle_event(*event);
      if (event->is<core::RunFinished>()) break;
    }
    while (std::optional<core::Event> event = consumer_.pop()) handle_event(*event);
    core::Status st = sink_.finish();
    sink_dropped = sink_.dropped();
    return st;
  }

 private:
  // Order matters to readers of the files and the bus: the event (with its
  // metric row, handed over as one record) is persisted, then published;
  // then the alerts it causes; then its derived metrics. RUN_FINISHED waits
  // for room in the sink: a run that finished always says so on disk.
  void handle_event(const core::Event& event) {
    if (!event.carries_metrics()) {
      if (event.is<core::RunFinished>())
        sink_.write_final_event(event);
      else
        sink_.write_event(event);
      bus_->publish(event);
      return;  // nothing for detectors or processors
    }
    sink_.write_event_with_metric(event, metric_row(event));
    bus_->publish(event);
    run_detectors(event);
    publish_derived(event);
  }

  core::MetricRecord metric_row(const core::Event& event) {
    std::lock_guard lock(registry_->mu);
    return engine::metric_row(event, registry_->registry);
  }

  void run_detectors(const core::Event& event) {
    for (AnomalyDetector& detector : detectors_) {
      for (core::AlertRecord& alert : detector.detect(event)) {
        core::Event alert_event = core::Alert{std::move(alert)};
        sink_.write_event(alert_event);
        bus_->publish(alert_event);
      }
    }
  }

  // Derived values go to the bus only, announced under fresh ids first.
  void publish_derived(const core::Event& event) {
    std::vector<DerivedMetric>& derived = derived_;
    derived.clear();
    for (auto& processor : processors_) processor->on_event(event, derived);
    if (derived.empty()) return;

    core::MetricsBatch batch;
    if (const auto* m = event.get_if<core::Metric>()) {
      batch.step = m->step;
      batch.epoch = m->epoch;
      batch.phase = m->phase;
    } else if (const auto* b = event.get_if<core::MetricsBatch>()) {
      batch.step = b->step;
      batch.epoch = b->epoch;
      batch.phase = b->phase;
    }
    batch.values.reserve(derived.size());
    if (cached_ids_match(derived)) {
      // Every name is registered already: registering again would change
      // nothing and announce nothing, so the registry lock is not needed.
      for (size_t i = 0; i < derived.size(); ++i)
        batch.values.emplace_back(derived_ids_[i].second, derived[i].value);
      bus_->publish(batch);
      return;
    }
    std::vector<std::pair<core::MetricId, std::string>> fresh;
    {
      std::lock_guard lock(registry_->mu);
      core::MetricRegistry& reg = registry_->registry;
      const size_t before = reg.size();
      for (const DerivedMetric& d : derived)
        batch.values.emplace_back(reg.register_metric(d.name), d.value);
      fresh = reg.entries_from(before);
      registry_->derived.resize(reg.size(), false);
      for (const auto& [id, name] : fresh) registry_->derived[id.value] = true;
    }
    derived_ids_.clear();
    for (size_t i = 0; i < derived.size(); ++i)
      derived_ids_.emplace_back(std::move(derived[i].name), batch.values[i].first);
    if (!fresh.empty()) bus_->publish(core::MetricsRegistered{std::move(fresh)});
    bus_->publish(batch);
  }

  bool cached_ids_match(const std::vector<DerivedMetric>& derived) const {
    if (derived.size() != derived_ids_.size()) return false;
    for (size_t i = 0; i < derived.size(); ++i)
      if (derived[i].name != derived_ids_[i].first) return false;
    return true;
  }

  store::JsonlSink sink_;
  std::vector<AnomalyDetector> detectors_;
  std::vector<std::unique_ptr<Processor>> processors_;
  core::EventConsumer consumer_;
  std::shared_ptr<core::EventBus> bus_;
  std::shared_ptr<LockedRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // The (name, id) pairs of the last derived list that went through the
  // registry, in list order. Ids never change once given, so a list with the
  // same names in the same order (the usual case) can reuse them.
  std::vector<std::pair<std::string, core::MetricId>> derived_ids_;
  std::vector<DerivedMetric> derived_;  // reused for every event's derived values
};

}  // namespace

std::unique_ptr<detail::WorkerThread> spawn_worker(store::JsonlSink sink,
                                                   std::vector<AnomalyDetector> detectors,
                                                   std::vector<std::unique_ptr<Processor>> processors,
                                                   core::EventConsumer consumer,
                                                   std::shared_ptr<core::EventBus> bus,
                                                   std::shared_ptr<detail::LockedRegistry> registry,
                                                   std::shared_ptr<std::atomic<bool>> stop) {
  auto worker = std::make_unique<Worker>(std::move(sink), std::move(detectors), std::move(processors),
                                         std::move(consumer), std::move(bus), std::move(registry),
                                         std::move(stop));
  auto wt = std::make_unique<detail::WorkerThread>();
  detail::WorkerThread* out = wt.get();  // stable: the thread ends before wt is freed
  wt->thread = core::spawn_thread([out, worker = std::move(worker)]() mutable {
    try {
      out->result = worker->run(out->sink_dropped);
      worker.reset();
    } catch (...) {
      out->failed = true;
    }
    out->ended.store(true, std::memory_order_release);
  });
  return wt;
}

}  // namespace zilk::engine
