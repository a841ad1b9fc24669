"""Distributions, texts and images: logged by a real client into a real
engine, hostile frames sent by hand, and the commands that read them back."""

import hashlib
import json
import socket
import struct
import subprocess
import zlib

import msgpack
import pytest

from conftest import TIMEOUT, events, of_type, only_run_dir, run_script, script_env, warnings_in
from zilk import _media

PNG_SIG = b"\x89PNG\r\n\x1a\n"


def png_pixels(data):
    """(width, height, channels, rows of bytes) of a PNG this client wrote
    (8-bit, filter 0 on every row)."""
    assert data[:8] == PNG_SIG
    at, idat, ihdr = 8, b"", None
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + n]
        assert struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0] == zlib.crc32(kind + body)
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    w, h, depth, color = ihdr[:4]
    assert depth == 8
    c = {0: 1, 4: 2, 2: 3, 6: 4}[color]
    raw = zlib.decompress(idat)
    rows = [raw[r * (w * c + 1):(r + 1) * (w * c + 1)] for r in range(h)]
    assert all(row[0] == 0 for row in rows)
    return w, h, c, [row[1:] for row in rows]


def zilk(zilk_bin, *args):
    return subprocess.run([zilk_bin, *args], capture_output=True, text=True, timeout=TIMEOUT)


def test_each_kind_is_recorded_and_read_back(tmp_path, zilk_bin):
    pytest.importorskip("numpy")
    jpeg = (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
            b"\xff\xc0\x00\x11\x08\x00\x02\x00\x03\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01")
    (tmp_path / "photo.jpg").write_bytes(jpeg)
    r = run_script(tmp_path, """
        import numpy as np
        run = zilk.init(project="media", log_dir="logs", system_metrics=False)
        for step in range(3):
            run.log({"loss": 1.0 / (step + 1)})
            run.log_histogram("grad/w", np.arange(1000, dtype=np.float32) * (step + 1))
        run.log_histogram("plain", [1, 2, 2, 3, float("nan")], step=10)
        run.log_histogram("pre", np.histogram([0, 1, 2, 3], bins=2))
        run.log_text("eval/sample", "step two: caf\\u00e9\\n\\"quoted\\", comma")
        run.log_image("samples/rgb", np.array([[[255, 0, 0], [0, 255, 0]]], dtype=np.uint8))
        run.log_image("samples/float", np.array([[0.0, 1.0], [0.5, 2.0]]))
        run.log_image("samples/lists", [[0, 128, 255]])
        run.log_image("samples/photo", "photo.jpg")
        run.log_image("samples/bytes", open("photo.jpg", "rb").read(), step=1)
        run.finish()
    """)
    assert r.returncode == 0, r.stderr
    assert warnings_in(r.stderr) == []
    d = only_run_dir(tmp_path / "logs")
    evs = events(d)
    dists = of_type(evs, "DISTRIBUTION")
    assert [(x["name"], x["step"]) for x in dists] == [("grad/w", 0), ("grad/w", 1), ("grad/w", 2),
                                                      ("plain", 10), ("pre", 2)]
    w = dists[2]
    assert len(w["counts"]) == 64 and len(w["edges"]) == 65
    assert sum(w["counts"]) == w["count"] == 1000
    assert (w["min"], w["max"], w["sum"]) == (0.0, 2997.0, 3.0 * 999 * 1000 / 2)
    assert dists[3]["count"] == 4 and dists[3]["min"] == 1 and dists[3]["max"] == 3
    assert dists[4]["counts"] == [2, 2] and dists[4]["edges"] == [0, 1.5, 3]
    texts = of_type(evs, "TEXT")
    assert texts == [{"name": "eval/sample", "step": 2, "text": "step two: caf\u00e9\n\"quoted\", comma"}]

    images = {i["name"]: i for i in of_type(evs, "IMAGE")}
    assert set(images) == {"samples/rgb", "samples/float", "samples/lists", "samples/photo",
                           "samples/bytes"}
    for i in images.values():
        data = (d / "media" / (i["digest"][len("sha256:"):] + (".png" if i["format"] == "png"
                                                               else ".jpg"))).read_bytes()
        assert "sha256:" + hashlib.sha256(data).hexdigest() == i["digest"]
        assert len(data) == i["size"]
    assert png_pixels((d / "media" / (images["samples/rgb"]["digest"][7:] + ".png")).read_bytes()) \
        == (2, 1, 3, [bytes([255, 0, 0, 0, 255, 0])])
    assert png_pixels((d / "media" / (images["samples/float"]["digest"][7:] + ".png")).read_bytes()) \
        == (2, 2, 1, [bytes([0, 255]), bytes([128, 255])])
    assert images["samples/lists"]["width"] == 3 and images["samples/lists"]["height"] == 1
    assert (images["samples/photo"]["format"], images["samples/photo"]["width"],
            images["samples/photo"]["height"]) == ("jpeg", 3, 2)
    assert images["samples/photo"]["digest"] == images["samples/bytes"]["digest"]
    assert len(list((d / "media").iterdir())) == 4  # the JPEG once

    summary = json.loads((d / "summary.json").read_text())
    assert summary["media"] == {"distributions": 5, "texts": 1, "images": 5,
                                "bytes": sum(i["size"] for i in images.values()) + len(
                                    texts[0]["text"].encode()), "dropped": 0}
    listed = json.loads(zilk(zilk_bin, "runs", "--log-dir", str(tmp_path / "logs"), "--json").stdout)
    assert listed["media"] == summary["media"]

    out = zilk(zilk_bin, "export", "distributions", str(d))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "name,step,min,max,sum,count,edges,counts"
    assert lines[-1] == "pre,2,0,3,6,4,0 1.5 3,2 2"
    assert len(lines) == 6
    out = zilk(zilk_bin, "export", "texts", str(d))
    assert out.stdout == 'name,step,text\neval/sample,2,"step two: caf\u00e9\n""quoted"", comma"\n'
    out = zilk(zilk_bin, "export", "texts", "--jsonl", str(d))
    assert [json.loads(l) for l in out.stdout.splitlines()] == texts
    out = zilk(zilk_bin, "export", "images", str(d), str(tmp_path / "gallery"))
    assert out.returncode == 0, out.stderr
    copied = sorted(str(p.relative_to(tmp_path / "gallery")) for p in (tmp_path / "gallery").rglob("*")
                    if p.is_file())
    assert copied == ["samples/bytes/1.jpg", "samples/float/2.png", "samples/lists/2.png",
                      "samples/photo/2.jpg", "samples/rgb/2.png"]
    assert (tmp_path / "gallery/samples/photo/2.jpg").read_bytes() == jpeg


