"""`zilk slurm-wrap` under a real SLURM scheduler (slurm_cluster.py: munged,
slurmctld and two slurmd nodes on this host, proctrack/cgroup where the
machine has the cgroup v1 hierarchy, else linuxproc; ZILK_SLURM_PROCTRACK=
linuxproc asks for the latter). Jobs are submitted with sbatch as users write
them, running a real training script (slurm_train.py, through the Python
client) that checkpoints and resumes: a plain job, an array, `srun` with rank
0 recording and with every rank, scancel, a time limit, the warning signals
(`--signal=USR1@N`, `B:USR1@N`), a requeue, a resubmission that resumes, an
OOM kill, a step killed with SIGKILL, SIGINT through srun, a long $TMPDIR.

Every job is submitted at once (the `jobs` fixture) and the tests then wait
for theirs, the ones that act on a job first and the longest last, so that
the whole takes about as long as the longest job (a time limit: 61 to 89 s).
Skipped, saying why, when not root or without slurm-wlm and munge (`make
test` installs them); a daemon that fails to start fails the tests. The
daemons are stopped by pid whatever happens. Run with /usr/bin/python3 -m pytest;
ZILK_EXE names the program.
"""

import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slurm_cluster import Cluster, Unavailable, wait_for  # noqa: E402

ZILK = os.path.abspath(os.environ.get("ZILK_EXE", "zilk"))
HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "clients", "python")
LONG = 150  # seconds any one job may take, its waits included
PLAIN_LINE_WARNING = "slurm-wrap runs as a line of the batch script"


@pytest.fixture(scope="module")
def cluster():
    if shutil.which(ZILK) is None and not os.access(ZILK, os.X_OK):
        pytest.skip("no zilk program (ZILK_EXE)")
    forced = os.environ.get("ZILK_SLURM_PROCTRACK")
    c = Cluster(cgroups=False if forced == "linuxproc" else None)
    atexit.register(c.stop)  # also when the run is cut short

    def interrupted(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)  # the fixture's finally stops the cluster
    signal.signal(signal.SIGTERM, interrupted)
    try:
        c.start()
    except Unavailable as e:
        pytest.skip("no SLURM cluster here: %s" % e)
    try:
        yield c
    finally:
        c.stop()


