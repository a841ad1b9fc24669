// `zilk demo`: a synthetic run through the in-process engine, shown live.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/command.h"
#include "tui/ui.h"

namespace zilk::cli {

// The synthetic loss at `step`: 2 / (1 + 0.005 step), tripled on every
// 400th step (399, 799, ...).
double demo_loss(uint64_t step);
// The prior-run curve overlaid on the demo: points (s, 2.3 / (1 + 0.0032 s))
// every max(steps / 400, 1) steps below `steps`, as two series labelled
// "loss" and "loss_ema".
std::vector<core::BaselineSeries> demo_baseline(uint64_t steps);

// Records the run in $TMPDIR/zilk-demo-<uid> (store::make_private_dir: a
// directory of this user's that nobody else can write into; anything else
// there is refused) and shows it until the user quits.
// Quitting before the generator is done ends the run as INTERRUPTED (logs
// flushed, summary.json written) before returning.
CmdStatus cmd_demo(uint64_t steps);

}  // namespace zilk::cli
