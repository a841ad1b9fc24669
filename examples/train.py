"""A small pure-Python training loop recorded with zilk.

    python3 examples/train.py [STEPS]
    zilk slurm-wrap --project demo -- python3 examples/train.py

Fits y = 3x - 1 by stochastic gradient descent: the loss goes down, every 100
steps an EVAL phase measures it on held-out points (an INFO alert the first
time it is below a target, the distribution of its errors and a line of its
predictions as a text sample) and a checkpoint is written, and one step half-way
produces a NaN loss, which is logged as it is (the engine raises a CRITICAL
alert for it) and skipped. The run is recorded in ./logs (its own
`zilk engine`, found as ZILK_BIN or `zilk` on PATH) or, under slurm-wrap, by
the wrapper's engine; `zilk runs` lists it.
"""

import json
import math
import os
import pathlib
import random
import sys

try:
    import zilk
except ImportError:  # run from a checkout: use the client beside this file
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "clients" / "python"))
    import zilk


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    config = {"lr": 0.05, "batch_size": 16, "seed": 7}
    rng = random.Random(config["seed"])
    data = [(x, 3 * x - 1 + rng.gauss(0, 0.1)) for x in (rng.uniform(-1, 1) for _ in range(512))]
    held_out = data[:64]
    train = data[64:]
    w, b = 0.0, 0.0
    os.makedirs("checkpoints", exist_ok=True)
    target, reached = 0.02, False

    with zilk.init(project="demo", config=config, total_steps=steps) as run:
        for step in range(steps):
            batch = rng.sample(train, config["batch_size"])
            gw = gb = loss = 0.0
            for x, y in batch:
                err = w * x + b - y
                loss += err * err
                gw += 2 * err * x
                gb += 2 * err
            n = len(batch)
            loss /= n
            if step == steps // 2:
                loss = float("nan")  # a bad batch, as a real run sometimes has
            if math.isnan(loss):
                # Recorded as it is: the engine raises a CRITICAL alert for it.
                run.log({"loss": loss, "lr": config["lr"]}, step=step)
                continue
            w -= config["lr"] * gw / n
            b -= config["lr"] * gb / n
            run.log({"loss": loss, "lr": config["lr"], "w": w, "b": b}, step=step,
                    epoch=step * n // len(train))

            if (step + 1) % 100 == 0:
                run.phase("EVAL")
                eval_loss = sum((w * x + b - y) ** 2 for x, y in held_out) / len(held_out)
                run.log({"eval_loss": eval_loss}, step=step)
                run.log_histogram("eval/error", [w * x + b - y for x, y in held_out], step=step)
                run.log_text("eval/predictions", ", ".join(
                    "f(%.2f)=%.2f" % (x, w * x + b) for x, _ in held_out[:4]), step=step)
                if eval_loss < target and not reached:
                    reached = True
                    run.alert("eval loss %.4f is below the target %g" % (eval_loss, target),
                              severity="INFO", step=step)
                path = os.path.join("checkpoints", "step_%d.json" % (step + 1))
                with open(path, "w") as f:
                    json.dump({"w": w, "b": b}, f)
                run.checkpoint(path, step=step)
                run.phase("TRAIN")
    print("w=%.3f b=%.3f%s" % (w, b, "" if run.run_dir is None else "  run: %s" % run.run_dir))


if __name__ == "__main__":
    main()
