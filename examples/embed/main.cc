// Records a short training run through the installed engine library.
//
//   embed_example LOG_DIR [STEPS]
//
// Creates a run directory under LOG_DIR (project "embed_example"), emits a
// decaying loss and a constant learning rate for STEPS steps (default 200)
// with an evaluation every 50 steps, finishes the run and prints the run
// directory.
#include <zilk/zilk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: embed_example LOG_DIR [STEPS]\n", stderr);
    return 2;
  }
  const long steps = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 200;

  zilk::RunConfig cfg;
  cfg.project = "embed_example";
  cfg.log_dir = argv[1];
  cfg.metrics = {"loss", "lr"};
  cfg.total_steps = static_cast<uint64_t>(steps);
  cfg.config_json = R"({"optimizer": "adamw", "lr": 0.0003})";

  auto run = zilk::Run::start(std::move(cfg));
  if (!run) {
    std::fprintf(stderr, "embed_example: %s\n", run.error().message().c_str());
    return 1;
  }
  const zilk::MetricId loss = run->register_metric("loss");
  const zilk::MetricId lr = run->register_metric("lr");
  const zilk::MetricId eval_loss = run->register_metric("eval_loss");

  for (long step = 0; step < steps; ++step) {
    run->emit({{loss, 2.0 * std::exp(-0.02 * static_cast<double>(step))}, {lr, 3e-4}});
    if (step % 50 == 49) {
      run->set_phase(zilk::Phase::Eval);
      run->emit({{eval_loss, 2.1 * std::exp(-0.02 * static_cast<double>(step))}});
      run->set_phase(zilk::Phase::Train);
    }
  }

  zilk::Status st = run->finish();
  if (!st) {
    std::fprintf(stderr, "embed_example: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", run->run_dir().c_str());
  return 0;
}
