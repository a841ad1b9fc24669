"""A run's distributions, texts and images on the live page: the /media
documents and the /media/image route of a real `zilk web --run-dir`, and the
three views rendered by real headless Chromium, checked against the values
written into the run's events.jsonl."""

import hashlib
import json
import os
import struct
import subprocess
import urllib.error
import urllib.request
import zlib

import pytest

from pages_test import Server, browser, on_page, write_lines, write_run  # noqa: F401

ZILK = os.environ.get("ZILK_EXE")
pytestmark = pytest.mark.skipif(not ZILK, reason="ZILK_EXE names the zilk binary under test")

VIEWER = "viewer-secret-token-0123456789"
ADMIN = "admin-secret-token-0123456789ab"


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# A JPEG's start and a frame header: enough for the route, which never decodes.
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xc0\x00\x0b\x08\x00\x02\x00\x02\x01\x01\x11\x00\xff\xd9"

DISTRIBUTIONS = [
    {"name": "grad/w", "step": 10, "edges": [0.0, 1.0, 2.0, 3.0, 4.0], "counts": [4, 3, 2, 1],
     "min": 0.25, "max": 3.5, "sum": 12.0, "count": 10},
    {"name": "grad/w", "step": 20, "edges": [0.0, 1.0, 2.0, 3.0, 4.0], "counts": [1, 2, 3, 4],
     "min": 0.5, "max": 3.5, "sum": 22.0, "count": 10},
    {"name": "act/h", "step": 20, "edges": [-1.0, 0.0, 1.0], "counts": [5, 5],
     "min": -1.0, "max": 1.0, "sum": 0.0, "count": 10},
]
TEXTS = [
    {"name": "eval/sample", "step": 10, "text": "the cat sat"},
    {"name": "eval/sample", "step": 20, "text": "the dog ran <b>away</b>"},
    {"name": "eval/answer", "step": 30, "text": "ünïcode ✓ answer"},
]


class MediaRun:
    """A run directory with distributions, texts and images, and files in
    media/ that its events.jsonl does not name or that are not what it says."""

    def __init__(self, root):
        self.dir = str(root / "run")
        media = os.path.join(self.dir, "media")
        os.makedirs(media)
        self.images = []  # (name, step, width, height, format, bytes, digest)
        for step, (w, h, rgb) in zip((10, 20, 30), ((4, 3, (200, 30, 30)), (5, 2, (30, 200, 30)), (2, 6, (30, 30, 200)))):
            self.images.append(("samples/gen", step, w, h, "png", png(w, h, rgb)))
        self.images.append(("samples/photo", 30, 2, 2, "jpeg", JPEG))
        events = []
        for name, step, w, h, fmt, data in self.images:
            digest = hashlib.sha256(data).hexdigest()
            with open(os.path.join(media, digest + (".png" if fmt == "png" else ".jpg")), "wb") as f:
                f.write(data)
            events.append({"type": "IMAGE", "data": {"name": name, "step": step, "width": w, "height": h,
                                                     "format": fmt, "size": len(data), "digest": "sha256:" + digest}})
        self.digests = [hashlib.sha256(i[5]).hexdigest() for i in self.images]
        # A file of media/ that no line names.
        stray = png(3, 3, (1, 2, 3))
        self.unreferenced = hashlib.sha256(stray).hexdigest()
        with open(os.path.join(media, self.unreferenced + ".png"), "wb") as f:
            f.write(stray)
        # A line naming a file that is not there.
        self.missing = hashlib.sha256(b"gone").hexdigest()
        # A line naming a "PNG" file that holds HTML.
        html = b"<html><script>alert(1)</script></html>"
        self.not_png = hashlib.sha256(html).hexdigest()
        with open(os.path.join(media, self.not_png + ".png"), "wb") as f:
            f.write(html)
        # A line naming a PNG larger than the recorder keeps, and one naming a directory.
        huge = png(1, 1, (9, 9, 9)) + b"\0" * (8 * 1024 * 1024)
        self.too_large = hashlib.sha256(huge).hexdigest()
        with open(os.path.join(media, self.too_large + ".png"), "wb") as f:
            f.write(huge)
        self.directory = hashlib.sha256(b"dir").hexdigest()
        os.makedirs(os.path.join(media, self.directory + ".png"))
        events += [{"type": "IMAGE", "data": {"name": "bad/" + n, "step": 40, "width": 1, "height": 1,
                                              "format": "png", "size": 4, "digest": "sha256:" + d}}
                   for n, d in (("missing", self.missing), ("html", self.not_png))]
        events += [{"type": "IMAGE", "data": {"name": "bad/" + n, "step": 0, "width": 1, "height": 1,
                                              "format": "png", "size": 4, "digest": "sha256:" + d}}
                   for n, d in (("large", self.too_large), ("dir", self.directory))]
        events += [{"type": "DISTRIBUTION", "data": d} for d in DISTRIBUTIONS]
        events += [{"type": "TEXT", "data": t} for t in TEXTS]
        write_run(self.dir, [(s, {"loss": 1.0 / (s + 1)}) for s in range(0, 41)])
        write_lines(os.path.join(self.dir, "events.jsonl"), events)


