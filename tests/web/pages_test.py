"""The live and project pages rendered by real headless Chromium against a
real `zilk web`: what they show once data arrives, read back from the DOM
and from the chart canvas, over plain HTTP and TLS, with and without tokens.
"""

import asyncio
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request

import pytest

from browser import DEADLINE, DOM_STATE, Browser, BrowserError, Page, canvas_pixels
from polling import eventually, eventually_async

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
    must show (0.5, 0.001 and 1234567 give 0.5, 0.001, 1.235e+06)."""
    rows = [(s, {"loss": 0.5 + 1.5 * 0.99 ** s, "lr": 0.001 * (1 + s / 1000),
                 "tput": 1000000.0 + 100 * s}) for s in range(799)]
    rows.append((799, {"loss": 0.5, "lr": 0.001, "tput": 1234567.0}))
    return rows


LIVE_CARDS = [("loss = 0.5", "card selected"), ("lr = 0.001", "card"),
              ("tput = 1.235e+06", "card")]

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

    def __init__(self, args, tls=None, env=None, port=None):
        self.scheme = "https" if tls else "http"
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("ZILK_AUTH_TOKEN", "ZILK_VIEWER_TOKEN")}
        full_env.update(env or {})
        self.log = tempfile.TemporaryFile()
        for _ in range(5):  # another process may take the port between probe and bind
            self.port = port or free_port()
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
        """True once the server answers; False when its port was taken."""
        ctx = ssl._create_unverified_context()

        def state():
            if self.proc.poll() is not None:
                if "in use" in self.output().lower():
                    return "port taken"
                raise AssertionError("zilk web exited with %d:\n%s"
                                     % (self.proc.returncode, self.output()))
            try:
                with urllib.request.urlopen(self.origin + "/healthz", timeout=10,
                                            context=ctx if self.scheme == "https" else None) as r:
                    return "ready" if r.status == 200 else None
            except (OSError, urllib.error.URLError):
                return None

        try:
            return eventually(state, lambda: "zilk web to answer /healthz:\n" + self.output(),
                              DEADLINE, 0.1) == "ready"
        except AssertionError:
            self.stop()
            raise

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


# A name the browser reaches a reverse proxy by (mapped to loopback).
PROXY_NAME = "dash.example.test"


class Nginx:
    """A real nginx terminating TLS for PROXY_NAME on a free port, passing
    requests and the live socket on to `upstream` with `host_header` as the
    Host (nginx's $host drops the port, $http_host keeps the browser's,
    $proxy_host is the upstream's address)."""

    def __init__(self, directory, upstream, host_header):
        self.dir = directory
        cert, key = os.path.join(directory, "proxy.pem"), os.path.join(directory, "proxy.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=" + PROXY_NAME, "-addext", "subjectAltName=DNS:" + PROXY_NAME,
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.port = free_port()
        conf = os.path.join(directory, "nginx.conf")
        temp = os.path.join(directory, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path %(t)s; proxy_temp_path %(t)s; fastcgi_temp_path %(t)s;
  uwsgi_temp_path %(t)s; scgi_temp_path %(t)s;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:%(port)d ssl;
    server_name %(name)s;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    location / {
      proxy_pass http://%(up)s;
      proxy_http_version 1.1;
      proxy_set_header Host %(host)s;
      proxy_set_header X-Forwarded-Proto $scheme;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
    }
  }
}
""" % {"d": directory, "t": temp, "port": self.port, "name": PROXY_NAME, "cert": cert, "key": key,
       "up": upstream, "host": host_header})
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", directory], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        ctx = ssl._create_unverified_context()

        def up():
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise AssertionError("nginx exited: " + self.log.read().decode("utf-8", "replace"))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    with ctx.wrap_socket(s, server_hostname=PROXY_NAME):
                        return True
            except OSError:
                return None
        eventually(up, "nginx to listen", DEADLINE, 0.1)

    @property
    def origin(self):
        return "https://%s:%d" % (PROXY_NAME, self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        self.log.close()


# ----------------------------------------------------------------- browser

@pytest.fixture(scope="module")
def browser():
    # Certificate errors are ignored so the TLS cases can use the test's own
    # self-signed certificate; plain HTTP is unaffected.
    with Browser(ignore_cert_errors=True, host_rules="MAP %s 127.0.0.1" % PROXY_NAME) as b:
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
    # The view is zoomed to steps 200 to 799: baseline points before it must
    # neither be drawn nor widen the value range.
    write_run(prior, [(s, {"loss": 100.0 if s < 200 else 0.4 + 0.001 * s})
                      for s in range(0, 800, 4)])

    with Server(["--run-dir", run, "--compare", prior]) as server:
        async def body(page):
            await page.navigate(server.origin + "/?x0=200&x1=799")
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
            assert d["chartTitle"] == "loss (latest 0.5)" + BASELINE_SUFFIX
            # The newest alert, as text (never as markup), in its severity's colour.
            assert d["alert"] == {"text": HOSTILE_MESSAGE, "cls": "alert CRITICAL", "children": 0,
                                  "color": "rgb(196, 113, 74)"}
            px = await pixels(page)
            assert px["drawn"] > 0 and px["terracotta"] > 50 and px["amber"] > 50, px
            # Both lines start at the zoom's left edge (pad 24, step 200) and
            # the live one, scaled without the outside points, is not flattened.
            assert px["amber_box"][0] <= 30 and px["terracotta_box"][0] <= 30, px
            assert px["terracotta_box"][2] >= 870, px  # the current-value dot at the right
            assert px["terracotta_box"][3] - px["terracotta_box"][1] > 40, px

            # Another card: the selection moves, and lr has no baseline to overlay.
            await page.eval("document.getElementById('cards').children[1].click()")
            await page.wait_for("document.getElementById('chart-title').textContent"
                                " === 'lr (latest 0.001)'", "lr selected")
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
    write_run(str(run), start=1700000000.0)  # a run just started: no samples yet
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
            assert d["chartTitle"] == "loss (latest 0.5)"  # no --compare: no overlay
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


# Behind nginx terminating TLS, the page comes over https under the proxy's
# name while zilk speaks plain HTTP: the live socket must still open, with
# whichever Host the proxy passes (the name alone, the name and port, or
# zilk's own address), and the page shows the run.
@pytest.mark.parametrize("host_header", ["$host", "$http_host", "$proxy_host"])
def test_live_page_behind_a_tls_proxy(browser, tmp_path, host_header):
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed (scripts/install-deps.sh)")
    run = str(tmp_path / "run")
    write_run(run, live_rows(), live_events(finished=True))
    with Server(["--run-dir", run, "--allowed-host", PROXY_NAME],
                env={"ZILK_AUTH_TOKEN": ADMIN}) as server, \
            Nginx(str(tmp_path), "127.0.0.1:%d" % server.port, host_header) as proxy:
        async def body(page):
            await page.navigate(proxy.origin + "/?token=" + urllib.parse.quote(ADMIN, safe=""))
            await page.wait_for(
                "document.getElementById('status').textContent === 'finished' &&"
                " document.getElementById('cards').children.length === 3", "the run through the proxy")
            d = await dom(page)
            assert [(c["text"], c["cls"]) for c in d["cards"]] == LIVE_CARDS
            urls = same_origin_only(page, proxy.origin)
            assert [u for u in urls if "/ws" in u] == \
                ["wss://%s:%d/ws?token=%s" % (PROXY_NAME, proxy.port, urllib.parse.quote(ADMIN, safe=""))], urls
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
            assert d["chartTitle"] == "loss — overlay across 2 runs"  # the third has no loss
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
            assert d["chartTitle"] == "acc — overlay across 1 runs"
            assert (await pixels(page))["drawn"] == 0  # acc only in the hidden first run
            await page.eval("document.querySelectorAll('.legend-item')[0].click()")
            px = await pixels(page)
            assert px["terracotta"] > 50 and px["amber"] == 0, px

            urls = same_origin_only(page, server.origin)
            # (the page asks for its view: /project?metric=...&points=...)
            assert server.origin + "/project" in [u.split("?")[0] for u in urls]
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
    them as null, the card shows NaN (as the terminal does) and the line skips
    those points."""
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
                    [("loss = NaN", "card selected"), ("m3 = 7", "card")]
                assert d["chartTitle"] == "loss (latest NaN)"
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
    write_run(str(run), start=1700000000.0)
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
          "cards": [("flat = 2", "card selected")], "chartTitle": "flat (latest 2)",
          "alert": ("checkpoint saved", "alert INFO", "rgb(107, 101, 96)")}),
        ("a phase span begun before the zoomed range is drawn from its left edge",
         [snapshot([{"id": 0, "label": "loss", "latest": 699.0, "history": [float(s) for s in steps],
                     "steps": steps}],
                   phases=[{"step": 0, "phase": "EVAL"}, {"step": 400, "phase": "TRAIN"}],
                   step=699)],
         {"project": "shim", "progress": "step 699", "phase": "TRAIN",
          "cards": [("loss = 699", "card selected")], "chartTitle": "loss (latest 699)",
          "alert": (CALM, "alert", "rgb(107, 101, 96)")}),
    ]
    with Server(["--run-dir", str(run)]) as server:
        for name, docs, want in cases:
            async def body(page):
                added = await page.send("Page.addScriptToEvaluateOnNewDocument",
                                        source=SOCKET_SHIM % json.dumps(docs))
                try:
                    # the phase case is zoomed to steps 100..699
                    await page.navigate(server.origin + ("/?x0=100&x1=699" if "phase" in name else "/"))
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
                        # zoom steps 100..699: step 400 is at x = 24 + 300/599 * 852
                        left, right = await page.eval(TINT_SPLIT + "(451)")
                        assert left > 1000 and right == 0, (name, left, right)
                        split_left, _ = await page.eval(TINT_SPLIT + "(30)")
                        assert split_left > 0, name  # the band reaches the left edge
                finally:
                    await page.send("Page.removeScriptToEvaluateOnNewDocument",
                                    identifier=added["identifier"])
            on_page(browser, body)


