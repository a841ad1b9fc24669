"""How a recorded run ends: stop signals sent to a training job's process
group, a script's own handlers, an engine that is slow (or stops) at the
end, and the bound on what the client holds meanwhile."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from conftest import (TIMEOUT, events, of_type, only_run_dir, script_env, warnings_in,
                      write_script)


def own_env(zilk_bin, **extra):
    return script_env(dict({"ZILK_BIN": zilk_bin}, **extra))


def wait_for(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.005)


def summary(run_dir):
    return json.loads((pathlib.Path(run_dir) / "summary.json").read_text())


def assert_no_client_traceback(err):
    # The script's own traceback (a KeyboardInterrupt) may be there; never
    # one that goes through the client, nor an error in its hooks.
    assert "Error in sys.excepthook" not in err, err
    assert "Exception ignored" not in err, err
    assert "/zilk/_" not in err, err


TRAINING = """
%s
run = zilk.init(project="p")
i = 0
while not stop:
    run.log({"loss": 1.0 / (i + 1)})
    print("logged", i, flush=True)
    i += 1
    time.sleep(0.001)  # a training step
print("left the loop", flush=True)
run.finish()
"""


def start_training(tmp_path, script=TRAINING % "stop = False", argv=None, env=None,
                   until="logged 50\n"):
    """The script in a session of its own (a job's process group), once it
    printed `until`: (process, lines it printed so far)."""
    path = write_script(tmp_path, script)
    argv = (argv or []) + [sys.executable, str(path)]
    proc = subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    lines = []
    while not lines or lines[-1] != until:
        line = proc.stdout.readline()
        assert line, proc.communicate(timeout=TIMEOUT)[1]
        lines.append(line)
    return proc, lines


def signal_group(proc, lines, sig):
    os.killpg(proc.pid, sig)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    lines += out.splitlines(keepends=True)
    logged = [int(l.split()[1]) for l in lines if l.startswith("logged ")]
    return logged[-1] + 1, err


def check_every_batch_kept(run_dir, returned):
    """Every batch whose log() returned is recorded or counted as dropped."""
    evs = events(run_dir)
    assert evs[-1]["type"] == "RUN_FINISHED", evs[-1]
    assert evs[-1]["data"]["reason"] == "INTERRUPTED"
    assert len(of_type(evs, "RUN_FINISHED")) == 1
    steps = [b["step"] for b in of_type(evs, "METRICS_BATCH")]
    dropped = evs[-1]["data"].get("client_dropped", 0)
    assert steps == list(range(len(steps)))
    assert len(steps) + dropped >= returned, (len(steps), dropped, returned)
    return evs


@pytest.mark.parametrize("wrapped", [False, True], ids=["own-engine", "slurm-wrap"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP, signal.SIGTERM],
                         ids=lambda s: signal.Signals(s).name)
def test_job_wide_stop_signal_keeps_every_batch(tmp_path, zilk_bin, sig, wrapped):
    # What a terminal's Ctrl-C, a closed session or a cluster's cancel does:
    # the signal reaches every process of the job at once (under slurm-wrap
    # the wrapper forwards it too, so the client gets it twice).
    wrap = [zilk_bin, "slurm-wrap", "--project", "p", "--log-dir", "logs", "--"]
    proc, lines = start_training(tmp_path, argv=wrap if wrapped else None,
                                 env=own_env(zilk_bin))
    returned, err = signal_group(proc, lines, sig)
    assert proc.returncode == (128 + sig if wrapped else -sig), err
    assert_no_client_traceback(err)
    assert warnings_in(err) == [], err
    run_dir = only_run_dir(tmp_path / "logs")
    check_every_batch_kept(run_dir, returned)
    got = summary(run_dir)
    assert (got["reason"], got["signal"]) == ("INTERRUPTED", signal.Signals(sig).name)


HANDLED_AND_EXITED = """
def on_term(signum, frame):  # logs its last values and a checkpoint, then exits
    run.log({"final_loss": 0.125})
    run.checkpoint("ckpt/final.pt")
    sys.exit(3)
signal.signal(signal.SIGTERM, on_term)
stop = False
"""

HANDLED_AND_STOPPED = """
def on_hup(signum, frame):  # asks the loop to stop; the script ends normally
    global stop
    stop = True
signal.signal(signal.SIGHUP, on_hup)
stop = False
"""

CAUGHT_INSIDE_WITH = """
with zilk.init(project="p") as run:
    try:
        i = 0
        while True:
            run.log({"loss": 1.0 / (i + 1)})
            print("logged", i, flush=True)
            i += 1
            time.sleep(0.001)
    except KeyboardInterrupt:
        print("left the loop", flush=True)
"""


@pytest.mark.parametrize("sig,script,status", [
    (signal.SIGTERM, TRAINING % HANDLED_AND_EXITED, 3),
    (signal.SIGHUP, TRAINING % HANDLED_AND_STOPPED, 0),
    (signal.SIGINT, CAUGHT_INSIDE_WITH, 0),
], ids=["handler-exits", "handler-stops-the-loop", "caught-inside-with"])
def test_the_scripts_own_handling_goes_on_and_is_recorded(tmp_path, zilk_bin, sig, script,
                                                          status):
    proc, lines = start_training(tmp_path, script=script, env=own_env(zilk_bin))
    returned, err = signal_group(proc, lines, sig)
    assert proc.returncode == status, err
    assert_no_client_traceback(err)
    assert warnings_in(err) == [], err
    assert ("left the loop\n" in lines) == (status == 0)
    run_dir = only_run_dir(tmp_path / "logs")
    evs = check_every_batch_kept(run_dir, returned)
    assert summary(run_dir)["reason"] == "INTERRUPTED"  # never COMPLETED after a stop signal
    if sig == signal.SIGTERM:
        names = {n: i for reg in of_type(evs, "METRICS_REGISTERED") for i, n in reg["names"]}
        final = [b for b in of_type(evs, "METRICS_BATCH")
                 if b["values"] == [[names["final_loss"], 0.125]]]
        assert len(final) == 1
        assert of_type(evs, "CHECKPOINT") == [{"path": "ckpt/final.pt",
                                               "step": final[0]["step"]}]


def test_the_same_signal_again_while_the_client_finishes(tmp_path, zilk_bin):
    # The run ends through Ctrl-C while its engine is stopped, so finishing
    # takes a while; a second Ctrl-C (a wrapper forwarding the first) arrives
    # meanwhile and must not break the finish.
    prelude = """
stop = False
import threading
import zilk._run
handled = []
def watch():
    deadline = time.monotonic() + 60
    while not (run._finishing and handled) and time.monotonic() < deadline:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
    while len(handled) < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    os.kill(run._engine.proc.pid, signal.SIGCONT)
def stop_engine_first():
    os.kill(run._engine.proc.pid, signal.SIGSTOP)
    ours = signal.getsignal(signal.SIGINT)
    def spy(signum, frame):  # sees each SIGINT before the client does
        handled.append(signum)
        ours(signum, frame)
    signal.signal(signal.SIGINT, spy)
    threading.Thread(target=watch, daemon=True).start()
"""
    script = TRAINING.replace('    print("logged", i, flush=True)',
                              '    if i == 50: stop_engine_first()\n'
                              '    print("logged", i, flush=True)')
    proc, lines = start_training(tmp_path, script=script % prelude, env=own_env(zilk_bin),
                                 until="logged 60\n")
    returned, err = signal_group(proc, lines, signal.SIGINT)
    assert proc.returncode == -signal.SIGINT, err
    assert_no_client_traceback(err)
    assert err.count("KeyboardInterrupt") == 1, err  # the script's, once
    run_dir = only_run_dir(tmp_path / "logs")
    check_every_batch_kept(run_dir, returned)
    assert summary(run_dir)["signal"] == "SIGINT"


def test_the_queue_is_bounded_in_bytes(tmp_path, zilk_bin):
    # Wide batches to an engine that has stopped: what the client holds
    # stays within its byte bound, and the rest is counted as dropped.
    body = """
    import zilk._run
    zilk._run.QUEUE_BYTES = 16 << 20  # (64 MiB by default) a lighter run to write out
    def peak_rss():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    values = {"m%d" % k: float(k) for k in range(10000)}
    run = zilk.init(project="p")
    run.log(values)  # its names reach the engine before it stops
    rows = os.path.join(run.run_dir, "metrics.jsonl")
    deadline = time.monotonic() + 60
    while not (os.path.exists(rows) and os.path.getsize(rows)) and time.monotonic() < deadline:
        time.sleep(0.005)
    before = peak_rss()
    os.kill(run._engine.proc.pid, signal.SIGSTOP)
    n = 3000  # 140 kB each: 400 MB if all were kept
    for i in range(n):
        run.log(values)
    grown = peak_rss() - before
    os.kill(run._engine.proc.pid, signal.SIGCONT)
    run.finish()
    print(n + 1, run.dropped, grown, zilk._run.QUEUE_BYTES)
    """
    path = write_script(tmp_path, body)
    r = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=own_env(zilk_bin),
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    logged, dropped, grown, bound = map(int, r.stdout.split())
    assert grown < bound + (32 << 20), (grown, bound)
    assert 0 < dropped < logged
    assert warnings_in(r.stderr) == [
        "zilk: warning: %d of %d metric batches were dropped (the recording queue was full)"
        % (dropped, logged)]
    run_dir = only_run_dir(tmp_path / "logs")
    evs = events(run_dir)
    assert len(of_type(evs, "METRICS_BATCH")) == logged - dropped
    assert evs[-1]["data"]["client_dropped"] == dropped
    assert summary(run_dir)["dropped"] == dropped


STALLING_ENGINE = """
import threading
import zilk._engine, zilk._run
zilk._run.FINISH_STALL_SECS = %r
zilk._run.FINISH_TIMEOUT_SECS = zilk._engine.EXIT_TIMEOUT_SECS = 1.0  # older clients' limits
run = zilk.init(project="p")
engine = run._engine.proc.pid
os.kill(engine, signal.SIGSTOP)
values = {"m%%d" %% k: float(k) for k in range(64)}
for i in range(5000):
    run.log(values)
%s
run.finish()
print(engine, run.dropped, flush=True)
"""


def test_finish_waits_for_a_slow_engine_while_it_drains(tmp_path, zilk_bin):
    # At the end the engine works in short bursts between pauses (a network
    # file system that stalls): finishing takes several pauses in all, each
    # shorter than the client's limit for one without progress.
    stutter = """
def stutter():
    deadline = time.monotonic() + 60
    while not run._finishing and time.monotonic() < deadline:
        time.sleep(0.001)
    unread = zilk._engine.unread_bytes
    for pause in range(4):
        time.sleep(0.5)  # the engine's pause
        before = unread(run._sock)
        os.kill(engine, signal.SIGCONT)
        while unread(run._sock) == before and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(engine, signal.SIGSTOP)
    os.kill(engine, signal.SIGCONT)
threading.Thread(target=stutter, daemon=True).start()
"""
    path = write_script(tmp_path, STALLING_ENGINE % (3.0, stutter))
    r = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=own_env(zilk_bin),
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[1] == "0"
    assert warnings_in(r.stderr) == [], r.stderr
    run_dir = only_run_dir(tmp_path / "logs")
    evs = events(run_dir)
    assert evs[-1]["type"] == "RUN_FINISHED" and evs[-1]["data"]["reason"] == "COMPLETED"
    assert [b["step"] for b in of_type(evs, "METRICS_BATCH")] == list(range(5000))
    got = summary(run_dir)
    assert (got["reason"], got["steps"], got["dropped"]) == ("COMPLETED", 5000, 0)


def test_an_engine_that_takes_nothing_gets_the_runs_end_when_it_wakes(tmp_path, zilk_bin):
    # The engine never reads again while the script runs: the client gives
    # up after its limit, drops the rest and counts it, and the run's end
    # still reaches the engine, last and whole, once it wakes up.
    path = write_script(tmp_path, STALLING_ENGINE % (0.5, ""))
    r = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=own_env(zilk_bin),
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    engine, dropped = map(int, r.stdout.split())
    try:
        assert 0 < dropped < 5000
        warns = warnings_in(r.stderr)
        assert any("the zilk engine took nothing for 0.5s at the end of the run" in w
                   for w in warns), r.stderr
        run_dir = only_run_dir(tmp_path / "logs")
        assert not (run_dir / "summary.json").exists()
    finally:
        os.kill(engine, signal.SIGCONT)  # not killed: stopped, as the script left it
    wait_for(lambda: (run_dir / "summary.json").exists(), "the engine to finish the run")
    evs = events(run_dir)  # every line whole
    assert evs[-1]["type"] == "RUN_FINISHED", evs[-1]
    assert evs[-1]["data"]["reason"] == "COMPLETED"
    assert evs[-1]["data"]["client_dropped"] == dropped
    assert [b["step"] for b in of_type(evs, "METRICS_BATCH")] == list(range(5000 - dropped))
    assert summary(run_dir)["dropped"] >= dropped