def get(url, method="GET", headers=None):
    req = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_media_documents_and_image_route(tmp_path):
    run = MediaRun(tmp_path)
    with Server(["--run-dir", run.dir]) as server:
        o = server.origin
        status, headers, body = get(o + "/media?kind=texts")
        assert (status, headers["Content-Type"]) == (200, "application/json")
        assert json.loads(body) == {"texts": TEXTS}
        assert json.loads(get(o + "/media?kind=distributions")[2]) == {"distributions": DISTRIBUTIONS}
        images = json.loads(get(o + "/media?kind=images")[2])["images"]
        assert [(i["name"], i["step"], i["width"], i["height"], i["format"], i["size"], i["digest"])
                for i in images[:4]] == [(n, s, w, h, f, len(d), hashlib.sha256(d).hexdigest())
                                         for n, s, w, h, f, d in run.images]
        assert json.loads(get(o + "/media?kind=counts")[2]) == {"distributions": 3, "texts": 3, "images": 8}
        # events.jsonl grows: the next answer has what was appended.
        with open(os.path.join(run.dir, "events.jsonl"), "a") as f:
            f.write(json.dumps({"type": "TEXT", "data": {"name": "late", "step": 50, "text": "later"}}) + "\n")
        assert json.loads(get(o + "/media?kind=texts")[2])["texts"][-1] == {"name": "late", "step": 50, "text": "later"}
        assert json.loads(get(o + "/media?kind=counts")[2])["texts"] == 4
        for q in ("", "?kind=", "?kind=image", "?kind=../texts"):
            assert get(o + "/media" + q)[0] == 400, q
        assert get(o + "/media?kind=texts", method="POST")[0] == 405

        for (name, step, w, h, fmt, data), digest in zip(run.images, run.digests):
            status, headers, body = get(o + "/media/image?digest=" + digest)
            assert status == 200 and body == data, name
            assert headers["Content-Type"] == ("image/png" if fmt == "png" else "image/jpeg")
            assert headers["X-Content-Type-Options"] == "nosniff"
            status, headers, body = get(o + "/media/image?digest=" + digest, method="HEAD")
            assert (status, body, headers["Content-Length"]) == (200, b"", str(len(data)))

        # Over HTTP/2 too (cleartext, prior knowledge).
        out = tmp_path / "h2.png"
        done = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-D", "-", "-o", str(out),
                               o + "/media/image?digest=" + run.digests[0]],
                              capture_output=True, text=True, timeout=60, check=True)
        head = done.stdout.lower().splitlines()
        assert head[0].startswith("http/2 200"), head
        assert "content-type: image/png" in head and "x-content-type-options: nosniff" in head, head
        assert out.read_bytes() == run.images[0][5]

        refused = [
            run.unreferenced,              # a file of media/ no line names
            run.missing,                   # a line whose file is not there
            run.not_png,                   # a "png" that holds HTML
            run.too_large,                 # larger than any image recorded
            run.directory,                 # not a file
            run.digests[0].upper(),        # digests are lower-case hex
            run.digests[0][:63],
            run.digests[0] + "0",
            run.digests[0] + ".png",
            "sha256:" + run.digests[0],
            "../events.jsonl",
            "..%2Fevents.jsonl",
            "%2e%2e%2fmetrics.jsonl",
            "/etc/passwd",
            "",
        ]
        for digest in refused:
            status, headers, body = get(o + "/media/image?digest=" + digest)
            assert status == 404 and b"<" not in body, (digest, status, body)
        assert get(o + "/media/image")[0] == 404
        assert get(o + "/media/" + run.digests[0] + ".png")[0] == 404
        assert get(o + "/media/image?digest=" + run.digests[0], method="DELETE")[0] == 405


