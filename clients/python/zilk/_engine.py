"""A private `zilk engine` child process for one run, and what the client
needs to know about the engine at the end of a run.

The engine listens on a socket in a fresh temporary directory and writes its
standard error to a file beside it; the line it prints once bound names the
run directory. The child runs in its own session so that a Ctrl-C or a signal
sent to the training script's process group does not cut the recording short:
it ends by itself once the run's connection closes (or its RUN_FINISHED
came). It is never killed once it records: an engine that is slow to take
the end of the run is waited for while it makes progress, and left to finish
by itself when it makes none.

Progress is read from Linux's /proc and the socket: the bytes the engine has
not yet read from the connection (TIOCOUTQ), the bytes it wrote (`wchar` of
/proc/PID/io) and its pending signals (`ShdPnd` of /proc/PID/status).
"""

import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

BIND_TIMEOUT_SECS = 10.0
_POLL_SECS = 0.02
_BANNER = "zilk engine listening on "
_STOP_MASK = sum(1 << (s - 1) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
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


def unread_bytes(sock):
    """What the peer has not yet read of what was written to `sock` (the
    kernel's accounting, which includes its overhead); None when unknown."""
    try:
        buf = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, struct.pack("i", 0))
        return struct.unpack("i", buf)[0]
    except (OSError, ValueError, AttributeError):
        return None


# A tiny program that writes what it reads on standard input to the socket it
# was given (descriptor argv[1]), blocking until the engine takes it, then
# waits for the engine to close the connection and removes its temporary
# directory (argv[2], when given).
_HAND_OVER = r"""
import os, shutil, socket, sys
data = sys.stdin.buffer.read()
s = socket.socket(fileno=int(sys.argv[1]))
s.setblocking(True)
try:
    if data:
        s.sendall(data)
    while s.recv(65536):
        pass
except OSError:
    pass
if len(sys.argv) > 2:
    shutil.rmtree(sys.argv[2], ignore_errors=True)
"""


def hand_over(sock, data, tmp_dir=None):
    """Leaves the connection to a detached process that writes `data` once
    the engine reads again, so that the frame begun and the run's end reach
    it whole after this process has gone. Returns an error text, or None."""
    if not sys.executable:
        return "no Python interpreter to hand the connection to"
    argv = [sys.executable, "-I", "-S", "-c", _HAND_OVER, str(sock.fileno())]
    if tmp_dir:
        argv.append(tmp_dir)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, pass_fds=(sock.fileno(),),
                                start_new_session=True)
        proc.stdin.write(data)
        proc.stdin.close()
    except OSError as e:
        return "could not start %s: %s" % (sys.executable, e.strerror or e)
    return None  # not waited for: it ends once the engine has closed the connection


class OwnEngine:
    def __init__(self, project, log_dir, system_metrics=None, resume=None, media_limits=(None, None)):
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
        if media_limits[0] is not None:
            argv += ["--media-max-count", str(media_limits[0])]
        if media_limits[1] is not None:
            argv += ["--media-max-bytes", str(media_limits[1])]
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
                msg = "; ".join(without_prefix(l) for l in self._err_lines()) or \
                    "zilk engine exited with status %d" % self.proc.returncode
                self.cleanup()
                raise EngineError(msg)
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

    def _proc_field(self, name, key):
        try:
            with open("/proc/%d/%s" % (self.proc.pid, name), "rb") as f:
                for line in f:
                    if line.startswith(key):
                        return line[len(key):].strip()
        except OSError:
            pass
        return None

    def _written(self):
        v = self._proc_field("io", b"wchar:")
        return int(v) if v is not None else None

    def _pending_signals(self):
        v = self._proc_field("status", b"ShdPnd:")
        return int(v, 16) if v is not None else None

    def relay_signal(self, signum, sock, stall_secs):
        """Sends the engine `signum`, the stop signal that ended the run, so
        that it records it (its summary's `signal`) as it does a signal the
        job sent it; not sent when it has a stop signal pending already.
        Then waits until the engine has taken it, or has read everything
        written to `sock` before (or `stall_secs` pass in which it reads
        nothing): the engine looks at its signals before every read, so the
        run's end, written after this, cannot reach it first."""
        if self.proc is None or self.proc.poll() is not None:
            return
        pending = self._pending_signals()
        try:
            if pending is None or not pending & _STOP_MASK:
                os.kill(self.proc.pid, signum)
        except OSError:
            return
        last, since = None, time.monotonic()
        while self.proc.poll() is None:
            pending = self._pending_signals()
            unread = unread_bytes(sock)
            if (pending is not None and not pending & _STOP_MASK) or not unread:
                return
            now = time.monotonic()
            if unread != last:
                last, since = unread, now
            elif now - since > stall_secs:
                return
            time.sleep(0.002)

    def wait(self, sock, stall_secs):
        """Waits for the engine to take the rest of the run and exit, for as
        long as it makes progress (reads from `sock`, writes): its exit
        status, or None when it made none for `stall_secs` (it is left
        running, and finishes by itself)."""
        if self.proc is None:
            return None
        last, since = None, time.monotonic()
        while True:
            try:
                return self.proc.wait(_POLL_SECS)
            except subprocess.TimeoutExpired:
                pass
            mark = (unread_bytes(sock), self._written())
            now = time.monotonic()
            if mark != last:
                last, since = mark, now
            elif now - since > stall_secs:
                return None

    def kill(self):
        """Stops an engine that never started recording."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
