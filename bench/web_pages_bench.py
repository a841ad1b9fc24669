#!/usr/bin/python3
"""Browser-side cost of the two dashboard pages, in headless Chromium.

  /usr/bin/python3 bench/web_pages_bench.py [ZILK_BINARY]

Live page: a run of 8 metrics x 2048 points (the snapshot's cap), fed at
10 snapshots a second. Reports the share of the page's main thread spent on
tasks over 10 s, beside a bare page on the same origin that only opens the
same socket and parses each snapshot (the floor any page pays).

Project page: 200 runs x 4 metrics x 5000 points. Reports the time from
navigation to the drawn chart, and the synchronous time of one redraw
(selecting another metric), beside fetching and parsing /project alone.

Each case runs twice. The machine may be shared: compare the ratios.
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))

ZILK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "zilk")
os.environ["ZILK_EXE"] = os.path.abspath(ZILK)

from browser import Browser, Page  # noqa: E402
from pages_test import Server, write_run  # noqa: E402

PARSE_ONLY = r"""new Promise((done) => {
  window.__frames = 0;
  const ws = new WebSocket('ws://' + location.host + '/ws');
  ws.onmessage = (ev) => { JSON.parse(ev.data); window.__frames++; };
  ws.onopen = () => done(true);
})"""


async def busy_share(page, seconds=10.0):
    async def metrics():
        res = await page.send("Performance.getMetrics")
        return {m["name"]: m["value"] for m in res["metrics"]}
    frames0 = sum(1 for e in page.events if e.get("method") == "Network.webSocketFrameReceived")
    m0 = await metrics()
    await asyncio.sleep(seconds)
    m1 = await metrics()
    frames1 = sum(1 for e in page.events if e.get("method") == "Network.webSocketFrameReceived")
    span = m1["Timestamp"] - m0["Timestamp"]
    return ((m1["TaskDuration"] - m0["TaskDuration"]) / span,
            (m1["ScriptDuration"] - m0["ScriptDuration"]) / span,
            (frames1 - frames0) / span)


def live_case(browser, tmp):
    run = os.path.join(tmp, "run")
    names = ["loss", "lr", "grad_norm", "acc", "tput", "eval_loss", "mem", "temp"]
    write_run(run, [(s, {n: 1.0 / (1 + s) + k for k, n in enumerate(names)}) for s in range(3000)])
    out = {}
    with Server(["--run-dir", run]) as server:
        async def main():
            async with Page(browser.page_ws_url()) as page:
                await page.send("Performance.enable")
                for rnd in (1, 2):
                    await page.navigate(server.origin + "/")
                    await page.wait_for("document.getElementById('cards').children.length === 8")
                    out.setdefault("live page", []).append(await busy_share(page))
                    await page.navigate(server.origin + "/healthz")
                    await page.wait_for("document.readyState === 'complete'")
                    await page.eval(PARSE_ONLY)
                    out.setdefault("parse only", []).append(await busy_share(page))
                await page.navigate("about:blank")
        asyncio.run(main())
    print("live page, 8 metrics x 2048 points, main-thread share over 10 s:")
    for name, rounds in out.items():
        for task, script, fps in rounds:
            print("  %-11s tasks %5.1f%%  script %5.1f%%  snapshots/s %4.1f"
                  % (name, 100 * task, 100 * script, fps))
    for a, b in zip(out["live page"], out["parse only"]):
        print("  ratio live/parse-only (tasks): %.2f" % (a[0] / b[0] if b[0] else float("nan")))


def project_case(browser, tmp):
    logs = os.path.join(tmp, "logs")
    t0 = time.monotonic()
    for r in range(200):
        rows = [(s, {"acc": s / 5000, "gn": 1.0 + (s % 7), "loss": 2.0 / (1 + s / (100 + r)),
                     "lr": 0.001}) for s in range(5000)]
        write_run(os.path.join(logs, "exp_%03d" % r), rows, start=1700000000.0 + r)
    print("project page, 200 runs x 4 metrics x 5000 points (written in %.0f s):"
          % (time.monotonic() - t0))
    with Server(["--project", logs]) as server:
        async def main():
            async with Page(browser.page_ws_url()) as page:
                for rnd in (1, 2):
                    start = time.monotonic()
                    await page.navigate(server.origin + "/")
                    await page.wait_for("document.getElementById('legend').children.length === 200",
                                        deadline=600)
                    loaded = time.monotonic() - start
                    redraw = await page.eval(
                        "(() => { const t = performance.now();"
                        " document.querySelectorAll('.metric')[0].click();"
                        " return performance.now() - t; })()")
                    parse = await page.eval(
                        "(async () => { const t = performance.now();"
                        " const r = await fetch('/project'); JSON.parse(await r.text());"
                        " return performance.now() - t; })()")
                    print("  round %d: navigate to drawn %.2f s; one redraw %.0f ms;"
                          " fetch+parse of /project alone %.0f ms; ratio load/(fetch+parse) %.2f"
                          % (rnd, loaded, redraw, parse, loaded * 1000 / parse))
                await page.navigate("about:blank")
        asyncio.run(main())


def main():
    tmp = tempfile.mkdtemp(prefix="zilk-pages-bench-")
    try:
        with Browser() as browser:
            live_case(browser, tmp)
            project_case(browser, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