def test_media_routes_take_the_dashboards_tokens(tmp_path):
    run = MediaRun(tmp_path)
    with Server(["--run-dir", run.dir, "--auth-token", ADMIN, "--viewer-token", VIEWER]) as server:
        routes = ["/media?kind=texts", "/media?kind=images", "/media?kind=distributions",
                  "/media/image?digest=" + run.digests[0]]
        for route in routes:
            assert get(server.origin + route)[0] == 401, route
            assert get(server.origin + route, headers={"Authorization": "Bearer wrong-token"})[0] == 401, route
            for token in (VIEWER, ADMIN):
                assert get(server.origin + route, headers={"Authorization": "Bearer " + token})[0] == 200, route
                sep = "&" if "?" in route else "?"
                assert get(server.origin + route + sep + "token=" + token)[0] == 200, route


def quantile(d, q):
    """The page's percentile of a bucketed distribution: linear within a
    bucket clipped to [min, max]."""
    target, seen = q * d["count"], 0
    for i, c in enumerate(d["counts"]):
        if c > 0 and seen + c >= target:
            lo, hi = max(d["edges"][i], d["min"]), min(d["edges"][i + 1], d["max"])
            return lo + (hi - lo) * (target - seen) / c
        seen += c
    return d["max"]


def shown(v):
    return "%.4g" % v


def readout(d):
    return "%s at step %d · count %d · min %s · p25 %s · median %s · p75 %s · max %s" % (
        d["name"], d["step"], d["count"], shown(d["min"]), shown(quantile(d, 0.25)),
        shown(quantile(d, 0.5)), shown(quantile(d, 0.75)), shown(d["max"]))


VIEWS = r"""(() => {
  const $ = (id) => document.getElementById(id);
  const bands = $('dist-bands'), px = bands.getContext('2d').getImageData(0, 0, bands.width, bands.height).data;
  let drawn = 0;
  for (let i = 3; i < px.length; i += 4) if (px[i]) drawn++;
  return {
    texts: [...$('texts-table').tBodies[0].rows].map((r) => [...r.cells].map((c) => c.textContent)),
    textsCount: $('texts-count').textContent,
    gallery: [...$('gallery').querySelectorAll('figure')].map((f) => {
      const img = f.querySelector('img');
      return {caption: f.querySelector('figcaption').textContent, loading: img.loading,
              src: img.getAttribute('src'), natural: [img.naturalWidth, img.naturalHeight], complete: img.complete};
    }),
    imagesStep: $('images-step-value').textContent,
    distNames: [...$('dist-name').options].map((o) => o.value),
    distName: $('dist-name').value,
    readout: $('dist-readout').textContent,
    histCounts: $('dist-hist').dataset.counts,
    bandsDrawn: drawn,
  };
})()"""


