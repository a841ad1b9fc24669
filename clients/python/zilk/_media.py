"""Distributions, texts and images as the engine takes them.

Bucketing, PNG encoding and image headers, with the standard library alone;
NumPy arrays (and tensors, through NumPy) are used when NumPy is installed,
and never imported otherwise. The bounds are the engine's (README.md): what
breaks them is refused there and counted, so the client sends nothing it
knows the engine would refuse.
"""

import math
import struct
import sys
import zlib

MAX_BUCKETS = 4096
MAX_TEXT_BYTES = 64 * 1024
MAX_IMAGE_BYTES = 8 * 1024 * 1024
MAX_IMAGE_SIDE = 16384
MAX_IMAGE_PIXELS = 1 << 24

_PNG = b"\x89PNG\r\n\x1a\n"


def _numpy():
    # Only when the caller's program has imported it: never a cost otherwise.
    return sys.modules.get("numpy")


def _array_like(value):
    return not isinstance(value, (list, tuple, str, bytes)) and (
        hasattr(value, "__array__") or (hasattr(value, "detach") and hasattr(value, "numpy")))


def _as_array(value):
    """`value` as a NumPy array when it is one or a tensor; else None. NumPy
    is imported only for a value that is array-like (a tensor handed over by
    a program that has not imported NumPy itself)."""
    np = _numpy()
    if np is None:
        if not _array_like(value):
            return None
        try:
            import numpy as np
        except ImportError:
            return None
    if isinstance(value, np.ndarray):
        return value
    if hasattr(value, "detach") and hasattr(value, "cpu"):  # a torch tensor
        try:
            return value.detach().cpu().numpy()
        except Exception:
            return None
    if hasattr(value, "__array__") and not isinstance(value, (list, tuple)):
        try:
            return np.asarray(value)
        except Exception:
            return None
    return None


def _ascending(edges):
    return all(b > a for a, b in zip(edges, edges[1:]))


