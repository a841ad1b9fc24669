"""Event frames of the zilk socket transport.

A frame is a 4-byte little-endian body length followed by one MessagePack
document holding one event: a map {"type": TAG, "data": PAYLOAD, "time": T},
T the wall-clock time the event was made (seconds since the Unix epoch). Every
function here returns bytes the engine accepts; values it would refuse
(non-UTF-8 text, integers outside 64 bits, bin values inside a JSON value,
maps with non-text keys) are turned into accepted ones before packing,
because one refused frame ends the engine's connection for the whole run.
"""

import argparse
import collections.abc
import dataclasses
import math
import os
import struct
import time

import msgpack

MAX_BODY = 1 << 24  # the engine refuses longer bodies

PHASES = ("TRAIN", "EVAL", "TEST", "CHECKPOINT", "WARMUP")
SEVERITIES = ("INFO", "WARNING", "CRITICAL")
REASONS = ("COMPLETED", "INTERRUPTED", "FAILED")

_U64_MAX = (1 << 64) - 1
_I64_MIN = -(1 << 63)
_MAX_DEPTH = 64  # well below the engine's nesting limit

_length = struct.Struct("<I").pack


def _packer():
    return msgpack.Packer(use_bin_type=True, autoreset=True)


def now():
    """The wall clock in whole microseconds, as an event's time."""
    return time.time_ns() // 1000 / 1e6


def frame(event, packer=None):
    """One frame for `event` (a dict with "type" and "data"), with the time
    it is framed (seconds since the Unix epoch) as its "time" unless it has
    one: the time the engine records for it. Older engines skip the key."""
    if "time" not in event:
        event = dict(event, time=now())
    body = (packer or _packer()).pack(event)
    if len(body) > MAX_BODY:
        raise ValueError("event of %d bytes is larger than a frame may be" % len(body))
    return _length(len(body)) + body


def text(value):
    """`value` as a str that encodes to valid UTF-8."""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    elif not isinstance(value, str):
        value = str(value)
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:  # lone surrogates, e.g. from os.fsdecode
        value = "".join("\ufffd" if "\ud800" <= c <= "\udfff" else c for c in value)
    return value


def path_text(path):
    """A checkpoint path (str, bytes or os.PathLike) as text."""
    try:
        path = os.fspath(path)
    except TypeError:
        pass
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    return text(path)


