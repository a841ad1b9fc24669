#!/usr/bin/python3
"""Cost of `run.log` with 8 values on the training thread, per call, beside
two baselines measured in the same process: appending `json.dumps` of the
same dict to a file, and a bare `queue.put` of the dict. Two streams: one
value moving (the others stay put), and all eight moving as a training
run's do (most needing 15 to 17 digits; "all moving").

The run records into a real `zilk engine` (ZILK_BIN, else build/zilk, else
`zilk` on PATH) in a temporary log directory, so the figure includes what the
sender thread takes from the training thread (the GIL) while it encodes and
writes. Each case runs twice, interleaved; the report gives nanoseconds per
call and the ratio to `queue.put`.

    /usr/bin/python3 bench/python_client_bench.py [CALLS]
"""

import json
import math
import os
import pathlib
import queue
import random
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "clients" / "python"))

import zilk  # noqa: E402
import zilk._run  # noqa: E402


def values(i):
    x = float(i)
    return {"loss": 1.0 / (x + 1.0), "lr": 3e-4, "grad_norm": 0.5 + x * 1e-6,
            "acc": 0.5, "tokens_per_sec": 1.2e5, "mem_gb": 20.5, "scale": 65536.0,
            "epoch_frac": x * 1e-5}


def moving_values(i):
    """A training run's values at step i, all moving (as bench/training_values.h)."""
    x = float(i)
    r = random.Random(i)
    loss = 0.3 + 2.2 * math.exp(-x / 400000.0) + 0.05 * (r.random() - 0.5)
    return {"loss": loss, "accuracy": 1.0 - loss / 3.0,
            "lr": 3e-4 * 0.5 * (1.0 + math.cos(math.pi * x / 2e6)),
            "grad_norm": 1.0 + 0.3 * (r.random() - 0.5),
            "tokens_per_sec": 120000.0 + 5000.0 * (r.random() - 0.5),
            "tokens": 4096.0 * (x + 1), "memory_gb": 20.0 + (i % 512) * 0.25,
            "val_loss": loss + 0.05 + 0.01 * (r.random() - 0.5)}


def timed(fn, calls, make=values):
    """(wall, training-thread CPU) nanoseconds per call."""
    dicts = [make(i) for i in range(1024)]
    t0, c0 = time.perf_counter(), time.thread_time()
    for i in range(calls):
        fn(dicts[i & 1023])
    t1, c1 = time.perf_counter(), time.thread_time()
    return (t1 - t0) / calls * 1e9, (c1 - c0) / calls * 1e9


def bursts(fn, reset, settle, calls=2000, rounds=100, make=values):
    """Best per-call wall nanoseconds over short bursts, each started with
    the sender idle: the call's own cost on the training thread."""
    dicts = [make(i) for i in range(1024)]
    best = float("inf")
    for _ in range(rounds):
        reset()
        settle()
        t0 = time.perf_counter()
        for i in range(calls):
            fn(dicts[i & 1023])
        best = min(best, time.perf_counter() - t0)
    return best / calls * 1e9


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    if "ZILK_BIN" not in os.environ and (REPO / "build" / "zilk").exists():
        os.environ["ZILK_BIN"] = str(REPO / "build" / "zilk")
    # Measure the call, not drops: the queue holds a whole round.
    zilk._run.QUEUE_CAPACITY = calls + 16
    tmp = tempfile.mkdtemp(prefix="zilk-bench-")
    run = zilk.init(project="bench", log_dir=tmp)
    if not run.recording:
        sys.exit("bench: no engine (set ZILK_BIN)")
    out = open(os.path.join(tmp, "baseline.jsonl"), "a")
    q = queue.Queue()

    def json_append(d):
        out.write(json.dumps(d))
        out.write("\n")

    cases = [("queue.put", q.put), ("json.dumps + append", json_append), ("run.log", run.log),
             ("run.log (all moving)", run.log)]
    results = {name: [] for name, _ in cases}
    for _ in range(2):
        for name, fn in cases:
            results[name].append(timed(fn, calls, moving_values if "all moving" in name else values))
            if name == "queue.put":
                q = queue.Queue()
                cases[0] = ("queue.put", q.put)
            # let the sender catch up so one round does not tax the next
            while run._queue:
                time.sleep(0.01)
    def settle():
        while run._queue:
            time.sleep(0.001)

    burst = {}
    for _ in range(2):
        for name, fn, reset in (("queue.put", lambda d: q2.put(d), lambda: q2.queue.clear()),
                                ("json.dumps + append", json_append, lambda: None),
                                ("run.log", run.log, lambda: None),
                                ("run.log (all moving)", run.log, lambda: None)):
            q2 = queue.Queue() if name == "queue.put" else None
            burst.setdefault(name, []).append(bursts(fn if q2 is None else q2.put, reset, settle,
                                                     make=moving_values if "all moving" in name else values))
    run.finish()
    out.close()
    wall0 = min(w for w, _ in results["queue.put"])
    cpu0 = min(c for _, c in results["queue.put"])
    print("per call, 8 values, %d calls per round, 2 rounds; ns and ratio to queue.put" % calls)
    print("  %-22s %17s %7s   %17s %7s" % ("", "wall (round 1, 2)", "ratio",
                                        "thread CPU (1, 2)", "ratio"))
    for name, _ in cases:
        r = results[name]
        print("  %-22s %8.0f %8.0f   x%-5.2f   %8.0f %8.0f   x%-5.2f"
              % (name, r[0][0], r[1][0], min(w for w, _ in r) / wall0,
                 r[0][1], r[1][1], min(c for _, c in r) / cpu0))
    b0 = min(burst["queue.put"])
    print("bursts of 2000 calls started with the sender idle, best of 100 (twice); ns, ratio")
    for name, _ in cases:
        r = burst[name]
        print("  %-22s %8.0f %8.0f   x%-5.2f" % (name, r[0], r[1], min(r) / b0))
    print("  dropped by run.log: %d" % run.dropped)


if __name__ == "__main__":
    main()
