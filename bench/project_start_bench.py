#!/usr/bin/python3
"""`zilk web --project` starting on a large log directory.

  /usr/bin/python3 bench/project_start_bench.py [ZILK_BINARY] [RUNS] [POINTS] [CPUS]

RUNS runs (default 10,000) of 4 metrics x POINTS points (default 500), the
sweep of bench/project_sweep_bench.py, every one finished just now (so
/metrics shows them all). The server runs under `taskset -c CPUS` (default
0,1). Reports, from the server's start:
  - the time until its port answers (/healthz);
  - the time until the page's table holds every run (the page's own request,
    /project?metric=&points=900, lists RUNS runs), and its size then;
  - the time until every run is read (/generation says no more reading; a
    server that reads everything before it listens is done at its port);
  - the server's peak resident memory (VmHWM) once every run is read;
  - the size of the whole document then, and of its first page (the page's
    first request, where the server pages its runs);
  - the first /metrics scrape of a second server (--metrics-only), and a
    second scrape.
The machine may be shared: run the base and the new binary one after the other.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
ZILK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "zilk")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
POINTS = int(sys.argv[3]) if len(sys.argv) > 3 else 500
CPUS = sys.argv[4] if len(sys.argv) > 4 else "0,1"

import project_sweep_bench as sweep  # noqa: E402

sweep.RUNS, sweep.POINTS = RUNS, POINTS


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=60):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def wait(cond, limit=900):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            got = cond()
            if got:
                return got
        except OSError:
            pass
        time.sleep(0.02)
    raise RuntimeError("timed out")


def start(args):
    port = free_port()
    proc = subprocess.Popen(["taskset", "-c", CPUS, ZILK, "web", "--port", str(port)] + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, "http://127.0.0.1:%d" % port


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    tmp = tempfile.mkdtemp(prefix="zilk-start-bench-")
    try:
        logs = os.path.join(tmp, "logs")
        t0 = time.monotonic()
        sweep.write_runs(logs)
        print("%s: %d runs x 4 metrics x %d points on CPUs %s (written in %.0f s)"
              % (ZILK, RUNS, POINTS, CPUS, time.monotonic() - t0))

        t0 = time.monotonic()
        proc, origin = start(["--project", logs])
        try:
            wait(lambda: get(origin + "/healthz", 2) == b"ok")
            port_open = time.monotonic() - t0
            page = "/project?metric=&points=900"
            def listed():
                reading = json.loads(get(origin + "/generation")).get("reading", None)
                return reading is None or reading["runs"] == RUNS
            wait(listed)
            table = get(origin + page)
            if len(json.loads(table)["runs"]) != RUNS:
                raise RuntimeError("the table lacks runs")
            full_table = time.monotonic() - t0

            def read_all():
                doc = json.loads(get(origin + "/generation"))
                return doc.get("reading", None) is None
            wait(read_all)
            all_read = time.monotonic() - t0
            last = get(origin + page)
            rss = peak_rss_mb(proc.pid)
            first = get(origin + page + "&offset=0&limit=500")  # the page's first request, where it pages
            print("  port open %.2f s; full table %.2f s (%.1f MB); every run read %.2f s; peak RSS %.0f MB;"
                  " whole document then %.1f MB, its first page of 500 runs %.2f MB"
                  % (port_open, full_table, len(table) / 1e6, all_read, rss, len(last) / 1e6, len(first) / 1e6))
        finally:
            proc.terminate()
            proc.wait()

        t0 = time.monotonic()
        proc, origin = start(["--project", logs, "--metrics-only"])
        try:
            wait(lambda: get(origin + "/healthz", 2) == b"ok")
            t1 = time.monotonic()
            first = get(origin + "/metrics", 120)
            t2 = time.monotonic()
            get(origin + "/metrics", 120)
            t3 = time.monotonic()
            print("  --metrics-only: port open %.2f s; first scrape %.2f s (%.1f MB, %d runs); second %.2f s"
                  % (t1 - t0, t2 - t1, len(first) / 1e6, first.count(b"zilk_run_info{"), t3 - t2))
        finally:
            proc.terminate()
            proc.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
