// Terminal dashboard frame cost at 200 x 60 with 8 metrics of 4096 points and
// 512 checkpoints: time to render one frame (state -> cells -> diff -> ANSI
// bytes), and bytes sent per frame when nothing changed and when one point
// was added. Baseline in the same run: writing the same screen's text once,
// without styling.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tui/screen.h"
#include "tui/ui.h"

namespace {

using namespace zilk;

constexpr uint16_t kWidth = 200, kHeight = 60;

// Encodes frames as the ANSI backend does and counts the bytes.
class CountingBackend : public tui::Backend {
 public:
  core::Result<tui::Size> size() override { return tui::Size{kWidth, kHeight}; }
  core::Status draw(const std::vector<tui::CellUpdate>& updates) override {
    tui::AnsiBackend::encode(updates, pen_, out_);
    return core::ok();
  }
  core::Status clear() override {
    out_ += "\x1b[2J";
    pen_ = {};
    return core::ok();
  }
  core::Status flush() override {
    last_bytes_ = out_.size();
    total_ += out_.size();
    out_.clear();
    return core::ok();
  }
  size_t last_bytes() const { return last_bytes_; }

 private:
  tui::AnsiBackend::Pen pen_;
  std::string out_;
  size_t last_bytes_ = 0;
  size_t total_ = 0;
};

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
  CountingBackend backend;
  tui::Terminal term(backend);
  (void)term.draw([&](tui::Frame& f) { tui::render(f, s); });
  for (auto _ : st) {
    (void)term.draw([&](tui::Frame& f) { tui::render(f, s); });
  }
  st.counters["bytes_per_frame"] = static_cast<double>(backend.last_bytes());
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMicrosecond);

void BM_FrameOnePointAdded(benchmark::State& st) {
  tui::UiState s = big_state();
  CountingBackend backend;
  tui::Terminal term(backend);
  (void)term.draw([&](tui::Frame& f) { tui::render(f, s); });
  uint64_t step = 4096;
  size_t bytes = 0;
  for (auto _ : st) {
    core::MetricsBatch b;
    b.step = step++;
    b.values.emplace_back(core::MetricId{0}, 2.0 / (1.0 + 0.001 * b.step));
    s.apply(b);
    (void)term.draw([&](tui::Frame& f) { tui::render(f, s); });
    bytes += backend.last_bytes();
  }
  st.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameOnePointAdded)->Unit(benchmark::kMicrosecond);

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