def histogram(values_or_counts, buckets=64):
    """(edges, counts, min, max, sum, count) of values, or of a pair
    (counts, edges) already bucketed (what numpy.histogram returns)."""
    buckets = max(1, min(int(buckets), MAX_BUCKETS))
    if (isinstance(values_or_counts, tuple) and len(values_or_counts) == 2
            and len(values_or_counts[1]) == len(values_or_counts[0]) + 1):
        counts, edges = values_or_counts
        counts = [int(c) for c in _tolist(counts)]
        edges = [float(e) for e in _tolist(edges)]
        total = sum(counts)
        s = math.fsum(c * (a + b) for c, a, b in zip(counts, edges, edges[1:])) / 2
        return edges, counts, edges[0], edges[-1], s, total
    arr = _as_array(values_or_counts)
    if arr is not None:
        np = _numpy()
        arr = arr.ravel()
        if arr.dtype.kind not in "iuf":
            arr = arr.astype(np.float64)
        if arr.dtype.kind == "f":
            finite = np.isfinite(arr)
            if not finite.all():
                arr = arr[finite]
        if arr.size == 0:
            return [0.0, 1.0], [0], 0.0, 0.0, 0.0, 0
        lo, hi = float(arr.min()), float(arr.max())
        n = buckets
        while True:
            # The range given, so that NumPy does not find it again.
            counts, edges = np.histogram(arr, bins=n, range=(lo, hi) if hi > lo else None)
            edges = edges.tolist()
            if n == 1 or _ascending(edges):
                break
            n = max(1, n // 2)
        return edges, counts.tolist(), lo, hi, float(arr.sum(dtype=np.float64)), int(arr.size)
    values = [float(v) for v in values_or_counts]
    values = [v for v in values if math.isfinite(v)]
    if not values:
        return [0.0, 1.0], [0], 0.0, 0.0, 0.0, 0
    lo, hi = min(values), max(values)
    a, b = (lo - 0.5, hi + 0.5) if hi == lo else (lo, hi)
    n = buckets
    while True:
        edges = [a + (b - a) * i / n for i in range(n)] + [b]
        if n == 1 or _ascending(edges):
            break
        n = max(1, n // 2)
    counts = [0] * n
    scale = n / (b - a)
    for v in values:
        i = min(n - 1, max(0, int((v - a) * scale)))
        while i > 0 and v < edges[i]:
            i -= 1
        while i + 1 < n and v >= edges[i + 1]:
            i += 1
        counts[i] += 1
    return edges, counts, lo, hi, math.fsum(values), len(values)


def _tolist(x):
    return x.tolist() if hasattr(x, "tolist") else list(x)


def clip_text(text):
    """`text` (valid UTF-8 text) cut to MAX_TEXT_BYTES at a character
    boundary; and whether it was cut."""
    data = text.encode("utf-8")
    if len(data) <= MAX_TEXT_BYTES:
        return text, False
    return data[:MAX_TEXT_BYTES].decode("utf-8", "ignore"), True


def image_size(data):
    """(format, width, height) from PNG or JPEG bytes; None when they are
    neither."""
    if data[:8] == _PNG and len(data) >= 24 and data[12:16] == b"IHDR":
        w, h = struct.unpack(">II", data[16:24])
        return "png", w, h
    if data[:3] == b"\xff\xd8\xff":
        at = 2
        while at + 4 <= len(data):
            if data[at] != 0xFF:
                return None
            marker = data[at + 1]
            if marker == 0xFF:
                at += 1
                continue
            if marker == 0x01 or 0xD0 <= marker <= 0xD7:
                at += 2
                continue
            if marker in (0xD9, 0xDA):
                return None
            length = struct.unpack(">H", data[at + 2:at + 4])[0]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                if at + 9 > len(data):
                    return None
                h, w = struct.unpack(">HH", data[at + 5:at + 9])
                return "jpeg", w, h
            at += 2 + length
    return None


def _chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def encode_png(width, height, channels, rows):
    """A PNG of 8-bit pixels: `rows` the raw scanlines, each one filter byte
    (0) and width * channels bytes."""
    color = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    ihdr = struct.pack(">IIBBBBB", width, height, 8, color, 0, 0, 0)
    return (_PNG + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(rows, 6))
            + _chunk(b"IEND", b""))


def array_png(image):
    """(png bytes, width, height) of an HxW or HxWxC (C of 1 to 4) array of
    uint8 or floats in [0, 1] (NumPy, a tensor, or nested lists)."""
    arr = _as_array(image)
    if arr is not None:
        np = _numpy()
        if arr.ndim == 2:
            arr = arr[:, :, None]
        if arr.ndim != 3 or not 1 <= arr.shape[2] <= 4:
            raise ValueError("an image array must be HxW or HxWxC with C of 1 to 4, not %s"
                             % (tuple(arr.shape),))
        if arr.dtype != np.uint8:
            if arr.dtype.kind == "f":
                arr = np.nan_to_num(arr, nan=0.0, posinf=1.0, neginf=0.0)
                arr = (np.clip(arr, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
            else:
                arr = np.clip(arr, 0, 255).astype(np.uint8)
        h, w, c = arr.shape
        _check_side(w, h)
        rows = np.zeros((h, w * c + 1), dtype=np.uint8)
        rows[:, 1:] = arr.reshape(h, w * c)
        return encode_png(w, h, c, rows.tobytes()), w, h
    rows_in = list(image)
    h = len(rows_in)
    w = len(rows_in[0]) if h else 0
    first = rows_in[0][0] if h and w else 0
    c = len(first) if isinstance(first, (list, tuple)) else 1
    if not h or not w or not 1 <= c <= 4:
        raise ValueError("an image must be HxW or HxWxC with C of 1 to 4")
    _check_side(w, h)

    def byte(v):
        if isinstance(v, float):
            v = 0.0 if v != v else v
            return max(0, min(255, int(v * 255.0 + 0.5)))
        return max(0, min(255, int(v)))

    out = bytearray()
    for row in rows_in:
        if len(row) != w:
            raise ValueError("the rows of an image must have the same length")
        out.append(0)
        for px in row:
            if c == 1:
                out.append(byte(px[0] if isinstance(px, (list, tuple)) else px))
            else:
                out.extend(byte(v) for v in px)
    return encode_png(w, h, c, bytes(out)), w, h


def _check_side(w, h):
    if w > MAX_IMAGE_SIDE or h > MAX_IMAGE_SIDE or w * h > MAX_IMAGE_PIXELS:
        raise ValueError("an image of %dx%d pixels is larger than the engine keeps (at most %d "
                         "a side and %d in all)" % (w, h, MAX_IMAGE_SIDE, MAX_IMAGE_PIXELS))
