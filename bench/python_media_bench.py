#!/usr/bin/python3
"""Cost of `run.log_histogram` of a NumPy array of 1M values on the training
thread, in 64 buckets: the bucketing NumPy does (numpy.histogram and the
array's min, max and sum, as the client asks for them), measured alone, and
the whole call, whose difference is the client's own cost (lists of the
counts and edges, packing the frame and queueing it, and the sender thread
that writes it while the training thread works). That difference is a small part of a large and
noisy figure, so the client's cost is also measured alone: `log_histogram`
of the (counts, edges) pair numpy.histogram returned, which takes the same
path after the bucketing (lists of the counts and edges, the frame, the
queue) and converts and sums the pair in Python besides; and as the paired
difference on an array of 1000 values, where NumPy's part is small (the
client's part does not grow with the array).

The run records into a real `zilk engine` (ZILK_BIN, else build/zilk, else
`zilk` on PATH) in a temporary log directory. Each case runs twice,
interleaved; the report gives microseconds per call (the best of the runs).

    /usr/bin/python3 bench/python_media_bench.py [CALLS]
"""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "clients" / "python"))

import zilk  # noqa: E402


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    if "ZILK_BIN" not in os.environ and (REPO / "build" / "zilk").exists():
        os.environ["ZILK_BIN"] = str(REPO / "build" / "zilk")
    values = np.random.default_rng(1).normal(size=1_000_000)
    pre = np.histogram(values, bins=64)
    with tempfile.TemporaryDirectory() as logs:
        run = zilk.init(project="bench", log_dir=logs, system_metrics=False, required=True)

        def numpy_only():  # the NumPy calls the client makes, and nothing else
            np.isfinite(values).all()
            lo, hi = values.min(), values.max()
            np.histogram(values, bins=64, range=(lo, hi))
            values.sum(dtype=np.float64)

        def whole():
            run.log_histogram("w", values)

        def bucketed():
            run.log_histogram("w", pre)

        best = {}
        for _ in range(2):
            for name, fn, n in (("numpy bucketing alone", numpy_only, calls),
                                ("log_histogram(1M values)", whole, calls),
                                ("log_histogram((counts, edges))", bucketed, calls * 50)):
                t0 = time.perf_counter()
                for _ in range(n):
                    fn()
                us = (time.perf_counter() - t0) / n * 1e6
                best[name] = min(us, best.get(name, us))
        # The two timed call by call, alternately: the median of the paired
        # differences stands against the machine's drift.
        clock = time.perf_counter

        def paired(numpy_part, call, n):
            diffs = []
            for _ in range(n):
                t0 = clock()
                numpy_part()
                t1 = clock()
                call()
                t2 = clock()
                diffs.append((t2 - t1) - (t1 - t0))
            diffs.sort()
            return diffs[len(diffs) // 2] * 1e6

        best["paired difference (median)"] = paired(numpy_only, whole, calls)
        # The client's part does not grow with the array: on 1000 values
        # NumPy's part is small enough for the difference to be read exactly.
        small = values[:1000].copy()

        def numpy_small():
            np.isfinite(small).all()
            lo, hi = small.min(), small.max()
            np.histogram(small, bins=64, range=(lo, hi))
            small.sum(dtype=np.float64)

        best["paired difference, 1000 values"] = paired(numpy_small, lambda: run.log_histogram("s", small),
                                                        calls * 50)
        run.finish()
    for name, us in best.items():
        print("%-34s %9.1f us/call" % (name, us))


if __name__ == "__main__":
    main()
