"""Frames as the engine reads them: length prefix, event shapes and the
values a JSON document can hold (the engine refuses anything else and then
stops reading the whole run)."""

import argparse
import collections.abc
import dataclasses
import math
import struct
import time
import uuid

import msgpack

from zilk import _wire


def unframe(data):
    (n,) = struct.unpack("<I", data[:4])
    assert n == len(data) - 4
    return msgpack.unpackb(data[4:], raw=False, strict_map_key=False)


class FloatLike:
    def __float__(self):
        return 2.5


class ItemLike:  # a NumPy scalar or a 0-d tensor, as far as configs go
    def item(self):
        return 7


def test_frames_hold_one_event_with_typed_fields():
    rid = uuid.uuid4()
    cases = [
        (_wire.run_started(rid, "p", {"lr": 0.1}, 12.0),
         {"type": "RUN_STARTED", "data": {"run_id": rid.bytes, "project": "p",
                                          "config": {"lr": 0.1}, "start_time_secs": 12.0}}),
        (_wire.metrics_registered([(0, "loss")]),
         {"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}}),
        (_wire.checkpoint(b"ck/\xff.pt", 3),
         {"type": "CHECKPOINT", "data": {"path": "ck/\ufffd.pt", "step": 3}}),
        (_wire.alert("INFO", "m"), {"type": "ALERT", "data": {"severity": "INFO", "message": "m"}}),
        (_wire.alert("INFO", "m", 4),
         {"type": "ALERT", "data": {"severity": "INFO", "message": "m", "step": 4}}),
        (_wire.run_finished(float("nan"), "FAILED"),
         {"type": "RUN_FINISHED", "data": {"duration_secs": 0.0, "reason": "FAILED"}}),
        # never a negative or impossible duration or drop count
        (_wire.run_finished(-3.5, "INTERRUPTED", -2),
         {"type": "RUN_FINISHED", "data": {"duration_secs": 0.0, "reason": "INTERRUPTED"}}),
        (_wire.run_finished(2.5, "COMPLETED", 1 << 70),
         {"type": "RUN_FINISHED", "data": {"duration_secs": 2.5, "reason": "COMPLETED",
                                           "client_dropped": (1 << 64) - 1}}),
    ]
    for event, want in cases:
        before = time.time() - 1e-6  # the stamp is cut to the microsecond
        got = unframe(_wire.frame(event))
        # stamped with the time it was framed, after the content
        assert list(got)[-1] == "time" and before <= got.pop("time") <= time.time(), event
        assert got == want, event
    # run_id travels as a 16-byte bin value, not text
    body = _wire.frame(cases[0][0])[4:]
    assert b"\xc4\x10" + rid.bytes in body


def test_batch_keeps_nan_and_infinities():
    ev = _wire.metrics_batch(5, 1, "EVAL", [(0, math.nan), (1, math.inf), (2, -math.inf)])
    got = unframe(_wire.frame(ev))["data"]
    assert got["step"] == 5 and got["epoch"] == 1 and got["phase"] == "EVAL"
    assert math.isnan(got["values"][0][1])
    assert got["values"][1:] == [[1, math.inf], [2, -math.inf]]


@dataclasses.dataclass
class Opt:
    lr: float = 0.1
    layers: tuple = (64, 64)


class Cfg(collections.abc.Mapping):  # an OmegaConf-like mapping
    def __init__(self, d): self._d = d
    def __getitem__(self, k): return self._d[k]
    def __iter__(self): return iter(self._d)
    def __len__(self): return len(self._d)


def test_config_becomes_a_json_document():
    nested = []
    for _ in range(200):
        nested = [nested]
    cfg = {
        1: "int key",
        "big": 1 << 70,
        "neg": -(1 << 70),
        "bytes": b"\x00ab",
        "set": {3},
        "tuple": (1, 2.5),
        "item": ItemLike(),
        "surrogate": "a\udcff",
        "obj": FloatLike(),
        "deep": nested,
        "dataclass": Opt(),
        "namespace": argparse.Namespace(seed=3),
        "mapping": Cfg({"model": {"depth": 50}}),
        "bytearray": bytearray(b"x"),
    }
    got = unframe(_wire.frame(_wire.config_patch(cfg)))["data"]
    assert got["1"] == "int key"
    assert got["big"] == float(1 << 70) and got["neg"] == -float(1 << 70)
    assert got["bytes"] == "\x00ab"
    assert got["set"] == [3] and got["tuple"] == [1, 2.5]
    assert got["item"] == 7
    assert got["surrogate"] == "a\ufffd"
    assert isinstance(got["obj"], str)
    assert got["dataclass"] == {"lr": 0.1, "layers": [64, 64]}
    assert got["namespace"] == {"seed": 3}
    assert got["mapping"] == {"model": {"depth": 50}}
    assert got["bytearray"] == "x"
    depth, node = 0, got["deep"]
    while isinstance(node, list):
        depth, node = depth + 1, node[0] if node else None
    assert depth <= 70  # cut well inside the engine's nesting limit