# ------------------------------------------------ dashboards in depth

GRID_NAMES = ["train/loss", "train/lr", "val/loss", "sys/gpu_mem", "tput"]
LONG_STEPS = 100_000
SPIKE_STEP = 50_000


def long_rows():
    """100k steps: train/loss is 100 for the first 1000 steps, then 1, with
    one spike of 100 at step 50000 (only a whole-run chart that keeps spikes
    shows both); train/lr is step / 1000, so a readout can be checked."""
    for s in range(LONG_STEPS):
        loss = 100.0 if s < 1000 or s == SPIKE_STEP else 1.0
        yield s, {"train/loss": loss, "train/lr": s / 1000, "val/loss": 2.0 - s / LONG_STEPS,
                  "sys/gpu_mem": 0.0 if s % 2 else 5.0, "tput": 100.0 + (s % 7)}


def write_long_run(run_dir, events=()):
    os.makedirs(run_dir, exist_ok=True)
    with open(os.path.join(run_dir, "metrics.jsonl"), "w") as f:
        for s, v in long_rows():
            f.write(json.dumps({"step": s, "epoch": 0, "phase": "TRAIN", "values": v},
                               separators=(",", ":")) + "\n")
    if events:
        write_lines(os.path.join(run_dir, "events.jsonl"), events)


GRID_STATE = r"""(() => {
  const q = (sel) => Array.from(document.querySelectorAll(sel));
  return {
    groups: q('#grid .group').map((g) => ({group: g.dataset.group,
      charts: Array.from(g.querySelectorAll('canvas[data-metric]')).map((c) => c.dataset.metric)})),
    big: document.getElementById('chart').dataset.metric,
    url: location.search,
  };
})()"""

# Pixel counts of one canvas (by selector) near a colour, split in regions.
CANVAS_REGIONS = r"""((sel, rgb) => {
  const c = document.querySelector(sel);
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const out = {all: 0, hits: 0, topLeft: 0, topMiddle: 0, hash: 0};
  for (let i = 0; i < d.length; i += 4) {
    out.hash = (out.hash * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2] + 17 * d[i + 3]) %% 1000000007;
    if (d[i + 3] === 0) continue;
    out.all++;
    if (d[i + 3] < 100 || Math.abs(d[i] - rgb[0]) > 12 || Math.abs(d[i + 1] - rgb[1]) > 12
        || Math.abs(d[i + 2] - rgb[2]) > 12) continue;
    out.hits++;
    const x = (i / 4) %% c.width, y = Math.floor(i / 4 / c.width);
    if (y < 60 && x < 60) out.topLeft++;
    if (y < 60 && Math.abs(x - c.width / 2) < 20) out.topMiddle++;
  }
  return out;
})"""


