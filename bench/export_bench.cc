// Reading past runs back: the CSV exporter and the final-metrics reader.
//
//  - ReadRows/*: rows per second through a 100 000-row metrics file (8
//    metrics per row, the writer's line form): MetricRowReader against the
//    plain loop of the general decoder (one read_metric_record per line),
//    side by side in the same run.
//  - ExportCsv, FinalMetrics: the whole exporter (two passes, CSV into a
//    discarding sink) and final_metrics on the same file.
//  - ExportCsvFile/one_pass:0|1: into a real file, in two passes or in the
//    single pass `--output` takes.
//
// Then, unless ZILK_EXPORT_BENCH_TOOLS=0, bench/export_compare.sh runs the
// built `zilk export csv` and `zilk compare` against jq and pandas on
// ZILK_EXPORT_BENCH_ROWS rows (default 1 000 000), reporting wall time, peak
// memory and the ratios (several minutes: the other tools are slow).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/decode.h"
#include "core/types.h"
#include "store/export.h"
#include "store/fileio.h"
#include "store/lines.h"
#include "store/runs.h"

namespace zilk {
namespace {

namespace fs = std::filesystem;
constexpr int kRows = 100000;

// A metrics file in the writer's form, written once per process.
const fs::path& metrics_file() {
  static const fs::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path p = fs::path(tmp ? tmp : "/tmp") / ("zilk-export-bench-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 10);
    const char* names[] = {"acc", "grad_norm", "loss", "lr", "throughput", "tokens", "val_acc", "val_loss"};
    for (int step = 0; step < kRows; ++step) {
      core::MetricRecord r;
      r.step = static_cast<uint64_t>(step);
      r.epoch = static_cast<uint32_t>(step / 10000);
      for (const char* n : names) r.values[n] = u(rng);
      out << core::to_json(r) << '\n';
    }
    return p;
  }();
  return path;
}

class NullSink final : public store::ByteSink {
 public:
  core::Status write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return core::ok();
  }
  size_t bytes_ = 0;
};

void ReadRows_GeneralDecoder(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(metrics_file(), std::ios::binary);
    core::JsonReader json;
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      auto r = json.read_metric_record(line, core::MetricRowOptions{.null_as_nan = true, .fast_path = false});
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      n += r->values.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ReadRows_GeneralDecoder)->Unit(benchmark::kMillisecond);

void ReadRows_MetricRowReader(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = store::MetricRowReader::open(metrics_file());
    size_t n = 0;
    for (;;) {
      auto r = rows->next();
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      if (*r == nullptr) break;
      n += (*r)->values.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ReadRows_MetricRowReader)->Unit(benchmark::kMillisecond);

void ExportCsv(benchmark::State& state) {
  for (auto _ : state) {
    NullSink sink;
    auto n = store::export_csv(metrics_file(), sink);
    if (!n) {
      state.SkipWithError(n.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(sink.bytes_);
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ExportCsv)->Unit(benchmark::kMillisecond);

// Into a file as `zilk export csv --output` writes it (one pass, synced and
// renamed into place), side by side with the two passes into a file.
void ExportCsvFile(benchmark::State& state) {
  const fs::path out = metrics_file().string() + ".csv";
  const bool one_pass = state.range(0) == 1;
  for (auto _ : state) {
    core::Result<uint64_t> n = uint64_t{0};
    if (one_pass) {
      n = store::export_csv_file(metrics_file(), out);
    } else {
      auto file = store::ReplacementFile::create(out);
      if (!file) {
        state.SkipWithError(file.error().to_string().c_str());
        return;
      }
      store::FdSink sink(*file);
      n = store::export_csv(metrics_file(), sink);
      if (n && !sink.flush()) n = core::ZilkError::message("flush failed");
      if (n && !file->commit()) n = core::ZilkError::message("commit failed");
    }
    if (!n) {
      state.SkipWithError(n.error().to_string().c_str());
      return;
    }
  }
  std::error_code ec;
  fs::remove(out, ec);
  state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ExportCsvFile)->ArgName("one_pass")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void FinalMetrics(benchmark::State& state) {
  for (auto _ : state) {
    auto m = store::final_metrics(metrics_file());
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(m->size());
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(FinalMetrics)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zilk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(zilk::metrics_file(), ec);

  const char* tools = std::getenv("ZILK_EXPORT_BENCH_TOOLS");
  if (tools != nullptr && std::string(tools) == "0") return 0;
  const char* rows = std::getenv("ZILK_EXPORT_BENCH_ROWS");
  // The script sits beside this source file.
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "export_compare.sh";
  const std::string cmd = "'" + script.string() + "' '" + ZILK_EXE + "' " + (rows ? rows : "1000000");
  std::fflush(stdout);
  const int rc = std::system(cmd.c_str());
  return rc == 0 ? 0 : 1;
}
