"""A training job for the real-cluster tests: a loop of steps recorded with
the Python client, checkpointing as a real job does, and resuming from its
checkpoint when it is started again.

    python3 slurm_train.py --steps N [--step-secs S] [--checkpoint FILE]
                           [--more K] [--after-usr1 K] [--catch-interrupt]
                           [--oom-at STEP] [--all-ranks] [--project P]

Each step logs `loss`, then writes the checkpoint (the next step to run, JSON,
replaced atomically; by default checkpoint-<array task>-<rank>.json); every
fifth step it also logs a CHECKPOINT event. SIGUSR1 (a scheduler's warning
that the job is about to be stopped) is taken between steps: the job writes
its checkpoint, logs it and an INFO alert, prints `usr1 at step S` and, with
--after-usr1, runs K more steps and ends well. With --catch-interrupt a
Ctrl-C (SIGINT) ends the loop and the run ends well, as a framework's
graceful shutdown does. --oom-at grows its memory at that step until it is
killed. Started again from a checkpoint, with --more it runs K more steps
and ends (a requeued or resubmitted job finishing its run). --all-ranks
records every rank (`zilk.init(all_ranks=True)`). Each start prints
`start at step S` on standard output (the job's log).
"""

import argparse
import json
import os
import signal
import sys
import time

import zilk


def read_checkpoint(path):
    try:
        with open(path) as f:
            return int(json.load(f)["next_step"])
    except (OSError, ValueError, KeyError):
        return 0


def write_checkpoint(path, next_step):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"next_step": next_step}, f)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--steps", type=int, required=True)
    p.add_argument("--step-secs", type=float, default=0.05)
    p.add_argument("--checkpoint", default="checkpoint-%s-%s.json" % (
        os.environ.get("SLURM_ARRAY_TASK_ID", "x"), os.environ.get("SLURM_PROCID", "0")))
    p.add_argument("--after-usr1", type=int, default=None)
    p.add_argument("--catch-interrupt", action="store_true")
    p.add_argument("--more", type=int, default=None)
    p.add_argument("--all-ranks", action="store_true")
    p.add_argument("--oom-at", type=int, default=None)
    p.add_argument("--project", default="cluster")
    args = p.parse_args()

    usr1 = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: usr1.append(signum))
    start = read_checkpoint(args.checkpoint)
    last = start + args.more if start > 0 and args.more is not None else args.steps
    print("start at step %d" % start, flush=True)
    hog = []
    stop_at = None
    with zilk.init(project=args.project, config={"steps": args.steps}, total_steps=args.steps,
                   all_ranks=args.all_ranks) as run:
        try:
            for step in range(start, last):
                if stop_at is not None and step >= stop_at:
                    break
                if args.oom_at is not None and step >= args.oom_at:
                    while True:  # until the memory limit's killer ends the job
                        hog.append(b"x" * (16 << 20))  # written, so really taken
                run.log({"loss": 1.0 / (step + 1)}, step=step)
                write_checkpoint(args.checkpoint, step + 1)
                if step % 5 == 4:
                    run.checkpoint(args.checkpoint, step=step)
                if usr1 and stop_at is None:
                    run.checkpoint(args.checkpoint, step=step)
                    run.alert("SIGUSR1 at step %d: checkpoint written" % step, severity="INFO", step=step)
                    print("usr1 at step %d" % step, flush=True)
                    if args.after_usr1 is not None:
                        stop_at = step + 1 + args.after_usr1
                    usr1.clear()
                time.sleep(args.step_secs)
        except KeyboardInterrupt:
            if not args.catch_interrupt:
                raise
            print("interrupted: shutting down", flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