def frame(event):
    body = msgpack.packb(event, use_bin_type=True)
    return struct.pack("<I", len(body)) + body


def png_head(w, h):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return PNG_SIG + struct.pack(">I", 13) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))


# Each is sent between two good metric batches; the engine drops and counts
# it and records everything else.
HOSTILE = [
    ("edges that do not ascend", "DISTRIBUTION",
     {"name": "h", "step": 0, "edges": [0.0, 2.0, 1.0], "counts": [1, 1], "min": 0.0, "max": 1.0,
      "sum": 1.0, "count": 2}),
    ("counts that overflow", "DISTRIBUTION",
     {"name": "h", "step": 0, "edges": [0.0, 1.0, 2.0], "counts": [(1 << 64) - 1, (1 << 64) - 1],
      "min": 0.0, "max": 2.0, "sum": 1.0, "count": 2}),
    ("text that is not UTF-8", "TEXT", {"name": "t", "step": 0, "text": b"\xff\xfe"}),
    ("a GIF said to be a PNG", "IMAGE",
     {"name": "i", "step": 0, "width": 1, "height": 1, "data": b"GIF89a\x01\x00\x01\x00"}),
    ("dimensions that lie", "IMAGE",
     {"name": "i", "step": 0, "width": 1, "height": 1, "data": png_head(2, 2)}),
    ("a decompression bomb", "IMAGE",
     {"name": "i", "step": 0, "width": 16384, "height": 16384, "data": png_head(16384, 16384)}),
    ("a name that climbs", "IMAGE",
     {"name": "../../outside", "step": 0, "width": 1, "height": 1, "data": png_head(1, 1)}),
    ("an absolute name", "TEXT", {"name": "/etc/passwd", "step": 0, "text": "x"}),
]


