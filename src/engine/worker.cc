#include "engine/worker.h"

#include <optional>
#include <string>
#include <utility>

#include "core/thread.h"

namespace zilk::engine {
namespace {

using detail::LockedRegistry;

// A worker that never runs dry still looks at the clock this often.
constexpr uint32_t kTickEvery = 4096;

class Worker : public RecordObserver {
 public:
  Worker(Recorder& recorder, std::vector<std::unique_ptr<Processor>> processors, core::EventConsumer consumer,
         std::shared_ptr<core::EventBus> bus, std::shared_ptr<LockedRegistry> registry,
         std::shared_ptr<std::atomic<bool>> stop)
      : recorder_(recorder),
        processors_(std::move(processors)),
        consumer_(std::move(consumer)),
        bus_(std::move(bus)),
        registry_(std::move(registry)),
        stop_(std::move(stop)) {
    recorder_.set_observer(this);
  }
  ~Worker() override { recorder_.set_observer(nullptr); }

  // Hands ring events to the recorder until RUN_FINISHED or the stop flag,
  // then drains whatever is still queued. What the recorder gathered goes
  // to its writer whenever the ring runs dry.
  void run() {
    uint32_t since_tick = 0;
    while (!stop_->load(std::memory_order_acquire)) {
      std::optional<core::Event> event = consumer_.pop();
      if (!event) {
        recorder_.hand_over();
        recorder_.tick();
        std::this_thread::sleep_for(kIdlePoll);
        continue;
      }
      if (recorder_.handle(std::move(*event))) break;
      if (++since_tick == kTickEvery) {
        since_tick = 0;
        recorder_.tick();
      }
    }
    while (std::optional<core::Event> event = consumer_.pop()) (void)recorder_.handle(std::move(*event));
    recorder_.hand_over();
  }

  // RecordObserver: what is persisted is published, in file order; derived
  // metrics follow each metric event.
  void recorded(const core::Event& event) override { bus_->publish(event); }
  void after_metrics(const core::Event& event) override { publish_derived(event); }

 private:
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
      publish_at(std::move(batch), event);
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
    if (!fresh.empty()) publish_at(core::MetricsRegistered{std::move(fresh)}, event);
    publish_at(std::move(batch), event);
  }

  // Published with the time of the event it was derived from.
  void publish_at(core::Event derived, const core::Event& from) {
    derived.set_time(from.time());
    bus_->publish(derived);
  }

  bool cached_ids_match(const std::vector<DerivedMetric>& derived) const {
    if (derived.size() != derived_ids_.size()) return false;
    for (size_t i = 0; i < derived.size(); ++i)
      if (derived[i].name != derived_ids_[i].first) return false;
    return true;
  }

  Recorder& recorder_;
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

std::unique_ptr<detail::WorkerThread> spawn_worker(std::unique_ptr<Recorder> recorder,
                                                   std::vector<std::unique_ptr<Processor>> processors,
                                                   core::EventConsumer consumer,
                                                   std::shared_ptr<core::EventBus> bus,
                                                   std::shared_ptr<detail::LockedRegistry> registry,
                                                   std::shared_ptr<std::atomic<bool>> stop) {
  auto wt = std::make_unique<detail::WorkerThread>();
  wt->recorder = std::move(recorder);
  auto worker = std::make_unique<Worker>(*wt->recorder, std::move(processors), std::move(consumer),
                                         std::move(bus), std::move(registry), std::move(stop));
  detail::WorkerThread* out = wt.get();  // stable: the thread ends before wt is freed
  wt->thread = core::spawn_thread([out, worker = std::move(worker)]() mutable {
    try {
      worker->run();
      worker.reset();
    } catch (...) {
      out->failed = true;
    }
    out->ended.store(true, std::memory_order_release);
  });
  return wt;
}

}  // namespace zilk::engine
