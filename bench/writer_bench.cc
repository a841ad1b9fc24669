// The run-log writer, stage by stage, per line:
//
//  - Format/*: one line of events.jsonl (a METRICS_BATCH of 8 values) or of
//    metrics.jsonl (its metric row) laid out in a reused buffer. Baseline in
//    the same run: copying the finished line into the same buffer, the floor
//    of any formatter.
//  - Write/*: the JsonlWriter's write_event / write_metric (format, buffer,
//    and the file writes every 8 KiB) into a file under $TMPDIR, and both
//    for one event (EventAndRow, items = events). Baseline: the finished
//    lines appended through the same buffered file writer.
//  - Sink/Unpaced: a producer handing event + row pairs to a JsonlSink as
//    fast as it can (1 000 000 pairs); reports the records persisted per
//    second and the fraction dropped.
//  - LaidOut/*: the engine's form of a batch (laid out with its shape's
//    layout), for a stream whose values all move as a training run's do
//    (training_values.h): both lines written by the writer, which formats
//    the numbers (Write_LaidOut/0) or takes them formatted by the producer
//    (Write_LaidOut/1, the writer's share when the producer helps); and a
//    producer handing 1 000 000 of them to a JsonlSink, waiting for room
//    (Sink_LaidOutWaiting; arg 1: the producer formats every batch's
//    numbers itself), with the records persisted per second.
//
// Values are what training runs report: noisy losses and norms in full
// precision, small learning rates, accuracies, token counts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/types.h"
#include "store/fileio.h"
#include "store/sink.h"
#include "store/writer.h"
#include "../tests/test_util.h"
#include "training_values.h"

namespace zilk {
namespace {

constexpr size_t kSamples = 1024;
const char* const kNames[] = {"acc", "grad_norm", "loss", "lr", "tokens", "val_acc", "val_loss", "weight_norm"};

struct Samples {
  std::vector<core::Event> events;
  std::vector<core::MetricRecord> rows;
  std::vector<std::string> event_lines, row_lines;  // the finished lines
};

const Samples& samples() {
  static const Samples s = [] {
    Samples out;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t i = 0; i < kSamples; ++i) {
      const uint64_t step = 100000 + i;
      const double values[] = {u(rng),
                               10 * u(rng),
                               0.3 + 2.2 * u(rng),
                               3e-4 * u(rng),
                               static_cast<double>(4096 * step),
                               u(rng),
                               0.3 + 2.2 * u(rng),
                               100 + u(rng)};
      core::MetricsBatch b{step, 3, core::Phase::Train, {}};
      core::MetricRecord r{step, 3, core::Phase::Train, {}};
      for (uint16_t k = 0; k < 8; ++k) {
        b.values.emplace_back(core::MetricId{k}, values[k]);
        r.values[kNames[k]] = values[k];
      }
      out.event_lines.push_back(core::to_json(core::Event(b)) + "\n");
      out.row_lines.push_back(core::to_json(r) + "\n");
      out.events.emplace_back(std::move(b));
      out.rows.push_back(std::move(r));
    }
    return out;
  }();
  return s;
}

void per_line(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes / lines.size()));
}

void Format_EventLine(benchmark::State& state) {
  const Samples& s = samples();
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    line.clear();
    core::append_json(line, s.events[i++ % kSamples]);
    benchmark::DoNotOptimize(line.data());
  }
  per_line(state, s.event_lines);
}

void Format_MetricRow(benchmark::State& state) {
  const Samples& s = samples();
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    line.clear();
    core::append_json(line, s.rows[i++ % kSamples]);
    benchmark::DoNotOptimize(line.data());
  }
  per_line(state, s.row_lines);
}

void Format_CopyBaseline(benchmark::State& state) {
  const Samples& s = samples();
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    line.clear();
    line += s.event_lines[i++ % kSamples];
    benchmark::DoNotOptimize(line.data());
  }
  per_line(state, s.event_lines);
}

void Write_EventLine(benchmark::State& state) {
  const Samples& s = samples();
  testing::TempDir dir;
  auto writer = store::JsonlWriter::create(dir.path());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(writer->write_event(s.events[i++ % kSamples]));
  (void)writer->flush();
  per_line(state, s.event_lines);
}

void Write_MetricRow(benchmark::State& state) {
  const Samples& s = samples();
  testing::TempDir dir;
  auto writer = store::JsonlWriter::create(dir.path());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(writer->write_metric(s.rows[i++ % kSamples]));
  (void)writer->flush();
  per_line(state, s.row_lines);
}

