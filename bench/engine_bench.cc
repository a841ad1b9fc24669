// The engine's two costs, each beside a plain mutex-protected std::deque
// doing the same hand-over in the same run:
//
//  - Emit/*: what one `emit` of an 8-value batch costs the training thread
//    while the worker runs. Timed in chunks of kChunk batches (which fit in
//    the ring, so nothing is dropped); counter median_ns = the median over
//    chunks of the mean ns per batch.
//  - Throughput/*: batches per second from the first emit until every
//    batch is on disk (finish() returned), kRunBatches per run, offered
//    either as fast as possible or paced at a fixed rate. The engine
//    runs with its default processors and detectors on all 8 metrics; the
//    baseline consumer only persists the same records through a JsonlSink.
//    Counters: batches_per_s, ring_dropped (summary.json), persisted (lines
//    in metrics.jsonl).
//  - ThroughputEstimate: what the throughput processor costs the worker for
//    one metric event (the clock read included), every step a new one, once
//    it has seen more than a second of steps so that each event gives a rate
//    and a time to completion.
//
// Compare with: --benchmark_filter=Emit or =Throughput; the ratio is
// engine / baseline of the counters printed side by side.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "engine/sampler.h"
#include "engine/session.h"
#include "engine/throughput.h"
#include "store/meta.h"
#include "store/sink.h"
#include "../tests/test_util.h"

namespace zilk {
namespace {

using Clock = std::chrono::steady_clock;
using Values = std::vector<std::pair<core::MetricId, double>>;

constexpr size_t kValues = 8;
constexpr size_t kChunk = 16384;
constexpr size_t kRunBatches = 50000;

using zilk::testing::TempDir;

std::vector<std::string> metric_names() {
  std::vector<std::string> names;
  for (size_t i = 0; i < kValues; ++i) names.push_back("metric_" + std::to_string(i));
  return names;
}

// The batch for step `step`: 8 values, slowly varying like real metrics.
Values batch_values(uint64_t step) {
  Values v;
  for (size_t i = 0; i < kValues; ++i)
    v.emplace_back(core::MetricId{static_cast<uint16_t>(i)},
                   1.0 / double(step + 1 + i) + 0.001 * double(step % 13));
  return v;
}

engine::RunConfig config(const std::filesystem::path& dir) {
  engine::RunConfig c("bench", dir);
  c.metrics = metric_names();
  return c;
}

size_t count_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>(), '\n'));
}

// Spins until batch `i` is due at `rate` batches/s after `t0`; 0: no pacing.
void pace(Clock::time_point t0, size_t i, int64_t rate) {
  if (rate <= 0) return;
  const auto due = t0 + std::chrono::nanoseconds(static_cast<int64_t>(i) * 1000000000 / rate);
  while (Clock::now() < due) {
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The baseline hand-over: a mutex-protected deque drained by one consumer
// thread that polls like the engine worker (200 us sleep when idle).
class MutexDequeRing {
 public:
  template <class Consume>
  explicit MutexDequeRing(Consume consume)
      : consumer_([this, consume]() mutable {
          for (;;) {
            std::deque<core::Event> taken;
            {
              std::lock_guard lock(mu_);
              taken.swap(queue_);
            }
            if (taken.empty()) {
              if (stop_.load(std::memory_order_acquire)) {
                std::lock_guard lock(mu_);
                if (queue_.empty()) return;
                continue;
              }
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              continue;
            }
            for (core::Event& e : taken) consume(e);
            taken_.fetch_add(taken.size(), std::memory_order_release);
          }
        }) {}
  ~MutexDequeRing() { stop(); }

  void push(core::Event e) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(e));
  }
  size_t taken() const { return taken_.load(std::memory_order_acquire); }
  void stop() {
    stop_.store(true, std::memory_order_release);
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  std::mutex mu_;
  std::deque<core::Event> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> taken_{0};
  std::thread consumer_;
};

void Emit_Engine(benchmark::State& state) {
  TempDir dir;
  auto run = engine::Engine::start(config(dir.path()));
  if (!run) {
    state.SkipWithError(run.error().to_string().c_str());
    return;
  }
  // The worker publishes every batch it takes; waiting for the chunk's last
  // step on the bus keeps the ring from filling between chunks.
  core::Receiver<core::Event> rx = run->subscribe(4 * kChunk);
  std::vector<Values> batches;
  for (uint64_t s = 0; s < kChunk; ++s) batches.push_back(batch_values(s));
  std::vector<double> ns_per_emit;
  uint64_t drops = 0;

  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const Values& v : batches) drops += run->emit(v);
    const auto t1 = Clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ns_per_emit.push_back(secs * 1e9 / kChunk);

    const uint64_t last = run->step() - 1;
    core::Event e;
    for (bool seen = false; !seen;) {
      if (rx.recv_for(std::chrono::seconds(10), e) != core::RecvStatus::Value) break;
      const auto* b = e.get_if<core::MetricsBatch>();
      seen = b && b->step == last && b->values.size() == kValues;
    }
  }
  (void)run->finish();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.counters["median_ns"] = median(ns_per_emit);
  state.counters["ring_dropped"] = static_cast<double>(drops);
}

