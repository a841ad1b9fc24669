"""A private `zilk engine` child process for one run.

The engine listens on a socket in a fresh temporary directory and writes its
standard error to a file beside it; the line it prints once bound names the
run directory. The child runs in its own session so that a Ctrl-C or a signal
sent to the training script's process group does not cut the recording short:
it ends by itself once the run's connection closes.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

BIND_TIMEOUT_SECS = 10.0
EXIT_TIMEOUT_SECS = 10.0
_BANNER = "zilk engine listening on "
# The longest path a Unix socket binds at (sun_path less its NUL).
MAX_SOCKET_PATH = 107


def _private_dir():
    """A fresh directory for the engine's socket: in the temporary directory
    ($TMPDIR), or in /tmp when the socket's path there would be too long to
    bind (a per-job scratch path)."""
    tmp = tempfile.mkdtemp(prefix="zilk-")
    if len(os.fsencode(os.path.join(tmp, "engine.sock"))) <= MAX_SOCKET_PATH:
        return tmp
    os.rmdir(tmp)
    return tempfile.mkdtemp(prefix="zilk-", dir="/tmp")


def is_own_line(line):
    """Whether `line` is one the zilk program wrote as such: its warnings and
    errors (`zilk: ...`) and its own reports (`zilk engine: ...`)."""
    return line.startswith("zilk: ") or line.startswith("zilk engine")


def without_prefix(line):
    """The engine's line without the program's `zilk: ` prefix, to be quoted
    in a message of the client's own."""
    return line[len("zilk: "):] if line.startswith("zilk: ") else line


class EngineError(Exception):
    """The engine could not be started; the text says why."""


def find_binary():
    """`ZILK_BIN`, else `zilk` on PATH; None when neither is there."""
    explicit = os.environ.get("ZILK_BIN")
    if explicit:
        return explicit
    return shutil.which("zilk")


class OwnEngine:
    def __init__(self, project, log_dir, system_metrics=None, resume=None):
        binary = find_binary()
        if binary is None:
            raise EngineError("no zilk program found (set ZILK_BIN or put zilk on PATH)")
        self.tmp = _private_dir()
        self.socket_path = os.path.join(self.tmp, "engine.sock")
        self._err_path = os.path.join(self.tmp, "engine.err")
        self.run_dir = None
        self.proc = None
        argv = [binary, "engine", "--project", project, "--socket", self.socket_path,
                "--log-dir", os.path.abspath(log_dir)]
        if system_metrics is not None:
            argv += ["--system-metrics", system_metrics]
        if resume is not None:
            argv += ["--resume", resume]
        try:
            with open(self._err_path, "wb") as err:
                self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err,
                                             start_new_session=True)
        except OSError as e:
            self.cleanup()
            raise EngineError("could not start %s: %s" % (binary, e.strerror or e)) from None
        self._await_bind()

    def _await_bind(self):
        deadline = time.monotonic() + BIND_TIMEOUT_SECS
        while True:
            for line in self._err_lines():
                if line.startswith(_BANNER) and " → " in line:
                    self.run_dir = line.split(" → ", 1)[1]
                    return
            if self.proc.poll() is not None:
                msg = " ".join(without_prefix(l) for l in self._err_lines()) or \
                    "exit status %d" % self.proc.returncode
                self.cleanup()
                raise EngineError("zilk engine exited before listening: " + msg)
            if time.monotonic() > deadline:
                self.kill()
                self.cleanup()
                raise EngineError("zilk engine did not listen within %gs" % BIND_TIMEOUT_SECS)
            time.sleep(0.01)

    def _err_lines(self):
        try:
            with open(self._err_path, "rb") as f:
                data = f.read()
        except OSError:
            return []
        return [l for l in data.decode("utf-8", "replace").splitlines() if l.strip()]

    def messages(self):
        """What the engine printed besides its banner (its errors)."""
        return [l for l in self._err_lines() if not l.startswith(_BANNER)]

    def wait(self):
        """Waits for the engine to drain and exit; kills it after
        EXIT_TIMEOUT_SECS. Returns its exit status, or None when it had to be
        killed."""
        if self.proc is None:
            return None
        try:
            return self.proc.wait(EXIT_TIMEOUT_SECS)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
