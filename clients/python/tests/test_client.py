"""The client end to end: a training script in its own process, the real
zilk program, and the run directory it leaves."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from conftest import (TIMEOUT, events, of_type, only_run_dir, run_dirs, run_script,
                      script_env, warnings_in, write_script)


def read_json(path):
    return json.loads(pathlib.Path(path).read_text())


def own_env(zilk_bin, **extra):
    return script_env(dict({"ZILK_BIN": zilk_bin}, **extra))


def assert_well_formed(evs, reason):
    assert evs[0]["type"] == "RUN_STARTED"
    assert evs[-1]["type"] == "RUN_FINISHED"
    assert evs[-1]["data"]["reason"] == reason
    assert evs[-1]["data"]["duration_secs"] >= 0
    assert len(of_type(evs, "RUN_STARTED")) == 1 and len(of_type(evs, "RUN_FINISHED")) == 1


FULL_RUN = """
class Scalar:  # what a NumPy scalar or a 0-d tensor offers
    def __init__(self, v): self.v = v
    def __float__(self): return self.v

with zilk.init(project="resnet", config={"lr": 3e-4, "layers": [1, 2]}, total_steps=10) as run:
    print(run.run_dir)
    for i in range(4):
        run.log({"loss": 1.0 / (i + 1), "lr": 3e-4, "count": i})
    run.log({"loss": float("nan"), "up": math.inf, "down": -math.inf, "np": Scalar(0.25)})
    run.phase("eval")
    run.phase("BOGUS")
    run.log({"acc": 0.9}, epoch=2)
    run.log({"acc": 0.95}, step=100, phase="TEST")
    run.checkpoint(os.path.join("ckpt", "step_100.pt"))
    run.alert("loss is NaN", severity="CRITICAL", step=4)
    run.alert("plain")
    run.config_patch({"lr": 1e-4})
    run.log({"loss": "not a number", "lr": 1e-4})
print("after", run.recording, run.finished, run.dropped)
"""


def test_own_engine_records_every_event(tmp_path, zilk_bin):
    r = run_script(tmp_path, FULL_RUN, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    run_dir = only_run_dir(tmp_path / "logs")
    assert run_dir.name.startswith("resnet_")
    assert r.stdout.splitlines()[0] == str(run_dir)
    assert r.stdout.splitlines()[1] == "after False True 0"
    # one warning each for the bad phase and the bad value; nothing else
    warns = warnings_in(r.stderr)
    assert len(warns) == 2, r.stderr
    assert "BOGUS" in warns[0] and "not a number" in warns[1]

    evs = events(run_dir)
    assert_well_formed(evs, "COMPLETED")
    meta = evs[0]["data"]
    assert meta["project"] == "resnet"
    assert meta["config"] == {"layers": [1, 2], "lr": 3e-4, "total_steps": 10}
    assert len(meta["run_id"]) == 36 and meta["start_time_secs"] > 1e9

    names = {}
    for reg in of_type(evs, "METRICS_REGISTERED"):
        for i, name in reg["names"]:
            assert i not in names
            names[i] = name
    assert sorted(names.values()) == ["acc", "count", "down", "loss", "lr", "np", "up"]
    batches = [(b["step"], b["epoch"], b["phase"], {names[i]: v for i, v in b["values"]})
               for b in of_type(evs, "METRICS_BATCH")]
    assert batches == [
        (0, 0, "TRAIN", {"loss": 1.0, "lr": 3e-4, "count": 0.0}),
        (1, 0, "TRAIN", {"loss": 0.5, "lr": 3e-4, "count": 1.0}),
        (2, 0, "TRAIN", {"loss": 1 / 3, "lr": 3e-4, "count": 2.0}),
        (3, 0, "TRAIN", {"loss": 0.25, "lr": 3e-4, "count": 3.0}),
        # events.jsonl writes NaN and infinities as null
        (4, 0, "TRAIN", {"loss": None, "up": None, "down": None, "np": 0.25}),
        # outside training, at the last training step unless given one
        (4, 2, "EVAL", {"acc": 0.9}),
        (100, 2, "TEST", {"acc": 0.95}),
        (4, 2, "EVAL", {"lr": 1e-4}),
    ]
    assert of_type(evs, "PHASE_CHANGE") == ["EVAL"]
    assert of_type(evs, "CHECKPOINT") == [{"path": "ckpt/step_100.pt", "step": 4}]
    alerts = of_type(evs, "ALERT")
    assert [a for a in alerts if "you may want to" not in a["message"]] == [
        {"severity": "CRITICAL", "message": "loss is NaN", "step": 4},
        {"severity": "WARNING", "message": "plain"}]
    # the engine's own: one per non-finite value
    assert sorted(a["message"].split(" became ")[0] for a in alerts
                  if "you may want to" in a["message"]) == ["down", "loss", "up"]
    assert of_type(evs, "CONFIG_PATCH") == [{"lr": 1e-4}]

    # the run's other files, from the same events
    run_meta = read_json(run_dir / "run.meta")
    assert run_meta["run_id"] == meta["run_id"] and run_meta["project"] == "resnet"
    assert run_meta["start_time_secs"] == meta["start_time_secs"]
    assert read_json(run_dir / "config.json") == dict(meta["config"], lr=1e-4)  # with its patch
    rows = [json.loads(l) for l in (run_dir / "metrics.jsonl").read_text().splitlines()]
    assert [(r["step"], r["epoch"], r["phase"], r["values"]) for r in rows] == batches
    summary = read_json(run_dir / "summary.json")
    assert summary["reason"] == "COMPLETED" and summary["run_id"] == meta["run_id"]


def test_slurm_wrap_mode_uses_the_wrappers_socket(tmp_path, zilk_bin):
    body = """
    with zilk.init(project="demo", config={"seed": 1}) as run:
        print(run.run_dir == os.environ.get("ZILK_RUN_DIR"), os.environ["ZILK_MODE"])
        for i in range(3):
            run.log({"loss": 3.0 - i})
    """
    logs = tmp_path / "runs"
    r = run_script(tmp_path, body, env=script_env({"ZILK_BIN": "/nonexistent/zilk"}),
                   args=lambda p: [zilk_bin, "slurm-wrap", "--project", "demo", "--log-dir",
                                   str(logs), "--", sys.executable, str(p)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True sidecar"  # no engine of its own: the wrapper's run
    assert warnings_in(r.stderr) == []
    assert not (tmp_path / "logs").exists()
    evs = events(only_run_dir(logs))
    assert_well_formed(evs, "COMPLETED")
    assert evs[0]["data"]["project"] == "demo" and evs[0]["data"]["config"] == {"seed": 1}
    assert [b["step"] for b in of_type(evs, "METRICS_BATCH")] == [0, 1, 2]


def test_exception_inside_with_fails_the_run_and_propagates(tmp_path, zilk_bin):
    body = """
    with zilk.init(project="p") as run:
        run.log({"loss": 1.0})
        raise RuntimeError("diverged")
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 1
    assert "RuntimeError: diverged" in r.stderr
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "FAILED")
    assert len(of_type(evs, "METRICS_BATCH")) == 1