def pointer(selector, kind, fx, fy=0.5):
    """A mouse event at a fraction of an element's box."""
    return ("(() => { const e = document.querySelector(%s); const r = e.getBoundingClientRect();"
            " e.dispatchEvent(new MouseEvent(%s, {bubbles: true, clientX: r.left + r.width * %f,"
            " clientY: r.top + r.height * %f})); return true; })()"
            % (json.dumps(selector), json.dumps(kind), fx, fy))


async def regions(page, selector="#chart", rgb=TERRACOTTA):
    return await page.eval(CANVAS_REGIONS % () + "(%s, %s)" % (json.dumps(selector), json.dumps(rgb)))


def test_live_page_grid_whole_run_hover_smoothing_zoom(browser, tmp_path):
    run = str(tmp_path / "run")
    write_long_run(run)
    with Server(["--run-dir", run]) as server:
        async def body(page):
            await page.navigate(server.origin + "/?metric=train/loss")
            await page.wait_for("document.querySelectorAll('#grid canvas[data-metric]').length === 5"
                                " && document.getElementById('progress').textContent === 'step 99999'"
                                " && document.body.dataset.run === 'whole'",
                                "the grid of the whole run")
            g = await page.eval(GRID_STATE)
            # Grouped by prefix in order of first sample (a row's values come
            # by name: tput first), the machine's sys/ last.
            assert [(x["group"], x["charts"]) for x in g["groups"]] == [
                ("other", ["tput"]), ("train/", ["train/loss", "train/lr"]), ("val/", ["val/loss"]),
                ("sys/", ["sys/gpu_mem"])], g
            assert g["big"] == "train/loss"
            # Drawn from step 0: the first 1000 steps (at 100) reach the top
            # left, and the one spike at step 50000 survives the thinning.
            r = await regions(page)
            assert r["topLeft"] > 10 and r["topMiddle"] > 3, r
            mini = await regions(page, '#grid canvas[data-metric="train/loss"]')
            assert mini["hits"] > 50, mini

            # Hover: the readout of every chart shows one step; train/lr's
            # value is that step / 1000.
            await page.eval(pointer("#chart-over", "mousemove", 0.5))
            text = await page.wait_for("document.getElementById('chart-readout').hidden === false &&"
                                       " document.getElementById('chart-readout').textContent",
                                       "the readout")
            step = int(text.split("\n")[0].split()[1])
            assert abs(step - SPIKE_STEP) < 1000, text
            lr = await page.eval("document.querySelector('.readout[data-metric=\"train/lr\"]').textContent")
            lr_step = int(lr.split("\n")[0].split()[1])
            assert abs(lr_step - step) < 300, (text, lr)  # the nearest sample each chart holds
            value = float(lr.split("\n")[1].split()[1])
            assert abs(value - lr_step / 1000) <= 0.001 * lr_step / 1000, lr

            # Smoothing and log scale change what is drawn; log says what it
            # leaves out (sys/gpu_mem is 0 every other step).
            before = await regions(page)
            await page.eval("(() => { const s = document.getElementById('smooth'); s.value = '0.9';"
                            " s.dispatchEvent(new Event('input')); })()")
            smoothed = await regions(page)
            assert smoothed["hash"] != before["hash"], smoothed
            assert "smooth=0.9" in (await page.eval(GRID_STATE))["url"]
            text = await page.eval("document.getElementById('chart-readout').textContent")
            await page.eval(pointer("#chart-over", "mousemove", 0.5))
            text = await page.eval("document.getElementById('chart-readout').textContent")
            assert "smoothed" in text, text
            await page.eval(pointer('#grid .mini[data-label="sys/gpu_mem"] canvas.over', "mousedown", 0.5))
            await page.eval(pointer('#grid .mini[data-label="sys/gpu_mem"] canvas.over', "mouseup", 0.5))
            assert (await page.eval(GRID_STATE))["big"] == "sys/gpu_mem"
            linear = await regions(page)
            await page.eval("document.getElementById('log').click()")
            logged = await regions(page)
            assert logged["hash"] != linear["hash"]
            note = await page.eval("document.getElementById('chart-note').textContent")
            assert "values ≤ 0 left out (log scale)" in note, note

            # Drag to zoom, double-click to reset.
            await page.eval("document.querySelector('.card[data-label=\"train/loss\"]').click()")
            await page.eval("(() => { const s = document.getElementById('smooth'); s.value = '0';"
                            " s.dispatchEvent(new Event('input')); })()")
            await page.eval(pointer("#chart-over", "mousedown", 0.25))
            await page.eval(pointer("#chart-over", "mousemove", 0.75))
            await page.eval(pointer("#chart-over", "mouseup", 0.75))
            url = (await page.eval(GRID_STATE))["url"]
            q = urllib.parse.parse_qs(url[1:])
            x0, x1 = int(q["x0"][0]), int(q["x1"][0])
            assert 20000 < x0 < 30000 and 70000 < x1 < 80000, url
            zoomed = await regions(page)
            # Zoomed to 25k..75k the early steps at 100 are out; the spike in.
            await page.wait_for("document.getElementById('reset-zoom').disabled === false", "zoomed")
            assert zoomed["topLeft"] == 0 and zoomed["topMiddle"] > 3, zoomed
            await page.eval("document.getElementById('chart-over')"
                            ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
            assert "x0=" not in (await page.eval(GRID_STATE))["url"]
            assert (await regions(page))["topLeft"] > 10

            # The filter box keeps only matching charts.
            await page.eval("(() => { const f = document.getElementById('filter'); f.value = 'loss';"
                            " f.dispatchEvent(new Event('input')); })()")
            g = await page.eval(GRID_STATE)
            assert [c for x in g["groups"] for c in x["charts"]] == ["train/loss", "val/loss"], g
        on_page(browser, body)


def alert_event(severity, message, step):
    return {"type": "ALERT", "data": {"severity": severity, "message": message, "step": step}}


ALERTS = [alert_event("CRITICAL", "loss is NaN at step 120", 120),
          alert_event("WARNING", "loss spiked at step 300", 300),
          alert_event("INFO", "checkpoint saved", 400),
          alert_event("WARNING", "throughput dropped", 500)]


def test_live_page_alert_list_markers_and_url_state(browser, tmp_path):
    run = str(tmp_path / "run")
    events = [{"type": "PHASE_CHANGE", "data": "EVAL"},
              {"type": "CHECKPOINT", "data": {"path": "c.pt", "step": 250}}] + ALERTS
    write_run(run, [(s, {"train/loss": 1 + s / 100, "val/acc": s / 1000}) for s in range(600)], events)
    with Server(["--run-dir", run]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('#alerts li').length === 4", "the alert list")
            items = await page.eval("Array.from(document.querySelectorAll('#alerts li'))"
                                    ".map((l) => [l.className, l.querySelector('.text').textContent])")
            # CRITICAL stays on top until dismissed; the rest newest first.
            assert items == [["CRITICAL", "loss is NaN at step 120"], ["WARNING", "throughput dropped"],
                             ["INFO", "checkpoint saved"], ["WARNING", "loss spiked at step 300"]], items
            assert await page.eval("document.getElementById('alert-counts').textContent") == \
                "1 CRITICAL · 2 WARNING · 1 INFO"
            assert (await dom(page))["alert"]["text"] == "loss is NaN at step 120"
            # Clicking an alert puts every chart's crosshair at its step.
            await page.eval("document.querySelectorAll('#alerts li')[3].click()")
            texts = await page.eval("Array.from(document.querySelectorAll('.readout')).map((r) => r.textContent)")
            assert len(texts) == 3 and all(t.startswith("step 300") for t in texts), texts
            await page.eval("document.querySelector('#alerts li button').click()")
            items = await page.eval("Array.from(document.querySelectorAll('#alerts li'))"
                                    ".map((l) => l.querySelector('.text').textContent)")
            assert items[0] == "throughput dropped" and items[3] == "loss is NaN at step 120", items
            assert (await dom(page))["alert"]["text"] == "throughput dropped"
            # Checkpoint marker (dashed cream) and the EVAL band on a small chart too.
            mini = await page.eval(CANVAS_REGIONS % () + "('#grid canvas[data-metric=\"val/acc\"]', [217, 154, 74])")
            assert mini["all"] > 0

            # The view lives in the URL and comes back on reload.
            await page.eval("document.querySelectorAll('.card')[1].click()")
            await page.eval("(() => { const s = document.getElementById('smooth'); s.value = '0.6';"
                            " s.dispatchEvent(new Event('input')); })()")
            await page.eval("document.getElementById('log').click()")
            await page.eval("(() => { const x = document.getElementById('xaxis'); x.value = 'relative';"
                            " x.dispatchEvent(new Event('change')); })()")
            url = await page.eval("location.href")
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
            assert (q["metric"], q["smooth"], q["log"], q["xaxis"]) == \
                (["val/acc"], ["0.6"], ["val/acc"], ["relative"]), url
            await page.navigate(server.origin + "/?metric=val/acc&smooth=0.6&log=val/acc&xaxis=relative"
                                "&x0=100&x1=400")
            await page.wait_for("document.getElementById('chart-title').textContent.startsWith('val/acc')",
                                "the view from the URL")
            got = await page.eval("[document.getElementById('smooth').value,"
                                  " document.getElementById('log').classList.contains('on'),"
                                  " document.getElementById('xaxis').value,"
                                  " document.getElementById('reset-zoom').disabled,"
                                  " document.querySelector('.card.selected').dataset.label]")
            assert got == ["0.6", True, "relative", False, "val/acc"], got
        on_page(browser, body)


def test_live_page_csv_download(browser, tmp_path):
    run = str(tmp_path / "run")
    rows = [(s, {"loss": 1.0 / (s + 1)}) for s in range(0, 30000, 3)]
    write_run(run, rows)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    with Server(["--run-dir", run]) as server:
        async def body(page):
            await page.send("Page.setDownloadBehavior", behavior="allow", downloadPath=str(downloads))
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('progress').textContent === 'step 29997'", "the run")
            await page.eval("document.getElementById('csv').click()")
            path = downloads / "loss.csv"

            def downloaded():
                return path.exists() and len(path.read_text().splitlines()) >= 1 + len(rows)

            await eventually_async(downloaded, lambda: "the whole CSV (%s)" % (
                "%d lines" % len(path.read_text().splitlines()) if path.exists() else "no file"),
                DEADLINE, 0.2)
            lines = path.read_text().splitlines()
            # Every sample at full resolution, not the thinned picture.
            assert lines[0] == "step,loss"
            assert len(lines) == 1 + len(rows)
            for line, (s, v) in zip(lines[1:], rows):
                step, value = line.split(",")
                assert int(step) == s and float(value) == v["loss"]
        on_page(browser, body)


def test_live_page_time_axis_follows_the_recorded_times(browser, tmp_path):
    """A run that took 50 s for its first 50 steps and 5 s for the next 50:
    on a time axis the middle of the chart is about step 27, where the rows'
    own times put it (from the run's start and end alone, about step 50)."""
    run = str(tmp_path / "run")
    t0 = 1767571200.0
    os.makedirs(run)
    write_lines(os.path.join(run, "metrics.jsonl"),
                [{"step": s, "epoch": 0, "phase": "TRAIN", "values": {"loss": 1.0 / (s + 1), "tokens": s * s},
                  "time": t0 + (s if s <= 50 else 50 + (s - 50) * 0.1)} for s in range(101)])
    write_lines(os.path.join(run, "events.jsonl"), [
        {"type": "RUN_STARTED", "data": {"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50",
                                         "project": "exp", "config": {}, "start_time_secs": t0},
         "time": t0},
        {"type": "RUN_FINISHED", "data": {"duration_secs": 55.0, "reason": "COMPLETED"},
         "time": t0 + 55}])
    with Server(["--run-dir", run]) as server:
        async def body(page):
            await page.navigate(server.origin + "/?metric=loss&xaxis=relative")
            await page.wait_for("document.getElementById('progress').textContent === 'step 100'"
                                " && document.body.dataset.run === 'whole'", "the run")
            await page.eval(pointer("#chart-over", "mousemove", 0.5))
            text = await page.wait_for("document.getElementById('chart-readout').hidden === false &&"
                                       " document.getElementById('chart-readout').textContent",
                                       "the readout")
            first = text.split("\n")[0].split()
            step = int(first[1])
            assert 20 <= step <= 35, text
            # The readout's time since the first step is that step's own.
            assert first[-1] == "+" + (await page.eval("ZChart.since(%d)" % step)), text

            # Against a logged metric: tokens grow as the step's square, so
            # half the tokens are reached at about step 71.
            await page.eval("(() => { const x = document.getElementById('xaxis'); x.value = 'metric:tokens';"
                            " x.dispatchEvent(new Event('change')); })()")
            assert "xaxis=metric%3Atokens" in await page.eval("location.href")
            await page.eval(pointer("#chart-over", "mousemove", 0.5))
            text = await page.eval("document.getElementById('chart-readout').textContent")
            step = int(text.split("\n")[0].split()[1])
            assert 64 <= step <= 77, text
            note = await page.eval("document.getElementById('chart-note').textContent")
            assert "x is the step" not in note, note
        on_page(browser, body)


def write_config(run_dir, config):
    with open(os.path.join(run_dir, "config.json"), "w") as f:
        json.dump(config, f, indent=2)


def write_summary(run_dir, reason, steps, duration):
    with open(os.path.join(run_dir, "summary.json"), "w") as f:
        json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "exp",
                   "duration_secs": duration, "reason": reason, "steps": steps, "dropped": 0}, f, indent=2)


