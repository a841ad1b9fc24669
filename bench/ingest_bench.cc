// Sidecar ingest end to end: a client announces 8 metric names, then writes
// METRICS_BATCH frames of 8 values into a real `zilk engine` process over its
// Unix socket; the engine writes both logs (an event line and a metric row
// per batch) and runs a detector per metric. We count the batches persisted
// (metrics.jsonl rows; a batch's line and row are kept or lost together), the
// engine's CPU time per event (and the kernel's part of it) and the drops.
// Baseline in the same run: the same bytes pushed through a Unix socket into
// a file by a process that does no decoding at all.
//
// The stages of the engine's per-event path are measured alone too: decode
// (frame body to event), row (names resolved), detect (8 detectors), format
// (the event line and the row line as JSON text) and write (both lines
// through the log writer into real files); the last three also in the form
// the sidecar uses for batches (laid out with their shape's layout).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/decode.h"
#include "core/fd.h"
#include "engine/anomaly.h"
#include "engine/rows.h"
#include "engine/session.h"
#include "ingest/socket.h"
#include "store/sink.h"
#include "store/writer.h"
#include "../tests/test_util.h"
#include "training_values.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zilk::core::Fd;

constexpr uint64_t kEvents = 2'000'000;

std::string metric_name(uint16_t i) {
  static const char* const kNames[] = {"loss", "lr", "grad_norm", "acc", "tokens_per_sec", "gpu_mem", "val_loss", "wd"};
  return kNames[i];
}

struct Stream {
  std::string bytes;
  std::vector<size_t> ends;  // byte offset after each frame
};

// `timed`: each frame stamped with its time, as the Python client sends it.
Stream make_stream(bool all_move, bool timed = false) {
    Stream out;
    zilk::testing::Mp names;
    names.map(2).str("type").str("METRICS_REGISTERED").str("data").map(1).str("names").array(8);
    for (uint16_t i = 0; i < 8; ++i) names.array(2).uint(i).str(all_move ? zilk::bench::kMovingNames[i] : metric_name(i));
    out.bytes += zilk::testing::frame(names.bytes());
    std::vector<std::pair<uint16_t, double>> values;
    for (uint16_t i = 0; i < 8; ++i) values.emplace_back(i, 0.5 + i);
    for (uint64_t step = 0; step < kEvents; ++step) {
      if (all_move) {
        zilk::bench::moving_values(step, values);
      } else {
        values[0].second = 1.0 / static_cast<double>(step + 1);
      }
      out.bytes += zilk::testing::frame(timed ? zilk::testing::timed_batch_msg(step, values, static_cast<double>(1767571200000000 + 10 * step) / 1e6)
                                              : zilk::testing::batch_msg(step, values));
      out.ends.push_back(out.bytes.size());
    }
    return out;
}

// The bench stream: one value moves at every step, seven stay put (as a
// learning rate or a memory figure would). With `all_move`, all eight move
// at every step, most needing 15 to 17 digits, as in most real runs.
// `kind` 2: the first stream, its frames stamped with times.
const Stream& stream(int kind = 0) {
  if (kind == 2) {
    static const Stream timed = make_stream(false, true);
    return timed;
  }
  static const Stream one_moves = make_stream(false);
  if (kind == 0) return one_moves;
  static const Stream all_moving = make_stream(true);
  return all_moving;
}

// The engine measured: $ZILK_BENCH_EXE (another build, to compare), else
// this build's.
const char* engine_exe() {
  const char* exe = std::getenv("ZILK_BENCH_EXE");
  return exe && *exe ? exe : ZILK_EXE;
}