@pytest.mark.parametrize("ending,reason,status", [
    ("pass", "COMPLETED", 0),                     # interpreter exit without finish
    ("run.finish()", "COMPLETED", 0),
    ("run.finish('failed'); run.finish()", "FAILED", 0),
    ("sys.exit(4)", "FAILED", 4),
    ("sys.exit(0)", "COMPLETED", 0),
    ("sys.exit('bad input')", "FAILED", 1),
    ("raise KeyboardInterrupt", "INTERRUPTED", -signal.SIGINT),  # dies of SIGINT
])
def test_ending_without_with_block(tmp_path, zilk_bin, ending, reason, status):
    body = """
    run = zilk.init(project="p")
    run.log({"loss": 1.0})
    %s
    """ % ending
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == status, r.stderr
    assert warnings_in(r.stderr) == []
    assert_well_formed(events(only_run_dir(tmp_path / "logs")), reason)


SIGTERM_SCRIPT = """
%s
run = zilk.init(project="p")
i = 0
while True:
    run.log({"loss": 1.0 / (i + 1)})
    if i == 10:
        print("ready", flush=True)
    i += 1
    time.sleep(0.001)  # a training step
"""


def start_and_sigterm(tmp_path, zilk_bin, prelude):
    path = write_script(tmp_path, SIGTERM_SCRIPT % prelude)
    proc = subprocess.Popen([sys.executable, str(path)], cwd=tmp_path, env=own_env(zilk_bin),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    return proc.returncode, out, err


def test_sigterm_finishes_interrupted_then_dies_of_it(tmp_path, zilk_bin):
    status, out, err = start_and_sigterm(tmp_path, zilk_bin, "")
    assert status == -signal.SIGTERM, err
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "INTERRUPTED")
    assert len(of_type(evs, "METRICS_BATCH")) >= 11


def test_sigterm_chains_to_the_previous_handler(tmp_path, zilk_bin):
    prelude = """
def on_term(signum, frame):
    print("own handler", flush=True)
    sys.exit(3)
signal.signal(signal.SIGTERM, on_term)
"""
    status, out, err = start_and_sigterm(tmp_path, zilk_bin, prelude)
    assert status == 3, err
    assert out == "own handler\n"
    assert_well_formed(events(only_run_dir(tmp_path / "logs")), "INTERRUPTED")


def test_stalled_engine_never_blocks_log_and_drops_are_counted(tmp_path, zilk_bin):
    body = """
    import zilk._run
    zilk._run.QUEUE_CAPACITY = 64
    run = zilk.init(project="p")
    engine = run._engine.proc.pid
    os.kill(engine, signal.SIGSTOP)
    values = {"metric_%d" % k: k * 0.5 for k in range(8)}
    n = 20000  # far more than the socket and the queue hold
    for i in range(n):
        run.log(values)
    os.kill(engine, signal.SIGCONT)
    run.finish()
    print(n, run.dropped)
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    n, dropped = map(int, r.stdout.split())
    assert 0 < dropped < n
    assert warnings_in(r.stderr) == [
        "zilk: warning: %d of %d metric batches were dropped (the recording queue was full)"
        % (dropped, n)]
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "COMPLETED")
    steps = [b["step"] for b in of_type(evs, "METRICS_BATCH")]
    assert len(steps) == n - dropped  # every batch not counted as dropped arrived
    assert steps == sorted(steps) and steps[0] == 0
    # The record says what the client lost, not only its standard error.
    assert of_type(evs, "RUN_FINISHED")[0]["client_dropped"] == dropped
    summary = json.loads((only_run_dir(tmp_path / "logs") / "summary.json").read_text())
    assert summary["dropped"] == dropped


NO_ENGINE_RUN = """
with zilk.init(project="p", log_dir="somewhere") as run:
    for i in range(100):
        run.log({"loss": 1.0})
    run.phase("EVAL"); run.checkpoint("x"); run.alert("a"); run.config_patch({})
