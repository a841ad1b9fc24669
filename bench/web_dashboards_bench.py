#!/usr/bin/python3
"""What the dashboards cost at full size, in headless Chromium.

  /usr/bin/python3 bench/web_dashboards_bench.py [ZILK_BINARY] [--small] [--only=live|project|big]

Live page, a run of 8 metrics at 1,000,000 steps that keeps growing by
100 steps a second:
  - navigate to drawn (the whole run on every chart);
  - the page's main-thread busy share over 10 s while the feed ticks
    (10 documents a second at most);
  - bytes per tick per client of the incremental feed, beside the full
    snapshot that every tick used to carry.
Project page, 1,000 runs x 4 metrics x 5,000 points:
  - navigate to drawn, one hover (readout and crosshair), one zoom redraw;
  - peak RSS of `zilk web --project` with 4 page documents fetched at once;
and the same peak RSS for one run whose metrics file is 1 GB.

--small divides every size by ten (a quick look). The machine may be shared:
each figure is measured twice.
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SMALL = "--small" in sys.argv
ONLY = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--only=")]
ZILK = ARGS[0] if ARGS else os.path.join(HERE, "..", "build", "zilk")
os.environ["ZILK_EXE"] = os.path.abspath(ZILK)

from browser import Browser, Page  # noqa: E402
from pages_test import Server  # noqa: E402
import websockets  # noqa: E402

SCALE = 10 if SMALL else 1
NAMES = ["train/loss", "train/lr", "train/grad_norm", "val/loss", "val/acc", "sys/gpu_mem", "sys/temp", "tput"]
ROW = ('{"step":%d,"epoch":0,"phase":"TRAIN","values":{"train/loss":%.6f,"train/lr":0.001,'
       '"train/grad_norm":%.4f,"val/loss":%.6f,"val/acc":%.5f,"sys/gpu_mem":%.1f,"sys/temp":%.1f,"tput":%.2f}}\n')


def row(s):
    return ROW % (s, 2.0 / (1 + s / 1000), 1 + (s % 17) / 10, 2.1 / (1 + s / 1000), s / (s + 5000),
                  30 + s % 9, 60 + s % 5, 1000 + s % 13)


def write_metrics(path, steps, first=0):
    with open(path, "w") as f:
        chunk = []
        for s in range(first, first + steps):
            chunk.append(row(s))
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


FEED_ONLY = r"""new Promise((done) => {
  const ws = new WebSocket('ws://' + location.host + '/ws');
  ws.onmessage = (ev) => { JSON.parse(ev.data); };
  ws.onopen = () => { ws.send(JSON.stringify({feed: 'delta'})); done(true); };
})"""


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmHWM:")][0].split()[1]) / 1024


async def busy_share(page, seconds=10.0):
    async def metrics():
        res = await page.send("Performance.getMetrics")
        return {m["name"]: m["value"] for m in res["metrics"]}
    m0 = await metrics()
    await asyncio.sleep(seconds)
    m1 = await metrics()
    span = m1["Timestamp"] - m0["Timestamp"]
    return (m1["TaskDuration"] - m0["TaskDuration"]) / span, (m1["ScriptDuration"] - m0["ScriptDuration"]) / span


def live_case(browser, tmp):
    steps = 1_000_000 // SCALE
    run = os.path.join(tmp, "run")
    os.makedirs(run)
    t0 = time.monotonic()
    write_metrics(os.path.join(run, "metrics.jsonl"), steps)
    print("live page: %d steps x 8 metrics (written in %.0f s)" % (steps, time.monotonic() - t0))
    stop = threading.Event()

    def grow():  # 100 steps a second, in ten batches
        s = steps
        with open(os.path.join(run, "metrics.jsonl"), "a") as f:
            while not stop.is_set():
                f.write("".join(row(k) for k in range(s, s + 10)))
                f.flush()
                s += 10
                time.sleep(0.1)

    with Server(["--run-dir", run]) as server:
        grower = threading.Thread(target=grow, daemon=True)
        grower.start()

        async def sockets():
            url = "ws://127.0.0.1:%d/ws" % server.port
            async with websockets.connect(url, max_size=None) as ws:
                full = len(await ws.recv())
            async with websockets.connect(url, max_size=None) as ws:
                await ws.recv()  # the snapshot sent before the page asks
                await ws.send(json.dumps({"feed": "delta"}))
                reset = len(await ws.recv())
                sizes = []
                end = time.monotonic() + 5
                while time.monotonic() < end:
                    sizes.append(len(await asyncio.wait_for(ws.recv(), 10)))
            return full, reset, sizes
        full, reset, sizes = asyncio.run(sockets())
        print("  bytes per tick per client: full snapshot %d; incremental: first document %d, then"
              " mean %.0f (max %d) over %d ticks; ratio full/incremental %.0f"
              % (full, reset, sum(sizes) / len(sizes), max(sizes), len(sizes), full / (sum(sizes) / len(sizes))))

        async def main():
            async with Page(browser.page_ws_url()) as page:
                await page.send("Performance.enable")
                for rnd in (1, 2):
                    start = time.monotonic()
                    await page.navigate(server.origin + "/")
                    await page.wait_for("document.querySelectorAll('#grid canvas[data-metric]').length === 8"
                                        " && document.getElementById('progress').textContent !== 'step 0'",
                                        deadline=120)
                    drawn = time.monotonic() - start
                    task, script = await busy_share(page)
                    print("  round %d: navigate to drawn %.2f s; main thread busy %.1f%% (script %.1f%%)"
                          " over 10 s of ticks" % (rnd, drawn, 100 * task, 100 * script))
                # The floor any page pays: a bare page on the same origin that
                # only takes the feed and parses each document.
                await page.navigate(server.origin + "/healthz")
                await page.wait_for("document.readyState === 'complete'")
                await page.eval(FEED_ONLY)
                task, script = await busy_share(page)
                print("  feed and parse only: main thread busy %.1f%% (script %.1f%%)" % (100 * task, 100 * script))
                await page.navigate("about:blank")
        asyncio.run(main())
        stop.set()
        grower.join()
        print("  server peak RSS (the whole run held for the feed): %.0f MB" % peak_rss_mb(server.proc.pid))


def project_case(browser, tmp):
    runs, points = 1000 // SCALE, 5000
    logs = os.path.join(tmp, "logs")
    t0 = time.monotonic()
    for r in range(runs):
        d = os.path.join(logs, "exp_%04d" % r)
        os.makedirs(d)
        with open(os.path.join(d, "run.meta"), "w") as f:
            json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "exp",
                       "start_time_secs": 1700000000.0 + r, "mode": "embedded"}, f)
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump({"lr": [1e-3, 3e-4, 1e-4][r % 3], "seed": r, "depth": 12 + 12 * (r % 2)}, f)
        with open(os.path.join(d, "metrics.jsonl"), "w") as f:
            f.write("".join('{"step":%d,"epoch":0,"phase":"TRAIN","values":{"acc":%.6f,"gn":%.3f,"loss":%.9f,'
                            '"lr":0.001}}\n' % (s, s / points, 1 + s % 7, 2 / (1 + s / (100 + r)))
                            for s in range(points)))
    print("project page: %d runs x 4 metrics x %d points (written in %.0f s)"
          % (runs, points, time.monotonic() - t0))
    with Server(["--project", logs]) as server:
        loaded = time.monotonic() - t0
        def fetch(path, out):
            with urllib.request.urlopen(server.origin + path, timeout=600) as resp:
                out.append(len(resp.read()))
        sizes = []
        threads = [threading.Thread(target=fetch, args=(p, sizes)) for p in
                   ["/project?metric=&points=900", "/project?metric=acc&points=900", "/project", "/project"]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("  peak RSS with 4 documents fetched at once: %.0f MB (documents %s bytes)"
              % (peak_rss_mb(server.proc.pid), sorted(sizes)))

        async def main():
            async with Page(browser.page_ws_url()) as page:
                for rnd in (1, 2):
                    start = time.monotonic()
                    await page.navigate(server.origin + "/")
                    await page.wait_for("document.getElementById('legend').children.length === %d" % runs,
                                        deadline=600)
                    drawn = time.monotonic() - start
                    hover = await page.eval(
                        "(() => { const o = document.getElementById('chart-over'); const r = o.getBoundingClientRect();"
                        " const t = performance.now();"
                        " o.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: r.left + r.width / 2,"
                        " clientY: r.top + r.height / 2}));"
                        " return performance.now() - t; })()")
                    zoom = await page.eval(
                        "(() => { const o = document.getElementById('chart-over'); const r = o.getBoundingClientRect();"
                        " const ev = (k, f) => o.dispatchEvent(new MouseEvent(k, {bubbles: true,"
                        " clientX: r.left + r.width * f, clientY: r.top + r.height / 2}));"
                        " ev('mousedown', 0.3); ev('mousemove', 0.6); const t = performance.now(); ev('mouseup', 0.6);"
                        " return performance.now() - t; })()")
                    print("  round %d: navigate to drawn %.2f s; hover %.1f ms; zoom redraw %.0f ms"
                          % (rnd, drawn, hover, zoom))
                await page.navigate("about:blank")
        asyncio.run(main())


def big_run_case(tmp):
    run = os.path.join(tmp, "big", "exp_big")
    os.makedirs(run)
    with open(os.path.join(run, "run.meta"), "w") as f:
        json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "exp",
                   "start_time_secs": 1700000000.0, "mode": "embedded"}, f)
    target = (1 << 30) // SCALE
    t0 = time.monotonic()
    with open(os.path.join(run, "metrics.jsonl"), "w") as f:
        s = 0
        while f.tell() < target:
            f.write("".join(row(k) for k in range(s, s + 10000)))
            s += 10000
    size = os.path.getsize(os.path.join(run, "metrics.jsonl"))
    print("one run of %.2f GB (%d rows x 8 metrics, written in %.0f s)" % (size / 2**30, s, time.monotonic() - t0))
    start = time.monotonic()
    with Server(["--project", os.path.dirname(run)]) as server:
        ready = time.monotonic() - start
        sizes = []

        def fetch(path):
            with urllib.request.urlopen(server.origin + path, timeout=600) as resp:
                sizes.append(len(resp.read()))
        paths = ["/project", "/project?metric=&points=900", "/project?metric=tput&points=900",
                 "/series?run=exp_big&metric=train%2Floss&from=1000&to=2000&points=900"]
        threads = [threading.Thread(target=fetch, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("  ready in %.1f s; peak RSS with 4 requests at once: %.0f MB (documents %s bytes)"
              % (ready, peak_rss_mb(server.proc.pid), sorted(sizes)))


def main():
    tmp = tempfile.mkdtemp(prefix="zilk-dash-bench-")
    try:
        with Browser() as browser:
            if not ONLY or "live" in ONLY:
                live_case(browser, tmp)
            if not ONLY or "project" in ONLY:
                project_case(browser, tmp)
        if not ONLY or "big" in ONLY:
            big_run_case(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
