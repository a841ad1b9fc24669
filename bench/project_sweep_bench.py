#!/usr/bin/python3
"""The project page on a large sweep, in headless Chromium.

  /usr/bin/python3 bench/project_sweep_bench.py [ZILK_BINARY] [RUNS] [POINTS]

RUNS runs (default 10,000) of 4 metrics x POINTS points (default 5,000),
configs of 10 learning rates x 4 batch sizes x seeds. Reports, for two
rounds each:
  - the time from navigation to the first grouped chart (the page opened
    with ?group=optim.lr, as a shared link would), from the page's own
    clock, beside fetching and parsing the same /project document alone;
  - the synchronous time of regrouping (adding and removing a key) and of
    switching the band.
The server has read the log directory before the first round (it reads
every run at start); the first round also builds the document, the second
is served from its cache. The machine may be shared: compare the ratios.
"""

import asyncio
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))

ZILK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "zilk")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
POINTS = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
os.environ["ZILK_EXE"] = os.path.abspath(ZILK)

from browser import DEADLINE, Browser, Page  # noqa: E402
from pages_test import Server  # noqa: E402

LRS = [1e-5, 3e-5, 1e-4, 3e-4, 1e-3, 3e-3, 1e-2, 3e-2, 1e-1, 3e-1]
BATCHES = [32, 64, 128, 256]

# Records when the chart title first names a grouped chart, on the page's
# own clock (milliseconds since navigation started).
MARK = r"""
new MutationObserver((changes, self) => {
  const t = document.getElementById('chart-title');
  if (t && t.textContent.startsWith('loss — mean of')) { window.__grouped = performance.now(); self.disconnect(); }
}).observe(document, {subtree: true, childList: true, characterData: true});
"""


def write_runs(logs):
    meta = ('{"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "sweep", '
            '"start_time_secs": %d, "mode": "embedded", "name": "%s", "tags": ["sweep", "b%d"]}')
    summary = ('{"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "sweep", '
               '"duration_secs": 60.0, "reason": "COMPLETED", "steps": %d, "dropped": 0}')
    for r in range(RUNS):
        lr, batch, seed = LRS[r % 10], BATCHES[(r // 10) % 4], r // 40
        d = os.path.join(logs, "sweep_%05d" % r)
        os.makedirs(d)
        with open(os.path.join(d, "run.meta"), "w") as f:
            f.write(meta % (1700000000 + r, "lr=%g b=%d s=%d" % (lr, batch, seed), batch))
        with open(os.path.join(d, "config.json"), "w") as f:
            f.write('{"optim": {"lr": %r, "name": "adam"}, "batch": %d, "seed": %d}' % (lr, batch, seed))
        with open(os.path.join(d, "summary.json"), "w") as f:
            f.write(summary % POINTS)
        k = 1 + (seed % 7) / 50
        with open(os.path.join(d, "metrics.jsonl"), "w") as f:
            f.write("".join(
                '{"step":%d,"epoch":0,"phase":"TRAIN","values":{"loss":%.6g,"acc":%.6g,"gn":%.4g,"lr":%r}}\n'
                % (s, k / (1 + s * lr), 1 - 0.5 / (1 + s * lr), 1 + s % 7, lr) for s in range(POINTS)))


def main():
    tmp = tempfile.mkdtemp(prefix="zilk-sweep-bench-")
    try:
        logs = os.path.join(tmp, "logs")
        t0 = time.monotonic()
        write_runs(logs)
        print("project page, %d runs x 4 metrics x %d points (written in %.0f s)" % (RUNS, POINTS, time.monotonic() - t0))
        t0 = time.monotonic()
        with Browser() as browser, Server(["--project", logs]) as server:
            print("  the server read the log directory in %.1f s" % (time.monotonic() - t0))

            async def run():
                async with Page(browser.page_ws_url()) as page:
                    await page.send("Page.addScriptToEvaluateOnNewDocument", source=MARK)
                    for rnd in (1, 2):
                        await page.navigate(server.origin + "/?group=optim.lr")
                        await page.wait_for("window.__grouped !== undefined", "the grouped chart",
                                            deadline=max(DEADLINE, 600))
                        opened = await page.eval("window.__grouped")
                        parse = await page.eval(
                            "(async () => { const t = performance.now();"
                            " const r = await fetch('/project?metric=loss&points=900'); JSON.parse(await r.text());"
                            " return performance.now() - t; })()")
                        timed = lambda script: page.eval(  # noqa: E731
                            "(() => { const t = performance.now(); %s; return performance.now() - t; })()" % script)
                        button = "document.querySelector('#group-by button[data-key=\"%s\"]').click()"
                        add = await timed(button % "batch")
                        drop = await timed(button % "batch")
                        band = await timed("const s = document.getElementById('band'); s.value = 'range';"
                                           " s.dispatchEvent(new Event('change'))")
                        print("  round %d: navigation to first grouped chart %.0f ms (fetch+parse of /project"
                              " alone %.0f ms, ratio %.2f); regroup: add a key %.0f ms, remove it %.0f ms;"
                              " band %.0f ms" % (rnd, opened, parse, opened / parse, add, drop, band))
                    await page.navigate("about:blank")
            asyncio.run(run())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