TABLE_STATE = r"""(() => {
  const q = (sel) => Array.from(document.querySelectorAll(sel));
  return {
    head: q('table#runs thead th').map((t) => t.textContent),
    rows: q('table#runs tbody tr').map((r) => ({run: r.dataset.run, cls: r.className,
      cells: Array.from(r.querySelectorAll('td[data-key]')).map((c) => c.textContent)})),
    diff: q('#config-diff tr').map((r) => Array.from(r.children).map((c) => c.textContent)),
    title: document.getElementById('chart-title').textContent,
    summary: document.getElementById('summary').textContent,
    legend: q('#legend .legend-item').map((e) => getComputedStyle(e.firstElementChild).backgroundColor),
  };
})()"""


def test_project_page_shows_each_runs_job_and_array_task(browser, tmp_path):
    logs = tmp_path / "logs"
    # Tasks 10, 2 and 0 of array 700, started in that order, and a run of no job.
    for i, task in enumerate([10, 2, 0]):
        d = str(logs / ("exp_task%d" % task))
        write_run(d, [(0, {"loss": 1.0})], start=1700000001.0 + i)
        with open(os.path.join(d, "run.meta")) as f:
            meta = json.load(f)
        meta["slurm"] = {"job_id": str(701 + task), "array_job_id": "700", "array_task_id": str(task)}
        with open(os.path.join(d, "run.meta"), "w") as f:
            json.dump(meta, f, indent=2)
        write_summary(d, "COMPLETED", 1, 1.0)
    write_run(str(logs / "exp_plain"), [(0, {"loss": 1.0})], start=1700000000.0)
    write_summary(str(logs / "exp_plain"), "COMPLETED", 1, 1.0)
    with Server(["--project", str(logs)]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 4", "the run table")
            t = await page.eval(TABLE_STATE)
            assert t["head"][:7] == ["show", "name", "status", "steps", "duration", "job", "task"], t["head"]
            rows = {r["run"]: r["cells"] for r in t["rows"]}
            assert rows["exp_task10"][4:6] == ["711", "10"], rows
            assert rows["exp_plain"][4:6] == ["\u2014", "\u2014"], rows
            # Sorted by task: by its number, the run of no job last.
            await page.eval("document.querySelector('table#runs th[data-key=\"task\"]').click()")
            order = [r["run"] for r in (await page.eval(TABLE_STATE))["rows"]]
            assert order == ["exp_task0", "exp_task2", "exp_task10", "exp_plain"], order
        on_page(browser, body)


def test_project_page_run_table_config_diff_and_live_runs(browser, tmp_path):
    logs = tmp_path / "logs"
    specs = [("exp_a", 1700000001.0, {"lr": 0.1, "model": {"depth": 12}, "seed": 1}, "COMPLETED", 1.5),
             ("exp_b", 1700000002.0, {"lr": 0.01, "model": {"depth": 12}, "seed": 1}, "FAILED", 0.9),
             ("exp_c", 1700000003.0, {"lr": 0.01, "model": {"depth": 24}, "seed": 1}, None, 0.7)]
    for name, start, config, reason, final in specs:
        d = str(logs / name)
        write_run(d, [(s, {"loss": final + 1 / (s + 1), "acc": s / 100}) for s in range(100)], start=start)
        write_config(d, config)
        if reason:
            write_summary(d, reason, 100, 12.0)
    # A run whose metrics cannot be read (a directory where the file should
    # be): one warning, a mark in the table.
    bad = str(logs / "exp_bad")
    write_run(bad, start=1700000000.0)
    os.mkdir(os.path.join(bad, "metrics.jsonl"))
    write_config(bad, {"lr": 0.01, "model": {"depth": 12}, "seed": 1})
    with Server(["--project", str(logs)]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 4", "the run table")
            t = await page.eval(TABLE_STATE)
            assert t["head"][:7] == ["show", "name", "status", "steps", "duration", "last loss",
                                     "best (min) loss"], t["head"]
            # Keys that differ first; seed, the same in every run, folds away.
            assert t["head"][7:] == ["lr", "model.depth", "+ 1 same"], t["head"]
            rows = {r["run"]: r for r in t["rows"]}
            assert rows["exp_a"]["cells"][:4] == ["exp_a", "completed", "100", "12s"]
            assert rows["exp_b"]["cells"][1] == "failed" and rows["exp_c"]["cells"][1] == "running"
            assert rows["exp_c"]["cells"][4] == "0.71" and rows["exp_c"]["cells"][5] == "0.71"
            assert rows["exp_a"]["cells"][6:] == ["0.1", "12"], rows["exp_a"]
            assert "unreadable" in rows["exp_bad"]["cls"], rows["exp_bad"]
            assert server.output().count("cannot read run exp_bad") == 1, server.output()
            # Four distinct colours; the title counts the runs with loss.
            assert len(set(t["legend"])) == 4
            assert t["title"] == "loss — overlay across 3 runs"
            # Only differing config keys: lr and model.depth, not seed.
            assert t["diff"][0] == ["run", "lr", "model.depth"], t["diff"]
            # Sorting by a config column, then hiding runs through the table.
            await page.eval("document.querySelector('table#runs th[data-key=\"config:lr\"]').click()")
            order = [r["run"] for r in (await page.eval(TABLE_STATE))["rows"]]
            assert order.index("exp_a") > order.index("exp_b"), order
            await page.eval("document.querySelector('tr[data-run=\"exp_a\"] input').click()")
            t = await page.eval(TABLE_STATE)
            assert t["diff"][0] == ["run", "model.depth"], t["diff"]
            assert "runs=" in await page.eval("location.search")

            # A new run appears without a restart; a running one that
            # finishes says so.
            d = str(logs / "exp_d")
            write_run(d, [(s, {"loss": 0.5}) for s in range(10)], start=1700000004.0)
            write_summary(str(logs / "exp_c"), "INTERRUPTED", 100, 3.0)
            await page.wait_for("document.querySelector('tr[data-run=\"exp_d\"]') !== null &&"
                                " document.querySelector('tr[data-run=\"exp_c\"] td.status')"
                                ".textContent === 'interrupted'", "the new run", deadline=15)
            t = await page.eval(TABLE_STATE)
            assert t["summary"] == "5 runs"
            # exp_a stays hidden and keeps its colour across the reload.
            assert "off" in [r for r in t["rows"] if r["run"] == "exp_a"][0]["cls"]
        on_page(browser, body)


def under_address_sanitizer():
    """Whether the binary under test carries AddressSanitizer, whose shadow
    memory and quarantine make resident memory no measure of the program's."""
    with open(ZILK, "rb") as f:
        return b"__asan_init" in f.read()


def test_project_memory_stays_bounded(tmp_path):
    """Peak RSS of `zilk web --project` while four pages load at once, on a
    generated log directory (modest here; the full-size figure is measured
    by bench/web_pages_bench.py)."""
    if under_address_sanitizer():
        pytest.skip("resident memory is the sanitizer's under AddressSanitizer")
    logs = tmp_path / "logs"
    runs, points = 120, 5000
    for r in range(runs):
        d = logs / ("run_%04d" % r)
        d.mkdir(parents=True)
        with open(d / "run.meta", "w") as f:
            json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "exp",
                       "start_time_secs": 1700000000.0 + r, "mode": "embedded"}, f)
        with open(d / "metrics.jsonl", "w") as f:
            for s in range(points):
                f.write('{"step":%d,"epoch":0,"phase":"TRAIN","values":{"acc":%.6f,"loss":%.9f,'
                        '"lr":%.8f,"tput":%.3f}}\n' % (s, s / points, 1 / (s + 1) + r * 1e-4, 1e-3, 1000 + s % 13))
    with Server(["--project", str(logs)]) as server:
        def load(path):
            with urllib.request.urlopen(server.origin + path, timeout=DEADLINE) as resp:
                return len(resp.read())
        paths = ["/project", "/project?metric=loss&points=900", "/project?metric=acc&points=900", "/project"]
        sizes = []
        threads = [threading.Thread(target=lambda p=p: sizes.append(load(p))) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with open("/proc/%d/status" % server.proc.pid) as f:
            peak_kb = int([l for l in f if l.startswith("VmHWM:")][0].split()[1])
        assert len(sizes) == 4 and min(sizes) > 1000
        # The whole data is 120 x 4 x 5000 samples (about 40 MB of JSON if
        # sent whole); what is held and sent is thinned.
        assert peak_kb < 150 * 1024, peak_kb
        print("peak RSS %.1f MB, documents %s bytes" % (peak_kb / 1024, sizes))


def test_web_run_dir_without_a_run_fails_at_start(tmp_path):
    logs = tmp_path / "logs"
    write_run(str(logs / "exp_1"), [(0, {"loss": 1.0})], start=1700000000.0)
    for path, want in [(str(logs), "it looks like a log directory with 1 run"),
                       (str(tmp_path / "missing"), "no such directory")]:
        r = subprocess.run([ZILK, "web", "--host", "127.0.0.1", "--port", str(free_port()), "--run-dir", path],
                           capture_output=True, text=True, timeout=DEADLINE)
        assert r.returncode == 1 and want in r.stderr and "zilk: no run" in r.stderr, r.stderr


def test_live_page_reconnects_and_feed_is_incremental(browser, tmp_path):
    run = str(tmp_path / "run")
    write_run(run, [(s, {"loss": 1.0 + s}) for s in range(5000)])
    server = Server(["--run-dir", run])
    port = server.port
    try:
        async def body(page):
            nonlocal server
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('progress').textContent === 'step 4999'"
                                " && document.body.dataset.run === 'whole'", "the run")
            # The socket carries the whole run once, then only what is new.
            frames = []
            page.handlers["Network.webSocketFrameReceived"] = \
                lambda p: asyncio.sleep(0, frames.append(p["response"]["payloadData"]))
            with open(os.path.join(run, "metrics.jsonl"), "a") as f:
                for s in range(5000, 5010):
                    f.write(json.dumps({"step": s, "epoch": 0, "phase": "TRAIN", "values": {"loss": 1.0 + s}}) + "\n")
            await page.wait_for("document.getElementById('progress').textContent === 'step 5009'", "new rows")
            deltas = [json.loads(f) for f in frames if f.startswith('{"feed":"delta"')]
            new = [st for d in deltas for m in d["metrics"] for st in m["steps"]]
            assert new == list(range(5000, 5010)), new
            assert max(len(f) for f in frames) < 2000, [len(f) for f in frames]

            # The server goes away: the page says so and keeps trying.
            server.stop()
            await page.wait_for("document.getElementById('status').textContent === 'disconnected' &&"
                                " !document.getElementById('reconnect').hidden", "reconnecting")
            assert (await page.eval("document.getElementById('reconnect').textContent")).startswith("reconnecting")
            with open(os.path.join(run, "metrics.jsonl"), "a") as f:
                f.write(json.dumps({"step": 6000, "epoch": 0, "phase": "TRAIN", "values": {"loss": 7.0}}) + "\n")
            server = Server(["--run-dir", run], port=port)
            await page.wait_for("document.getElementById('status').textContent === 'running' &&"
                                " document.getElementById('reconnect').hidden &&"
                                " document.getElementById('progress').textContent === 'step 6000' &&"
                                " document.body.dataset.run === 'whole'",
                                "the page back with the whole run", deadline=30)
            assert await page.eval("document.getElementById('cards').children.length") == 1
            px = await pixels(page)
            assert px["terracotta_box"][0] <= 30, px  # still drawn from step 0
        on_page(browser, body)
    finally:
        server.stop()


