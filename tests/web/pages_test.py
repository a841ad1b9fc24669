"""The live and project pages rendered by real headless Chromium against a
real `zilk web`: what they show once data arrives, read back from the DOM
and from the chart canvas, over plain HTTP and TLS, with and without tokens.
"""

import asyncio
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from browser import DEADLINE, DOM_STATE, Browser, BrowserError, Page, canvas_pixels

ZILK = os.environ.get("ZILK_EXE")
pytestmark = pytest.mark.skipif(not ZILK, reason="ZILK_EXE names the zilk binary under test")

TERRACOTTA = [196, 113, 74]
AMBER = [217, 154, 74]
SAGE = [140, 169, 156]
COLOURS = {"terracotta": TERRACOTTA, "amber": AMBER, "sage": SAGE}
CALM = "no alerts — all calm"
BASELINE_SUFFIX = "  ·  ⸺ ⸺ baseline"


# ---------------------------------------------------------------- run data

def write_lines(path, docs):
    with open(path, "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps(d, ensure_ascii=False, separators=(",", ":")) + "\n")


def write_run(run_dir, rows=(), events=(), start=None, project="exp"):
    """A run directory: metrics rows (step, {name: value}), event lines, and
    run.meta when it must be found by the run listing."""
    os.makedirs(run_dir, exist_ok=True)
    if rows:
        write_lines(os.path.join(run_dir, "metrics.jsonl"),
                    [{"step": s, "epoch": 0, "phase": "TRAIN", "values": v} for s, v in rows])
    if events:
        write_lines(os.path.join(run_dir, "events.jsonl"), events)
    if start is not None:
        with open(os.path.join(run_dir, "run.meta"), "w") as f:
            json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": project,
                       "start_time_secs": start, "mode": "embedded"}, f, indent=2)


def live_rows():
    """800 steps of three metrics; the last row holds the values the cards
    must show (0.5, 0.001 and 1234567 give 0.50000, 0.0010000, 1.2346e+6)."""
    rows = [(s, {"loss": 0.5 + 1.5 * 0.99 ** s, "lr": 0.001 * (1 + s / 1000),
                 "tput": 1000000.0 + 100 * s}) for s in range(799)]
    rows.append((799, {"loss": 0.5, "lr": 0.001, "tput": 1234567.0}))
    return rows


LIVE_CARDS = [("loss = 0.50000", "card selected"), ("lr = 0.0010000", "card"),
              ("tput = 1.2346e+6", "card")]

HOSTILE_MESSAGE = "<b>loss</b> is NaN at step 9 & training stopped"


def live_events(finished):
    events = [
        {"type": "RUN_STARTED", "data": {"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50",
                                         "project": "pages-test", "config": None,
                                         "start_time_secs": 1700000000.25}},
        {"type": "PHASE_CHANGE", "data": "EVAL"},
        {"type": "CHECKPOINT", "data": {"path": "ckpt/step_700.pt", "step": 700}},
        {"type": "ALERT", "data": {"severity": "WARNING",
                                   "message": "Loss spiked at step 7 — this may be a transient blip.",
                                   "step": 7}},
        {"type": "ALERT", "data": {"severity": "CRITICAL", "message": HOSTILE_MESSAGE, "step": 9}},
    ]
    if finished:
        events.append({"type": "RUN_FINISHED", "data": {"duration_secs": 12.5, "reason": "COMPLETED"}})
    return events


# ----------------------------------------------------------------- servers

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


