"""examples/train.py with PyTorch: a small MLP on synthetic data, recorded
with zilk. Needs python3-torch (not used by `make test`).

    python3 examples/train_torch.py [STEPS]
    zilk slurm-wrap --project demo-torch -- python3 examples/train_torch.py

The loss is a 0-d tensor handed to `run.log` as it is (the client reads it
with `float()`); every 100 steps an EVAL phase measures the held-out loss and
a checkpoint is saved; one step half-way produces a NaN loss, which is logged
(the engine raises a CRITICAL alert for it) and skipped.
"""

import math
import os
import pathlib
import sys

import torch
from torch import nn

try:
    import zilk
except ImportError:  # run from a checkout: use the client beside this file
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "clients" / "python"))
    import zilk


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    config = {"lr": 1e-2, "batch_size": 64, "hidden": 32, "seed": 7}
    torch.manual_seed(config["seed"])
    x = torch.randn(4096, 8)
    y = torch.sin(x.sum(dim=1, keepdim=True)) + 0.05 * torch.randn(4096, 1)
    x_eval, y_eval, x_train, y_train = x[:512], y[:512], x[512:], y[512:]
    model = nn.Sequential(nn.Linear(8, config["hidden"]), nn.ReLU(), nn.Linear(config["hidden"], 1))
    opt = torch.optim.Adam(model.parameters(), lr=config["lr"])
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=steps)
    loss_fn = nn.MSELoss()
    os.makedirs("checkpoints", exist_ok=True)

    with zilk.init(project="demo-torch", config=config, total_steps=steps) as run:
        for step in range(steps):
            idx = torch.randint(0, len(x_train), (config["batch_size"],))
            loss = loss_fn(model(x_train[idx]), y_train[idx])
            if step == steps // 2:
                loss = loss * float("nan")  # a bad batch, as a real run sometimes has
            if math.isnan(loss.item()):
                # Recorded as it is: the engine raises a CRITICAL alert for it.
                run.log({"loss": loss, "lr": sched.get_last_lr()[0]}, step=step)
                continue
            opt.zero_grad()
            loss.backward()
            grad_norm = nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            sched.step()
            run.log({"loss": loss.detach(), "lr": sched.get_last_lr()[0], "grad_norm": grad_norm},
                    step=step, epoch=step * config["batch_size"] // len(x_train))

            if (step + 1) % 100 == 0:
                run.phase("EVAL")
                with torch.no_grad():
                    run.log({"eval_loss": loss_fn(model(x_eval), y_eval)}, step=step)
                path = os.path.join("checkpoints", "torch_step_%d.pt" % (step + 1))
                torch.save(model.state_dict(), path)
                run.checkpoint(path, step=step)
                run.phase("TRAIN")
    print("final loss %.4f%s" % (loss.item(), "" if run.run_dir is None else "  run: %s" % run.run_dir))


if __name__ == "__main__":
    main()
