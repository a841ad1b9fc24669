#!/usr/bin/python3
"""Time for a run's history() to reach a DataFrame, beside pandas.read_csv of
the same run's `zilk export csv` file, in the same process: a run of ROWS
rows of 8 metrics (values of 15 to 17 digits, an EVAL row every 1000 steps).
Each is timed REPEATS times, interleaved; the report gives the medians and
their ratio. The export is not counted for read_csv (its file is made
first); history() counts everything, the zilk program included.

    /usr/bin/python3 bench/python_history_bench.py [ROWS] [REPEATS]

The program is ZILK_BIN, else build/zilk, else `zilk` on PATH.
"""

import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "clients" / "python"))

import pandas  # noqa: E402

import zilk  # noqa: E402


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if "ZILK_BIN" not in os.environ and (REPO / "build" / "zilk").exists():
        os.environ["ZILK_BIN"] = str(REPO / "build" / "zilk")
    with tempfile.TemporaryDirectory() as tmp:
        logs = pathlib.Path(tmp) / "logs"
        run_dir = logs / "bench_0"
        run_dir.mkdir(parents=True)
        (run_dir / "run.meta").write_text('{"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"bench",'
                                          '"start_time_secs":1.0,"mode":"file"}')
        rnd = random.Random(1)
        names = ["acc", "grad_norm", "loss", "lr", "throughput", "tokens", "val_acc", "val_loss"]
        with open(run_dir / "metrics.jsonl", "w") as f:
            out = []
            for step in range(rows):
                phase = "EVAL" if step % 1000 == 999 else "TRAIN"
                vals = ",".join('"%s":%r' % (n, rnd.random() * 10) for n in names)
                out.append('{"step":%d,"epoch":%d,"phase":"%s","values":{%s}}\n' % (step, step // 10000, phase, vals))
                if len(out) == 10000:
                    f.write("".join(out))
                    out.clear()
            f.write("".join(out))
        csv = pathlib.Path(tmp) / "run.csv"
        subprocess.run([os.environ.get("ZILK_BIN", "zilk"), "export", "csv", str(run_dir), "--output", str(csv)],
                       check=True, stderr=subprocess.DEVNULL)
        run = zilk.runs(logs)[0]
        ours, theirs = [], []
        for _ in range(repeats):
            t = time.perf_counter()
            df = run.history()
            ours.append(time.perf_counter() - t)
            t = time.perf_counter()
            ref = pandas.read_csv(csv)
            theirs.append(time.perf_counter() - t)
        assert df.shape == ref.shape, (df.shape, ref.shape)
        a, b = statistics.median(ours), statistics.median(theirs)
        print("%d rows x %d columns" % df.shape)
        print("history()         %.3f s (median of %d)" % (a, repeats))
        print("pandas.read_csv   %.3f s" % b)
        print("ratio             %.2fx" % (b / a))


if __name__ == "__main__":
    main()
