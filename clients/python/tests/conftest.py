"""Helpers for the client's end-to-end tests: each test runs a small training
script in its own Python process (the client installs signal and exit hooks)
against the real zilk program, then reads the run directory it left."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

CLIENT_DIR = pathlib.Path(__file__).resolve().parents[1]
REPO_DIR = CLIENT_DIR.parents[1]
sys.path.insert(0, str(CLIENT_DIR))  # the package as the scripts import it

TIMEOUT = 120  # generous: the machine may be loaded; no test relies on speed


def find_zilk():
    explicit = os.environ.get("ZILK_BIN")
    if explicit:
        return explicit
    built = REPO_DIR / "build" / "zilk"
    return str(built) if built.exists() else None


@pytest.fixture
def zilk_bin():
    path = find_zilk()
    if path is None:
        pytest.skip("no zilk program: set ZILK_BIN or build build/zilk")
    return path


def script_env(extra=None, drop=()):
    env = dict(os.environ)
    for name in ("ZILK_MODE", "ZILK_SOCKET", "RANK", "SLURM_PROCID") + tuple(drop):
        env.pop(name, None)
    env["PYTHONPATH"] = str(CLIENT_DIR)
    env.update(extra or {})
    return env


def write_script(tmp_path, body, name="train.py"):
    path = tmp_path / name
    path.write_text("import os, sys, math, signal, time\nimport zilk\n" + textwrap.dedent(body))
    return path


def run_script(tmp_path, body, env=None, args=None, **kw):
    """Runs `body` as a script in `tmp_path`; returns the CompletedProcess."""
    path = write_script(tmp_path, body)
    argv = args(path) if args else [sys.executable, str(path)]
    return subprocess.run(argv, cwd=tmp_path, env=env or script_env(), capture_output=True,
                          text=True, timeout=TIMEOUT, **kw)


def run_dirs(log_dir):
    log_dir = pathlib.Path(log_dir)
    return sorted(p for p in log_dir.iterdir() if p.is_dir()) if log_dir.exists() else []


def only_run_dir(log_dir):
    dirs = run_dirs(log_dir)
    assert len(dirs) == 1, dirs
    return dirs[0]


def events(run_dir):
    lines = (pathlib.Path(run_dir) / "events.jsonl").read_text().splitlines()
    return [json.loads(line) for line in lines]


def of_type(evs, tag):
    return [e["data"] for e in evs if e["type"] == tag]


def warnings_in(stderr):
    return [l for l in stderr.splitlines() if l.startswith("zilk: warning:")]