print("done", run.recording)
"""


@pytest.mark.parametrize("env_extra,message", [
    ({"ZILK_BIN": "/nonexistent/zilk"}, "could not start /nonexistent/zilk"),
    ({"ZILK_BIN": "", "PATH": "/usr/bin:/bin"}, "no zilk program found"),
    ({"ZILK_MODE": "sidecar", "ZILK_SOCKET": "/nonexistent/zilk.sock"},
     "could not connect to the zilk engine at /nonexistent/zilk.sock"),
])
def test_engine_missing_warns_once_and_training_goes_on(tmp_path, env_extra, message):
    r = run_script(tmp_path, NO_ENGINE_RUN, env=script_env(env_extra))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done False\n"
    warns = warnings_in(r.stderr)
    assert len(warns) == 1 and message in warns[0], r.stderr
    assert "training goes on without recording" in warns[0]
    assert not (tmp_path / "somewhere").exists()


def test_engine_refusing_the_project_warns_with_its_reason(tmp_path, zilk_bin):
    r = run_script(tmp_path, NO_ENGINE_RUN.replace('project="p"', 'project=".."'),
                   env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    warns = warnings_in(r.stderr)
    assert len(warns) == 1, r.stderr
    # The engine's own error, quoted once without its "zilk: " prefix.
    assert warns[0].startswith("zilk: warning: recording cannot start: invalid project name"), warns
    assert warns[0].count("zilk:") == 1, warns


def test_engine_warnings_are_relayed_once_as_the_engine_wrote_them(tmp_path, zilk_bin):
    # An engine whose files may not grow past 32 KiB: its writer warns that
    # records are being lost, and the run ends with the engine's error.
    small_disk = tmp_path / "zilk-small-disk"
    small_disk.write_text("#!/bin/sh\ntrap '' XFSZ\nulimit -f 64\nexec %s \"$@\"\n" % zilk_bin)
    small_disk.chmod(0o755)
    body = """
    with zilk.init(project="p", log_dir="logs") as run:
        for i in range(3000):
            run.log({"loss": 1.0 / (i + 1)})
    print("done")
    """
    r = run_script(tmp_path, body, env=own_env(str(small_disk)))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done\n"
    lost = [l for l in r.stderr.splitlines() if "run records are being lost" in l]
    assert len(lost) == 1, r.stderr
    assert lost[0].startswith("zilk: warning: io error: "), lost
    assert "File too large" in lost[0], lost
    assert "zilk: warning: engine: zilk" not in r.stderr, r.stderr
    for line in r.stderr.splitlines():
        assert line.count("zilk:") <= 1, r.stderr


def test_engine_gone_mid_run_warns_once_and_training_goes_on(tmp_path, zilk_bin):
    body = """
    with zilk.init(project="p") as run:
        run.log({"loss": 1.0})
        os.kill(run._engine.proc.pid, signal.SIGKILL)
        deadline = time.monotonic() + 60
        while run.recording and time.monotonic() < deadline:
            run.log({"loss": 1.0})
            time.sleep(0.001)
        for i in range(100):
            run.log({"loss": 2.0})
    print("done", run.recording)
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done False\n"
    warns = warnings_in(r.stderr)
    assert len(warns) == 1 and "lost the connection to the zilk engine" in warns[0], r.stderr