// What the sink's writer does per event of a run: its line, then its row.
void Write_EventAndRow(benchmark::State& state) {
  const Samples& s = samples();
  testing::TempDir dir;
  auto writer = store::JsonlWriter::create(dir.path());
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % kSamples;
    benchmark::DoNotOptimize(writer->write_event(s.events[k]));
    benchmark::DoNotOptimize(writer->write_metric(s.rows[k]));
  }
  (void)writer->flush();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Write_AppendBaseline(benchmark::State& state) {
  const Samples& s = samples();
  testing::TempDir dir;
  auto out = store::BufferedAppender::open(dir / "events.jsonl");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(out->write(s.event_lines[i++ % kSamples]));
  (void)out->flush();
  per_line(state, s.event_lines);
}

void Sink_Unpaced(benchmark::State& state) {
  const Samples& s = samples();
  constexpr size_t kPairs = 1'000'000;
  for (auto _ : state) {
    testing::TempDir dir;
    auto sink = store::JsonlSink::spawn(dir.path());
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kPairs; ++i)
      sink->write_event_with_metric(s.events[i % kSamples], s.rows[i % kSamples]);
    (void)sink->finish();
    const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(secs.count());
    const double kept = static_cast<double>(kPairs - sink->dropped());
    state.counters["persisted_per_s"] = kept / secs.count();
    state.counters["dropped_frac"] = 1.0 - kept / kPairs;
  }
}

// Batches of the all-moving stream laid out, and formatted beforehand.
struct MovingBatches {
  std::vector<core::MetricId> ids;
  std::vector<store::RowLayout::Entry> entries;
  std::optional<store::RowLayout> layout;
  std::vector<store::LaidOutBatch> batches;
  std::vector<store::FormattedBatch> formatted;
  MovingBatches() {
    for (uint16_t i = 0; i < 8; ++i) ids.push_back(core::MetricId{i});
    for (uint32_t i = 0; i < 8; ++i) entries.push_back({bench::kMovingNames[i], i});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    layout.emplace(ids, entries);
    std::vector<std::pair<uint16_t, double>> values;
    store::NumberCache cache;
    for (uint64_t step = 0; step < kSamples; ++step) {
      bench::moving_values(step, values);
      core::MetricsBatch b{step, 0, core::Phase::Train, {}};
      for (const auto& [id, v] : values) b.values.emplace_back(core::MetricId{id}, v);
      batches.push_back(*store::LaidOutBatch::from(b, *layout));
      formatted.emplace_back(batches.back());
      formatted.back().numbers.format(batches.back(), cache);
    }
  }
};

const MovingBatches& moving() {
  static const MovingBatches m;
  return m;
}

// Arg 1: the numbers formatted beforehand (by the producer).
void Write_LaidOut(benchmark::State& state) {
  const MovingBatches& m = moving();
  const bool formatted = state.range(0) == 1;
  testing::TempDir dir;
  auto writer = store::JsonlWriter::create(dir.path());
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % kSamples;
    benchmark::DoNotOptimize(formatted ? writer->write_formatted(m.formatted[k]) : writer->write_laid_out(m.batches[k]));
  }
  (void)writer->flush();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Sink_LaidOutWaiting(benchmark::State& state) {
  constexpr size_t kBatches = 1'000'000, kHandOver = 1024;
  const bool producer_formats = state.range(0) == 1;
  std::vector<std::pair<uint16_t, double>> values;
  for (auto _ : state) {
    testing::TempDir dir;
    auto sink = store::JsonlSink::spawn(dir.path());
    const store::RowLayout& layout = sink->add_layout(moving().ids, moving().entries);
    store::NumberCache cache;
    std::vector<store::Record> records;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t step = 0; step < kBatches; ++step) {
      bench::moving_values(step, values);
      store::LaidOutBatch b;
      b.step = step;
      b.layout = &layout;
      for (size_t k = 0; k < values.size(); ++k) b.values[k] = values[k].second;
      if (producer_formats) {
        auto f = std::make_unique<store::FormattedBatch>(b);
        f->numbers.format(f->batch, cache);
        records.emplace_back(std::move(f));
      } else {
        records.emplace_back(b);
      }
      if (records.size() == kHandOver) sink->write_batch_waiting(records);
    }
    sink->write_batch_waiting(records);
    (void)sink->finish();
    const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(secs.count());
    state.counters["persisted_per_s"] = static_cast<double>(kBatches - sink->dropped()) / secs.count();
    state.counters["dropped"] = static_cast<double>(sink->dropped());
  }
}

BENCHMARK(Format_CopyBaseline);
BENCHMARK(Format_EventLine);
BENCHMARK(Format_MetricRow);
BENCHMARK(Write_AppendBaseline);
BENCHMARK(Write_EventLine);
BENCHMARK(Write_MetricRow);
BENCHMARK(Write_EventAndRow);
BENCHMARK(Sink_Unpaced)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Write_LaidOut)->Arg(0)->Arg(1);
BENCHMARK(Sink_LaidOutWaiting)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zilk

BENCHMARK_MAIN();
