// Folding a long run into the dashboards' live state: 100,000 rows of 8
// metrics (as MetricsBatch rows and as one Metric event per value), with a
// phase change, a checkpoint and an alert every 1,000 rows, into the web
// dashboard's state (which keeps every sample) and the terminal's. Samples
// per second; the backlog of a run directory is folded this way before the
// first page is served.
//
// Then the documents the live web dashboard writes from the folded state:
// the snapshot (every metric's newest 2,048 samples, the marks) and the
// feed's first (reset) document of the whole run. Bytes per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "tui/ui.h"
#include "web/feed.h"
#include "web/state.h"

namespace {

using namespace zilk;

constexpr uint64_t kRows = 100'000;
constexpr uint16_t kMetrics = 8;

std::vector<core::Event> stream(bool batched) {
  std::vector<core::Event> out;
  for (uint64_t s = 0; s < kRows; ++s) {
    if (batched) {
      core::MetricsBatch b;
      b.step = s;
      for (uint16_t m = 0; m < kMetrics; ++m) b.values.emplace_back(core::MetricId{m}, 1.0 / static_cast<double>(s + m + 1));
      out.emplace_back(std::move(b));
    } else {
      for (uint16_t m = 0; m < kMetrics; ++m)
        out.emplace_back(core::Metric{core::MetricId{m}, 1.0 / static_cast<double>(s + m + 1), s, 0, core::Phase::Train});
    }
    if (s % 1000 == 999) {
      out.emplace_back(core::PhaseChange{s % 2000 == 999 ? core::Phase::Eval : core::Phase::Train});
      out.emplace_back(core::Checkpoint{"ckpt/step_" + std::to_string(s) + "/w.pt", s});
      out.emplace_back(core::Alert{core::AlertRecord{core::Severity::Warning, "loss spiked", s}});
    }
  }
  return out;
}

template <class State>
void fold(benchmark::State& st, bool batched) {
  const std::vector<core::Event> events = stream(batched);
  for (auto _ : st) {
    State s = State::with_labels({});
    for (const core::Event& e : events) s.apply(e);
    benchmark::DoNotOptimize(s.metrics);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRows * kMetrics));
}

void BM_WebStateRows(benchmark::State& st) { fold<web::WebState>(st, true); }
void BM_WebStateMetrics(benchmark::State& st) { fold<web::WebState>(st, false); }
void BM_UiStateRows(benchmark::State& st) { fold<tui::UiState>(st, true); }
void BM_UiStateMetrics(benchmark::State& st) { fold<tui::UiState>(st, false); }

web::WebState folded() {
  web::WebState s = web::WebState::with_labels({});
  for (const core::Event& e : stream(true)) s.apply(e);
  return s;
}

void BM_WebSnapshot(benchmark::State& st) {
  const web::WebState s = folded();
  std::string doc;
  for (auto _ : st) {
    doc.clear();
    web::append_snapshot_json(doc, s);
    benchmark::DoNotOptimize(doc.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}

void BM_WebFeedReset(benchmark::State& st) {
  web::LockedState shared;
  shared.state = folded();
  shared.version = 1;
  size_t bytes = 0;
  for (auto _ : st) {
    web::FeedCursor cursor;
    const auto doc = cursor.next(shared);
    bytes = doc->size();
    benchmark::DoNotOptimize(doc->data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

BENCHMARK(BM_WebStateRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebStateMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiStateRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiStateMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebFeedReset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