@pytest.mark.parametrize("var", ["RANK", "SLURM_PROCID"])
def test_non_zero_rank_records_nothing(tmp_path, zilk_bin, var):
    body = """
    with zilk.init(project="p") as run:
        run.log({"loss": 1.0}); run.phase("EVAL"); run.alert("x")
    print(run.recording, run.run_dir)
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin, **{var: "3"}))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False None\n"
    assert r.stderr == ""
    assert not (tmp_path / "logs").exists()


EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "train.py"


def check_example_run(evs):
    assert_well_formed(evs, "COMPLETED")
    assert evs[0]["data"]["project"] == "demo"
    assert evs[0]["data"]["config"]["total_steps"] == 300
    batches = of_type(evs, "METRICS_BATCH")
    assert [b["step"] for b in batches if b["phase"] == "TRAIN"] == list(range(300))
    assert [v for b in batches for _, v in b["values"]].count(None) == 1  # the NaN loss
    alerts = of_type(evs, "ALERT")
    assert [a["severity"] for a in alerts if "below the target" in a["message"]] == ["INFO"]
    assert [a["step"] for a in alerts if a["message"].startswith("loss became NaN")] == [150]
    assert of_type(evs, "PHASE_CHANGE") == ["EVAL", "TRAIN"] * 3
    assert [c["step"] for c in of_type(evs, "CHECKPOINT")] == [99, 199, 299]


def test_example_records_on_its_own_and_under_slurm_wrap(tmp_path, zilk_bin):
    own = subprocess.run([sys.executable, str(EXAMPLE), "300"], cwd=tmp_path,
                         env=own_env(zilk_bin, PYTHONPATH=""), capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert own.returncode == 0, own.stderr
    run_dir = only_run_dir(tmp_path / "logs")
    assert ("run: %s" % run_dir) in own.stdout
    check_example_run(events(run_dir))
    listed = subprocess.run([zilk_bin, "runs", "--log-dir", str(tmp_path / "logs")],
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert listed.returncode == 0, listed.stderr
    # 300 steps (the 3 eval rows share their training steps)
    assert listed.stdout.splitlines()[1].split()[:4] == [run_dir.name, "demo", "300", "COMPLETED"]

    wrapped = subprocess.run([zilk_bin, "slurm-wrap", "--project", "demo", "--log-dir",
                              str(tmp_path / "wrapped"), "--", sys.executable, str(EXAMPLE), "300"],
                             cwd=tmp_path, env=script_env({"PYTHONPATH": ""}),
                             capture_output=True, text=True, timeout=TIMEOUT)
    assert wrapped.returncode == 0, wrapped.stderr
    check_example_run(events(only_run_dir(tmp_path / "wrapped")))


def test_recorded_runs_are_listed_and_compared(tmp_path, zilk_bin):
    # Two runs, one own engine and one under slurm-wrap, in one log directory.
    body = """
    scale = float(sys.argv[1])
    with zilk.init(project="cmp", config={"scale": scale}, log_dir="logs") as run:
        for i in range(5):
            run.log({"loss": scale / (i + 1), "lr": 0.1})
    """
    first = run_script(tmp_path, body, env=own_env(zilk_bin),
                       args=lambda p: [sys.executable, str(p), "1.0"])
    assert first.returncode == 0, first.stderr
    second = run_script(tmp_path, body, env=own_env(zilk_bin),
                        args=lambda p: [zilk_bin, "slurm-wrap", "--project", "cmp", "--log-dir",
                                        "logs", "--", sys.executable, str(p), "2.0"])
    assert second.returncode == 0, second.stderr
    dirs = sorted(run_dirs(tmp_path / "logs"),
                  key=lambda d: read_json(d / "config.json")["scale"])
    assert len(dirs) == 2

    runs = subprocess.run([zilk_bin, "runs", "--log-dir", str(tmp_path / "logs")],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert runs.returncode == 0, runs.stderr
    for d in dirs:
        line = next(l for l in runs.stdout.splitlines() if d.name in l)
        assert line.split()[1:4] == ["cmp", "5", "COMPLETED"]
    cmp = subprocess.run([zilk_bin, "compare", str(dirs[0]), str(dirs[1])],
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert cmp.returncode == 0, cmp.stderr
    loss = next(l for l in cmp.stdout.splitlines() if l.split()[0] == "loss").split()
    assert loss[1:] == ["0.2", "0.4", "+0.2"]


def test_forked_child_leaves_the_parents_run_alone(tmp_path, zilk_bin):
    # A data-loader worker forked from the training process inherits the
    # run, its exit hook and its SIGTERM handler; none may touch the socket.
    body = """
    with zilk.init(project="p") as run:
        run.log({"loss": 1.0})
        pid = os.fork()
        if pid == 0:
            run.log({"loss": 99.0})
            run.alert("from the child")
            os.kill(os.getpid(), signal.SIGTERM)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), run.recording)
        run.log({"loss": 2.0})
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "%d True\n" % -signal.SIGTERM
    assert warnings_in(r.stderr) == []
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "COMPLETED")
    assert [b["values"][0][1] for b in of_type(evs, "METRICS_BATCH")] == [1.0, 2.0]
    assert of_type(evs, "ALERT") == []


def test_without_msgpack_the_script_still_runs(tmp_path):
    # -S leaves out the site directories, where msgpack lives
    r = run_script(tmp_path, NO_ENGINE_RUN, args=lambda p: [sys.executable, "-S", str(p)])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done False\n"
    warns = warnings_in(r.stderr)
    assert len(warns) == 1 and "pip install msgpack" in warns[0], r.stderr


def test_sigterm_during_finish_lets_it_complete_first(tmp_path, zilk_bin):
    body = """
    import threading
    run = zilk.init(project="p")
    engine = run._engine.proc.pid
    os.kill(engine, signal.SIGSTOP)  # finish has to wait for the engine
    for i in range(100):
        run.log({"loss": 1.0})
    def terminate_mid_finish():
        deadline = time.monotonic() + 60
        while not run._finishing and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGTERM)
        # The engine goes on once the signal has arrived (and been put off).
        while run._pending_signal is None and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(engine, signal.SIGCONT)
    threading.Thread(target=terminate_mid_finish).start()
    run.finish()
    print("not reached")
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == -signal.SIGTERM, r.stderr
    assert r.stdout == ""
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "COMPLETED")
    assert len(of_type(evs, "METRICS_BATCH")) == 100


def test_logging_from_several_threads(tmp_path, zilk_bin):
    body = """
    import threading
    run = zilk.init(project="p")
    def worker(k):
        for i in range(2000):
            run.log({"shared": 1.0, "own_%d" % k: float(i), "n_%d" % (i % 50): 0.0}, step=i)
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    run.finish()
    print(run.dropped)
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    dropped = int(r.stdout)
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "COMPLETED")
    names = [pair for reg in of_type(evs, "METRICS_REGISTERED") for pair in reg["names"]]
    assert sorted(i for i, _ in names) == list(range(55))  # one id per name, none twice
    assert len({n for _, n in names}) == 55
    assert len(of_type(evs, "METRICS_BATCH")) == 8000 - dropped
    announced = set()
    for e in evs:  # every id is named before a batch carries it
        if e["type"] == "METRICS_REGISTERED":
            announced.update(i for i, _ in e["data"]["names"])
        elif e["type"] == "METRICS_BATCH":
            assert {i for i, _ in e["data"]["values"]} <= announced