def attempt_rows(first, last, diverges):
    """Rows of a job that diverges at step 400 (loss 50) when `diverges`,
    else one whose loss falls from 10 by 0.01 a step."""
    return [(s, {"loss": 50.0 if diverges and s >= 400 else 10.0 - s / 100}) for s in range(first, last + 1)]


def continue_run(run_dir, rows):
    """A continued attempt: its recorder notes in run.meta where its rows
    begin, then appends them."""
    metrics = os.path.join(run_dir, "metrics.jsonl")
    with open(os.path.join(run_dir, "run.meta"), "w") as f:
        json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "exp", "start_time_secs": 1,
                   "mode": "sidecar", "restarts": 1,
                   "attempts": [{"metrics_offset": os.path.getsize(metrics), "events_offset": 0}]}, f)
    with open(metrics, "a") as f:
        for s, v in rows:
            f.write(json.dumps({"step": s, "epoch": 0, "phase": "TRAIN", "values": v}) + "\n")


@pytest.mark.parametrize("live", [False, True], ids=["backlog", "live"])
def test_live_page_shows_a_rewound_run_as_one_history(browser, tmp_path, live):
    """A job resumed from its step-300 checkpoint after diverging logs steps
    300 on again into the same metrics.jsonl: read as backlog or arriving
    while the page is open, the page holds one history, each step once, and
    none of the diverged values."""
    run = str(tmp_path / "run")
    write_run(run, attempt_rows(0, 599, True))
    if not live:
        continue_run(run, attempt_rows(300, 999, False))
    with Server(["--run-dir", run]) as server:
        async def body(page):
            frames = []
            page.handlers["Network.webSocketFrameReceived"] = \
                lambda p: asyncio.sleep(0, frames.append(p["response"]["payloadData"]))
            await page.navigate(server.origin + "/")
            if live:
                await page.wait_for("document.getElementById('progress').textContent === 'step 599'",
                                    "the first attempt")
                continue_run(run, attempt_rows(300, 999, False))
            await page.wait_for("document.getElementById('progress').textContent === 'step 999' &&"
                                " document.getElementById('chart-title').textContent.startsWith('loss (latest 0.01)')",
                                "the resumed attempt")
            # What the page was sent, folded as the page folds it: a reset
            # replaces everything, a delta appends.
            held = None
            for f in frames:
                doc = json.loads(f)
                if doc.get("feed") == "reset":
                    held = {m["label"]: list(zip(m["steps"], m["history"])) for m in doc["metrics"]}
                elif doc.get("feed") == "delta" and held is not None:
                    for m in doc["metrics"]:
                        held.setdefault(m["label"], []).extend(zip(m["steps"], m["history"]))
            assert held is not None, frames
            assert [s for s, _ in held["loss"]] == list(range(1000))
            assert max(v for _, v in held["loss"]) == 10.0
            assert (await dom(page))["progress"] == "step 999"
            # The server's whole series (what a zoom or the CSV asks for) too.
            with urllib.request.urlopen(server.origin + "/history?id=0", timeout=10) as r:
                whole = json.loads(r.read())
            assert whole["n"] == 1000 and whole["steps"] == list(range(1000)), whole["n"]
            assert max(whole["history"]) == 10.0
        on_page(browser, body)