def test_hostile_frames_are_counted_drops_and_nothing_else_is_lost(tmp_path, zilk_bin):
    sock_path = str(tmp_path / "engine.sock")
    proc = subprocess.Popen([zilk_bin, "engine", "--project", "hostile", "--socket", sock_path,
                             "--log-dir", str(tmp_path / "logs"), "--system-metrics", "off"],
                            stderr=subprocess.PIPE, text=True)
    # It names its run once it listens (the socket's file is there before).
    banner = proc.stderr.readline()
    assert banner.startswith("zilk engine listening on "), banner
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.sendall(frame({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}}))
    for k, (_, tag, data) in enumerate(HOSTILE):
        data = dict(data, step=k)
        s.sendall(frame({"type": "METRICS_BATCH",
                         "data": {"step": k, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}}))
        s.sendall(frame({"type": tag, "data": data}))
        s.sendall(frame({"type": "TEXT", "data": {"name": "after", "step": k, "text": "ok"}}))
    s.sendall(frame({"type": "RUN_FINISHED", "data": {"duration_secs": 1.0, "reason": "COMPLETED"}}))
    s.close()
    _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    d = only_run_dir(tmp_path / "logs")
    evs = events(d)
    assert len(of_type(evs, "METRICS_BATCH")) == len(HOSTILE)
    assert [t["step"] for t in of_type(evs, "TEXT")] == list(range(len(HOSTILE)))
    assert of_type(evs, "IMAGE") == [] and of_type(evs, "DISTRIBUTION") == []
    summary = json.loads((d / "summary.json").read_text())
    assert summary["reason"] == "COMPLETED" and summary["dropped"] == 0
    assert summary["media"]["dropped"] == len(HOSTILE)
    assert summary["media"]["texts"] == len(HOSTILE)
    assert not (tmp_path / "outside").exists() and not (d / "media").exists()
    said = [l for l in err.splitlines() if l.startswith("zilk: warning:")]
    for what, want in [("edges that do not ascend", "do not ascend"),
                       ("counts that overflow", "beyond 2^53"),
                       ("text that is not UTF-8", "not UTF-8"),
                       ("a GIF said to be a PNG", "neither PNG nor JPEG"),
                       ("dimensions that lie", "said to be 1x1 whose png header says 2x2"),
                       ("a decompression bomb", "16384x16384 pixels"),
                       ("a name that climbs", "not a relative path")]:
        assert any(want in l for l in said), (what, said)


def test_limits_from_init_drop_and_count_the_rest(tmp_path):
    r = run_script(tmp_path, """
        run = zilk.init(project="lim", log_dir="logs", system_metrics=False, media_max_count=2)
        for step in range(5):
            run.log({"loss": 1.0})
            run.log_text("t", "sample %d" % step)
        run.finish()
    """)
    assert r.returncode == 0, r.stderr
    d = only_run_dir(tmp_path / "logs")
    assert [t["text"] for t in of_type(events(d), "TEXT")] == ["sample 0", "sample 1"]
    assert len(of_type(events(d), "METRICS_BATCH")) == 5
    media = json.loads((d / "summary.json").read_text())["media"]
    assert (media["texts"], media["dropped"]) == (2, 3)
    assert sum("media limit" in l for l in r.stderr.splitlines()) == 1


def test_without_numpy_nothing_imports_it(tmp_path):
    r = run_script(tmp_path, """
        run = zilk.init(project="plain", log_dir="logs", system_metrics=False)
        run.log_histogram("h", [0.5, 1.5, 1.5], buckets=2)
        run.log_image("i", [[[1, 2, 3, 4]]])
        run.log_text("t", "x" * 70000)
        run.finish()
        assert "numpy" not in sys.modules
    """)
    assert r.returncode == 0, r.stderr
    evs = events(only_run_dir(tmp_path / "logs"))
    assert of_type(evs, "DISTRIBUTION")[0]["counts"] == [1, 2]
    assert of_type(evs, "IMAGE")[0]["width"] == 1
    assert len(of_type(evs, "TEXT")[0]["text"]) == _media.MAX_TEXT_BYTES
    assert len(warnings_in(r.stderr)) == 1 and "cut" in r.stderr