def json_value(value, depth=0):
    """`value` as a document of JSON kinds: dict with text keys, list, text,
    int within 64 bits, float, bool or None. Mappings, sequences, sets,
    argparse namespaces and dataclasses become dicts and lists; NumPy-like
    scalars and arrays their numbers; other objects their text; nesting
    deeper than the engine could take becomes text."""
    if value is None or isinstance(value, (bool, float, str)):
        return text(value) if isinstance(value, str) else value
    if isinstance(value, int):
        return value if _I64_MIN <= value <= _U64_MAX else float(value)
    if depth >= _MAX_DEPTH:
        return text(repr(value))
    if isinstance(value, (bytes, bytearray)):
        return text(bytes(value))
    if isinstance(value, collections.abc.Mapping):  # dict, OmegaConf and the like
        return {text(k): json_value(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (collections.abc.Sequence, collections.abc.Set)):
        return [json_value(v, depth + 1) for v in value]
    if isinstance(value, argparse.Namespace):
        return json_value(vars(value), depth + 1)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return json_value({f.name: getattr(value, f.name) for f in dataclasses.fields(value)},
                          depth + 1)
    if isinstance(value, os.PathLike):
        return path_text(value)
    if hasattr(value, "item") and callable(value.item):  # NumPy scalar, 0-d tensor
        try:
            item = value.item()
        except Exception:
            item = None
        if item is not None and item is not value and not hasattr(item, "item"):
            return json_value(item, depth + 1)
    if hasattr(value, "tolist") and callable(value.tolist):  # arrays
        try:
            return json_value(value.tolist(), depth + 1)
        except Exception:
            pass
    return text(value)


def run_started(run_id, project, config, start_time_secs, name=None, tags=None, notes=None,
                alerts=None):
    """The run's start; the context keys (name, tags, notes, alerts) are sent
    only when given, so engines that do not know them read the same event."""
    data = {"run_id": run_id.bytes, "project": text(project),
            "config": json_value(config), "start_time_secs": float(start_time_secs)}
    if name is not None:
        data["name"] = text(name)
    if tags:
        data["tags"] = [text(t) for t in tags]
    if notes is not None:
        data["notes"] = text(notes)
    if alerts is not None:
        data["alerts"] = alert_settings(alerts)
    return {"type": "RUN_STARTED", "data": data}


def alert_settings(alerts):
    """Per-metric anomaly detector settings: name -> None (off) or {"z": n}
    (a bare number is taken as z)."""
    if not isinstance(alerts, dict):
        raise TypeError("alerts must be a dict of metric name -> None or {'z': number}")
    out = {}
    for name, setting in alerts.items():
        if setting is None:
            out[text(name)] = None
            continue
        if isinstance(setting, dict):
            unknown = set(setting) - {"z"}
            if unknown or "z" not in setting:
                raise ValueError("alert setting of %r must be None or {'z': number}" % (name,))
            setting = setting["z"]
        if isinstance(setting, bool) or not isinstance(setting, (int, float)):
            raise TypeError("alert threshold of %r must be a number" % (name,))
        out[text(name)] = {"z": float(setting)}
    return out


def metrics_registered(names):
    """`names`: list of (id, text) pairs."""
    return {"type": "METRICS_REGISTERED", "data": {"names": names}}


def metrics_batch(step, epoch, phase, values):
    """`values`: list of (id, float) pairs; `phase` a wire name."""
    return {"type": "METRICS_BATCH",
            "data": {"step": step, "epoch": epoch, "phase": phase, "values": values}}


def phase_change(phase):
    return {"type": "PHASE_CHANGE", "data": phase}


def checkpoint(path, step):
    return {"type": "CHECKPOINT", "data": {"path": path_text(path), "step": step}}


def config_patch(patch):
    return {"type": "CONFIG_PATCH", "data": json_value(patch)}


def alert(severity, message, step=None):
    data = {"severity": severity, "message": text(message)}
    if step is not None:
        data["step"] = step
    return {"type": "ALERT", "data": data}


def run_finished(duration_secs, reason, client_dropped=0):
    """The run's end. A duration that is not a finite non-negative number is
    sent as 0; the drop count is kept within 0 and 2^64-1."""
    d = float(duration_secs)
    data = {"duration_secs": d if math.isfinite(d) and d >= 0 else 0.0, "reason": reason}
    n = min(max(int(client_dropped), 0), _U64_MAX)
    if n:
        # What the client could not send: the engine counts it in the run's
        # `dropped`, so the record says what was lost, not only stderr.
        data["client_dropped"] = n
    return {"type": "RUN_FINISHED", "data": data}


def distribution(name, step, edges, counts, lo, hi, total, count):
    return {"type": "DISTRIBUTION",
            "data": {"name": text(name), "step": step, "edges": edges, "counts": counts,
                     "min": lo, "max": hi, "sum": total, "count": count}}


def text_sample(name, step, value):
    return {"type": "TEXT", "data": {"name": text(name), "step": step, "text": value}}


def image(name, step, width, height, data, size=None):
    """PNG or JPEG `data`; an image too large to send goes as its `size`
    alone (and no bytes), for the engine to count."""
    d = {"name": text(name), "step": step, "width": width, "height": height, "data": data}
    if size is not None:
        d["size"] = size
    return {"type": "IMAGE", "data": d}


_BATCH_TAG = b"\xadMETRICS_BATCH"  # a frame's type, after its length and "type" key


def is_batch(frame):
    """Whether `frame` (as `frame` and BatchLayout make them) holds a
    METRICS_BATCH."""
    return frame.startswith(_BATCH_TAG, 10)


class BatchLayout:
    """Fixed-width METRICS_BATCH frames for one set of metric ids, packed by
    a single `struct` call on the training thread.

    The map puts `phase` first (field order is free on the wire) so that the
    only part of variable length sits in a prefix fixed per phase; step and
    epoch always take their 8- and 4-byte forms, so the whole frame, length
    included, is known but for the numbers. `struct`'s "d" converts each
    value like `float()` (NumPy scalars and 0-d tensors included) and keeps
    NaN and infinities; a value it cannot convert raises, and the caller then
    takes the per-value path.
    """

    __slots__ = ("_template", "_values_end", "_by_phase", "sizes")

    def __init__(self, ids):
        n = len(ids)
        if n < 16:
            count = bytes([0x90 | n])
        elif n < 1 << 16:
            count = b"\xdc" + struct.pack(">H", n)
        else:
            count = b"\xdd" + struct.pack(">I", n)
        epoch_key = b"\xa5epoch\xce"
        values_key = b"\xa6values" + count
        # Each pair: array of 2, the id as uint16, then the value as float64;
        # the five bytes before the value are one "5s" argument. The time
        # follows the content, its key and float64 marker one "6s".
        rest = "Q%dsI%ds" % (len(epoch_key), len(values_key)) + "5sd" * n + "6sd"
        template = [b"", 0, epoch_key, 0, values_key]
        for i in ids:
            template += (b"\x92\xcd" + struct.pack(">H", i) + b"\xcb", 0.0)
        template += (b"\xa4time\xcb", 0.0)
        self._template = template
        self._values_end = 6 + 2 * n
        self._by_phase = {}
        self.sizes = {}  # phase -> the length of its frames (none: too long for a frame)
        for p in PHASES:
            head = (b"\x83\xa4type\xadMETRICS_BATCH\xa4data\x84\xa5phase"
                    + bytes([0xA0 | len(p)]) + p.encode() + b"\xa4step\xcf")
            st = struct.Struct(">%ds" % (4 + len(head)) + rest)
            body_len = st.size - 4
            if body_len <= MAX_BODY:
                self._by_phase[p] = (st, _length(body_len) + head)
                self.sizes[p] = st.size

    def frame(self, step, epoch, phase, values):
        """The frame for `values` (a sequence in the layout's id order);
        raises (struct.error, TypeError, OverflowError, KeyError) when a value
        is not a number or the frame would be too long."""
        st, prefix = self._by_phase[phase]
        flat = self._template.copy()
        flat[0] = prefix
        flat[1] = step
        flat[3] = epoch
        flat[6:self._values_end:2] = values
        flat[-1] = now()
        return st.pack(*flat)