class Server:
    """`zilk web` on a free loopback port, ready once /healthz answers."""

    def __init__(self, args, tls=None, env=None):
        self.scheme = "https" if tls else "http"
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("ZILK_AUTH_TOKEN", "ZILK_VIEWER_TOKEN")}
        full_env.update(env or {})
        self.log = tempfile.TemporaryFile()
        for _ in range(5):  # another process may take the port between probe and bind
            self.port = free_port()
            cmd = [ZILK, "web", "--host", "127.0.0.1", "--port", str(self.port)] + args + extra
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=self.log, env=full_env, start_new_session=True)
            if self._wait_ready():
                return
        raise AssertionError("zilk web did not start:\n" + self.output())

    @property
    def origin(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def _wait_ready(self):
        ctx = ssl._create_unverified_context()
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                if "in use" in self.output().lower():
                    return False
                raise AssertionError("zilk web exited with %d:\n%s"
                                     % (self.proc.returncode, self.output()))
            try:
                with urllib.request.urlopen(self.origin + "/healthz", timeout=10,
                                            context=ctx if self.scheme == "https" else None) as r:
                    if r.status == 200:
                        return True
            except (OSError, urllib.error.URLError):
                pass
            time.sleep(0.1)
        self.stop()
        raise AssertionError("zilk web never answered /healthz:\n" + self.output())

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.log.close()


# ----------------------------------------------------------------- browser

@pytest.fixture(scope="module")
def browser():
    # Certificate errors are ignored so the TLS cases can use the test's own
    # self-signed certificate; plain HTTP is unaffected.
    with Browser(ignore_cert_errors=True) as b:
        yield b


def on_page(browser, body):
    async def main():
        async with Page(browser.page_ws_url()) as page:
            try:
                await body(page)
            finally:
                await page.navigate("about:blank")
    asyncio.run(main())


def same_origin_only(page, origin):
    """The page asks nothing of any other origin (the browser's own favicon
    request goes to the same origin too)."""
    urls = page.requested_urls()
    http_origin = origin
    ws_origin = origin.replace("https://", "wss://").replace("http://", "ws://")
    strays = [u for u in urls
              if not (u.startswith(http_origin + "/") or u.startswith(ws_origin + "/")
                      or u == "about:blank")]
    assert strays == [], strays
    return urls


def token_of(url):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("token")


async def dom(page):
    return await page.eval(DOM_STATE)


async def pixels(page):
    return await page.eval(canvas_pixels(COLOURS))


# -------------------------------------------------------------- live page

def test_live_page_shows_run_baseline_and_alerts(browser, tmp_path):
    run = str(tmp_path / "run")
    write_run(run, live_rows(), live_events(finished=True))
    prior = str(tmp_path / "prior")
    # Only the last 600 steps (200 to 799) are in the window: baseline points
    # before it must neither be drawn nor widen the value range.
    write_run(prior, [(s, {"loss": 100.0 if s < 200 else 0.4 + 0.001 * s})
                      for s in range(0, 800, 4)])

    with Server(["--run-dir", run, "--compare", prior]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for(
                "document.getElementById('status').textContent === 'finished' &&"
                " document.getElementById('cards').children.length === 3 &&"
                " document.getElementById('chart-title').textContent.endsWith('baseline')",
                "the finished run with its baseline")
            d = await dom(page)
            assert d["title"] == "Zilk"
            assert (d["project"], d["progress"], d["phase"], d["status"]) == \
                ("pages-test", "step 799", "EVAL", "finished")
            assert [(c["text"], c["cls"]) for c in d["cards"]] == LIVE_CARDS
            assert d["chartTitle"] == "loss (latest 0.50000)" + BASELINE_SUFFIX
            # The newest alert, as text (never as markup), in its severity's colour.
            assert d["alert"] == {"text": HOSTILE_MESSAGE, "cls": "alert CRITICAL", "children": 0,
                                  "color": "rgb(196, 113, 74)"}
            px = await pixels(page)
            assert px["drawn"] > 0 and px["terracotta"] > 50 and px["amber"] > 50, px
            # Both lines start at the window's left edge (pad 24, step 200) and
            # the live one, scaled without the outside points, is not flattened.
            assert px["amber_box"][0] <= 30 and px["terracotta_box"][0] <= 30, px
            assert px["terracotta_box"][2] >= 870, px  # the current-value dot at the right
            assert px["terracotta_box"][3] - px["terracotta_box"][1] > 40, px

            # Another card: the selection moves, and lr has no baseline to overlay.
            await page.eval("document.getElementById('cards').children[1].click()")
            await page.wait_for("document.getElementById('chart-title').textContent"
                                " === 'lr (latest 0.0010000)'", "lr selected")
            d = await dom(page)
            assert [c["cls"] for c in d["cards"]] == ["card", "card selected", "card"]
            px = await pixels(page)
            assert px["terracotta"] > 50 and px["amber"] == 0, px

            urls = same_origin_only(page, server.origin)
            assert server.origin + "/baseline" in urls
            assert "ws://127.0.0.1:%d/ws" % server.port in urls
        on_page(browser, body)


def test_live_page_empty_run_then_server_gone(browser, tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    with Server(["--run-dir", str(run)]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('status').textContent === 'running'",
                                "the first snapshot")
            d = await dom(page)
            assert (d["project"], d["progress"], d["phase"], d["status"]) == \
                ("zilk", "step 0", "", "running")
            assert d["cards"] == [] and d["chartTitle"] == "—"
            assert d["alert"]["text"] == CALM and d["alert"]["cls"] == "alert"
            assert d["alert"]["color"] == "rgb(107, 101, 96)"
            assert (await pixels(page))["drawn"] == 0

            # Without /baseline data there is no overlay; the socket closing
            # leaves the last picture and says so.
            server.stop()
            await page.wait_for("document.getElementById('status').textContent"
                                " === 'disconnected'", "the disconnected status")
            d = await dom(page)
            assert d["project"] == "zilk" and d["alert"]["text"] == CALM
        on_page(browser, body)


# Tokens with characters that must survive the page's own re-encoding
# (printable ASCII: the server refuses other tokens at start).
ADMIN = "adm+in tok/en"
VIEWER = "view&er=t%f6k?en"


@pytest.mark.parametrize("who", ["viewer", "admin"])
def test_live_page_passes_its_token_on(browser, tmp_path, who):
    run = str(tmp_path / "run")
    write_run(run, live_rows(), live_events(finished=False))
    token = VIEWER if who == "viewer" else ADMIN
    with Server(["--run-dir", run, "--auth-token", ADMIN, "--viewer-token", VIEWER]) as server:
        async def body(page):
            await page.navigate(server.origin + "/?token=" + urllib.parse.quote(token, safe=""))
            await page.wait_for(
                "document.getElementById('status').textContent === 'running' &&"
                " document.getElementById('cards').children.length === 3", "the running run")
            d = await dom(page)
            assert [(c["text"], c["cls"]) for c in d["cards"]] == LIVE_CARDS
            assert d["chartTitle"] == "loss (latest 0.50000)"  # no --compare: no overlay
            assert d["alert"]["cls"] == "alert CRITICAL"
            px = await pixels(page)
            assert px["terracotta"] > 50 and px["amber"] == 0, px
            urls = same_origin_only(page, server.origin)
            own = [u for u in urls if "/baseline" in u or "/ws" in u]
            assert len(own) == 2 and all(token_of(u) == [token] for u in own), urls
        on_page(browser, body)


def test_live_page_over_tls_uses_wss(browser, tmp_path):
    run = str(tmp_path / "run")
    write_run(run, live_rows(), live_events(finished=True))
    tls = make_cert(str(tmp_path))
    with Server(["--run-dir", run, "--auth-token", ADMIN], tls=tls) as server:
        async def body(page):
            await page.navigate(server.origin + "/?token=" + urllib.parse.quote(ADMIN, safe=""))
            await page.wait_for(
                "document.getElementById('status').textContent === 'finished' &&"
                " document.getElementById('cards').children.length === 3", "the run over TLS")
            d = await dom(page)
            assert d["project"] == "pages-test"
            assert [(c["text"], c["cls"]) for c in d["cards"]] == LIVE_CARDS
            assert (await pixels(page))["terracotta"] > 50
            urls = same_origin_only(page, server.origin)
            sockets = [u for u in urls if "/ws" in u]
            assert sockets == ["wss://127.0.0.1:%d/ws?token=%s"
                               % (server.port, urllib.parse.quote(ADMIN, safe=""))], urls
            # The page and its baseline came over HTTP/2 (ALPN h2); the
            # socket above still reached /ws on the same port.
            protocols = page.protocols()
            assert {protocols.get(u) for u in urls if "/ws" not in u and "favicon" not in u} \
                == {"h2"}, protocols
        on_page(browser, body)


# ----------------------------------------------------------- project page

def project_dir(tmp_path, n):
    """n runs, newest first in the listing: the first two hold loss, the
    third none (no metrics file at all)."""
    logs = tmp_path / "logs"
    logs.mkdir()
    specs = [
        ("exp_20231114_221323", 1700000003.0, [(s, {"acc": 0.5 + s / 1000, "loss": 2.0 - s / 400})
                                               for s in range(500)]),
        ("exp_20231114_221322", 1700000002.0, [(s, {"loss": 1.5 - s / 600, "lr": 0.01})
                                               for s in range(0, 700, 2)]),
        ("exp_20231114_221321", 1700000001.0, []),
    ]
    for name, start, rows in specs[:n]:
        write_run(str(logs / name), rows, start=start)
    return str(logs), [s[0] for s in specs[:n]]


PALETTE_RGB = ["rgb(196, 113, 74)", "rgb(217, 154, 74)", "rgb(140, 169, 156)"]


def test_project_page_overlays_runs(browser, tmp_path):
    logs, names = project_dir(tmp_path, 3)
    with Server(["--project", logs]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('summary').textContent === '3 runs'",
                                "the project document")
            d = await dom(page)
            assert d["title"] == "Zilk — project"
            assert d["project"] == "zilk"
            # Labels in order of first appearance; loss chosen when present.
            assert d["metrics"] == [{"text": "acc", "cls": "metric"},
                                    {"text": "loss", "cls": "metric selected"},
                                    {"text": "lr", "cls": "metric"}]
            assert d["chartTitle"] == "loss — overlay across 3 runs"
            assert [(i["text"], i["cls"], i["swatch"]) for i in d["legend"]] == \
                [(n, "legend-item", c) for n, c in zip(names, PALETTE_RGB)]
            assert d["emptyShown"] is False
            px = await pixels(page)
            assert px["terracotta"] > 50 and px["amber"] > 50 and px["sage"] == 0, px

            # Hiding the first run removes its colour only; hiding both
            # runs with loss blanks the chart but keeps the legend.
            await page.eval("document.querySelectorAll('.legend-item')[0].click()")
            d = await dom(page)
            assert [i["cls"] for i in d["legend"]] == ["legend-item off", "legend-item", "legend-item"]
            px = await pixels(page)
            assert px["terracotta"] == 0 and px["amber"] > 50, px
            await page.eval("document.querySelectorAll('.legend-item')[1].click()")
            assert (await pixels(page))["drawn"] == 0
            assert len((await dom(page))["legend"]) == 3

            # Another metric; run colours stay tied to run positions.
            await page.eval("document.querySelectorAll('.metric')[0].click()")
            d = await dom(page)
            assert [m["cls"] for m in d["metrics"]] == ["metric selected", "metric", "metric"]
            assert d["chartTitle"] == "acc — overlay across 3 runs"
            assert (await pixels(page))["drawn"] == 0  # acc only in the hidden first run
            await page.eval("document.querySelectorAll('.legend-item')[0].click()")
            px = await pixels(page)
            assert px["terracotta"] > 50 and px["amber"] == 0, px

            urls = same_origin_only(page, server.origin)
            assert server.origin + "/project" in urls
        on_page(browser, body)


@pytest.mark.parametrize("n,summary,title,empty", [
    (0, "0 runs", "—", True),
    (1, "1 run", "loss — overlay across 1 runs", False),
])
def test_project_page_few_runs(browser, tmp_path, n, summary, title, empty):
    logs, _ = project_dir(tmp_path, n)
    with Server(["--project", logs]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('summary').textContent === %s"
                                % json.dumps(summary), "the summary " + summary)
            d = await dom(page)
            assert (d["chartTitle"], d["emptyShown"]) == (title, empty)
            assert d["emptyText"] == "no runs found under this directory"
            assert len(d["legend"]) == n
            drawn = (await pixels(page))["drawn"]
            assert (drawn == 0) if n == 0 else (drawn > 0)
        on_page(browser, body)


def test_project_page_with_admin_token_over_tls(browser, tmp_path):
    logs, names = project_dir(tmp_path, 2)
    tls = make_cert(str(tmp_path))
    with Server(["--project", logs], tls=tls,
                env={"ZILK_AUTH_TOKEN": ADMIN, "ZILK_VIEWER_TOKEN": VIEWER}) as server:
        async def body(page):
            await page.navigate(server.origin + "/?token=" + urllib.parse.quote(ADMIN, safe=""))
            await page.wait_for("document.getElementById('summary').textContent === '2 runs'",
                                "the project over TLS")
            d = await dom(page)
            assert [i["text"] for i in d["legend"]] == names
            assert d["chartTitle"] == "loss — overlay across 2 runs"
            assert (await pixels(page))["terracotta"] > 50
            urls = same_origin_only(page, server.origin)
            own = [u for u in urls if "/project" in u]
            assert len(own) == 1 and token_of(own[0]) == [ADMIN], urls
            assert page.protocols().get(own[0]) == "h2", page.protocols()
        on_page(browser, body)


def test_project_page_failed_to_load(browser, tmp_path):
    logs, _ = project_dir(tmp_path, 2)
    with Server(["--project", logs]) as server:
        async def body(page):
            # The browser hands the page a /project answer that is not JSON.
            async def paused(params):
                await page.send("Fetch.fulfillRequest", requestId=params["requestId"],
                                responseCode=200,
                                body=base64.b64encode(b"<html>proxy error</html>").decode())
            page.handlers["Fetch.requestPaused"] = paused
            await page.send("Fetch.enable", patterns=[{"urlPattern": "*/project*"}])
            try:
                await page.navigate(server.origin + "/")
                await page.wait_for("document.getElementById('summary').textContent"
                                    " === 'failed to load'", "the failure summary")
                d = await dom(page)
                assert d["metrics"] == [] and d["legend"] == [] and d["chartTitle"] == "—"
                assert d["emptyShown"] is False
                assert (await pixels(page))["drawn"] == 0
            finally:
                await page.send("Fetch.disable")
        on_page(browser, body)


def test_live_page_non_finite_values_from_socket(browser):
    """A sidecar socket feeds NaN and infinite samples: the snapshot carries
    them as null, the card shows 0.0000 and the line skips those points."""
    msgpack = pytest.importorskip("msgpack")
    nan, inf = float("nan"), float("inf")
    frames = [{"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}}]
    for step, value in enumerate([1.0, nan, 3.0, inf, 2.0, nan], start=1):
        frames.append({"type": "METRIC", "data": {"id": 0, "value": value, "step": step,
                                                  "epoch": 0, "phase": "TRAIN"}})
    frames.append({"type": "METRIC", "data": {"id": 3, "value": 7.0, "step": 6, "epoch": 0,
                                              "phase": "TRAIN"}})
    directory = tempfile.mkdtemp(prefix="zilk-sock-")  # short: socket paths are limited
    path = os.path.join(directory, "s")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    peer = []

    def feed():
        conn, _ = listener.accept()
        peer.append(conn)
        for f in frames:
            body = msgpack.packb(f, use_bin_type=True)
            conn.sendall(len(body).to_bytes(4, "little") + body)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        with Server(["--socket", path]) as server:
            async def body(page):
                await page.navigate(server.origin + "/")
                await page.wait_for("document.getElementById('cards').children.length === 2 &&"
                                    " document.getElementById('progress').textContent === 'step 6'",
                                    "both metrics")
                d = await dom(page)
                assert [(c["text"], c["cls"]) for c in d["cards"]] == \
                    [("loss = 0.0000", "card selected"), ("m3 = 7.0000", "card")]
                assert d["chartTitle"] == "loss (latest 0.0000)"
                px = await pixels(page)
                assert px["terracotta"] > 50, px
            on_page(browser, body)
    finally:
        for conn in peer:
            conn.close()
        listener.close()
        os.unlink(path)
        os.rmdir(directory)


# Snapshots the server never sends in these runs, handed to the live page
# (served by zilk as usual) through a stand-in for its WebSocket.
SOCKET_SHIM = r"""(() => {
  const docs = %s;
  window.WebSocket = class {
    constructor(url) {
      this.url = url;
      setTimeout(() => {
        if (this.onopen) this.onopen();
        for (const d of docs) if (this.onmessage) this.onmessage({data: d});
      }, 0);
    }
    send() {}
    close() {}
  };
})();"""

# Pixels of the EVAL tint only (amber at 10% alpha) left and right of x.
TINT_SPLIT = r"""((split) => {
  const c = document.getElementById('chart');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let left = 0, right = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] < 15 || d[i + 3] > 40) continue;
    if (Math.abs(d[i] - 217) > 12 || Math.abs(d[i + 1] - 154) > 12 || Math.abs(d[i + 2] - 74) > 12) continue;
    if ((i / 4) % c.width < split) left++; else right++;
  }
  return [left, right];
})"""


def snapshot(metrics=(), alerts=(), phases=(), step=0):
    return json.dumps({"project": "shim", "step": step, "phase": "TRAIN", "finished": False,
                       "metrics": list(metrics), "alerts": list(alerts), "phases": list(phases),
                       "checkpoints": []})


def test_live_page_snapshot_edge_cases(browser, tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    steps = list(range(700))
    cases = [
        ("an empty document renders as an empty run", ["{}"],
         {"project": "zilk", "progress": "step 0", "phase": "", "cards": [], "chartTitle": "—",
          "alert": (CALM, "alert", "rgb(107, 101, 96)")}),
        ("text that is not JSON is ignored; equal values draw a flat line at the bottom",
         ["not json", snapshot([{"id": 0, "label": "flat", "latest": 2, "history": [2, 2, 2],
                                 "steps": [1, 2, 3]}],
                               [{"severity": "INFO", "message": "checkpoint saved", "step": 3}],
                               step=3)],
         {"project": "shim", "progress": "step 3", "phase": "TRAIN",
          "cards": [("flat = 2.0000", "card selected")], "chartTitle": "flat (latest 2.0000)",
          "alert": ("checkpoint saved", "alert INFO", "rgb(107, 101, 96)")}),
        ("a phase span begun before the window is drawn from its left edge",
         [snapshot([{"id": 0, "label": "loss", "latest": 699.0, "history": [float(s) for s in steps],
                     "steps": steps}],
                   phases=[{"step": 0, "phase": "EVAL"}, {"step": 400, "phase": "TRAIN"}],
                   step=699)],
         {"project": "shim", "progress": "step 699", "phase": "TRAIN",
          "cards": [("loss = 699.00", "card selected")], "chartTitle": "loss (latest 699.00)",
          "alert": (CALM, "alert", "rgb(107, 101, 96)")}),
    ]
    with Server(["--run-dir", str(run)]) as server:
        for name, docs, want in cases:
            async def body(page):
                added = await page.send("Page.addScriptToEvaluateOnNewDocument",
                                        source=SOCKET_SHIM % json.dumps(docs))
                try:
                    await page.navigate(server.origin + "/")
                    await page.wait_for("document.getElementById('status').textContent"
                                        " === 'running'", name)
                    d = await dom(page)
                    got = {"project": d["project"], "progress": d["progress"],
                           "phase": d["phase"], "chartTitle": d["chartTitle"],
                           "cards": [(c["text"], c["cls"]) for c in d["cards"]],
                           "alert": (d["alert"]["text"], d["alert"]["cls"], d["alert"]["color"])}
                    assert got == want, name
                    px = await pixels(page)
                    if not want["cards"]:
                        assert px["drawn"] == 0, name
                    elif want["cards"][0][0].startswith("flat"):
                        # value span 1 around 2: the line lies on y(min) = 320 - 24
                        box = px["terracotta_box"]
                        assert box is not None and box[1] >= 290 and box[3] <= 300, (name, px)
                    else:
                        # window steps 100..699: step 400 is at x = 24 + 300/599 * 852
                        left, right = await page.eval(TINT_SPLIT + "(451)")
                        assert left > 1000 and right == 0, (name, left, right)
                        split_left, _ = await page.eval(TINT_SPLIT + "(30)")
                        assert split_left > 0, name  # the band reaches the left edge
                finally:
                    await page.send("Page.removeScriptToEvaluateOnNewDocument",
                                    identifier=added["identifier"])
            on_page(browser, body)
