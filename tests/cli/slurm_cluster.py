"""A real SLURM cluster on this machine for the tests: munged, slurmctld and
two slurmd nodes on one host, all from files written under a temporary
directory (configuration, keys, sockets, spools, state, pid and log files),
on ports nobody listens on, with node names of their own (their cgroups are
named after them), so that nothing collides with another cluster or test on
the machine. Needs root; Debian 12's slurm-wlm and munge.

Cluster.start() raises Unavailable (the tests skip) when the machine cannot
run the daemons at all (not root, the packages missing); a daemon that does
not start or answer is a failure (StartFailed, with their logs), not a skip.
stop() ends every daemon it started, by pid, and is safe to call more than
once and after a failed start.
"""

import ctypes
import getpass
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ("/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd")
CLIENTS = ("sbatch", "srun", "squeue", "scontrol", "scancel", "sinfo")


class Unavailable(Exception):
    """The cluster cannot run on this machine; the text says why."""


class StartFailed(Exception):
    """A daemon did not start or answer; the text holds their logs."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, what, limit, poll=0.2):
    """Asks cond() every `poll` seconds until it gives a true value, and
    returns it; AssertionError naming `what` after `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %gs waiting for %s" % (limit, what() if callable(what) else what))
        time.sleep(poll)


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def cgroup_v1():
    """Whether the cgroup v1 hierarchy that proctrack/cgroup uses is mounted."""
    return all(os.path.isdir("/sys/fs/cgroup/" + c) for c in ("freezer", "memory", "cpuset", "devices"))


class Cluster:
    # More than the machine has (SlurmdParameters=config_overrides): the
    # tests' jobs mostly sleep, and all of them run at once.
    NODE_CPUS = 16
    NODE_MEM_MB = 8000

    def __init__(self, cgroups=None):
        self.dir = None
        self.procs = []  # (name, Popen)
        self.cgroups = cgroup_v1() if cgroups is None else cgroups
        tag = "z%d" % os.getpid()
        self.nodes = [tag + "a", tag + "b"]
        self.env = None

    # -- set-up -----------------------------------------------------------

    def start(self):
        if os.geteuid() != 0:
            raise Unavailable("the cluster's daemons need root")
        missing = [p for p in DAEMONS if not os.access(p, os.X_OK)]
        missing += [c for c in CLIENTS if shutil.which(c) is None]
        if missing:
            raise Unavailable("not installed: " + ", ".join(missing))
        # Short: the daemons' Unix sockets live under it.
        self.dir = tempfile.mkdtemp(prefix="zs", dir="/tmp")
        os.chmod(self.dir, 0o755)
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o755)
        self.env = dict(os.environ, SLURM_CONF=self.path("slurm.conf"))
        for k in list(self.env):
            if k.startswith("SLURM_") and k != "SLURM_CONF":
                del self.env[k]
        try:
            self._start_munge()
            self._write_config()
            self._spawn("slurmctld", ["/usr/sbin/slurmctld", "-D"])
            for n in self.nodes:
                self._spawn("slurmd-" + n, ["/usr/sbin/slurmd", "-D", "-N", n])
            self._await_idle()
        except BaseException:
            self.stop()
            raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _spawn(self, name, argv):
        log = open(self.path("log", name + ".out"), "wb")
        # Each daemon dies with this process, should it be killed before it
        # could stop them (a test runner's time-out).
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=self.env, start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        self.procs.append((name, proc))
        return proc

    def _start_munge(self):
        key = self.path("munge", "munge.key")
        r = subprocess.run(["mungekey", "--create", "--keyfile", key], capture_output=True, text=True)
        if r.returncode != 0:
            raise StartFailed("mungekey failed: " + r.stderr.strip())
        self.munge_socket = self.path("munge", "munge.socket")
        self._spawn("munged", ["/usr/sbin/munged", "--foreground", "--force", "--socket", self.munge_socket,
                               "--key-file", key, "--pid-file", self.path("munge", "munged.pid"),
                               "--seed-file", self.path("munge", "munged.seed"),
                               "--log-file", self.path("log", "munged.log")])

        def ready():
            self._check_alive()
            r = subprocess.run("munge -S %s -n | unmunge -S %s" % (self.munge_socket, self.munge_socket),
                               shell=True, capture_output=True, text=True)
            return r.returncode == 0 and "Success" in r.stdout
        try:
            wait_for(ready, "munged to answer", 20)
        except AssertionError as e:
            raise StartFailed(str(e) + self.logs()) from None

    def _write_config(self):
        host = socket.gethostname()
        if self.cgroups:
            plugins = ("ProctrackType=proctrack/cgroup\nTaskPlugin=task/cgroup\n"
                       "SelectTypeParameters=CR_Core_Memory\nDefMemPerCPU=200\n")
            with open(self.path("cgroup.conf"), "w") as f:
                f.write("CgroupPlugin=cgroup/v1\nCgroupMountpoint=/sys/fs/cgroup\nConstrainCores=no\n"
                        "ConstrainRAMSpace=yes\nConstrainSwapSpace=no\n")
        else:
            plugins = "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nSelectTypeParameters=CR_Core\n"
        nodes = "".join(
            "NodeName=%s NodeHostname=%s NodeAddr=127.0.0.1 Port=%d CPUs=%d RealMemory=%d\n"
            % (n, host, free_port(), self.NODE_CPUS, self.NODE_MEM_MB) for n in self.nodes)
        conf = (
            "ClusterName=zilktest\n"
            "SlurmctldHost=%(host)s(127.0.0.1)\n"
            "SlurmctldPort=%(ctld)d\n"
            "SlurmUser=root\n"
            "AuthType=auth/munge\n"
            "AuthInfo=socket=%(munge)s\n"
            "MpiDefault=none\n"
            "%(plugins)s"
            "SelectType=select/cons_tres\n"
            "SlurmdParameters=config_overrides\n"
            "JobRequeue=1\n"
            "KillWait=10\n"
            "ReturnToService=2\n"
            "MinJobAge=600\n"
            "StateSaveLocation=%(dir)s/state\n"
            "SlurmdSpoolDir=%(dir)s/spool/%%n\n"
            "SlurmctldPidFile=%(dir)s/slurmctld.pid\n"
            "SlurmdPidFile=%(dir)s/slurmd-%%n.pid\n"
            "SlurmctldLogFile=%(dir)s/log/slurmctld.log\n"
            "SlurmdLogFile=%(dir)s/log/slurmd-%%n.log\n"
            "JobAcctGatherType=jobacct_gather/none\n"
            "AccountingStorageType=accounting_storage/none\n"
            "MailProg=/bin/true\n"
            "%(nodes)s"
            "PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n"
        ) % {"host": host, "ctld": free_port(), "munge": self.munge_socket, "plugins": plugins,
             "dir": self.dir, "nodes": nodes}
        with open(self.path("slurm.conf"), "w") as f:
            f.write(conf)
        for n in self.nodes:
            os.makedirs(self.path("spool", n), exist_ok=True)

    def _check_alive(self):
        for name, proc in self.procs:
            if proc.poll() is not None:
                raise StartFailed("%s exited with %d%s" % (name, proc.returncode, self.logs()))

    def _await_idle(self):
        def idle():
            self._check_alive()
            r = subprocess.run(["sinfo", "-h", "-N", "-o", "%N %t"], env=self.env, capture_output=True, text=True)
            states = dict(line.split() for line in r.stdout.splitlines() if len(line.split()) == 2)
            return all(states.get(n) == "idle" for n in self.nodes)
        try:
            wait_for(idle, "the nodes to be idle", 60, 0.3)
        except AssertionError as e:
            raise StartFailed(str(e) + self.logs()) from None

    def logs(self):
        out = []
        if self.dir is None:
            return ""
        logdir = self.path("log")
        for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
            with open(os.path.join(logdir, name), errors="replace") as f:
                out.append("\n--- %s ---\n%s" % (name, f.read()[-4000:]))
        return "".join(out)

    # -- tear-down --------------------------------------------------------

    def stop(self):
        """Cancels every job and waits (bounded) for their processes to end,
        kills what is left of them (in the nodes' cgroups, or with this
        cluster's SLURM_CONF in its environment: slurmstepd included, which
        outlives slurmd), ends the daemons by pid (slurmd first, munged
        last), and removes the nodes' cgroups and the directory."""
        if any(n.startswith("slurm") and p.poll() is None for n, p in self.procs):
            try:
                subprocess.run(["scancel", "--full", "--signal=KILL", "--user", getpass.getuser()], env=self.env,
                               capture_output=True, timeout=30)
                wait_for(lambda: not self._job_processes(), "the jobs' processes to end", 30, 0.5)
            except (AssertionError, OSError, subprocess.SubprocessError):
                pass
        order = sorted(self.procs, key=lambda np: ("slurmd" in np[0] and 0) or ("ctld" in np[0] and 1) or 2)
        for name, proc in order:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []
        for pid in self._job_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self._remove_cgroups()
        if self.dir is not None and os.environ.get("ZILK_KEEP_CLUSTER") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _job_processes(self):
        """The processes of this cluster's jobs and steps: those in its nodes'
        cgroups, and those that have its configuration in their environment
        (not this process, nor the daemons it started)."""
        if self.env is None:
            return []
        own = {os.getpid()} | {p.pid for _, p in self.procs}
        marker = ("SLURM_CONF=" + self.env["SLURM_CONF"]).encode()
        found = set()
        for cg in self._cgroup_dirs():
            for root, _, files in os.walk(cg):
                if "cgroup.procs" in files:
                    with open(os.path.join(root, "cgroup.procs")) as f:
                        found.update(int(line) for line in f if line.strip())
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.add(int(name))
            except OSError:
                pass
        return sorted(found - own)

    def _cgroup_dirs(self):
        if not self.cgroups:
            return []
        return [os.path.join("/sys/fs/cgroup", c, "slurm_" + n) for c in os.listdir("/sys/fs/cgroup")
                for n in self.nodes if os.path.isdir(os.path.join("/sys/fs/cgroup", c, "slurm_" + n))]

    def _remove_cgroups(self):
        for top in self._cgroup_dirs():
            if os.path.islink(top):
                continue
            # Innermost first: a cgroup goes once it is empty.
            for root, _, _ in sorted(os.walk(top), key=lambda w: -w[0].count("/")):
                try:
                    os.rmdir(root)
                except OSError:
                    pass

    # -- jobs -------------------------------------------------------------

    def run(self, argv, check=True, **kw):
        r = subprocess.run(argv, env=kw.pop("env", self.env), capture_output=True, text=True, timeout=60, **kw)
        if check and r.returncode != 0:
            raise AssertionError("%s exited with %d: %s%s" % (" ".join(argv), r.returncode, r.stderr, r.stdout))
        return r

    def sbatch(self, script, workdir, args=(), env=None, name="job.sh"):
        """Submits `script` (the text of a batch script, written to
        `workdir`/`name`) from `workdir`, its output to slurm-<job>.out there
        (slurm-<job>_<task>.out for an array); returns the job id."""
        path = os.path.join(workdir, name)
        with open(path, "w") as f:
            f.write(script)
        out = "slurm-%A_%a.out" if "--array" in script else "slurm-%j.out"
        r = self.run(["sbatch", "--parsable", "--chdir", workdir, "--output", os.path.join(workdir, out)]
                     + list(args) + [path], env=dict(self.env, **(env or {})))
        return r.stdout.strip().split(";")[0]

    def job(self, job_id):
        """scontrol's view of the job: its fields, or None once forgotten.
        For an array, the fields of each task, by task id."""
        r = self.run(["scontrol", "--oneliner", "show", "job", job_id], check=False)
        if r.returncode != 0:
            return None
        jobs = []
        for line in r.stdout.splitlines():
            fields = {}
            for token in line.split():
                k, _, v = token.partition("=")
                fields[k] = v
            jobs.append(fields)
        return jobs

    def state(self, job_id):
        jobs = self.job(job_id)
        return jobs[0].get("JobState") if jobs else None

    def wait_done(self, job_id, limit):
        """Waits until every task of the job has ended; their fields."""
        ended = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "OUT_OF_MEMORY", "NODE_FAIL", "PREEMPTED",
                 "BOOT_FAIL", "DEADLINE")

        def done():
            jobs = self.job(job_id)
            return jobs if jobs and all(j.get("JobState") in ended for j in jobs) else None
        return wait_for(done, lambda: "job %s to end (%s)" % (job_id, self.job(job_id)), limit, 0.5)

    def batch_steps_done(self, job_id):
        """How many times the batch step of the job has ended on a node (its
        slurmstepd's last word in the node's log): once per attempt."""
        logdir = self.path("log")
        count = 0
        for n in self.nodes:
            try:
                with open(os.path.join(logdir, "slurmd-%s.log" % n), errors="replace") as f:
                    count += f.read().count("[%s.batch] done with job" % job_id)
            except OSError:
                pass
        return count

    def release_requeued(self, job_id, attempts):
        """Starts a requeued job now instead of after its wait in the queue,
        once its earlier attempt (`attempts` of them so far) is over on its
        node. Sooner, the node refuses the new attempt ("Job credential
        revoked"), and the job ends FAILED: the node revoked the job's
        credentials as it stopped the attempt, and takes a new one only if
        it was made in a later second than that."""
        wait_for(lambda: (self.job(job_id) or [{}])[0].get("Restarts") == str(attempts)
                 and self.state(job_id) == "PENDING", "job %s to be requeued" % job_id, 150)
        wait_for(lambda: self.batch_steps_done(job_id) >= attempts,
                 "the earlier attempt of job %s to end on its node" % job_id, 60)
        over = time.time()
        wait_for(lambda: int(time.time()) > int(over), "a new second", 5, 0.05)
        self.run(["scontrol", "update", "JobId=" + job_id, "StartTime=now"])