void Emit_MutexDeque(benchmark::State& state) {
  MutexDequeRing ring([](core::Event&) {});
  std::vector<Values> batches;
  for (uint64_t s = 0; s < kChunk; ++s) batches.push_back(batch_values(s));
  std::vector<double> ns_per_emit;
  uint64_t step = 0;
  size_t pushed = 0;

  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const Values& v : batches)
      ring.push(core::MetricsBatch{step++, 0, core::Phase::Train, Values(v.begin(), v.end())});
    const auto t1 = Clock::now();
    pushed += batches.size();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ns_per_emit.push_back(secs * 1e9 / kChunk);
    while (ring.taken() < pushed) std::this_thread::yield();
  }
  ring.stop();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.counters["median_ns"] = median(ns_per_emit);
}

void Throughput_Engine(benchmark::State& state) {
  std::vector<Values> batches;
  for (uint64_t s = 0; s < kRunBatches; ++s) batches.push_back(batch_values(s));
  double total_secs = 0;
  uint64_t dropped = 0, persisted = 0;

  for (auto _ : state) {
    TempDir dir;
    auto run = engine::Engine::start(config(dir.path()));
    if (!run) {
      state.SkipWithError(run.error().to_string().c_str());
      return;
    }
    const auto t0 = Clock::now();
    for (size_t i = 0; i < batches.size(); ++i) {
      pace(t0, i, state.range(0));
      run->emit(batches[i]);
    }
    core::Status st = run->finish();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total_secs += secs;
    if (!st) state.SkipWithError(st.error().to_string().c_str());
    dropped += run->dropped();
    persisted += count_lines(dir.path() / "metrics.jsonl");
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRunBatches));
  state.counters["batches_per_s"] = runs * kRunBatches / total_secs;
  state.counters["ring_dropped"] = static_cast<double>(dropped) / runs;
  state.counters["persisted"] = static_cast<double>(persisted) / runs;
}

void Throughput_MutexDeque(benchmark::State& state) {
  std::vector<Values> batches;
  for (uint64_t s = 0; s < kRunBatches; ++s) batches.push_back(batch_values(s));
  const std::vector<std::string> names = metric_names();
  double total_secs = 0;
  uint64_t persisted = 0;

  for (auto _ : state) {
    TempDir dir;
    auto sink = store::JsonlSink::spawn(dir.path());
    if (!sink) {
      state.SkipWithError(sink.error().to_string().c_str());
      return;
    }
    const auto t0 = Clock::now();
    {
      // The same records the engine persists: the event and its named row.
      MutexDequeRing ring([&](core::Event& e) {
        sink->write_event(e);
        const auto& b = *e.get_if<core::MetricsBatch>();
        core::MetricRecord row{b.step, b.epoch, b.phase, {}};
        for (const auto& [id, v] : b.values) row.values[names[id.value]] = v;
        sink->write_metric(std::move(row));
      });
      for (size_t i = 0; i < batches.size(); ++i) {
        pace(t0, i, state.range(0));
        const Values& v = batches[i];
        ring.push(core::MetricsBatch{i, 0, core::Phase::Train, Values(v.begin(), v.end())});
      }
      ring.stop();
    }
    core::Status st = sink->finish();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total_secs += secs;
    if (!st) state.SkipWithError(st.error().to_string().c_str());
    persisted += count_lines(dir.path() / "metrics.jsonl");
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRunBatches));
  state.counters["batches_per_s"] = runs * kRunBatches / total_secs;
  state.counters["persisted"] = static_cast<double>(persisted) / runs;
}

void ThroughputEstimate(benchmark::State& state) {
  engine::Throughput throughput(uint64_t{1} << 40);
  core::Event event(core::MetricsBatch{0, 0, core::Phase::Train, {}});
  uint64_t& step = event.get_if<core::MetricsBatch>()->step;
  std::vector<engine::DerivedMetric> out;
  for (const auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::milliseconds(1100);) {
    ++step;
    out.clear();
    throughput.on_event(event, out);
  }
  if (out.size() != 2) state.SkipWithError("no rate and time to completion after a second of steps");
  for (auto _ : state) {
    ++step;
    out.clear();
    throughput.on_event(event, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ThroughputEstimate);

// One sample of the machine's own metrics, as the recorder takes every
// second by default: its CPU time per sample, divided by 1000 ms, is the
// share of a core sampling costs (against a recorder without it, which
// spends nothing here).
void SystemSample(benchmark::State& state) {
  zilk::engine::SystemSampler sampler(::getppid());
  (void)sampler.sample();
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
  state.counters["core_share_at_1s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SystemSample)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

BENCHMARK(Emit_Engine)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(Emit_MutexDeque)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);
// Argument: offered rate in batches/s (0: as fast as the caller can emit).
BENCHMARK(Throughput_Engine)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond)
    ->Arg(0)->Arg(100000)->Arg(250000)->Arg(500000);
BENCHMARK(Throughput_MutexDeque)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond)
    ->Arg(0)->Arg(100000)->Arg(250000)->Arg(500000);

}  // namespace
}  // namespace zilk

BENCHMARK_MAIN();