def test_live_page_shows_distributions_texts_and_images(browser, tmp_path):
    run = MediaRun(tmp_path)
    with Server(["--run-dir", run.dir, "--viewer-token", VIEWER]) as server:
        async def views(page):
            return await page.eval(VIEWS)

        async def set_input(page, id_, value, event="input"):
            await page.eval("(() => { const e = document.getElementById(%s); e.value = %s;"
                            " e.dispatchEvent(new Event(%s)); return true; })()"
                            % (json.dumps(id_), json.dumps(value), json.dumps(event)))

        async def body(page):
            await page.navigate(server.origin + "/?token=" + VIEWER)
            await page.wait_for("document.getElementById('texts-table').tBodies[0].rows.length === 3 &&"
                                " document.querySelectorAll('#gallery img').length === 8 &&"
                                " document.getElementById('dist-readout').textContent !== ''", "the media views")
            # Texts: newest first, the logged text as text (never markup).
            v = await views(page)
            assert v["texts"] == [[str(t["step"]), t["name"], t["text"]] for t in reversed(TEXTS)]
            assert v["textsCount"] == "3 of 3"
            await set_input(page, "texts-search", "CAT")
            v = await views(page)
            assert v["texts"] == [["10", "eval/sample", "the cat sat"]] and v["textsCount"] == "1 of 3"
            await set_input(page, "texts-search", "eval/answer")
            assert (await views(page))["texts"] == [["30", "eval/answer", "ünïcode ✓ answer"]]

            # Images: newest first, lazily loaded, each from its digest with the token.
            await page.wait_for("[...document.querySelectorAll('#gallery img')]"
                                ".filter((i) => i.alt.startsWith('samples/gen')).every((i) => i.complete && i.naturalWidth > 0)",
                                "the PNGs to load")
            v = await views(page)
            captions = [g["caption"] for g in v["gallery"]]
            assert captions == ["bad/missing · step 40", "bad/html · step 40", "samples/gen · step 30",
                                "samples/photo · step 30", "samples/gen · step 20", "samples/gen · step 10",
                                "bad/large · step 0", "bad/dir · step 0"]
            assert all(g["loading"] == "lazy" for g in v["gallery"])
            by_caption = {g["caption"]: g for g in v["gallery"]}
            for name, step, w, h, fmt, data in run.images:
                g = by_caption["%s · step %d" % (name, step)]
                assert g["src"] == "/media/image?token=%s&digest=%s" % (VIEWER, hashlib.sha256(data).hexdigest())
                if fmt == "png":
                    assert g["natural"] == [w, h], g
            for bad in ("bad/missing · step 40", "bad/html · step 40", "bad/large · step 0", "bad/dir · step 0"):
                assert by_caption[bad]["natural"] == [0, 0]
            assert v["imagesStep"] == "40"
            await set_input(page, "images-step", "2")  # the third step recorded: 20
            v = await views(page)
            assert v["imagesStep"] == "20"
            assert [g["caption"] for g in v["gallery"]] == ["samples/gen · step 20", "samples/gen · step 10",
                                                          "bad/large · step 0", "bad/dir · step 0"]

            # Distributions: bands over steps and the histogram at the chosen step.
            v = await views(page)
            assert v["distNames"] == ["grad/w", "act/h"] and v["distName"] == "grad/w"
            assert v["readout"] == readout(DISTRIBUTIONS[1])
            assert v["readout"].endswith("median 2.667 · p75 3.188 · max 3.5")  # worked by hand
            assert v["histCounts"] == "1 2 3 4"
            assert v["bandsDrawn"] > 200, v["bandsDrawn"]
            await set_input(page, "dist-step", "0")
            v = await views(page)
            assert v["readout"] == readout(DISTRIBUTIONS[0]) and v["histCounts"] == "4 3 2 1"
            await set_input(page, "dist-name", "act/h", "change")
            v = await views(page)
            assert v["readout"] == readout(DISTRIBUTIONS[2]) and v["histCounts"] == "5 5"

            # A text recorded while the page is open appears in the table.
            await set_input(page, "texts-search", "")
            with open(os.path.join(run.dir, "events.jsonl"), "a") as f:
                f.write(json.dumps({"type": "TEXT", "data": {"name": "eval/sample", "step": 60,
                                                             "text": "a later sample"}}) + "\n")
            await page.wait_for("document.getElementById('texts-table').tBodies[0].rows.length === 4",
                                "the text appended to events.jsonl")
            assert (await views(page))["texts"][0] == ["60", "eval/sample", "a later sample"]
        on_page(browser, body)