def test_live_feed_carries_a_run_longer_than_one_read(tmp_path):
    """A metrics file larger than one read of the tailer (64 MB) reaches the
    dashboard whole: the backlog is not squeezed through the live channel."""
    run = tmp_path / "run"
    run.mkdir()
    pad = "x" * 600
    rows = 110_000
    with open(run / "metrics.jsonl", "w") as f:
        for start in range(0, rows, 10000):
            f.write("".join('{"step":%d,"epoch":0,"phase":"TRAIN","values":{"loss":%d.5,"%s":1.0}}\n'
                            % (s, s, pad) for s in range(start, min(rows, start + 10000))))
    assert os.path.getsize(run / "metrics.jsonl") > 64 * 1024 * 1024
    with Server(["--run-dir", str(run)]) as server:
        async def main():
            import websockets
            async with websockets.connect("ws://127.0.0.1:%d/ws" % server.port, max_size=None) as ws:
                full = json.loads(await ws.recv())
                assert full["step"] == rows - 1  # the Parts' snapshot, unasked
                await ws.send(json.dumps({"feed": "delta"}))
                while True:
                    doc = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
                    if doc.get("feed") == "reset":
                        break
                loss = [m for m in doc["metrics"] if m["label"] == "loss"][0]
                assert loss["n"] == rows and loss["steps"][0] == 0 and loss["steps"][-1] == rows - 1
        asyncio.run(main())


