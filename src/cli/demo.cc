#include "cli/demo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cli/live.h"
#include "core/thread.h"
#include "engine/session.h"
#include "store/fileio.h"
#include "tui/tty.h"

namespace zilk::cli {
namespace {

// Each user's own (several may share $TMPDIR): zilk-demo-<uid>.
std::filesystem::path demo_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("zilk-demo-" + std::to_string(::geteuid()));
}

// Plays the training loop. Ends the run as COMPLETED after the last step, or
// as INTERRUPTED as soon as `stop` is set; either way the run is finished
// (logs flushed, summary written) when the thread ends.
void generate(engine::RunHandle run, uint64_t steps, core::MetricId loss, core::MetricId lr,
              std::shared_ptr<std::atomic<bool>> stop) {
  for (uint64_t step = 0; step < steps; ++step) {
    if (stop->load()) {
      (void)run.finish_with(core::FinishReason::Interrupted);
      return;
    }
    (void)run.emit({{loss, demo_loss(step)}, {lr, 0.001}});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)run.finish();
}

}  // namespace

double demo_loss(uint64_t step) {
  double loss = 2.0 / (1.0 + 0.005 * static_cast<double>(step));
  if (step % 400 == 399) loss *= 3.0;
  return loss;
}

std::vector<core::BaselineSeries> demo_baseline(uint64_t steps) {
  const uint64_t stride = std::max<uint64_t>(steps / 400, 1);
  core::BaselineSeries series{"loss", {}, {}};
  for (uint64_t s = 0; s < steps; s += stride) {
    series.steps.push_back(s);
    series.values.push_back(2.3 / (1.0 + 0.0032 * static_cast<double>(s)));
  }
  core::BaselineSeries ema = series;
  ema.label = "loss_ema";
  return {std::move(series), std::move(ema)};
}

CmdStatus cmd_demo(uint64_t steps) {
  // Before the engine's threads start, so that they inherit the mask.
  (void)tui::block_exit_signals();
  const std::filesystem::path dir = demo_dir();
  if (auto made = store::make_private_dir(dir); !made) return made.error();

  engine::RunConfig config("demo", dir);
  config.metrics = {"loss", "lr"};
  config.total_steps = steps;
  auto run = engine::Engine::start(std::move(config));
  if (!run) return run.error();

  tui::LabelList labels;
  for (const char* name : {"loss", "lr", "loss_ema", "steps_per_sec", "eta_secs"})
    labels.emplace_back(run->register_metric(name), name);
  core::Receiver<core::Event> events = run->subscribe();
  // The worker may have published RUN_STARTED before this subscription; the
  // dashboard still shows the run's header from the start.
  core::Backlog preface;
  preface.events = {
      core::RunStarted{core::RunMeta{run->run_id(), run->project(), core::JsonValue(), run->start_time_secs()}}};

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread generator =
      core::spawn_thread(generate, std::move(*run), steps, labels[0].first, labels[1].first, stop);

  CmdStatus result = run_dashboard(std::move(events), labels, demo_baseline(steps), std::move(preface));
  // The run must be on disk, finished, before the process goes.
  stop->store(true);
  generator.join();
  std::fprintf(stderr, "zilk: the demo run is in %s\nzilk: watch it again with: zilk watch %s\n", dir.c_str(),
               dir.c_str());
  return result;
}

}  // namespace zilk::cli