pid_t spawn_engine(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen("/dev/null", "w", stderr);
    ::execl(engine_exe(), engine_exe(), "engine", "--project", "bench", "--socket", (dir / "s.sock").c_str(), "--log-dir",
            (dir / "logs").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The baseline: accept one connection and copy its bytes into a file.
pid_t spawn_raw_sink(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto listener = zilk::ingest::bind(dir / "s.sock");
    if (!listener) ::_exit(1);
    auto conn = zilk::ingest::accept(*listener);
    if (!conn) ::_exit(1);
    FILE* out = std::fopen((dir / "raw.bin").c_str(), "w");
    char buf[8192];
    for (ssize_t n; (n = ::read(conn->get(), buf, sizeof buf)) > 0;) std::fwrite(buf, 1, static_cast<size_t>(n), out);
    std::fclose(out);
    ::_exit(0);
  }
  return pid;
}

Fd connect_retry(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (auto c = zilk::ingest::connect(path)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Fd();
}

// Sends the stream, unpaced (rate 0) or at `rate` events per second in 1 ms slices.
void send_stream(int fd, uint64_t rate, int kind) {
  const Stream& s = stream(kind);
  if (rate == 0) {
    (void)zilk::core::write_all(fd, s.bytes);
    return;
  }
  const uint64_t per_ms = rate / 1000;
  const auto start = Clock::now();
  size_t sent_to = 0;
  for (uint64_t i = 0; i < kEvents; i += per_ms) {
    const size_t end = s.ends[std::min<uint64_t>(i + per_ms, kEvents) - 1];
    (void)zilk::core::write_all(fd, std::string_view(s.bytes).substr(sent_to, end - sent_to));
    sent_to = end;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i / per_ms + 1));
  }
}

struct Run {
  double secs;
  double cpu_secs;
  double sys_secs;  // of cpu_secs, in the kernel
  double waits;     // times the engine's threads went to sleep
};

Run run_once(bool engine, uint64_t rate, int kind, const fs::path& dir) {
  const pid_t pid = engine ? spawn_engine(dir) : spawn_raw_sink(dir);
  Fd conn = connect_retry(dir / "s.sock");
  const auto t0 = Clock::now();
  send_stream(conn.get(), rate, kind);
  conn = Fd();
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  const double cpu = sys + static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  return {secs, cpu, sys, static_cast<double>(ru.ru_nvcsw)};
}

// The stream's rows in metrics.jsonl (the engine's own sys/ rows of the
// machine's metrics aside).
uint64_t persisted_events(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir / "logs")) {
    std::ifstream in(e.path() / "metrics.jsonl", std::ios::binary);
    uint64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"sys/") == std::string::npos;
    return n;
  }
  return 0;
}

void report(benchmark::State& state, const Run& r, uint64_t persisted) {
  state.SetIterationTime(r.secs);
  state.counters["events_per_sec"] = static_cast<double>(persisted) / r.secs;
  state.counters["cpu_ns_per_event"] = r.cpu_secs * 1e9 / static_cast<double>(kEvents);
  state.counters["sys_ns_per_event"] = r.sys_secs * 1e9 / static_cast<double>(kEvents);
  state.counters["dropped"] = static_cast<double>(kEvents - persisted);
  state.counters["waits_per_1k_events"] = r.waits * 1e3 / static_cast<double>(kEvents);
}

// Args: rate (0: unpaced), and 1 for the stream whose values all move, 2
// for the first with its frames stamped with times.
void BM_EngineIngest(benchmark::State& state) {
  const uint64_t rate = static_cast<uint64_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  stream(kind);
  for (auto _ : state) {
    zilk::testing::TempDir dir;
    const Run r = run_once(true, rate, kind, dir.path());
    report(state, r, persisted_events(dir.path()));
  }
}

void BM_RawSocketToFileBaseline(benchmark::State& state) {
  stream();
  for (auto _ : state) {
    zilk::testing::TempDir dir;
    const Run r = run_once(false, 0, 0, dir.path());
    const bool complete = fs::file_size(dir / "raw.bin") == stream().bytes.size();
    report(state, r, complete ? kEvents : 0);
  }
}

// The stages of the engine command alone, per event.
std::string first_batch_body() {
  const Stream& s = stream();
  return s.bytes.substr(s.ends[0] + 4, s.ends[1] - s.ends[0] - 4);
}

zilk::core::Event first_batch() { return *zilk::core::event_from_msgpack(first_batch_body()); }