# ------------------------------------------- numbers and the training first

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "display_cases.json")

# The pages' display rules (ZShow, in chart.js) run over the shared table of
# cases that src/core/format.cc and display.cc are held to as well.
SHARED_CASES = r"""((c) => {
  const num = (v) => (v === "NaN" ? NaN : v === "inf" ? Infinity : v === "-inf" ? -Infinity : v);
  const nums = (vs) => vs.map(num);
  return {
    values: c.values.map((x) => ZShow.metric(x.name, num(x.value))),
    columns: c.columns.map((x) => ZShow.column(nums(x.values), ZShow.unitOf(x.name))),
    ticks: c.ticks.map((x) => ZShow.tickLabels(ZShow.axisTicks(num(x.lo), num(x.hi), x.count), ZShow.unitOf(x.name))),
    default_metric: c.default_metric.map((x) => ZShow.defaultMetric(x.names)),
    order: c.order.map((x) => ZShow.displayOrder(x.names).map((i) => x.names[i])),
    fold: c.fold.map((x) => ZShow.foldSpikes(x.alerts).map((l) => ZShow.foldedText(x.alerts, l))),
    system: c.system.map((x) => ZShow.systemPanel(x.latest)),
  };
})"""


def test_pages_show_values_by_the_shared_rule(browser, tmp_path):
    with open(CASES, encoding="utf-8") as f:
        cases = json.load(f)
    run = str(tmp_path / "run")
    write_run(run, [(1, {"loss": 1.0})])
    with Server(["--run-dir", run]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("typeof ZShow === 'object'", "the page's script")
            got = await page.eval(SHARED_CASES + "(%s)" % json.dumps(cases))
            for i, c in enumerate(cases["values"]):
                assert got["values"][i] == c["shown"], c
            for i, c in enumerate(cases["columns"]):
                assert got["columns"][i] == c["shown"], c
            for i, c in enumerate(cases["ticks"]):
                assert got["ticks"][i] == c["shown"], c
            assert got["default_metric"] == [c["index"] for c in cases["default_metric"]]
            assert got["order"] == [c["order"] for c in cases["order"]]
            assert got["fold"] == [c["lines"] for c in cases["fold"]]
            assert got["system"] == [c["items"] for c in cases["system"]]
        on_page(browser, body)


def many_metric_rows(groups, per_group, steps):
    """The machine's metrics logged first, a small learning rate, a loss, and
    groups x per_group layer metrics."""
    for s in range(1, steps + 1):
        v = {"sys/host_mem_used_bytes": 3336785920.0, "sys/cpu_percent": 45.25,
             "sys/gpu0/util_percent": 93.0, "lr": 4.6e-06, "train/loss": 10.0 / s}
        for g in range(groups):
            for k in range(per_group):
                v["layer%02d/w%03d" % (g, k)] = g + k / 1000
        yield s, v


PAGE_STATE = r"""(() => {
  const q = (sel) => Array.from(document.querySelectorAll(sel));
  return {
    title: document.getElementById('chart-title').textContent,
    big: document.getElementById('chart').dataset.metric,
    system: document.getElementById('system').textContent,
    cards: q('#cards > *').map((e) => e.textContent),
    groups: q('#grid .group').map((g) => ({group: g.dataset.group, open: g.open,
      charts: g.querySelectorAll('canvas[data-metric]').length,
      more: g.querySelector('.page-more') ? g.querySelector('.page-more').textContent : null})),
    alert: document.getElementById('alert').textContent,
    alerts: q('#alerts li .text').map((e) => e.textContent),
  };
})()"""


def test_live_page_opens_on_the_loss_and_stays_usable_with_thousands_of_metrics(browser, tmp_path):
    run = str(tmp_path / "run")
    spikes = [alert_event("WARNING", "train/loss spiked at step %d (z-score 5.0)" % s, s) for s in (120, 150, 199)]
    write_run(run, list(many_metric_rows(40, 100, 3)), spikes)  # 4,005 metrics
    with Server(["--run-dir", run]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('progress').textContent === 'step 3' &&"
                                " document.querySelectorAll('#grid .group').length === 43", "the run")
            d = await page.eval(PAGE_STATE)
            # The loss, not the machine's first metric; values people read.
            assert d["big"] == "train/loss" and d["title"] == "train/loss (latest 3.333)", d["title"]
            assert d["system"].split() == ["cpu", "45.3%", "host", "3.34", "GB", "gpu0", "93%"], d["system"]
            # The strip: the selected metric and those on the grid's open
            # pages (never thousands of cards), and how many more there are.
            assert d["cards"][0] == "train/loss = 3.333", d["cards"][:3]
            assert d["cards"][1:3] == ["layer00/w000 = 0", "layer00/w001 = 0.001"], d["cards"][:3]
            assert len(d["cards"]) == 49 and d["cards"][-1] == "+3957 more (filter to find one)", d["cards"][-3:]
            # The grid: groups as shown (a row's names come in byte order),
            # the machine's last; a page of each open group, the group of
            # the selected chart open, the others past a few pages folded.
            groups = d["groups"]
            assert [g["group"] for g in groups] == ["layer%02d/" % g for g in range(40)] + ["other", "train/", "sys/"]
            drawn = sum(g["charts"] for g in groups)
            assert 0 < drawn <= 96 + 24, drawn
            assert groups[0]["charts"] == 24 and groups[0]["more"] == "show 24 more of 76", groups[0]
            assert not groups[10]["open"] and groups[10]["charts"] == 0, groups[10]
            assert groups[41]["open"] and groups[41]["charts"] == 1, groups[41]
            assert not groups[42]["open"], groups[42]
            # Three spikes close together: one line with a count.
            assert d["alert"] == "train/loss spiked at step 199 (z-score 5.0) (×3 since step 120)", d["alert"]
            assert d["alerts"] == [d["alert"]]
            # The search finds metrics far down the list.
            await page.eval("(() => { const f = document.getElementById('filter'); f.value = 'layer37/w09';"
                            " f.dispatchEvent(new Event('input')); })()")
            d = await page.eval(PAGE_STATE)
            # (37.095 is rounded from its decimal form, half away from zero.)
            assert d["cards"] == ["layer37/w%03d = %s" % (k, "37.09" if k < 95 else "37.1") for k in range(90, 100)], d["cards"]
            assert [(g["group"], g["charts"]) for g in d["groups"]] == [("layer37/", 10)]
            # "show more" draws the group's next page; a folded group opens.
            await page.eval("(() => { const f = document.getElementById('filter'); f.value = '';"
                            " f.dispatchEvent(new Event('input')); })()")
            await page.eval("document.querySelectorAll('#grid .group')[0].querySelector('.page-more').click()")
            await page.eval("document.querySelectorAll('#grid .group')[10].open = true")
            await page.wait_for("document.querySelectorAll('#grid .group')[10]"
                                ".querySelectorAll('canvas[data-metric]').length === 24", "group opened")
            d = await page.eval(PAGE_STATE)
            assert d["groups"][0]["charts"] == 48, d["groups"][0]
        on_page(browser, body)


def test_project_page_opens_on_the_loss_before_the_machine(browser, tmp_path):
    logs = str(tmp_path / "logs")
    write_run(os.path.join(logs, "a"), list(many_metric_rows(1, 2, 5)), start=1700000000.0)
    with Server(["--project", logs]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.getElementById('summary').textContent === '1 run'", "the project")
            d = await dom(page)
            assert d["chartTitle"] == "train/loss — overlay across 1 runs", d["chartTitle"]
            labels = [m["text"] for m in d["metrics"]]
            # Groups in order of first sample (a row's names in byte order),
            # the machine's last.
            assert labels[:4] == ["layer00/w000", "layer00/w001", "lr", "train/loss"] and labels[-3:] == \
                ["sys/cpu_percent", "sys/gpu0/util_percent", "sys/host_mem_used_bytes"], labels
        on_page(browser, body)


def test_project_page_value_columns_keep_one_notation(browser, tmp_path):
    logs = tmp_path / "logs"
    for name, start, last in [("big", 1700000001.0, 1005830144.0), ("small", 1700000002.0, 0.5)]:
        write_run(str(logs / name), [(1, {"tokens": last})], start=start)
    with Server(["--project", str(logs)]) as server:
        async def body(page):
            await page.navigate(server.origin + "/")
            await page.wait_for("document.querySelectorAll('table#runs tbody tr').length === 2", "the run table")
            rows = {r["run"]: r["cells"] for r in (await page.eval(TABLE_STATE))["rows"]}
            assert rows["big"][4:6] == ["1.006e+09", "1.006e+09"], rows
            assert rows["small"][4:6] == ["5e-01", "5e-01"], rows
        on_page(browser, body)
