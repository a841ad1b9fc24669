"""The project page on a sweep (4 learning rates x 3 seeds), rendered by real
headless Chromium against a real `zilk web --project`: runs by their names
and tags, groups with their mean and spread checked against values worked
out here, the parallel-coordinates brush narrowing the table, and lines cut
at a zoom window's edges.
"""

import json
import math
import os
import re
import statistics

import pytest

from browser import canvas_pixels
from pages_test import Server, browser, on_page, write_config, write_run, write_summary  # noqa: F401

ZILK = os.environ.get("ZILK_EXE")
pytestmark = pytest.mark.skipif(not ZILK, reason="ZILK_EXE names the zilk binary under test")

LRS = [0.0001, 0.001, 0.01, 0.1]
SEEDS = [0, 1, 2]
STEPS = 200
SHORT = (0.01, 0)  # the one run that stops early, at step SHORT_STEPS - 1
SHORT_STEPS = 120
LIVE = (0.001, 1)  # the one run without a summary


def loss(lr, seed, step):
    return 1 / (1 + step * lr * 10) + 0.03 * seed + 0.01 * ((step * 7 + seed * 3) % 5)


def run_dir(lr, seed):
    return "mlp_20270104_%d_%d" % (LRS.index(lr), seed)


def run_name(lr, seed):
    return "lr=%g seed=%d" % (lr, seed)


def steps_of(lr, seed):
    return SHORT_STEPS if (lr, seed) == SHORT else STEPS


def write_sweep(tmp_path):
    logs = tmp_path / "logs"
    for i, lr in enumerate(LRS):
        for seed in SEEDS:
            d = str(logs / run_dir(lr, seed))
            rows = [(s, {"loss": loss(lr, seed, s), "acc": 1 - loss(lr, seed, s) / 2})
                    for s in range(steps_of(lr, seed))]
            write_run(d, rows, start=1700000000.0 + 10 * i + seed, project="mlp")
            meta_path = os.path.join(d, "run.meta")
            with open(meta_path) as f:
                meta = json.load(f)
            meta.update(name=run_name(lr, seed), tags=["sweep", "seed%d" % seed])
            with open(meta_path, "w") as f:
                json.dump(meta, f)
            write_config(d, {"optim": {"lr": lr, "name": "adam"}, "seed": seed, "batch": 32})
            if (lr, seed) != LIVE:
                write_summary(d, "COMPLETED", steps_of(lr, seed), 30.0 + seed)
    return str(logs)


TABLE = r"""(() => Array.from(document.querySelectorAll('table#runs tbody tr')).map((r) => {
  const cell = (k) => r.querySelector('td[data-key="' + k + '"]');
  const name = cell('name');
  return {run: r.dataset.run, name: name.firstChild.textContent,
          dir: name.querySelector('.dir') ? name.querySelector('.dir').textContent : null,
          tags: cell('tags') ? cell('tags').textContent : null, status: cell('status').textContent,
          steps: cell('steps').textContent, duration: cell('duration').textContent,
          best: cell('best').textContent};
}))()"""


def text_of(element_id):
    return "document.getElementById(%s).textContent" % json.dumps(element_id)


async def select(page, element_id, value):
    await page.eval("(() => { const s = document.getElementById(%s); s.value = %s;"
                    " s.dispatchEvent(new Event('change')); })()" % (json.dumps(element_id), json.dumps(value)))


async def client_point(page, element_id, x, y):
    """Viewport coordinates of canvas point (x, y) of an element scrolled
    into view."""
    return await page.eval(r"""(() => {
  const c = document.getElementById(%s);
  c.scrollIntoView({block: 'center'});
  const r = c.getBoundingClientRect();
  return [r.left + %r * r.width / c.width, r.top + %r * r.height / c.height];
})()""" % (json.dumps(element_id), x, y))


async def mouse(page, kind, point):
    extra = {"button": "left", "clickCount": 1} if kind != "mouseMoved" else {}
    await page.send("Input.dispatchMouseEvent", type=kind, x=point[0], y=point[1], **extra)


