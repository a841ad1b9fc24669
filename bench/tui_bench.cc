// Terminal dashboard frame cost at 200 x 60, through the real ANSI backend
// (its size read from a pseudo-terminal, its bytes written to /dev/null):
//
// - RealisticNewPoint: a run of 8 metrics (a noisy loss falling with the
//   learning rate's warmup and decay, accuracy, learning rate, gradient norm,
//   throughput, a validation loss and accuracy every 100 steps, GPU use) with
//   warmup and eval phases and a checkpoint every 500 steps, 300 or 3000
//   steps in (the argument); each iteration adds the next step (every
//   metric's new value, and the phase, checkpoint and validation events when
//   due) and draws a frame. The same 2000 steps on every run, so figures
//   compare across builds: bytes per new point (mean, median, 90th
//   percentile, largest) and time. From 3000 steps the history reaches its
//   cap of 4096 points and the oldest are dropped as new ones arrive.
// - UnchangedFrame: a frame drawn again from the same state: bytes (0) and
//   the time of a whole frame (state -> cells -> diff -> escapes).
// - RenderFrame / FrameOnePointAdded: the same for 8 metrics of 4096 smooth
//   points and 512 checkpoints, one point of the charted metric at a time.
// - BaselinePlainText: writing the same screen's text once, unstyled.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tui/screen.h"
#include "tui/ui.h"

namespace {

using namespace zilk;

constexpr uint16_t kWidth = 200, kHeight = 60;

// An ANSI backend whose size is that of a 200 x 60 pseudo-terminal and whose
// bytes go to /dev/null.
class BenchScreen {
 public:
  BenchScreen() {
    winsize ws{};
    ws.ws_col = kWidth;
    ws.ws_row = kHeight;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    backend_ = std::make_unique<tui::AnsiBackend>(null_, slave_);
    term_ = std::make_unique<tui::Terminal>(*backend_);
  }
  ~BenchScreen() {
    term_.reset();
    backend_.reset();
    ::close(null_);
    ::close(slave_);
    ::close(master_);
  }
  // Draws one frame; returns the bytes it sent.
  size_t draw(const tui::UiState& s) {
    const size_t before = backend_->bytes_written();
    if (!term_->draw([&](tui::Frame& f) { tui::render(f, s); })) std::abort();
    return backend_->bytes_written() - before;
  }

 private:
  int master_ = -1, slave_ = -1, null_ = -1;
  std::unique_ptr<tui::AnsiBackend> backend_;
  std::unique_ptr<tui::Terminal> term_;
};

// A training run as a dashboard sees it, one step at a time.
class RealisticRun {
 public:
  static constexpr uint16_t kMetrics = 8;

  RealisticRun() : rng_(12345) {
    const char* names[kMetrics] = {"train/loss", "train/acc", "lr",      "grad_norm",
                                   "tokens_per_s", "val/loss", "val/acc", "sys/gpu0/util"};
    tui::LabelList labels;
    for (uint16_t i = 0; i < kMetrics; ++i) labels.emplace_back(core::MetricId{i}, names[i]);
    state_ = tui::UiState::with_labels(labels);
    core::RunMeta meta;
    meta.project = "llm-pretrain";
    state_.apply(core::RunStarted{meta});
    state_.apply(core::PhaseChange{core::Phase::Warmup});
  }

  tui::UiState& state() { return state_; }

  void step() {
    const uint64_t s = step_++;
    if (s == 200) state_.apply(core::PhaseChange{core::Phase::Train});
    if (s > 0 && s % 1000 == 0) state_.apply(core::PhaseChange{core::Phase::Eval});
    if (s > 1000 && s % 1000 == 50) state_.apply(core::PhaseChange{core::Phase::Train});
    std::normal_distribution<double> noise(0.0, 1.0);
    const double lr = s < 200 ? 3e-4 * s / 200.0 : 3e-4 * (0.1 + 0.9 * 0.5 * (1 + std::cos(s / 20000.0 * M_PI)));
    const double loss = 0.9 + 2.6 * std::exp(-static_cast<double>(s) / 1500.0);
    core::MetricsBatch b;
    b.step = s;
    b.values.emplace_back(core::MetricId{0}, loss * (1 + 0.04 * noise(rng_)));
    b.values.emplace_back(core::MetricId{1}, std::min(0.99, 0.3 + 0.6 * (1 - std::exp(-static_cast<double>(s) / 2000.0)) + 0.01 * noise(rng_)));
    b.values.emplace_back(core::MetricId{2}, lr);
    b.values.emplace_back(core::MetricId{3}, std::fabs(1.2 + 0.3 * noise(rng_)));
    b.values.emplace_back(core::MetricId{4}, 41000 + 800 * noise(rng_));
    if (s % 100 == 0) {
      b.values.emplace_back(core::MetricId{5}, loss * 1.05 + 0.01 * noise(rng_));
      b.values.emplace_back(core::MetricId{6}, 0.28 + 0.6 * (1 - std::exp(-static_cast<double>(s) / 2000.0)));
    }
    b.values.emplace_back(core::MetricId{7}, std::clamp(93 + 3 * noise(rng_), 0.0, 100.0));
    state_.apply(b);
    if (s > 0 && s % 500 == 0)
      state_.apply(core::Checkpoint{"ckpt/step_" + std::to_string(s) + "/model.pt", s});
  }