class Job:
    """One case's job: its directory (the job's working directory, with
    train.py, the log directory `logs` and the job's output), its script
    and its id once submitted."""

    def __init__(self, cluster, name, script):
        self.cluster = cluster
        self.name = name
        self.dir = cluster.path("jobs", name)
        os.makedirs(self.dir)
        shutil.copy(os.path.join(HERE, "slurm_train.py"), os.path.join(self.dir, "train.py"))
        self.script = script
        self.id = None

    def submit(self, script=None, name="job.sh"):
        self.id = self.cluster.sbatch(script or self.script, self.dir, env=job_env(self.cluster), name=name)
        return self.id

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def output(self):
        text = []
        # In the order the jobs were submitted: by job id.
        for name in sorted(os.listdir(self.dir), key=lambda n: [int(x) for x in re.findall(r"\d+", n)]):
            if name.startswith("slurm-") and name.endswith(".out"):
                with open(self.path(name), errors="replace") as f:
                    text.append(f.read())
        return "".join(text)

    def runs(self, logs="logs"):
        """The run directories under the job's log directory."""
        top = self.path(logs)
        if not os.path.isdir(top):
            return []
        return sorted(os.path.join(top, d) for d in os.listdir(top)
                      if os.path.isfile(os.path.join(top, d, "run.meta")))

    def the_run(self):
        runs = self.runs()
        assert len(runs) == 1, "%s: runs %s\n%s" % (self.name, runs, self.output())
        return runs[0]

    def rows(self):
        runs = self.runs()
        return len(read_lines(os.path.join(runs[0], "metrics.jsonl"))) if len(runs) == 1 else 0

    def await_rows(self, n):
        """Waits until its run has recorded `n` rows: the training runs."""
        wait_for(lambda: self.rows() >= n, lambda: "%s to record %d rows (state %s)\n%s"
                 % (self.name, n, self.cluster.state(self.id), self.output()), LONG)

    def wait(self, limit=LONG):
        """Waits for the job (every task of it) to end; their fields."""
        return self.cluster.wait_done(self.id, limit)

    def listed(self, logs="logs"):
        """`zilk runs --json` of its log directory, by run name."""
        r = subprocess.run([ZILK, "runs", "--log-dir", self.path(logs), "--json"], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr
        return {j["run"]: j for j in map(json.loads, r.stdout.splitlines())}


def job_env(cluster):
    """What jobs see besides SLURM's own: `zilk` and Debian's python3 (which
    has msgpack) first on PATH, the client on PYTHONPATH."""
    bin_dir = cluster.path("bin")
    if not os.path.isdir(bin_dir):
        os.makedirs(bin_dir)
        os.symlink(ZILK, os.path.join(bin_dir, "zilk"))
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
    return {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": CLIENT,
            "ZILK_SYSTEM_METRICS": "off"}


def read_lines(path):
    try:
        with open(path) as f:
            return [line for line in f.read().splitlines() if line.strip()]
    except OSError:
        return []


def read_json(path):
    with open(path) as f:
        return json.load(f)


def events(run, tag):
    return [e["data"] for e in map(json.loads, read_lines(os.path.join(run, "events.jsonl"))) if e["type"] == tag]


def summary(run):
    path = os.path.join(run, "summary.json")
    assert os.path.exists(path), "no summary in %s: the run was lost" % run
    return read_json(path)


def script(line, sbatch=(), before=()):
    """A batch script as users write them: #SBATCH lines, then `line`."""
    return "#!/bin/bash\n" + "".join("#SBATCH %s\n" % s for s in sbatch) + "".join(b + "\n" for b in before) + line + "\n"


WRAP = "zilk slurm-wrap --project cluster --log-dir logs -- python3 train.py"
LONG_TMPDIR = "scratch/" + "s" * 90
ENDLESS = "--steps 100000 --step-secs 0.1"


@pytest.fixture(scope="module")
def jobs(cluster):
    """Every case's job, submitted at once."""
    cases = {
        "plain": script(WRAP + " --steps 20"),
        "array": script("exec " + WRAP + " --steps 10", ["--array=0-3"]),
        "srun_rank0": script("srun " + WRAP + " --steps 10", ["--nodes=2 --ntasks=2"]),
        "srun_all_ranks": script("srun " + WRAP.replace("slurm-wrap", "slurm-wrap --all-ranks") +
                                 " --steps 10 --all-ranks",
                                 ["--nodes=2 --ntasks=2"]),
        "scancel_exec": script("exec " + WRAP + " " + ENDLESS + " --more 20"),
        "scancel_srun": script("srun " + WRAP + " " + ENDLESS),
        "scancel_plain": script(WRAP + " " + ENDLESS),
        "time_limit_exec": script("exec " + WRAP + " " + ENDLESS, ["--time=1"]),
        "time_limit_srun": script("srun " + WRAP + " " + ENDLESS, ["--time=1"]),
        # USR1 110 s before a 2-minute limit: as soon as the scheduler looks.
        "usr1_srun": script("srun " + WRAP + " " + ENDLESS + " --after-usr1 5",
                            ["--time=2", "--signal=USR1@110"]),
        "usr1_batch_exec": script("exec " + WRAP + " " + ENDLESS + " --after-usr1 5",
                                  ["--time=2", "--signal=B:USR1@110"]),
        "requeue": script("exec " + WRAP + " " + ENDLESS + " --more 20", ["--open-mode=append"]),
        "sigkill_step": script("srun " + WRAP + " " + ENDLESS + "\nsrun zilk slurm-wrap --log-dir logs-next -- true",
                               before=["export TMPDIR=$PWD/tmp", "mkdir -p $TMPDIR"]),
        "sigint_srun": script("srun " + WRAP + " " + ENDLESS),
        "sigint_srun_caught": script("srun " + WRAP + " " + ENDLESS + " --catch-interrupt"),
        "long_tmpdir": script(WRAP + " --steps 5\npython3 train.py --steps 5 --project own --checkpoint own.json",
                              before=["export TMPDIR=$PWD/" + LONG_TMPDIR, "mkdir -p $TMPDIR"]),
    }
    # A memory limit is a cgroup's; this one leaves room for the wrapper and
    # its engine (sanitizer builds too), and the training outgrows it.
    if cluster.cgroups:
        cases["oom"] = script("exec " + WRAP + " --steps 1000 --oom-at 5", ["--mem=500M"])
    made = {name: Job(cluster, name, text) for name, text in cases.items()}
    for job in made.values():
        job.submit()
    return made


def stopped_by(run, signal_name):
    s = summary(run)
    assert s["reason"] == "INTERRUPTED", s
    assert s.get("signal") == signal_name, s
    return s


# -- jobs acted on ------------------------------------------------------------


def test_scancel_stops_the_run_gracefully_and_a_resubmitted_job_resumes_it(cluster, jobs):
    stopped = [jobs["scancel_exec"], jobs["scancel_srun"], jobs["scancel_plain"]]
    for job in stopped:
        job.await_rows(5)
        cluster.run(["scancel", job.id])
    for job in stopped:
        job.wait()
    for job in stopped[:2]:
        run = job.the_run()
        s = stopped_by(run, "SIGTERM")
        assert s["exit_status"] == 143 and s["steps"] > 0, s
        assert job.listed()[os.path.basename(run)]["status"] == "INTERRUPTED"
    plain = jobs["scancel_plain"]
    if cluster.cgroups:
        # SLURM signals the shell alone and kills the rest with it: the
        # wrapper said so at start, and how to start it instead.
        assert PLAIN_LINE_WARNING in plain.output() and "exec zilk slurm-wrap" in plain.output()
    else:
        stopped_by(plain.the_run(), "SIGTERM")

    # A new job (a new id) continues the run it is asked to, from its
    # checkpoint, in one history.
    job = jobs["scancel_exec"]
    first = job.id
    run = job.the_run()
    before = summary(run)["steps"]
    job.submit(script("exec zilk slurm-wrap --project cluster --log-dir logs --resume latest -- "
                      "python3 train.py " + ENDLESS + " --more 20"), name="resume.sh")
    job.wait()
    assert job.runs() == [run], job.output()
    meta = read_json(os.path.join(run, "run.meta"))
    assert meta["restarts"] == 1 and meta["slurm"]["job_id"] == job.id != first, meta
    s = summary(run)
    starts = [int(n) for n in re.findall(r"start at step (\d+)", job.output())]
    assert len(starts) == 2 and starts[0] == 0 and starts[1] >= before, starts
    assert s["reason"] == "COMPLETED" and s["steps"] == starts[1] + 20 and s["restarts"] == 1, s
    assert events(run, "RUN_RESUMED") == [{"step": starts[1]}]
    listed = job.listed()[os.path.basename(run)]
    assert listed["status"] == "COMPLETED" and listed["steps"] == starts[1] + 20, listed


def test_a_requeued_job_resumes_its_run_from_its_checkpoint(cluster, jobs):
    job = jobs["requeue"]
    job.await_rows(10)
    cluster.run(["scontrol", "requeue", job.id])
    # Requeued jobs wait (BeginTime) before they run again: released as
    # soon as the node can take the job again.
    cluster.release_requeued(job.id, 1)
    assert job.wait()[0]["JobState"] == "COMPLETED", job.output()
    run = job.the_run()
    meta = read_json(os.path.join(run, "run.meta"))
    assert meta.get("restarts") == 1 and meta["slurm"]["restart_count"] == "1", (meta, job.output())
    # The first attempt stopped gracefully; the second began at its
    # checkpoint, and the run reads as one history.
    assert [f["reason"] for f in events(run, "RUN_FINISHED")] == ["INTERRUPTED", "COMPLETED"]
    starts = [int(n) for n in re.findall(r"start at step (\d+)", job.output())]
    assert len(starts) == 2 and starts[0] == 0 and starts[1] >= 10, starts
    assert events(run, "RUN_RESUMED") == [{"step": starts[1]}]
    s = summary(run)
    assert s["reason"] == "COMPLETED" and s["steps"] == starts[1] + 20 and s["restarts"] == 1, s
    listed = job.listed()[os.path.basename(run)]
    assert listed["status"] == "COMPLETED" and listed["steps"] == starts[1] + 20, listed
    # The run's duration is the time its two attempts recorded: the first's
    # is carried into the second, and the wait in the queue between them is
    # not counted (the span from the run's start to its summary holds it).
    carried = meta["attempts"][-1]["recorded_secs"]
    span = os.stat(os.path.join(run, "summary.json")).st_mtime - meta["start_time_secs"]
    assert 0 < carried < s["duration_secs"] < span, (carried, s["duration_secs"], span)
    assert listed["duration_secs"] == s["duration_secs"], listed


def test_a_step_killed_outright_is_lost_and_the_next_wrapper_cleans_up_after_it(cluster, jobs):
    job = jobs["sigkill_step"]
    job.await_rows(5)
    cluster.run(["scancel", "--signal=KILL", job.id + ".0"])
    job.wait()
    run = job.the_run()
    assert not os.path.exists(os.path.join(run, "summary.json"))
    # Lost once its engine's process is gone (reaped: a killed process
    # waits for its new parent to reap it).
    wait_for(lambda: job.listed()[os.path.basename(run)]["status"] == "lost",
             lambda: "the run to be listed lost: %s" % job.listed(), 60)
    # The killed engine's socket directory was left; the next step's
    # wrapper removed it, and its own.
    socket = re.search(r"zilk engine listening on (\S+)", job.output()).group(1)
    assert socket.startswith(job.path("tmp") + "/"), socket
    assert os.listdir(job.path("tmp")) == [], job.output()


def test_sigint_through_srun_interrupts_the_run(cluster, jobs):
    interrupted = [jobs["sigint_srun"], jobs["sigint_srun_caught"]]
    for job in interrupted:
        job.await_rows(5)
        cluster.run(["scancel", "--signal=INT", job.id])
    for job in interrupted:
        job.wait()
        run = job.the_run()
        stopped_by(run, "SIGINT")
        assert job.listed()[os.path.basename(run)]["status"] == "INTERRUPTED"
    # The training that caught it ended well, and said COMPLETED itself.
    assert "interrupted: shutting down" in jobs["sigint_srun_caught"].output()
    assert summary(jobs["sigint_srun_caught"].the_run())["exit_status"] == 0


# -- jobs left to run ---------------------------------------------------------


def test_a_plain_job_records_its_run(cluster, jobs):
    job = jobs["plain"]
    assert job.wait()[0]["JobState"] == "COMPLETED", job.output()
    run = job.the_run()
    meta = read_json(os.path.join(run, "run.meta"))
    assert meta["mode"] == "sidecar" and meta["project"] == "cluster", meta
    assert meta["slurm"]["job_id"] == job.id and meta["slurm"]["job_name"] == "job.sh", meta
    s = summary(run)
    assert s["reason"] == "COMPLETED" and s["steps"] == 20 and s["exit_status"] == 0, s
    assert len(read_lines(os.path.join(run, "metrics.jsonl"))) == 20
    listed = job.listed()[os.path.basename(run)]
    assert listed["status"] == "COMPLETED" and listed["steps"] == 20, listed
    assert (PLAIN_LINE_WARNING in job.output()) == cluster.cgroups


def test_an_array_records_a_run_for_each_task(cluster, jobs):
    job = jobs["array"]
    tasks = job.wait()
    assert len(tasks) == 4 and all(t["JobState"] == "COMPLETED" for t in tasks), tasks
    runs = job.runs()
    assert len(runs) == 4, runs
    seen = set()
    for run in runs:
        meta = read_json(os.path.join(run, "run.meta"))
        assert meta["slurm"]["array_job_id"] == job.id, meta
        seen.add(meta["slurm"]["array_task_id"])
        s = summary(run)
        assert s["reason"] == "COMPLETED" and s["steps"] == 10, s
    assert seen == {"0", "1", "2", "3"}
    listed = job.listed()
    assert all(r["status"] == "COMPLETED" for r in listed.values())
    # `zilk runs` shows each run's job and array task, and the runs' names
    # sort by task whatever order the tasks started in.
    assert all(r["slurm_job_id"] for r in listed.values()), listed
    by_name = [listed[name]["slurm_array_task_id"] for name in sorted(listed)]
    assert by_name == ["0", "1", "2", "3"], sorted(listed)


@pytest.mark.parametrize("case,projects", [("srun_rank0", ["cluster"]),
                                           ("srun_all_ranks", ["cluster-rank0", "cluster-rank1"])])
def test_srun_records_rank_zero_or_every_rank(cluster, jobs, case, projects):
    job = jobs[case]
    assert job.wait()[0]["JobState"] == "COMPLETED", job.output()
    runs = job.runs()
    assert sorted(read_json(os.path.join(r, "run.meta"))["project"] for r in runs) == projects, job.output()
    for run in runs:
        meta = read_json(os.path.join(run, "run.meta"))
        assert meta["slurm"]["step_id"] == "0", meta
        s = summary(run)
        assert s["reason"] == "COMPLETED" and s["steps"] == 10, s
    assert sorted(r["status"] for r in job.listed().values()) == ["COMPLETED"] * len(projects)
    # Both ranks trained, recorded or not.
    assert job.output().count("start at step 0") == 2, job.output()


def test_an_oom_kill_fails_the_run(cluster, jobs):
    if "oom" not in jobs:
        pytest.skip("no memory cgroup: SLURM cannot limit a job's memory here")
    job = jobs["oom"]
    job.wait()
    run = job.the_run()
    s = summary(run)
    assert s["reason"] == "FAILED" and s["exit_status"] == 128 + 9, s
    assert job.listed()[os.path.basename(run)]["status"] == "FAILED"


def test_a_long_tmpdir_still_records(cluster, jobs):
    job = jobs["long_tmpdir"]
    assert job.wait()[0]["JobState"] == "COMPLETED", job.output()
    projects = {}
    for run in job.runs():
        s = summary(run)
        assert s["reason"] == "COMPLETED" and s["steps"] == 5, s
        projects[read_json(os.path.join(run, "run.meta"))["project"]] = run
    # The wrapper's engine, and the one the client started itself.
    assert sorted(projects) == ["cluster", "own"], job.output()
    assert "would be longer than the 107 bytes a socket path can have" in job.output()
    assert "the engine's socket is /tmp/zilk-" in job.output()
    assert os.listdir(job.path(LONG_TMPDIR)) == []


@pytest.mark.parametrize("case", ["usr1_srun", "usr1_batch_exec"])
def test_the_warning_signal_reaches_the_training_and_recording_goes_on(cluster, jobs, case):
    job = jobs[case]
    assert job.wait()[0]["JobState"] == "COMPLETED", job.output()
    usr1 = [int(n) for n in re.findall(r"usr1 at step (\d+)", job.output())]
    assert len(usr1) == 1, job.output()
    run = job.the_run()
    s = summary(run)
    assert s["reason"] == "COMPLETED" and "signal" not in s and s["exit_status"] == 0, s
    # What the training did on the warning, and the steps after it.
    assert any(a["message"] == "SIGUSR1 at step %d: checkpoint written" % usr1[0] for a in events(run, "ALERT"))
    assert s["steps"] == usr1[0] + 1 + 5
    assert "lost the connection" not in job.output()
    assert job.listed()[os.path.basename(run)]["status"] == "COMPLETED"


@pytest.mark.parametrize("case", ["time_limit_exec", "time_limit_srun"])
def test_a_time_limit_stops_the_run_gracefully(cluster, jobs, case):
    job = jobs[case]
    assert job.wait(limit=LONG + 60)[0]["JobState"] == "TIMEOUT", job.output()
    run = job.the_run()
    stopped_by(run, "SIGTERM")
    assert job.listed()[os.path.basename(run)]["status"] == "INTERRUPTED"