def test_histograms_match_numpy():
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    for values in (rng.normal(size=5000), rng.integers(0, 5, size=100).astype(float),
                   np.array([1e16, 1e16 + 2]), np.full(7, 3.0)):
        edges, counts, lo, hi, total, count = _media.histogram(values)
        plain = _media.histogram(values.tolist())
        assert sum(counts) == count == len(values)
        assert all(b > a for a, b in zip(edges, edges[1:]))
        assert (lo, hi) == (values.min(), values.max())
        p_edges, p_counts, p_lo, p_hi, _, p_count = plain
        assert sum(p_counts) == p_count == count and (p_lo, p_hi) == (lo, hi)
        assert all(b > a for a, b in zip(p_edges, p_edges[1:]))


def test_a_continued_run_counts_its_earlier_media(tmp_path):
    first = run_script(tmp_path, """
        run = zilk.init(project="again", log_dir="logs", system_metrics=False)
        run.log({"loss": 1.0})
        run.log_text("t", "first")
        run.log_text("t", "second")
        run.finish("INTERRUPTED")
    """)
    assert first.returncode == 0, first.stderr
    again = run_script(tmp_path, """
        run = zilk.init(project="again", log_dir="logs", system_metrics=False, resume=True,
                        media_max_count=3)
        run.log({"loss": 0.5}, step=1)
        run.log_text("t", "third")
        run.log_text("t", "fourth")
        run.finish()
    """)
    assert again.returncode == 0, again.stderr
    d = only_run_dir(tmp_path / "logs")
    assert [t["text"] for t in of_type(events(d), "TEXT")] == ["first", "second", "third"]
    media = json.loads((d / "summary.json").read_text())["media"]
    assert (media["texts"], media["dropped"]) == (3, 1)


class FakeTensor:
    """What the client uses of a torch tensor (torch is not needed here)."""

    def __init__(self, values):
        self.values = values

    def detach(self):
        return self

    def cpu(self):
        return self

    def numpy(self):
        import numpy
        return numpy.array(self.values)


def test_tensors_go_through_numpy():
    pytest.importorskip("numpy")
    edges, counts, lo, hi, total, count = _media.histogram(FakeTensor([[1.0, 2.0], [3.0, 4.0]]), 2)
    assert (edges, counts, lo, hi, total, count) == ([1.0, 2.5, 4.0], [2, 2], 1.0, 4.0, 10.0, 4)
    data, w, h = _media.array_png(FakeTensor([[[0.0, 0.5, 1.0]]]))
    assert (w, h) == (1, 1) and png_pixels(data) == (1, 1, 3, [bytes([0, 128, 255])])


def test_an_image_too_large_is_not_sent_but_counted(tmp_path):
    r = run_script(tmp_path, """
        big = b"\\x89PNG\\r\\n\\x1a\\n" + bytes(9 << 20)
        open("big.png", "wb").write(big)
        run = zilk.init(project="big", log_dir="logs", system_metrics=False)
        run.log({"loss": 1.0})
        run.log_image("from_bytes", big)
        run.log_image("from_file", "big.png")
        run.finish()
    """)
    assert r.returncode == 0, r.stderr
    d = only_run_dir(tmp_path / "logs")
    assert of_type(events(d), "IMAGE") == [] and len(of_type(events(d), "METRICS_BATCH")) == 1
    media = json.loads((d / "summary.json").read_text())["media"]
    assert (media["images"], media["dropped"]) == (0, 2)
    assert "an image of %d bytes (at most 8388608)" % (8 + (9 << 20)) in r.stderr


def test_limits_from_the_environment(tmp_path):
    # As `zilk slurm-wrap --all-ranks --media-max-count 1 -- srun ...` passes them on.
    r = run_script(tmp_path, """
        run = zilk.init(project="env", log_dir="logs", system_metrics=False)
        run.log_text("t", "kept")
        run.log_text("t", "dropped")
        run.finish()
    """, env=script_env({"ZILK_MEDIA_MAX_COUNT": "1"}))
    assert r.returncode == 0, r.stderr
    d = only_run_dir(tmp_path / "logs")
    assert [t["text"] for t in of_type(events(d), "TEXT")] == ["kept"]
