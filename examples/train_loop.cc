// A training loop that records itself through the embedded engine (the
// public API of include/zilk/zilk.h, as an installed program would).
//
//   train_loop LOG_DIR [STEPS]
//
// Creates a run directory under LOG_DIR (project "example"), emits a noisy,
// decaying loss and a warm-up/cosine learning rate for STEPS steps (default
// 500), with one NaN loss near the middle, and every 100 steps the
// distribution of the last 100 losses and a text line, finishes the run and
// prints the run directory's path on standard output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <zilk/zilk.h>

namespace {

int usage() {
  std::fputs("usage: train_loop LOG_DIR [STEPS]\n", stderr);
  return 2;
}

int real_main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  uint64_t steps = 500;
  if (argc == 3) {
    std::string_view arg = argv[2];
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), steps);
    if (ec != std::errc() || end != arg.data() + arg.size()) return usage();
  }

  zilk::RunConfig config;
  config.project = "example";
  config.log_dir = argv[1];
  config.metrics = {"loss", "lr"};
  config.total_steps = steps;
  config.config_json = R"({"batch_size": 64, "lr": 0.0003, "optimizer": "adamw", "steps": )" +
                       std::to_string(steps) + "}";
  auto run = zilk::Run::start(std::move(config));
  if (!run) {
    std::fprintf(stderr, "train_loop: %s\n", run.error().message().c_str());
    return 1;
  }
  const zilk::MetricId loss_id = run->register_metric("loss");
  const zilk::MetricId lr_id = run->register_metric("lr");

  std::mt19937_64 rng(std::random_device{}());
  std::normal_distribution<double> noise(0.0, 1.0);
  const double peak_lr = 3e-4;
  const uint64_t warmup = std::max<uint64_t>(1, steps / 20);
  const uint64_t nan_step = steps / 2;
  std::vector<double> recent;
  for (uint64_t step = 0; step < steps; ++step) {
    const double progress = static_cast<double>(step) / static_cast<double>(steps);
    // Exponential decay towards a floor, with multiplicative noise.
    double loss = (0.3 + 2.2 * std::exp(-5.0 * progress)) * (1.0 + 0.04 * noise(rng));
    if (step == nan_step) loss = std::numeric_limits<double>::quiet_NaN();
    const double lr = step < warmup
                          ? peak_lr * static_cast<double>(step + 1) / static_cast<double>(warmup)
                          : peak_lr * 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
    run->emit({{loss_id, loss}, {lr_id, lr}});
    recent.push_back(loss);
    if ((step + 1) % 100 == 0) {
      run->log_histogram("loss/last_100", recent);  // at this step; the NaN is left out
      run->log_text("notes", "step " + std::to_string(step) + ": lr " + std::to_string(lr));
      recent.clear();
    }
  }

  zilk::Status st = run->finish();
  if (!st) {
    std::fprintf(stderr, "train_loop: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", run->run_dir().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return real_main(argc, argv); }