void BM_StageDecode(benchmark::State& state) {
  const std::string body = first_batch_body();
  for (auto _ : state) benchmark::DoNotOptimize(zilk::core::event_from_msgpack(body));
}

// The same batch stamped with its time, as the Python client sends it.
void BM_StageDecodeTimed(benchmark::State& state) {
  const Stream& s = stream(2);
  const std::string body = s.bytes.substr(s.ends[0] + 4, s.ends[1] - s.ends[0] - 4);
  for (auto _ : state) benchmark::DoNotOptimize(zilk::core::event_from_msgpack(body));
}

void BM_StageRow(benchmark::State& state) {
  std::vector<std::string> names;
  for (uint16_t i = 0; i < 8; ++i) names.push_back(metric_name(i));
  const zilk::core::Event event = first_batch();
  auto name_of = [&](zilk::core::MetricId id) { return id.value < names.size() ? &names[id.value] : nullptr; };
  for (auto _ : state) benchmark::DoNotOptimize(zilk::engine::metric_row(event, name_of));
}

// The sidecar's way: the name order of a batch shape is worked out once.
void BM_StageRowRepeatedShape(benchmark::State& state) {
  std::vector<std::string> names;
  for (uint16_t i = 0; i < 8; ++i) names.push_back(metric_name(i));
  const zilk::core::Event event = first_batch();
  auto name_of = [&](zilk::core::MetricId id) { return id.value < names.size() ? &names[id.value] : nullptr; };
  zilk::engine::RowBuilder rows;
  for (auto _ : state) benchmark::DoNotOptimize(rows.row(event, name_of, 0));
}

// The stream's values: one metric moves every step, seven stay put (a
// detector skips the work for a sample that repeats its whole history).
// Arg 1: all eight move, each detector does its two passes every step.
void BM_StageDetect(benchmark::State& state) {
  const bool all_move = state.range(0) == 1;
  std::vector<zilk::engine::AnomalyDetector> detectors;
  for (uint16_t i = 0; i < 8; ++i) detectors.emplace_back(metric_name(i), zilk::core::MetricId{i});
  zilk::core::Event event = first_batch();
  auto& batch = *event.get_if<zilk::core::MetricsBatch>();
  uint64_t step = 0;
  for (auto _ : state) {
    batch.step = step;
    const double wobble = 1e-3 * static_cast<double>(step++ % 7);  // no spike: the usual case
    batch.values[0].second = 1.0 + wobble;
    if (all_move)
      for (size_t i = 1; i < batch.values.size(); ++i) batch.values[i].second = 0.5 + static_cast<double>(i) + wobble;
    for (auto& d : detectors) benchmark::DoNotOptimize(d.detect(event));
  }
}

void BM_StageFormat(benchmark::State& state) {
  const zilk::core::Event event = first_batch();
  std::vector<std::string> names;
  for (uint16_t i = 0; i < 8; ++i) names.push_back(metric_name(i));
  const auto row = zilk::engine::metric_row(
      event, [&](zilk::core::MetricId id) { return id.value < names.size() ? &names[id.value] : nullptr; });
  std::string line;
  for (auto _ : state) {
    line.clear();
    zilk::core::append_json(line, event);
    zilk::core::append_json(line, row);
    benchmark::DoNotOptimize(line.data());
  }
}

void BM_StageWrite(benchmark::State& state) {
  zilk::testing::TempDir dir;
  auto writer = zilk::store::JsonlWriter::create(dir.path());
  const zilk::core::Event event = first_batch();
  std::vector<std::string> names;
  for (uint16_t i = 0; i < 8; ++i) names.push_back(metric_name(i));
  const auto row = zilk::engine::metric_row(
      event, [&](zilk::core::MetricId id) { return id.value < names.size() ? &names[id.value] : nullptr; });
  for (auto _ : state) {
    (void)writer->write_event(event);
    (void)writer->write_metric(row);
  }
  (void)writer->flush();
}