async def drag(page, element_id, start, end):
    a = await client_point(page, element_id, *start)
    b = await client_point(page, element_id, *end)
    await mouse(page, "mouseMoved", a)
    await mouse(page, "mousePressed", a)
    await mouse(page, "mouseMoved", [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2])
    await mouse(page, "mouseMoved", b)
    await mouse(page, "mouseReleased", b)


def test_runs_by_name_and_tags(browser, tmp_path):
    logs = write_sweep(tmp_path)
    with Server(["--project", logs]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 12", "the run table")
            rows = {r["run"]: r for r in await page.eval(TABLE)}
            for lr in LRS:
                for seed in SEEDS:
                    r = rows[run_dir(lr, seed)]
                    assert (r["name"], r["dir"], r["tags"]) == \
                        (run_name(lr, seed), run_dir(lr, seed), "sweep, seed%d" % seed), r
                    assert r["steps"] == str(steps_of(lr, seed)), r
            # The run without a summary shows how far it got, not a dash.
            live = rows[run_dir(*LIVE)]
            assert live["status"] == "running" and live["steps"] == "200" and live["duration"] != "—", live
            # The legend and the config columns: keys that differ first,
            # the constant ones folded into one header.
            legend = await page.eval("Array.from(document.querySelectorAll('#legend .legend-item')).map((e) => e.textContent)")
            assert sorted(legend) == sorted(run_name(lr, s) for lr in LRS for s in SEEDS)
            head = await page.eval("Array.from(document.querySelectorAll('table#runs thead th')).map((t) => t.textContent)")
            assert head[-3:] == ["optim.lr", "seed", "+ 2 same"], head
            await page.eval("document.querySelector('table#runs th[data-key=\"fold\"]').click()")
            head = await page.eval("Array.from(document.querySelectorAll('table#runs thead th')).map((t) => t.textContent)")
            assert head[-4:] == ["seed", "batch", "optim.name", "− fold 2 same"], head

            # A tag narrows the table and the chart.
            await select(page, "tag-filter", "seed1")
            rows = await page.eval(TABLE)
            assert sorted(r["run"] for r in rows) == sorted(run_dir(lr, 1) for lr in LRS)
            assert await page.eval(text_of("chart-title")) == "loss — overlay across 4 runs"
            assert "tag=seed1" in await page.eval("location.search")
            await select(page, "tag-filter", "")

            # Colouring by a config key: the legend names its values.
            await select(page, "colour-by", "optim.lr")
            legend = await page.eval("Array.from(document.querySelectorAll('#legend .legend-item')).map((e) => e.textContent)")
            assert legend == ["optim.lr = %g  (3 runs)" % lr for lr in LRS], legend

            # The first click on a best column puts the best run on top,
            # for a metric where lower is better and one where higher is.
            for metric, best in [("loss", min), ("acc", max)]:
                await page.navigate(server.origin + "/?metric=" + metric)
                await page.wait_for("document.querySelector('.metric.selected') !== null &&"
                                    " document.querySelector('.metric.selected').textContent === %s &&"
                                    " document.querySelectorAll('table#runs tbody tr').length === 12"
                                    % json.dumps(metric), "the page on " + metric)
                await page.eval("document.querySelector('table#runs th[data-key=\"best\"]').click()")
                values = {(lr, s): best(loss(lr, s, t) if metric == "loss" else 1 - loss(lr, s, t) / 2
                                        for t in range(steps_of(lr, s)))
                          for lr in LRS for s in SEEDS}
                top = best(values, key=values.get)
                order = [r["run"] for r in await page.eval(TABLE)]
                assert order[0] == run_dir(*top), (metric, order)
                shown = [float(r["best"]) for r in await page.eval(TABLE)]
                assert shown == sorted(shown, reverse=metric == "acc"), (metric, shown)
                await page.eval("document.querySelector('table#runs th[data-key=\"best\"]').click()")
                order = [r["run"] for r in await page.eval(TABLE)]
                assert order[-1] == run_dir(*top), (metric, order)
        on_page(browser, body)


READOUT = re.compile(r"^(\S+)  n=(\d+)  mean (\S+)  ± std (\S+)  min (\S+)  max (\S+)$")


def close(shown, want):
    return abs(float(shown) - want) <= 5e-4 * max(abs(want), 1e-3)


def test_groups_mean_and_band(browser, tmp_path):
    logs = write_sweep(tmp_path)
    with Server(["--project", logs]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 12", "the run table")
            await page.eval("document.querySelector('#group-by button[data-key=\"optim.lr\"]').click()")
            assert await page.eval(text_of("chart-title")) == \
                "loss — mean of 12 runs in 4 groups by optim.lr (band ± std)"
            legend = await page.eval("Array.from(document.querySelectorAll('#legend .legend-item')).map((e) => e.textContent)")
            assert legend == ["optim.lr=%g  (n=3)" % lr for lr in LRS], legend
            # The short run: its group is aggregated where all three overlap.
            assert await page.eval(text_of("chart-note")) == \
                "optim.lr=0.01: runs of unequal length, aggregated over steps 0–119 where all 3 overlap"
            assert "group=optim.lr" in await page.eval("location.search")

            # Hover at step 50: each group's mean, spread and members.
            step = 50
            x = 34 + step / (STEPS - 1) * (900 - 2 * 34)
            await mouse(page, "mouseMoved", await client_point(page, "chart-over", x, 200))
            await page.wait_for("!document.getElementById('chart-readout').hidden", "the readout")
            lines = (await page.eval(text_of("chart-readout"))).split("\n")
            assert lines[0] == "step %d" % step, lines
            seen = {}
            for i, line in enumerate(lines):
                m = READOUT.match(line)
                if m:
                    seen[m.group(1)] = (m.groups()[1:], lines[i + 1].strip())
            assert sorted(seen) == sorted("optim.lr=%g" % lr for lr in LRS), lines
            for lr in LRS:
                values = [loss(lr, s, step) for s in SEEDS]
                (n, mean, std, lo, hi), members = seen["optim.lr=%g" % lr]
                assert n == "3"
                assert close(mean, statistics.mean(values)), (lr, mean, values)
                assert close(std, statistics.stdev(values)), (lr, std, values)
                assert close(lo, min(values)) and close(hi, max(values)), (lr, lo, hi, values)
                assert sorted(members.split(", ")) == sorted(run_name(lr, s) for s in SEEDS), members
            await mouse(page, "mouseMoved", [1, 1])

            # The band is drawn, and goes with "none"; min-max says so.
            with_band = (await page.eval(canvas_pixels({})))["drawn"]
            await select(page, "band", "none")
            assert (await page.eval(canvas_pixels({})))["drawn"] < with_band * 0.8
            await select(page, "band", "range")
            assert (await page.eval(text_of("chart-title"))).endswith("(band min–max)")

            # Two keys: one group per run; by tag: one per seed.
            await page.eval("document.querySelector('#group-by button[data-key=\"seed\"]').click()")
            title = "loss — mean of 12 runs in 12 groups by optim.lr, seed (band min–max)"
            assert await page.eval(text_of("chart-title")) == title
            # The view is in the address: the same link shows the same groups.
            search = await page.eval("location.search")
            assert "group=optim.lr&group=seed" in search and "band=range" in search, search
            await page.navigate(server.origin + "/" + search)
            await page.wait_for(text_of("chart-title") + " === %s" % json.dumps(title), "the view from its link")
            # Smoothed groups still draw (the mean and its band alike).
            await page.eval("(() => { const s = document.getElementById('smooth'); s.value = '0.6';"
                            " s.dispatchEvent(new Event('input')); })()")
            assert (await page.eval(canvas_pixels({})))["drawn"] > 1000
            await page.eval("document.querySelector('#group-by button[data-key=\"optim.lr\"]').click()")
            await page.eval("document.querySelector('#group-by button[data-key=\"seed\"]').click()")
            await page.eval("document.querySelector('#group-by button[data-key=\"@tags\"]').click()")
            legend = await page.eval("Array.from(document.querySelectorAll('#legend .legend-item')).map((e) => e.textContent)")
            assert legend == ["tags=seed%d,sweep  (n=4)" % s for s in SEEDS], legend
        on_page(browser, body)


def test_parallel_coordinates_brush_filters_the_table(browser, tmp_path):
    logs = write_sweep(tmp_path)
    with Server(["--project", logs]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 12", "the run table")
            axes = await page.eval("document.getElementById('parallel').zilkAxes")
            assert [a["key"] for a in axes] == ["optim.lr", "seed", "@value"], axes
            assert (await page.eval(text_of("scatter-title"))) == "final loss against optim.lr (log scale)"
            # The scatter names the run under the pointer.
            final = {(lr, sd): loss(lr, sd, steps_of(lr, sd) - 1) for lr in LRS for sd in SEEDS}
            lo, hi = min(final.values()), max(final.values())
            for lr, sd in [(0.1, 2), (0.0001, 0)]:
                x = 40 + (math.log10(lr) + 4) / 3 * (520 - 80)
                y = 234 - (final[(lr, sd)] - lo) / (hi - lo) * (234 - 18)
                await mouse(page, "mouseMoved", await client_point(page, "scatter", x, y))
                title = await page.eval("document.getElementById('scatter').title")
                assert title.split("\n")[:2] == [run_name(lr, sd), "optim.lr = %g" % lr], title
            lr_axis, seed_axis = axes[0], axes[1]
            at = lambda a, p: a["bottom"] - p * (a["bottom"] - a["top"])  # noqa: E731

            # The top half of the log lr axis: 0.01 and 0.1.
            await drag(page, "parallel", (lr_axis["x"], lr_axis["top"] - 4), (lr_axis["x"], at(lr_axis, 0.5)))
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 6", "the brushed table")
            rows = sorted(r["run"] for r in await page.eval(TABLE))
            assert rows == sorted(run_dir(lr, s) for lr in (0.01, 0.1) for s in SEEDS), rows
            assert await page.eval(text_of("chart-title")) == "loss — overlay across 6 runs"
            assert "6 of 12 runs pass" in await page.eval(text_of("parallel-note"))

            # And the bottom of the seed axis: seed 0 of those.
            await drag(page, "parallel", (seed_axis["x"], seed_axis["bottom"] + 4),
                       (seed_axis["x"], at(seed_axis, 0.25)))
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 2", "both brushes")
            assert sorted(r["run"] for r in await page.eval(TABLE)) == [run_dir(0.01, 0), run_dir(0.1, 0)]
            note = await page.eval(text_of("parallel-note"))
            # (from the middle of the log lr axis up, from the bottom of seed's to a quarter)
            assert re.fullmatch(r"brushed: optim\.lr 0\.003\d*–… · seed …–0\.\d+ — 2 of 12 runs pass", note), note

            # The brushes are in the address: the same link, the same runs.
            search = await page.eval("location.search")
            assert search.count("brush=") == 2, search
            await page.navigate(server.origin + "/" + search)
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 2 &&"
                                " document.getElementById('parallel-note').textContent !== ''", "the brushed link")
            assert sorted(r["run"] for r in await page.eval(TABLE)) == [run_dir(0.01, 0), run_dir(0.1, 0)]
            assert await page.eval(text_of("parallel-note")) == note

            # A click on the lr axis clears its brush; seed 0 stays.
            point = await client_point(page, "parallel", lr_axis["x"], at(lr_axis, 0.5))
            await mouse(page, "mouseMoved", point)
            await mouse(page, "mousePressed", point)
            await mouse(page, "mouseReleased", point)
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 4", "one brush cleared")
            assert sorted(r["run"] for r in await page.eval(TABLE)) == sorted(run_dir(lr, 0) for lr in LRS)
        on_page(browser, body)


def reference_aggregate(series, grid):
    """Mean, sample std, min and max at each x of `grid` over series of
    (steps, values), each read as straight lines between finite samples."""
    def at(steps, values, x):
        pts = [(s, v) for s, v in zip(steps, values) if math.isfinite(v)]
        for (s0, v0), (s1, v1) in zip(pts, pts[1:]):
            if s0 <= x <= s1:
                return v0 if x == s0 else v0 + (x - s0) / (s1 - s0) * (v1 - v0)
        return pts[-1][1] if pts[-1][0] == x else None
    out = []
    for x in grid:
        vs = [at(s, v, x) for s, v in series]
        out.append((x, statistics.mean(vs), statistics.stdev(vs) if len(vs) > 1 else 0.0, min(vs), max(vs)))
    return out


NAN = float("nan")
AGGREGATE_CASES = [
    # name, series [(steps, values)], max points, the steps expected, unequal
    ("shared steps", [([0, 1, 2], [1, 2, 3]), ([0, 1, 2], [3, 2, 1]), ([0, 1, 2], [2, 2, 8])], 100, [0, 1, 2], False),
    ("steps of both, read between samples", [([0, 10, 20], [0, 10, 20]), ([0, 5, 15, 20], [1, 1, 3, 3])], 100,
     [0, 5, 10, 15, 20], False),
    ("unequal lengths: where both are", [(list(range(11)), [float(s) for s in range(11)]),
                                         (list(range(5, 21)), [2.0 * s for s in range(5, 21)])], 100,
     list(range(5, 11)), True),
    ("non-finite values passed over", [([0, 1, 2], [1, NAN, 3]), ([0, 1, 2], [1, 1, 1])], 100, [0, 1, 2], False),
    ("one run", [([0, 4], [2, 6])], 100, [0, 4], False),
    ("past max points: evenly spaced", [(list(range(0, 100, 2)), [s * 0.5 for s in range(0, 100, 2)]),
                                        (list(range(1, 99, 2)), [s * 0.25 for s in range(1, 99, 2)])], 5,
     [1 + 24 * i for i in range(5)], True),  # over [1, 97]
    ("past max points: no finer than the longest run", [([0, 3, 6, 9], [0, 3, 6, 9]), ([1, 4, 7, 10], [4, 1, 4, 1])],
     5, [1 + 8 * i / 3 for i in range(4)], True),
    ("no step they all reach", [([0, 1], [1, 1]), ([5, 6], [1, 1])], 100, [], True),
]


def test_group_aggregate_cases(browser, tmp_path):
    """The page's aggregation (ZSweep.aggregate) on series built to show
    each rule, against the same rules worked out here."""
    logs = tmp_path / "logs"
    logs.mkdir()
    with Server(["--project", str(logs)]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("typeof ZSweep === 'object'", "the page's script")
            for name, series, cap, grid, unequal in AGGREGATE_CASES:
                arg = json.dumps([{"steps": s, "values": [None if math.isnan(v) else v for v in vals],
                                   "len": len(s)} for s, vals in series])
                got = await page.eval(
                    "(() => { const ss = %s; for (const s of ss) s.values = s.values.map((v) => v === null ? NaN : v);"
                    " const a = ZSweep.aggregate(ss, %d); return {xs: a.xs, mean: a.mean, std: a.std, min: a.min,"
                    " max: a.max, n: a.n, unequal: a.unequal}; })()" % (arg, cap))
                assert got["xs"] == pytest.approx(grid), name
                assert (got["n"], got["unequal"]) == (len(series), unequal), name
                want = reference_aggregate(series, grid)
                for i, (x, mean, std, lo, hi) in enumerate(want):
                    assert got["mean"][i] == pytest.approx(mean, abs=1e-12), (name, x)
                    assert got["std"][i] == pytest.approx(std, abs=1e-9), (name, x)
                    assert (got["min"][i], got["max"][i]) == (pytest.approx(lo), pytest.approx(hi)), (name, x)
        on_page(browser, body)


def test_lines_cross_a_zoom_window_to_its_edges(browser, tmp_path):
    """A segment with no sample inside the zoomed range is still drawn, from
    the left edge to the right one."""
    logs = tmp_path / "logs"
    write_run(str(logs / "exp_a"), [(0, {"loss": 1.0}), (100, {"loss": 0.0})], start=1700000000.0)
    with Server(["--project", str(logs)]) as server:
        async def body(page):
            await page.navigate(server.origin + "/?x0=40&x1=60")
            await page.wait_for(text_of("summary") + " === '1 run'", "the project")
            px = await page.eval(canvas_pixels({"terracotta": [196, 113, 74]}))
            assert px["terracotta"] > 100, px
            x0, y0, x1, y1 = px["terracotta_box"]
            assert x0 <= 36 and x1 >= 900 - 36, px  # to both edges of the plot
            assert y1 - y0 > 200, px  # from the top of the value range to its bottom
        on_page(browser, body)


if __name__ == "__main__":
    raise SystemExit(pytest.main([__file__]))