 private:
  tui::UiState state_;
  std::mt19937_64 rng_;
  uint64_t step_ = 0;
};

void BM_RealisticNewPoint(benchmark::State& st) {
  RealisticRun run;
  for (int64_t i = 0; i < st.range(0); ++i) run.step();
  BenchScreen screen;
  screen.draw(run.state());
  std::vector<size_t> bytes;
  for (auto _ : st) {
    run.step();
    bytes.push_back(screen.draw(run.state()));
  }
  if (bytes.empty()) return;
  double total = 0;
  for (size_t b : bytes) total += static_cast<double>(b);
  std::sort(bytes.begin(), bytes.end());
  st.counters["bytes_mean"] = total / static_cast<double>(bytes.size());
  st.counters["bytes_p50"] = static_cast<double>(bytes[bytes.size() / 2]);
  st.counters["bytes_p90"] = static_cast<double>(bytes[bytes.size() * 9 / 10]);
  st.counters["bytes_max"] = static_cast<double>(bytes.back());
}
BENCHMARK(BM_RealisticNewPoint)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Arg(300)->Arg(3000);

void BM_UnchangedFrame(benchmark::State& st) {
  RealisticRun run;
  for (int i = 0; i < 3000; ++i) run.step();
  BenchScreen screen;
  screen.draw(run.state());
  size_t bytes = 0;
  for (auto _ : st) bytes += screen.draw(run.state());
  st.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

tui::UiState big_state() {
  tui::LabelList labels;
  for (uint16_t i = 0; i < 8; ++i) labels.emplace_back(core::MetricId{i}, "metric_" + std::to_string(i));
  tui::UiState s = tui::UiState::with_labels(labels);
  for (uint64_t step = 0; step < 4096; ++step) {
    core::MetricsBatch b;
    b.step = step;
    for (uint16_t i = 0; i < 8; ++i)
      b.values.emplace_back(core::MetricId{i}, 2.0 / (1.0 + 0.001 * step * (i + 1)) + (step % 97) * 1e-3);
    s.apply(b);
    if (step % 8 == 4) s.apply(core::Checkpoint{"ckpt/phase1-step_" + std::to_string(step) + "/w.pt", step});
    if (step % 512 == 0) s.apply(core::PhaseChange{step % 1024 == 0 ? core::Phase::Train : core::Phase::Eval});
  }
  core::AlertRecord a{core::Severity::Warning, "loss spiked at step 4000", 4000};
  s.apply(core::Alert{a});
  return s;
}

void BM_RenderFrame(benchmark::State& st) {
  tui::UiState s = big_state();
  BenchScreen screen;
  screen.draw(s);
  size_t bytes = 0;
  for (auto _ : st) bytes += screen.draw(s);
  st.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMicrosecond);

void BM_FrameOnePointAdded(benchmark::State& st) {
  tui::UiState s = big_state();
  BenchScreen screen;
  screen.draw(s);
  uint64_t step = 4096;
  size_t bytes = 0;
  for (auto _ : st) {
    core::MetricsBatch b;
    b.step = step++;
    b.values.emplace_back(core::MetricId{0}, 2.0 / (1.0 + 0.001 * b.step));
    s.apply(b);
    bytes += screen.draw(s);
  }
  st.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameOnePointAdded)->Unit(benchmark::kMicrosecond);

// A run with 10,000 metrics in 100 groups (and the machine's): a frame
// after one new row of every metric, the strip, the grid and the system line.
void BM_FrameTenThousandMetrics(benchmark::State& st) {
  tui::LabelList labels;
  constexpr uint16_t kMetrics = 10000;
  for (uint16_t i = 0; i < kMetrics; ++i)
    labels.emplace_back(core::MetricId{i}, "layer" + std::to_string(i / 100) + "/w" + std::to_string(i % 100));
  labels.emplace_back(core::MetricId{kMetrics}, "sys/cpu_percent");
  labels.emplace_back(core::MetricId{kMetrics + 1}, "train/loss");
  tui::UiState s = tui::UiState::with_labels(labels);
  uint64_t step = 0;
  auto row = [&] {
    core::MetricsBatch b;
    b.step = step++;
    for (uint16_t i = 0; i < kMetrics + 2; ++i) b.values.emplace_back(core::MetricId{i}, 1.0 / (1.0 + i + b.step));
    s.apply(b);
  };
  for (int i = 0; i < 16; ++i) row();
  BenchScreen screen;
  screen.draw(s);
  size_t bytes = 0;
  for (auto _ : st) {
    row();
    bytes += screen.draw(s);
  }
  st.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameTenThousandMetrics)->Unit(benchmark::kMillisecond);

// The screen's text, unstyled, written once per iteration to /dev/null.
void BM_BaselinePlainText(benchmark::State& st) {
  tui::UiState s = big_state();
  tui::TestBackend screen(kWidth, kHeight);
  tui::Terminal term(screen);
  (void)term.draw([&](tui::Frame& f) { tui::render(f, s); });
  const std::vector<std::string> rows = screen.rows();
  const int fd = ::open("/dev/null", O_WRONLY);
  size_t bytes = 0;
  for (auto _ : st) {
    std::string text;
    for (const std::string& r : rows) {
      text += r;
      text += '\n';
    }
    bytes = text.size();
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
  }
  ::close(fd);
  st.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BaselinePlainText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
