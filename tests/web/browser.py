"""Headless Chromium driven over the DevTools protocol, for the page tests.

One Browser is one Chromium process with its own empty profile, started in
its own process group and stopped by that id. Everything waits on conditions
with generous deadlines; nothing here measures time.
"""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import tempfile
import urllib.request

import websockets

from polling import eventually, eventually_async

CHROMIUM = os.environ.get("ZILK_CHROMIUM", "/usr/bin/chromium")
DEADLINE = 60.0  # seconds; a loaded 2-core machine can be very slow


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self, ignore_cert_errors=False, host_rules=None):
        self.profile = tempfile.mkdtemp(prefix="zilk-chromium-")
        args = [
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--mute-audio",
            "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
            "--remote-debugging-address=127.0.0.1", "--window-size=1400,900",
        ]
        if ignore_cert_errors:
            args.append("--ignore-certificate-errors")
        if host_rules:  # e.g. "MAP dash.example.test 127.0.0.1": a name without DNS
            args.append("--host-resolver-rules=" + host_rules)
        args.append("about:blank")
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")

        def port():
            if self.proc.poll() is not None:
                raise BrowserError("chromium exited with status %d" % self.proc.returncode)
            try:
                with open(port_file) as f:
                    first = f.readline().strip()
                return int(first) if first else None
            except (OSError, ValueError):
                return None

        self.port = eventually(port, "chromium's DevToolsActivePort", DEADLINE, 0.1)

    def page_ws_url(self):
        def target():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.port,
                                            timeout=10) as r:
                    targets = json.load(r)
            except OSError:
                return None
            pages = [t for t in targets if t.get("type") == "page"]
            return pages[0]["webSocketDebuggerUrl"] if pages else None

        return eventually(target, "a page target", DEADLINE, 0.1)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    """One page target: commands, the events seen so far, and polling."""

    def __init__(self, url):
        self.url = url
        self.ws = None
        self.next_id = 0
        self.pending = {}
        self.events = []
        self.handlers = {}
        self.reader = None

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, max_size=None, ping_interval=None,
                                           open_timeout=DEADLINE)
        self.reader = asyncio.ensure_future(self._read())
        await self.send("Page.enable")
        await self.send("Runtime.enable")
        await self.send("Network.enable")
        return self

    async def __aexit__(self, *exc):
        self.reader.cancel()
        await self.ws.close()

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg:
                fut = self.pending.pop(msg["id"], None)
                if fut is not None and not fut.done():
                    fut.set_result(msg)
            else:
                self.events.append(msg)
                handler = self.handlers.get(msg.get("method"))
                if handler is not None:
                    asyncio.ensure_future(handler(msg.get("params", {})))

    async def send(self, method, **params):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        msg = await asyncio.wait_for(fut, DEADLINE)
        if "error" in msg:
            raise BrowserError("%s failed: %s" % (method, msg["error"]))
        return msg.get("result", {})

    async def navigate(self, url):
        await self.send("Page.navigate", url=url)

    async def eval(self, expression):
        res = await self.send("Runtime.evaluate", expression=expression, returnByValue=True,
                              awaitPromise=True)
        if "exceptionDetails" in res:
            raise BrowserError("script failed: %s" % json.dumps(res["exceptionDetails"]))
        return res["result"].get("value")

    async def wait_for(self, expression, what=None, deadline=DEADLINE):
        """Evaluate until the value is truthy; returns that value."""
        last = None

        async def value():
            nonlocal last
            try:
                last = await self.eval(expression)
            except BrowserError as e:  # the document may still be loading
                last = str(e)
                return None
            return last

        return await eventually_async(value, lambda: "%s (last: %r)" % (what or expression, last),
                                      deadline, 0.2)

    def requested_urls(self):
        """Every URL the page asked for: HTTP requests and WebSockets."""
        urls = []
        for ev in self.events:
            p = ev.get("params", {})
            if ev.get("method") == "Network.requestWillBeSent":
                urls.append(p["request"]["url"])
            elif ev.get("method") == "Network.webSocketCreated":
                urls.append(p["url"])
        return urls

    def protocols(self):
        """URL -> protocol of each HTTP response seen ("http/1.1", "h2")."""
        return {ev["params"]["response"]["url"]: ev["params"]["response"].get("protocol")
                for ev in self.events if ev.get("method") == "Network.responseReceived"}


# Reads the DOM state the tests compare, in one round trip.
DOM_STATE = r"""(() => {
  const t = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
  const q = (sel) => Array.from(document.querySelectorAll(sel));
  const alert = document.getElementById('alert');
  const empty = document.getElementById('empty');
  return {
    title: document.title,
    project: t('project'), progress: t('progress'), phase: t('phase'), status: t('status'),
    summary: t('summary'), chartTitle: t('chart-title'),
    cards: q('#cards > *').map((e) => ({text: e.textContent, cls: e.className})),
    metrics: q('#metrics > *').map((e) => ({text: e.textContent, cls: e.className})),
    legend: q('#legend > *').map((e) => ({text: e.textContent, cls: e.className,
      swatch: e.firstElementChild ? getComputedStyle(e.firstElementChild).backgroundColor : null})),
    alert: alert ? {text: alert.textContent, cls: alert.className,
      children: alert.children.length, color: getComputedStyle(alert).color} : null,
    emptyShown: empty ? (!empty.hidden && empty.offsetParent !== null) : null,
    emptyText: t('empty'),
  };
})()"""


def canvas_pixels(colours):
    """Script counting the chart's drawn pixels: all of them, and for each
    named colour those close to it (alpha at least 100), with their bounding
    box in canvas units as NAME_box = [x0, y0, x1, y1]."""
    return r"""(() => {
  const c = document.getElementById('chart');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const want = %s;
  const out = {drawn: 0, width: c.width, height: c.height};
  for (const k in want) { out[k] = 0; out[k + '_box'] = null; }
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] === 0) continue;
    out.drawn++;
    if (d[i + 3] < 100) continue;
    for (const k in want) {
      const [r, g, b] = want[k];
      if (Math.abs(d[i] - r) <= 12 && Math.abs(d[i + 1] - g) <= 12 && Math.abs(d[i + 2] - b) <= 12) {
        out[k]++;
        const x = (i / 4) %% c.width, y = Math.floor(i / 4 / c.width);
        const box = out[k + '_box'] || [x, y, x, y];
        out[k + '_box'] = [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)];
      }
    }
  }
  return out;
})()""" % json.dumps(colours)