def test_sigterm_to_slurm_wrap_ends_the_run_interrupted(tmp_path, zilk_bin):
    # What a cluster does at a time limit: SIGTERM to the job's wrapper,
    # which hands it to the training command.
    path = write_script(tmp_path, SIGTERM_SCRIPT % "")
    proc = subprocess.Popen([zilk_bin, "slurm-wrap", "--project", "p", "--log-dir",
                             str(tmp_path / "logs"), "--", sys.executable, str(path)],
                            cwd=tmp_path, env=script_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == 128 + signal.SIGTERM, err
    run_dir = only_run_dir(tmp_path / "logs")
    evs = events(run_dir)
    assert_well_formed(evs, "INTERRUPTED")
    assert len(of_type(evs, "METRICS_BATCH")) >= 11
    assert read_json(run_dir / "summary.json")["reason"] == "INTERRUPTED"


def test_uncaught_exception_outside_with_fails_the_run_with_its_traceback(tmp_path, zilk_bin):
    body = """
    seen = []
    sys.excepthook = lambda *exc: seen.append(exc) or sys.__excepthook__(*exc)
    run = zilk.init(project="p")
    run.log({"loss": 1.0})
    def step(x):
        raise FloatingPointError("loss diverged at %d" % x)
    step(7)
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 1
    assert "FloatingPointError: loss diverged at 7" in r.stderr  # still printed
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "FAILED")
    alerts = of_type(evs, "ALERT")
    assert len(alerts) == 1 and alerts[0]["severity"] == "CRITICAL"
    lines = alerts[0]["message"].splitlines()
    assert lines[-1] == "FloatingPointError: loss diverged at 7"
    assert any("in step" in l for l in lines) and len(lines) <= 8


CONTEXT_RUN = """
run = zilk.init(project="p", name="bs=64", tags=["ablation", "lr"], notes="second try",
                config={"lr": 0.1, "opt": {"name": "adam"}},
                alerts={"grad_norm": None, "loss": {"z": 6}, "acc": 4})
print(json.dumps({"name": run.name, "config": run.config, "dir": run.dir,
                  "same": zilk.current() is run}))
zilk.log({"train": {"loss": 1.0, "acc": 0.5}, "lr": 0.1})
zilk.log({"note": "not a number"})       # nothing recordable: no row, no step used
zilk.log({"train": {"loss": 0.5, "acc": 0.75}, "lr": 0.1})
zilk.log({"eval": {"loss": 0.25}}, step=10)
zilk.finish()
zilk.log({"loss": 9.0})                  # after finish: nothing
"""


def test_context_nested_metrics_and_module_level_functions(tmp_path, zilk_bin):
    r = run_script(tmp_path, "import json\n" + CONTEXT_RUN, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)
    run_dir = only_run_dir(tmp_path / "logs")
    assert shown == {"name": "bs=64", "config": {"lr": 0.1, "opt": {"name": "adam"}},
                     "dir": str(run_dir), "same": True}
    evs = events(run_dir)
    assert_well_formed(evs, "COMPLETED")
    # The context travels in RUN_STARTED (the engine writes it back as sent).
    started = of_type(evs, "RUN_STARTED")[0]
    assert started["name"] == "bs=64"
    assert started["tags"] == ["ablation", "lr"]
    assert started["notes"] == "second try"
    assert started["alerts"] == {"acc": {"z": 4.0}, "grad_norm": None, "loss": {"z": 6.0}}
    # The engine keeps it with the run, and the listing shows it.
    meta = json.loads((run_dir / "run.meta").read_text())
    assert (meta["name"], meta["tags"], meta["notes"]) == ("bs=64", ["ablation", "lr"], "second try")
    listing = subprocess.run([zilk_bin, "runs", "--log-dir", str(tmp_path / "logs"), "--json"],
                             capture_output=True, text=True, timeout=TIMEOUT)
    assert listing.returncode == 0, listing.stderr
    assert json.loads(listing.stdout.splitlines()[0])["name"] == "bs=64"
    names = dict((i, n) for reg in of_type(evs, "METRICS_REGISTERED") for i, n in reg["names"])
    batches = of_type(evs, "METRICS_BATCH")
    assert [b["step"] for b in batches] == [0, 1, 10]
    assert [sorted(names[i] for i, _ in b["values"]) for b in batches] == [
        ["lr", "train/acc", "train/loss"], ["lr", "train/acc", "train/loss"], ["eval/loss"]]
    assert [l for l in warnings_in(r.stderr) if "not a number" not in l] == []


def test_module_level_log_before_init_warns_once(tmp_path):
    r = run_script(tmp_path, """
    zilk.log({"loss": 1.0}); zilk.log({"loss": 2.0}); zilk.finish()
    print("ok")
    """, env=script_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ok\n"
    warns = warnings_in(r.stderr)
    assert len(warns) == 2 and "zilk.log called before zilk.init" in warns[0], r.stderr


REQUIRED_RUN = """
try:
    zilk.init(project="p", log_dir="somewhere"%s)
except zilk.RecordingError as e:
    print("raised:", e)
else:
    print("went on")
"""


@pytest.mark.parametrize("how,env_extra,args", [
    (", required=True", {"ZILK_BIN": "/nonexistent/zilk"}, None),
    ("", {"ZILK_BIN": "/nonexistent/zilk", "ZILK_REQUIRED": "1"}, None),
    (", required=True", {}, lambda p: [sys.executable, "-S", str(p)]),  # no msgpack
])
def test_required_raises_when_recording_cannot_start(tmp_path, how, env_extra, args):
    r = run_script(tmp_path, REQUIRED_RUN % how, env=script_env(env_extra), args=args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("raised: "), r.stdout + r.stderr
    assert warnings_in(r.stderr) == []
    # The default stays "warn and train".
    r = run_script(tmp_path, REQUIRED_RUN % "", env=script_env({"ZILK_BIN": "/nonexistent/zilk"}),
                   args=args)
    assert r.stdout == "went on\n"
    assert len(warnings_in(r.stderr)) == 1


def test_bad_alert_settings_are_refused_at_init(tmp_path, zilk_bin):
    r = run_script(tmp_path, """
    try:
        zilk.init(project="p", alerts={"loss": {"zz": 1}}, required=True)
    except zilk.RecordingError as e:
        print("raised:", e)
    """, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    assert "alert setting of 'loss'" in r.stdout, r.stdout
    assert not (tmp_path / "logs").exists()


@pytest.mark.parametrize("setting,sampled", [(0.1, True), (False, False)])
def test_system_metrics_follow_the_clients_setting(tmp_path, zilk_bin, setting, sampled):
    # Without the suite's ZILK_SYSTEM_METRICS=off, the engine would sample.
    env = script_env({"ZILK_BIN": zilk_bin}, drop=("ZILK_SYSTEM_METRICS",))
    r = run_script(tmp_path, """
    import time
    run = zilk.init(project="p", system_metrics=%r)
    for i in range(5):
        run.log({"loss": 1.0})
        time.sleep(0.1)  # steps long enough for a sampler at 0.1 s to sample
    run.finish()
    """ % (setting,), env=env)
    assert r.returncode == 0, r.stderr
    rows = [json.loads(l) for l in (only_run_dir(tmp_path / "logs") / "metrics.jsonl").read_text().splitlines()]
    system = [row for row in rows if any(k.startswith("sys/") for k in row["values"])]
    assert bool(system) == sampled
    # Samples are rows of their own, never mixed into the training's.
    assert [row["step"] for row in rows if "loss" in row["values"]] == [0, 1, 2, 3, 4]
    assert all(all(k.startswith("sys/") for k in row["values"]) for row in system)
    with pytest.raises(ValueError):
        import zilk._run
        zilk._run._system_metrics_arg("often")


RESUMED_RUN = """
first, last = int(sys.argv[1]), int(sys.argv[2])
run = zilk.init(project="res", log_dir="logs", system_metrics=False%s)
for step in range(first, last):
    run.log({"loss": 1.0 / (step + 1)}, step=step)
run.finish(sys.argv[3] if len(sys.argv) > 3 else "COMPLETED")
print(run.dir, run.run_id)
"""


def test_resume_continues_the_run_its_steps_logged_again_replacing(tmp_path, zilk_bin):
    def attempt(how, first, last, reason="INTERRUPTED", **env):
        r = run_script(tmp_path, RESUMED_RUN % how, env=own_env(zilk_bin, **env),
                       args=lambda p: [sys.executable, str(p), str(first), str(last), reason])
        assert r.returncode == 0, r.stderr
        return r.stdout.split()

    # resume=True with nothing to continue starts the run.
    run_dir, run_id = attempt(", resume=True", 0, 10)
    # Restarted from the checkpoint at step 6, by id, then by ZILK_RESUME
    # (the newest run that did not complete).
    assert attempt(", resume=%r" % run_id, 6, 12) == [run_dir, run_id]
    assert attempt("", 12, 15, "COMPLETED", ZILK_RESUME="1") == [run_dir, run_id]
    assert run_dirs(tmp_path / "logs") == [pathlib.Path(run_dir)]
    summary = read_json(pathlib.Path(run_dir) / "summary.json")
    assert (summary["steps"], summary["restarts"], summary["reason"]) == (15, 2, "COMPLETED")
    assert read_json(pathlib.Path(run_dir) / "run.meta")["run_id"] == run_id
    # A completed run is not continued: resume=True starts the next one.
    assert attempt(", resume=True", 0, 2)[0] != run_dir
    assert len(run_dirs(tmp_path / "logs")) == 2
    # A run that is not there: recording cannot start, training goes on.
    r = run_script(tmp_path, RESUMED_RUN % ", resume='nope'", env=own_env(zilk_bin),
                   args=lambda p: [sys.executable, str(p), "0", "1"])
    assert r.returncode == 0, r.stderr
    assert 'no run \\"nope\\" to resume' in r.stderr or 'no run "nope" to resume' in r.stderr, r.stderr


def wait_for(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.005)


@pytest.fixture
def wrapper_engine(tmp_path, zilk_bin):
    """A `zilk engine` as `zilk slurm-wrap` runs one: (socket, run directory,
    the process)."""
    sock, err = tmp_path / "wrapper.sock", tmp_path / "engine.err"
    with open(err, "wb") as f:
        proc = subprocess.Popen([zilk_bin, "engine", "--project", "wrapped", "--socket", str(sock),
                                 "--log-dir", str(tmp_path / "runs")], stderr=f,
                                stdin=subprocess.DEVNULL, env=script_env())
    try:
        wait_for(lambda: " → " in err.read_text(), "the engine to listen")
        yield str(sock), err.read_text().split(" → ", 1)[1].splitlines()[0], proc
    finally:
        proc.terminate()  # one the client never reached ends within its grace
        proc.wait()


@pytest.mark.parametrize("rank", [{}, {"RANK": "3"}, {"SLURM_PROCID": "3"}])
def test_sidecar_records_to_its_socket_and_knows_its_run_dir(tmp_path, zilk_bin,
                                                             wrapper_engine, rank):
    # What `zilk slurm-wrap` gives the command, on any rank it chose to record.
    sock, run_dir, engine = wrapper_engine
    body = """
    with zilk.init(project="p") as run:
        run.log({"loss": 1.0})
    print(run.recording, run.finished, run.run_dir == run.dir, run.dir)
    """
    env = own_env("/nonexistent/zilk", ZILK_MODE="sidecar", ZILK_SOCKET=sock,
                  ZILK_RUN_DIR=run_dir, **rank)
    r = run_script(tmp_path, body, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False True True %s\n" % run_dir
    assert warnings_in(r.stderr) == []
    assert not (tmp_path / "logs").exists()
    assert engine.wait(TIMEOUT) == 0  # it ends with the run
    evs = events(pathlib.Path(run_dir))
    assert_well_formed(evs, "COMPLETED")
    assert [b["step"] for b in of_type(evs, "METRICS_BATCH")] == [0]


@pytest.mark.parametrize("env_extra,args,where,project", [
    # every rank its own engine, as a wrapper around srun asks
    ({"RANK": "2", "ZILK_ALL_RANKS": "1", "ZILK_LOG_DIR": "runs", "ZILK_PROJECT": "job"}, "",
     "runs", "job-rank2"),
    ({"SLURM_PROCID": "0", "ZILK_ALL_RANKS": "1", "ZILK_LOG_DIR": "runs"}, "", "runs",
     "p-rank0"),
    # the script's own word wins
    ({"RANK": "2", "ZILK_ALL_RANKS": "1", "ZILK_LOG_DIR": "runs"}, ", log_dir='mine'", "mine",
     "p-rank2"),
    ({"RANK": "2", "ZILK_ALL_RANKS": "1", "ZILK_LOG_DIR": "runs"}, ", all_ranks=False", None,
     None),
    ({"RANK": "1"}, ", all_ranks=True", "logs", "p-rank1"),
])
def test_all_ranks_each_rank_records_its_own_run(tmp_path, zilk_bin, env_extra, args, where,
                                                project):
    body = """
    with zilk.init(project="p"%s) as run:
        run.log({"loss": 1.0})
    print(run.recording, run.finished)
    """ % args
    r = run_script(tmp_path, body, env=own_env(zilk_bin, **env_extra))
    assert r.returncode == 0, r.stderr
    assert warnings_in(r.stderr) == []
    dirs = [d for sub in ("logs", "runs", "mine") for d in run_dirs(tmp_path / sub)]
    if where is None:
        assert r.stdout == "False False\n" and dirs == []
        return
    assert r.stdout == "False True\n"
    assert dirs == [only_run_dir(tmp_path / where)]
    assert dirs[0].name.startswith(project + "_")
    evs = events(dirs[0])
    assert_well_formed(evs, "COMPLETED")
    assert evs[0]["data"]["project"] == project


def test_bad_steps_are_refused_with_one_warning_and_recording_goes_on(tmp_path, zilk_bin):
    body = """
    with zilk.init(project="p") as run:
        run.log({"loss": 0.0})
        for bad in (2**64, 2**63, -1, True, False, 4.5, "7", None.__class__):
            run.log({"loss": 99.0}, step=bad)
        run.checkpoint("c.pt", step=-3)
        run.alert("late", step=2**64)
        run.log({"loss": 1.0})
        run.log({"loss": 2.0}, step=2**63 - 1)
        run.log({"loss": 3.0}, step=5.0)
        run.log({"loss": 4.0})
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    warns = warnings_in(r.stderr)
    assert len(warns) == 1, r.stderr
    assert "step 18446744073709551616 is not an integer from 0 to 2^63-1" in warns[0]
    evs = events(only_run_dir(tmp_path / "logs"))
    assert_well_formed(evs, "COMPLETED")
    assert [(b["step"], b["values"][0][1]) for b in of_type(evs, "METRICS_BATCH")] == [
        (0, 0.0), (1, 1.0), (2**63 - 1, 2.0), (5, 3.0), (6, 4.0)]
    assert of_type(evs, "CHECKPOINT") == [] and of_type(evs, "ALERT") == []


def test_log_dir_that_cannot_be_made_warns_once_and_records_nowhere(tmp_path, zilk_bin):
    (tmp_path / "afile").write_text("")
    body = """
    run = zilk.init(project="p"%s)
    for i in range(10):
        run.log({"loss": 1.0})
    run.finish()
    print(run.recording, run.finished)
    """
    r = run_script(tmp_path, body % ", log_dir=os.path.join('afile', 'runs')",
                   env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False False\n"
    # One line: the cause as the engine gave it (naming the directory), once.
    assert r.stderr.count("\n") == 1, r.stderr
    warns = warnings_in(r.stderr)
    assert len(warns) == 1, r.stderr
    assert warns[0].startswith("zilk: warning: recording cannot start: "), warns
    assert warns[0].endswith("; training goes on without recording"), warns
    assert "afile" in warns[0] and "Not a directory" in warns[0], warns
    assert sorted(tmp_path.iterdir()) == [tmp_path / "afile", tmp_path / "train.py"]

    # Under a wrapper that could not record (and said so), the client does
    # not record somewhere else of its own accord.
    r = run_script(tmp_path, body % "", env=own_env(zilk_bin),
                   args=lambda p: [zilk_bin, "slurm-wrap", "--project", "p", "--log-dir",
                                   os.path.join("afile", "runs"), "--", sys.executable, str(p)])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False False\n"
    assert not any("training goes on without recording" in w for w in warnings_in(r.stderr)), r.stderr
    assert sorted(tmp_path.iterdir()) == [tmp_path / "afile", tmp_path / "train.py"]
    # Nor when told it runs under a wrapper that gave it no socket.
    r = run_script(tmp_path, body % "", env=own_env(zilk_bin, ZILK_MODE="sidecar"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False False\n"
    assert warnings_in(r.stderr) == ["zilk: warning: ZILK_MODE=sidecar but ZILK_SOCKET is not "
                                     "set; training goes on without recording"], r.stderr
    assert sorted(tmp_path.iterdir()) == [tmp_path / "afile", tmp_path / "train.py"]


def test_evaluation_without_a_step_is_recorded_at_the_training_step(tmp_path, zilk_bin):
    body = """
    with zilk.init(project="p") as run:
        run.log({"acc": 0.0}, phase="EVAL")            # before any training: step 0
        for i in range(3):
            run.log({"loss": 1.0})
            run.log({"acc": 0.5}, phase="EVAL")
        run.phase("EVAL")
        run.log({"acc": 0.7})
        run.log({"f1": 0.2}, phase="TEST")
        run.checkpoint("c.pt")
        run.log({"saved": 1.0}, phase="CHECKPOINT")
        run.phase("WARMUP")
        run.log({"lr": 0.1})                           # warming up is training
        run.phase("TRAIN")
        run.log({"loss": 0.5}, step=10)
        run.log({"acc": 0.9}, phase="EVAL")
        run.log({"acc": 0.8}, phase="EVAL", step=20)   # given: the training goes on as it was
        run.log({"loss": 0.4})
    """
    r = run_script(tmp_path, body, env=own_env(zilk_bin))
    assert r.returncode == 0, r.stderr
    run_dir = only_run_dir(tmp_path / "logs")
    want = [(0, "EVAL"), (0, "TRAIN"), (0, "EVAL"), (1, "TRAIN"), (1, "EVAL"), (2, "TRAIN"),
            (2, "EVAL"), (2, "EVAL"), (2, "TEST"), (2, "CHECKPOINT"), (3, "WARMUP"),
            (10, "TRAIN"), (10, "EVAL"), (20, "EVAL"), (11, "TRAIN")]
    rows = [json.loads(l) for l in (run_dir / "metrics.jsonl").read_text().splitlines()]
    assert [(row["step"], row["phase"]) for row in rows] == want
    assert of_type(events(run_dir), "CHECKPOINT") == [{"path": "c.pt", "step": 2}]


STAMPED_RUN = """
class Clock:  # the client's clock, one microsecond on at every reading
    def __init__(self): self.n = 0
    def time_ns(self):
        self.n += 1
        return 1767571200000000000 + self.n * 1000

zilk._wire.time = Clock()
with zilk.init(project="p") as run:
    for i in range(3):
        run.log({"loss": 2.0, "lr": 0.5})     # the batch layout
    run.log({"loss": 2.0, "note": "text"})   # value by value
    run.phase("eval")
    run.alert("plain")
"""


def test_every_event_keeps_the_time_the_client_stamped(tmp_path, zilk_bin):
    r = run_script(tmp_path, STAMPED_RUN, env=own_env(zilk_bin, ZILK_SYSTEM_METRICS="off"))
    assert r.returncode == 0, r.stderr
    run_dir = only_run_dir(tmp_path / "logs")
    evs = events(run_dir)
    assert_well_formed(evs, "COMPLETED")
    # Each event has a reading of the client's clock, exactly, taken when it
    # was framed: in order, no two events the same.
    readings = [(1767571200000000 + k + 1) / 1e6 for k in range(2 * len(evs))]
    times = [e["time"] for e in evs]
    assert all(t in readings for t in times) and times == sorted(set(times)), times
    rows = [json.loads(l) for l in (run_dir / "metrics.jsonl").read_text().splitlines()]
    batches = [e["time"] for e in evs if e["type"] == "METRICS_BATCH"]
    assert [row["time"] for row in rows] == batches and len(rows) == 4
    # the line as written: the time is its last key
    assert (run_dir / "metrics.jsonl").read_text().splitlines()[0].endswith(
        ',"time":%r}' % batches[0])
