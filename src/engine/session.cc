#include "engine/session.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/registry.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "engine/anomaly.h"
#include "engine/processor.h"
#include "engine/rows.h"
#include "engine/stats.h"
#include "engine/throughput.h"
#include "store/meta.h"
#include "store/sink.h"

namespace zilk::engine {

namespace detail {

// The run's registry, shared by the caller's thread and the worker. Every
// access holds `mu` for the whole operation (registering a name and reading
// what it added included); it is never held together with the bus lock.
//
// The worker registers the names of derived metrics in the same registry;
// `derived` marks their ids, which are published on the bus only and never
// announced into events.jsonl, whose announcements name user metrics only.
struct LockedRegistry {
  std::mutex mu;
  core::MetricRegistry registry;
  std::vector<bool> derived;  // by id; ids past its end are user metrics

  bool is_derived(core::MetricId id) const {
    return id.value < derived.size() && derived[id.value];
  }
  // The user names with ids `from` and up.
  std::vector<std::pair<core::MetricId, std::string>> user_entries_from(size_t from) const {
    std::vector<std::pair<core::MetricId, std::string>> names = registry.entries_from(from);
    std::erase_if(names, [&](const auto& e) { return is_derived(e.first); });
    return names;
  }
};

// The worker thread and what it hands back. The thread writes `result`,
// `sink_dropped` and `failed` before it ends; the owner reads them only
// after join().
struct WorkerThread {
  std::thread thread;
  core::Status result;
  size_t sink_dropped = 0;  // records the sink did not persist
  bool failed = false;      // the worker ended by an escaped exception
  std::atomic<bool> ended{false};
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;
using detail::LockedRegistry;

// How long an idle worker sleeps before looking at the ring again.
constexpr auto kIdlePoll = 200us;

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

std::unique_ptr<detail::WorkerThread> spawn_worker(std::unique_ptr<Worker> worker) {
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

}  // namespace

RunConfig::RunConfig(std::string project, std::filesystem::path run_dir)
    : project(std::move(project)), run_dir(std::move(run_dir)), mode(core::detect_mode()) {}

core::Result<RunHandle> Engine::start(RunConfig config) {
  // The registry is not shared yet: no lock needed until the worker starts.
  // Each configured name is registered once (a repeated name keeps its
  // first id, and gets a detector and an average per mention).
  auto registry = std::make_shared<LockedRegistry>();
  std::vector<core::MetricId> ids;
  ids.reserve(config.metrics.size());
  for (const std::string& name : config.metrics) ids.push_back(registry->registry.register_metric(name));

  std::vector<AnomalyDetector> detectors;
  if (config.anomaly_detection) {
    for (size_t i = 0; i < ids.size(); ++i) detectors.emplace_back(capitalize(config.metrics[i]), ids[i]);
  }

  std::vector<std::unique_ptr<Processor>> processors;
  if (config.ema_alpha) {
    const double alpha = *config.ema_alpha;
    if (!config.metrics.empty() && !(alpha > 0.0 && alpha <= 1.0))
      core::fatal("EMA alpha must be in (0.0, 1.0], got " + core::plain_number(alpha));
    for (size_t i = 0; i < ids.size(); ++i)
      processors.push_back(std::make_unique<Ema>(config.metrics[i] + "_ema", alpha, ids[i]));
  }
  if (config.throughput) processors.push_back(std::make_unique<Throughput>(config.total_steps));

  auto sink = store::JsonlSink::spawn(config.run_dir);
  if (!sink) return sink.error();
  // On an early return the sink is shut down; its files stay, empty.
  auto fail = [&](const core::ZilkError& e) -> core::Result<RunHandle> {
    (void)sink->finish();
    return e;
  };

  auto bus = std::make_shared<core::EventBus>();
  auto [producer, consumer] = core::event_ring();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const double start_time_secs = store::wall_clock_secs();
  const core::Uuid run_id = core::Uuid::random_v4();

  store::RunMetaFile meta{run_id, config.project, start_time_secs,
                          std::string(core::to_string(config.mode))};
  if (auto st = store::write_json(config.run_dir, "run.meta", meta.to_json()); !st)
    return fail(st.error());
  if (auto st = store::write_json(config.run_dir, "config.json", config.config); !st)
    return fail(st.error());

  producer.push(core::RunStarted{
      core::RunMeta{run_id, config.project, std::move(config.config), start_time_secs}});
  std::vector<std::pair<core::MetricId, std::string>> names = registry->registry.entries_from(0);
  if (!names.empty()) producer.push(core::MetricsRegistered{std::move(names)});

  auto worker = std::make_unique<Worker>(std::move(*sink), std::move(detectors),
                                         std::move(processors), std::move(consumer), bus,
                                         registry, stop);
  auto thread = spawn_worker(std::move(worker));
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
  if (!names.empty()) (void)producer_.push(core::MetricsRegistered{std::move(names)});
  return id;
}

void RunHandle::announce_new_names(size_t from) {
  std::vector<std::pair<core::MetricId, std::string>> names;
  {
    std::lock_guard lock(registry_->mu);
    names = registry_->user_entries_from(from);
  }
  if (!names.empty()) (void)producer_.push(core::MetricsRegistered{std::move(names)});
}

bool RunHandle::emit(Values values) {
  core::MetricsBatch batch{step_, epoch_, phase_, {values.begin(), values.end()}};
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
  core::Event finished = core::RunFinished{duration_secs, reason};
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

  // Every event emitted but not persisted: lost in the ring, or by the sink.
  store::Summary summary{run_id_, project_, duration_secs, reason, step_,
                         producer_.dropped() + worker->sink_dropped};
  core::Status written = store::write_json(run_dir_, "summary.json", summary.to_json());
  if (!worker->result) return worker->result;
  return written;
}

// --- capitalize -----------------------------------------------------------

namespace {

// Lower-to-upper mappings of one code point to one code point, as ranges.
// `only` restricts a range to its odd or even members (alternating
// upper/lower pairs), where the lower member maps to its predecessor.
enum class Only : uint8_t { All, Odd, Even };
struct CaseRange {
  char32_t first, last;
  int32_t delta;
  Only only;
};

constexpr CaseRange kUpper[] = {
    {0x0061, 0x007A, -32, Only::All},      // ASCII
    {0x00B5, 0x00B5, 743, Only::All},      // micro sign -> Greek Mu
    {0x00E0, 0x00F6, -32, Only::All},      // Latin-1
    {0x00F8, 0x00FE, -32, Only::All},
    {0x00FF, 0x00FF, 121, Only::All},      // y diaeresis -> U+0178
    {0x0100, 0x012F, -1, Only::Odd},       // Latin Extended-A
    {0x0131, 0x0131, -232, Only::All},     // dotless i -> I
    {0x0133, 0x0137, -1, Only::Odd},
    {0x013A, 0x0148, -1, Only::Even},
    {0x014B, 0x0177, -1, Only::Odd},
    {0x017A, 0x017E, -1, Only::Even},
    {0x017F, 0x017F, -300, Only::All},     // long s -> S
    {0x0180, 0x0180, 195, Only::All},      // Latin Extended-B
    {0x0183, 0x0185, -1, Only::Odd},
    {0x0188, 0x0188, -1, Only::All},
    {0x018C, 0x018C, -1, Only::All},
    {0x0192, 0x0192, -1, Only::All},
    {0x0195, 0x0195, 97, Only::All},
    {0x0199, 0x0199, -1, Only::All},
    {0x019A, 0x019A, 163, Only::All},
    {0x019E, 0x019E, 130, Only::All},
    {0x01A1, 0x01A5, -1, Only::Odd},
    {0x01A8, 0x01A8, -1, Only::All},
    {0x01AD, 0x01AD, -1, Only::All},
    {0x01B0, 0x01B0, -1, Only::All},
    {0x01B4, 0x01B6, -1, Only::Even},
    {0x01B9, 0x01B9, -1, Only::All},
    {0x01BD, 0x01BD, -1, Only::All},
    {0x01BF, 0x01BF, 56, Only::All},
    {0x01C5, 0x01C5, -1, Only::All},       // digraphs: title and lower -> upper
    {0x01C6, 0x01C6, -2, Only::All},
    {0x01C8, 0x01C8, -1, Only::All},
    {0x01C9, 0x01C9, -2, Only::All},
    {0x01CB, 0x01CB, -1, Only::All},
    {0x01CC, 0x01CC, -2, Only::All},
    {0x01CE, 0x01DC, -1, Only::Even},
    {0x01DD, 0x01DD, -79, Only::All},
    {0x01DF, 0x01EF, -1, Only::Odd},
    {0x01F2, 0x01F2, -1, Only::All},
    {0x01F3, 0x01F3, -2, Only::All},
    {0x01F5, 0x01F5, -1, Only::All},
    {0x01F9, 0x021F, -1, Only::Odd},
    {0x0223, 0x0233, -1, Only::Odd},
    {0x023C, 0x023C, -1, Only::All},
    {0x023F, 0x0240, 10815, Only::All},
    {0x0242, 0x0242, -1, Only::All},
    {0x0247, 0x024F, -1, Only::Odd},
    {0x0371, 0x0373, -1, Only::Odd},       // Greek
    {0x0377, 0x0377, -1, Only::All},
    {0x037B, 0x037D, 130, Only::All},
    {0x03AC, 0x03AC, -38, Only::All},
    {0x03AD, 0x03AF, -37, Only::All},
    {0x03B1, 0x03C1, -32, Only::All},
    {0x03C2, 0x03C2, -31, Only::All},      // final sigma -> Sigma
    {0x03C3, 0x03CB, -32, Only::All},
    {0x03CC, 0x03CC, -64, Only::All},
    {0x03CD, 0x03CE, -63, Only::All},
    {0x03D0, 0x03D0, -62, Only::All},
    {0x03D1, 0x03D1, -57, Only::All},
    {0x03D5, 0x03D5, -47, Only::All},
    {0x03D6, 0x03D6, -54, Only::All},
    {0x03D7, 0x03D7, -8, Only::All},
    {0x03D9, 0x03EF, -1, Only::Odd},
    {0x03F0, 0x03F0, -86, Only::All},
    {0x03F1, 0x03F1, -80, Only::All},
    {0x03F2, 0x03F2, 7, Only::All},
    {0x03F3, 0x03F3, -116, Only::All},
    {0x03F5, 0x03F5, -96, Only::All},
    {0x03F8, 0x03F8, -1, Only::All},
    {0x03FB, 0x03FB, -1, Only::All},
    {0x0430, 0x044F, -32, Only::All},      // Cyrillic
    {0x0450, 0x045F, -80, Only::All},
    {0x0461, 0x0481, -1, Only::Odd},
    {0x048B, 0x04BF, -1, Only::Odd},
    {0x04C2, 0x04CE, -1, Only::Even},
    {0x04CF, 0x04CF, -15, Only::All},
    {0x04D1, 0x052F, -1, Only::Odd},
    {0x0561, 0x0586, -48, Only::All},      // Armenian
    {0x10D0, 0x10FA, 3008, Only::All},     // Georgian Mkhedruli -> Mtavruli
    {0x10FD, 0x10FF, 3008, Only::All},
    {0x1E01, 0x1E95, -1, Only::Odd},       // Latin Extended Additional
    {0x1E9B, 0x1E9B, -59, Only::All},
    {0x1EA1, 0x1EFF, -1, Only::Odd},
    {0x2170, 0x217F, -16, Only::All},      // small Roman numerals
    {0x2184, 0x2184, -1, Only::All},
    {0x24D0, 0x24E9, -26, Only::All},      // circled letters
    {0xFF41, 0xFF5A, -32, Only::All},      // fullwidth Latin
};

// Characters whose upper case is several characters (UTF-8).
struct MultiUpper {
  char32_t cp;
  const char* upper;
};
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, "SS"},                        // sharp s
    {0x0149, "\u02BCN"},                   // n preceded by apostrophe
    {0x01F0, "J\u030C"},                   // j with caron
    {0x0390, "\u0399\u0308\u0301"},        // iota with dialytika and tonos
    {0x03B0, "\u03A5\u0308\u0301"},        // upsilon with dialytika and tonos
    {0x0587, "\u0535\u0552"},              // Armenian ech-yiwn
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},                        // Latin ligatures
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
};

char32_t upper_simple(char32_t cp) {
  for (const CaseRange& r : kUpper) {
    if (cp < r.first) break;  // the table is sorted
    if (cp > r.last) continue;
    if ((r.only == Only::Odd && cp % 2 == 0) || (r.only == Only::Even && cp % 2 == 1)) return cp;
    return static_cast<char32_t>(static_cast<int32_t>(cp) + r.delta);
  }
  return cp;
}

}  // namespace

std::string capitalize(std::string_view text) {
  char32_t cp = 0;
  const size_t len = core::decode_utf8(text, 0, cp);
  if (len == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + 4);
  const char* multi = nullptr;
  for (const MultiUpper& m : kMultiUpper)
    if (m.cp == cp) multi = m.upper;
  if (multi != nullptr)
    out += multi;
  else
    core::append_utf8(out, upper_simple(cp));
  out.append(text.substr(len));
  return out;
}

}  // namespace zilk::engine