// The sidecar's form of the last three stages: the batch laid out with the
// layout of its shape (in place of the row build), both lines formatted
// with each number once, and both written. Arg 1: the values of the stream
// whose values all move (few are found in the writer's cache).
struct LaidOut {
  zilk::core::Event event = first_batch();
  std::vector<zilk::core::MetricId> ids;
  std::vector<std::string> names;
  std::vector<zilk::store::RowLayout::Entry> entries;
  std::optional<zilk::store::RowLayout> layout;
  std::vector<std::pair<uint16_t, double>> moving;
  LaidOut() {
    const auto& b = *event.get_if<zilk::core::MetricsBatch>();
    for (const auto& pair : b.values) {
      ids.push_back(pair.first);
      names.push_back(metric_name(pair.first.value));
    }
    for (uint32_t i = 0; i < names.size(); ++i) entries.push_back({names[i], i});
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    layout.emplace(ids, entries);
  }
  zilk::store::LaidOutBatch at(uint64_t step, bool all_move) {
    auto out = *zilk::store::LaidOutBatch::from(*event.get_if<zilk::core::MetricsBatch>(), *layout);
    out.step = step;
    out.time = static_cast<double>(1767571200000000 + 10 * step) / 1e6;  // as the recorder stamps every batch
    if (all_move) {
      zilk::bench::moving_values(step, moving);
      for (size_t i = 0; i < ids.size(); ++i) out.values[i] = moving[i].second;
    } else {
      out.values[0] = 1.0 / static_cast<double>(step + 1);
    }
    return out;
  }
};

// As the recorder does it: the batch laid out in the record it queues.
void BM_StageLayOut(benchmark::State& state) {
  LaidOut l;
  const auto& b = *l.event.get_if<zilk::core::MetricsBatch>();
  std::vector<zilk::store::Record> records;
  records.reserve(1024);
  for (auto _ : state) {
    if (records.size() == 1024) records.clear();
    std::get<zilk::store::LaidOutBatch>(records.emplace_back(std::in_place_type<zilk::store::LaidOutBatch>))
        .assign(b, *l.layout);
    benchmark::DoNotOptimize(records.back());
  }
}

void BM_StageFormatLaidOut(benchmark::State& state) {
  LaidOut l;
  zilk::store::NumberCache cache;
  std::vector<char> line(std::max(l.layout->event_line_room(), l.layout->row_line_room()));
  uint64_t step = 0;
  for (auto _ : state) {
    const auto b = l.at(step++, state.range(0) == 1);
    const zilk::store::BatchLines lines(b, cache);
    benchmark::DoNotOptimize(lines.write_event_line(line.data()));
    benchmark::DoNotOptimize(lines.write_row_line(line.data()));
  }
}

void BM_StageWriteLaidOut(benchmark::State& state) {
  zilk::testing::TempDir dir;
  auto writer = zilk::store::JsonlWriter::create(dir.path());
  LaidOut l;
  uint64_t step = 0;
  for (auto _ : state) (void)writer->write_laid_out(l.at(step++, state.range(0) == 1));
  (void)writer->flush();
}

BENCHMARK(BM_StageDecode);
BENCHMARK(BM_StageDecodeTimed);
BENCHMARK(BM_StageRow);
BENCHMARK(BM_StageRowRepeatedShape);
BENCHMARK(BM_StageDetect)->Arg(0)->Arg(1);
BENCHMARK(BM_StageFormat);
BENCHMARK(BM_StageWrite);
BENCHMARK(BM_StageLayOut);
BENCHMARK(BM_StageFormatLaidOut)->Arg(0)->Arg(1);
BENCHMARK(BM_StageWriteLaidOut)->Arg(0)->Arg(1);

// Unpaced: as fast as the client can write. Paced: 200 000 events/s for 10 s.
BENCHMARK(BM_RawSocketToFileBaseline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineIngest)
    ->Args({0, 0})
    ->Args({200000, 0})
    ->Args({0, 1})
    ->Args({200000, 1})
    ->Args({0, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
