"""The recorded run: the training-side API and the sender thread behind it.

Contract: nothing here raises into the training loop or waits on the engine
from a recording call. `log` packs the frame on the calling thread (so the
values are read as floats at once: a tensor changed later does not change
what was recorded) and appends it to a bounded queue; a sender thread writes
the queued frames to the socket. A full queue drops the frame and counts it;
the count is reported once on standard error at finish. Metric-name
announcements and the start and end of the run are never dropped: a batch
whose ids were never named would be unreadable, and there are at most 65 536
names.
"""

import atexit
import json
import operator
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import uuid

from . import _engine, _wire

QUEUE_CAPACITY = 8192       # entries waiting for the sender thread
FINISH_TIMEOUT_SECS = 10.0  # how long finish waits for the engine to take the rest
MAX_METRICS = 1 << 16       # metric ids are 16-bit

_PHASE_INDEX = {p: i for i, p in enumerate(_wire.PHASES)}

_MISSING = object()
_NESTED = object()  # layout cache mark: these names hold dicts, flatten first
TRACEBACK_LINES = 8  # of an uncaught exception, kept in its CRITICAL alert

# The run `zilk.log` and `zilk.finish` act on: the last one `init` started.
_current = None


class RecordingError(RuntimeError):
    """Raised by `init(required=True)` when recording cannot start."""


def current():
    """The run the module-level functions act on (None before `init`)."""
    return _current


def _flatten(values, prefix="", out=None, depth=0):
    """Nested dicts as one level, names joined with "/"."""
    if out is None:
        out = {}
    for name, v in values.items():
        key = "%s/%s" % (prefix, name) if prefix else name
        if isinstance(v, dict) and depth < 32:
            _flatten(v, key, out, depth + 1)
        else:
            out[key] = v
    return out


def _write_line(line):
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except Exception:
        pass


def _warn(message):
    _write_line("zilk: warning: " + message)


def _relay(line):
    """A line the engine printed: once, as it printed it, when it is one of
    the engine's own (`zilk: warning: ...`, `zilk: ...`); anything else it
    printed as a warning naming the engine."""
    if _engine.is_own_line(line):
        _write_line(line)
    else:
        _warn("engine: " + line)


def _rank_from_env(environ):
    """This process's rank from RANK (else SLURM_PROCID); None when unset."""
    for name in ("RANK", "SLURM_PROCID"):
        value = environ.get(name)
        if value is not None and value.strip() != "":
            try:
                return int(value)
            except ValueError:
                return value.strip()
    return None


def _wire_name(value, names, what):
    """An enumeration wire name from `value` (any case), or None."""
    name = str(value).strip().upper()
    if name in names:
        return name
    _warn("%s %r is not one of %s; ignored" % (what, value, ", ".join(names)))
    return None


def _step_value(step):
    """A step as a u64, or None."""
    try:
        s = operator.index(step)
    except TypeError:
        try:
            f = float(step)
            s = int(f) if f.is_integer() else -1
        except (TypeError, ValueError, OverflowError):
            s = -1
    return s if 0 <= s <= 0xFFFFFFFFFFFFFFFF else None


class Run:
    """One recorded training run; see `zilk.init`.

    When recording is off (a rank other than 0, no engine, or after finish)
    every method returns at once without doing anything.
    """

    def __init__(self):
        # A run that records nothing; `_start` turns it into a live one.
        self.project = None
        self.name = None
        self.tags = []
        self.notes = None
        self.config = None
        self.run_id = None
        self.run_dir = None
        self.total_steps = None
        self.dropped = 0
        self.recording = False
        self.finished = False
        self._live = False        # recording calls do something
        self._open = False        # finish has work to do
        self._ids = {}            # metric name -> id
        self._layouts = {}        # tuple of names -> BatchLayout (None: per value)
        self._next_step = 0
        self._epoch = 0
        self._phase = "TRAIN"
        self._warned = set()
        self._names_lock = threading.Lock()  # metric ids and the drop count

    # ----------------------------------------------------------------- setup

    @property
    def dir(self):
        """The run directory, when known (the client's own engine names it)."""
        return self.run_dir

    def _start(self, project, config, log_dir, total_steps, sock, engine, name=None, tags=None,
               notes=None, alerts=None, run_id=None):
        self.project = project
        self.name = name
        self.tags = list(tags or [])
        self.notes = notes
        self.config = config
        self.run_id = run_id or uuid.uuid4()
        self.total_steps = total_steps
        self.run_dir = engine.run_dir if engine else None
        self._engine = engine
        self._sock = sock
        sock.setblocking(False)
        self._pid = os.getpid()
        self._queue = []  # frames; appended at the end, taken from the front
        self._lock = threading.Lock()  # finish against finish (a signal in a finish)
        self._wake = threading.Event()
        self._closing = False
        self._abort = False
        self._broken = None       # why the connection was lost, once it was
        self._undelivered = 0     # entries lost with the connection
        self._logged = 0          # log calls
        self._dropped_events = 0  # dropped entries that were not metric batches
        self._started = time.time()
        self._t0 = time.monotonic()
        self._prev_sigterm = None
        self._sigterm_installed = False
        self._finishing = False
        self._pending_signal = None
        self._exit_code = None
        self._put(_wire.run_started(self.run_id, project, config, self._started, name=name,
                                    tags=self.tags, notes=notes, alerts=alerts))
        self._sender = threading.Thread(target=self._send_loop, name="zilk-sender", daemon=True)
        self._sender.start()
        self.recording = True
        self._live = True
        self._open = True
        atexit.register(self._at_exit)
        self._install_sigterm()
        self._install_exit_hooks()
        os.register_at_fork(after_in_child=self._after_fork_in_child)

    def _after_fork_in_child(self):
        # A forked worker (a data loader, a pool) shares the connection: it
        # must never write to it nor finish the parent's run.
        self._live = False
        self._open = False
        self.recording = False

    def _install_sigterm(self):
        if threading.current_thread() is not threading.main_thread():
            return
        try:
            self._prev_sigterm = signal.getsignal(signal.SIGTERM)
            signal.signal(signal.SIGTERM, self._on_sigterm)
            self._sigterm_installed = True
        except (ValueError, OSError):
            pass

    def _restore_sigterm(self):
        if not self._sigterm_installed:
            return
        self._sigterm_installed = False
        try:
            if signal.getsignal(signal.SIGTERM) == self._on_sigterm:
                prev = self._prev_sigterm
                signal.signal(signal.SIGTERM, prev if prev is not None else signal.SIG_DFL)
        except (ValueError, OSError):
            pass

    def _on_sigterm(self, signum, frame):
        if os.getpid() == self._pid:
            if self._finishing:
                # The signal interrupted a finish on this thread: let it
                # complete, then go on as below (see the end of _finish).
                self._pending_signal = (signum, frame)
                return
            if self._open:
                self._finish("INTERRUPTED")
        self._chain_sigterm(signum, frame)

    def _chain_sigterm(self, signum, frame):
        # What would have happened without us goes on.
        if threading.current_thread() is not threading.main_thread():
            # Handlers belong to the main thread: signal it again there,
            # where ours (still installed) finds the run finished and chains.
            os.kill(os.getpid(), signum)
            return
        prev = self._prev_sigterm
        if callable(prev):
            prev(signum, frame)
        elif prev == signal.SIG_IGN:
            return
        else:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)

    def _install_exit_hooks(self):
        # An uncaught exception ends the run FAILED (KeyboardInterrupt:
        # INTERRUPTED) with its last traceback lines as a CRITICAL alert;
        # sys.exit records its status for the exit hook below.
        self._prev_excepthook = sys.excepthook
        self._prev_exit = sys.exit
        sys.excepthook = self._on_uncaught
        sys.exit = self._on_sys_exit

    def _restore_exit_hooks(self):
        if getattr(sys, "excepthook", None) == self._on_uncaught:
            sys.excepthook = self._prev_excepthook
        if getattr(sys, "exit", None) == self._on_sys_exit:
            sys.exit = self._prev_exit

    def _on_sys_exit(self, status=None):
        self._exit_code = status
        self._prev_exit(status)

    def _on_uncaught(self, exc_type, exc, tb):
        try:
            if self._open and os.getpid() == self._pid:
                if issubclass(exc_type, KeyboardInterrupt):
                    self._finish("INTERRUPTED")
                else:
                    import traceback
                    lines = "".join(traceback.format_exception(exc_type, exc, tb)).rstrip().splitlines()
                    self.alert("\n".join(lines[-TRACEBACK_LINES:]), severity="CRITICAL")
                    self._finish("FAILED")
        finally:
            hook = self._prev_excepthook
            (hook if hook is not None else sys.__excepthook__)(exc_type, exc, tb)

    def _at_exit(self):
        # The script ended without finish: COMPLETED, or FAILED when it
        # exits through sys.exit with a failing status.
        if self._open and os.getpid() == self._pid:
            code = self._exit_code
            failed = code not in (None, 0) and not (isinstance(code, bool) and not code)
            self._finish("FAILED" if failed else "COMPLETED")

    # ------------------------------------------------------------ recording

    def _put(self, event):
        # Names and the run's start and end go in whatever the queue holds.
        try:
            self._queue.append(_wire.frame(event))
        except Exception as e:  # never send a frame the engine would refuse
            self._warn_once(("encode", event["type"]), "%s could not be encoded (%s); not "
                            "recorded" % (event["type"], e))

    def _put_bounded(self, event):
        if len(self._queue) >= QUEUE_CAPACITY:
            with self._names_lock:
                self.dropped += 1
                self._dropped_events += 1
        else:
            self._put(event)

    def _warn_once(self, key, message):
        if key not in self._warned:
            self._warned.add(key)
            _warn(message)

    def _register(self, name):
        """The id of metric `name`, announced the first time; None past the
        id space."""
        ids = self._ids
        i = ids.get(name)
        if i is not None:
            return i
        if len(ids) >= MAX_METRICS:
            self._warn_once("too-many", "more than %d metric names; %r is not recorded"
                            % (MAX_METRICS, name))
            return None
        with self._names_lock:  # `log` may be called from several threads
            i = ids.get(name)
            if i is None:
                i = len(ids)
                # Announced before any batch can carry the id.
                self._put(_wire.metrics_registered([(i, _wire.text(name))]))
                ids[name] = i
        return i

    def _layout(self, keys):
        """The cached frame layout for this sequence of names, or None when
        some name has no id."""
        layouts = self._layouts
        if len(layouts) >= 256:  # names that change every call: keep it bounded
            layouts.clear()
        ids = [self._register(k) for k in keys]
        layout = None if None in ids else _wire.BatchLayout(ids)
        layouts[keys] = layout
        return layout

    def log(self, values, step=None, epoch=None, phase=None):
        """Records `values` (metric name -> number) as one batch.

        `step` defaults to one more than the previous step (0 first); `epoch`
        is kept until changed (0 first); `phase` applies to this batch only
        (the current phase, `run.phase`, otherwise). Numbers are anything
        `float()` accepts (NumPy scalars, 0-d tensors); NaN and infinities are
        recorded as they are. Never blocks and never raises.
        """
        if not self._live:
            return
        try:
            keys = tuple(values)
            layout = self._layouts.get(keys, _MISSING)
            if layout is _NESTED or (layout is _MISSING and
                                     any(isinstance(v, dict) for v in values.values())):
                self._layouts[keys] = _NESTED
                values = _flatten(values)
                keys = tuple(values)
                layout = self._layouts.get(keys, _MISSING)
            if step is None:
                step = self._next_step
            elif type(step) is not int or step < 0:
                step = self._checked_step(step)
            if epoch is not None:
                self._set_epoch(epoch)
            if phase is None:
                phase = self._phase
            else:
                phase = _wire_name(phase, _wire.PHASES, "phase") or self._phase
            self._next_step = step + 1
            self._logged += 1
            queue = self._queue
            if len(queue) >= QUEUE_CAPACITY:
                with self._names_lock:
                    self.dropped += 1
                return
            # Fast path: the same names as an earlier call, all numbers.
            if layout is _MISSING or layout is _NESTED:
                layout = self._layout(keys)
            if layout is not None:
                try:
                    queue.append(layout.frame(step, self._epoch, phase, values.values()))
                    return
                except (struct.error, TypeError, ValueError, OverflowError):
                    pass
            if not self._log_each(values, step, phase):
                # Nothing could be recorded: no row, and the step is not used up.
                self._next_step = step
                self._logged -= 1
        except Exception as e:  # recording must not break training
            self._warn_once("log", "run.log failed (%s: %s); values not recorded"
                            % (type(e).__name__, e))

    def _log_each(self, values, step, phase):
        # Value by value: names past the id space and values that are not
        # numbers are left out (with one warning each); the rest is recorded.
        pairs = []
        for name, v in values.items():
            i = self._register(name)
            if i is None:
                continue
            try:
                if isinstance(v, (str, bytes)):  # float() would parse text
                    raise TypeError
                v = float(v)
            except Exception:
                self._warn_once(("value", name), "value of %r is not a number (%s); "
                                "not recorded" % (name, type(v).__name__))
                continue
            pairs.append((i, v))
        if not pairs:
            return False
        self._put(_wire.metrics_batch(step, self._epoch, phase, pairs))
        return True

    def _checked_step(self, step):
        s = _step_value(step)
        if s is None:
            self._warn_once("step", "step %r is not a non-negative integer; counting on "
                            "instead" % (step,))
            s = self._next_step
        return s

    def _set_epoch(self, epoch):
        e = _step_value(epoch)
        if e is None or e > 0xFFFFFFFF:
            self._warn_once("epoch", "epoch %r is not a non-negative 32-bit integer; "
                            "ignored" % (epoch,))
        else:
            self._epoch = e

    def phase(self, name):
        """Sets the phase of the batches that follow: TRAIN, EVAL, TEST,
        CHECKPOINT or WARMUP."""
        if not self._live:
            return
        ph = _wire_name(name, _wire.PHASES, "phase")
        if ph is not None:
            self._phase = ph
            self._put_bounded(_wire.phase_change(ph))

    def checkpoint(self, path, step=None):
        """Records that a checkpoint was written to `path` at `step` (the
        last logged step by default)."""
        if not self._live:
            return
        try:
            s = _step_value(step) if step is not None else None
            if s is None:
                s = max(self._next_step - 1, 0)
            self._put_bounded(_wire.checkpoint(path, s))
        except Exception as e:
            self._warn_once("checkpoint", "run.checkpoint failed (%s)" % e)

    def alert(self, message, severity="WARNING", step=None):
        """Records an alert: severity INFO, WARNING or CRITICAL."""
        if not self._live:
            return
        try:
            sev = _wire_name(severity, _wire.SEVERITIES, "severity") or "WARNING"
            s = _step_value(step) if step is not None else None
            self._put_bounded(_wire.alert(sev, message, s))
        except Exception as e:
            self._warn_once("alert", "run.alert failed (%s)" % e)

    def config_patch(self, patch):
        """Records a change to the run's configuration."""
        if not self._live:
            return
        try:
            self._put_bounded(_wire.config_patch(patch))
        except Exception as e:
            self._warn_once("config", "run.config_patch failed (%s)" % e)

    # --------------------------------------------------------------- ending

    def finish(self, reason="COMPLETED"):
        """Ends the run (COMPLETED, INTERRUPTED or FAILED): sends the rest,
        waits (at most FINISH_TIMEOUT_SECS) for the engine to take it, and
        reports drops once on standard error. Later calls do nothing."""
        if not self._open or os.getpid() != self._pid:
            return
        r = _wire_name(reason, _wire.REASONS, "finish reason") or "COMPLETED"
        self._finish(r)

    def _finish(self, reason):
        if not self._lock.acquire(blocking=False):
            return  # already finishing (a signal arrived inside finish)
        try:
            if not self._open:
                return
            self._finishing = True
            self._open = False
            self._live = False
            self.recording = False
            self.finished = True
            self._put(_wire.run_finished(time.monotonic() - self._t0, reason, self.dropped))
            self._closing = True
            self._wake.set()
            self._sender.join(FINISH_TIMEOUT_SECS)
            if self._sender.is_alive():
                self._abort = True
                self._sender.join()
                if self._broken is None:
                    _warn("the engine did not take the run's last events within %gs; "
                          "%d events not delivered" % (FINISH_TIMEOUT_SECS, self._undelivered))
            try:
                self._sock.close()
            except OSError:
                pass
            if self._engine is not None:
                status = self._engine.wait()
                for line in self._engine.messages():
                    _relay(line)
                if status is None:
                    _warn("the engine did not exit after the run; it was killed")
                self._engine.cleanup()
            if self.dropped:
                batches = self.dropped - self._dropped_events
                others = (", and %d other events" % self._dropped_events
                          if self._dropped_events else "")
                _warn("%d of %d metric batches%s were dropped (the recording queue was full)"
                      % (batches, self._logged, others))
            try:
                atexit.unregister(self._at_exit)
            except Exception:
                pass
            self._restore_sigterm()
            self._restore_exit_hooks()
        finally:
            self._finishing = False
            self._lock.release()
        if self._pending_signal is not None:
            signum, frame = self._pending_signal
            self._pending_signal = None
            self._chain_sigterm(signum, frame)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.finish("COMPLETED")
        elif issubclass(exc_type, KeyboardInterrupt):
            self.finish("INTERRUPTED")
        elif issubclass(exc_type, SystemExit) and exc.code in (None, 0):
            self.finish("COMPLETED")
        else:
            self.finish("FAILED")
        return False

    # --------------------------------------------------------------- sender

    def _send_loop(self):
        # Each list operation below is one step under the GIL, so the
        # training thread's appends (at the end) never race with taking the
        # first n frames; no per-frame Python work here.
        queue = self._queue
        while True:
            n = len(queue)
            if n:
                frames = queue[:n]
                del queue[:n]
                if not self._send_all(b"".join(frames)):
                    # Lost with the connection, or left when finish gave up;
                    # nothing is queued once recording stopped.
                    self._undelivered += n + len(queue)
                    queue.clear()
                    return
                continue
            if self._closing and not queue:
                return
            self._wake.wait(0.01)
            self._wake.clear()

    def _send_all(self, buf):
        """Writes `buf` whole; False when the connection is lost or finish
        gave up waiting on a stalled engine."""
        view = memoryview(buf)
        sock = self._sock
        try:
            while view:
                try:
                    n = sock.send(view, socket.MSG_NOSIGNAL)
                    view = view[n:]
                except (BlockingIOError, InterruptedError):
                    if self._abort:
                        return False
                    select.select([], [sock], [], 0.1)
            return True
        except OSError as e:
            self._broken = e
            self._live = False
            self.recording = False
            _warn("lost the connection to the zilk engine (%s); training goes on without "
                  "recording" % (e.strerror or e))
            return False
        finally:
            view.release()


def _required_from_env(environ):
    return environ.get("ZILK_REQUIRED", "").strip().lower() in ("1", "true", "yes", "on")


def _system_metrics_arg(every):
    """The engine's --system-metrics value for `every`, or None for its
    default."""
    if every is None or every is True:
        return None
    if every is False:
        return "off"
    if isinstance(every, (int, float)) and every >= 0.05:
        return repr(float(every))
    raise ValueError("system_metrics must be False or a number of seconds (at least 0.05)")


def _resume_arg(resume, environ):
    """The engine's --resume value for `resume` (else ZILK_RESUME), or None
    for a new run."""
    if resume is None:
        resume = environ.get("ZILK_RESUME", "").strip()
        if resume.lower() in ("", "0", "false", "no", "off"):
            return None
        if resume.lower() in ("1", "true", "yes", "on"):
            resume = True
    if resume is False:
        return None
    if resume is True:
        return "latest"
    if isinstance(resume, os.PathLike):
        resume = os.fspath(resume)
    if not isinstance(resume, str) or not resume:
        raise TypeError("resume must be True, a run directory or a run id")
    return os.path.abspath(resume) if os.path.isdir(resume) else resume


def _recorded_run_id(run_dir):
    """The run id a continued run directory keeps, or None."""
    try:
        with open(os.path.join(run_dir, "run.meta"), encoding="utf-8") as f:
            return uuid.UUID(json.load(f)["run_id"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def init(project="run", config=None, log_dir=None, total_steps=None, all_ranks=False, name=None,
         tags=None, notes=None, alerts=None, required=None, system_metrics=None, resume=None):
    """Starts recording a run and returns it (also a context manager).

    Under `zilk slurm-wrap` (ZILK_MODE=sidecar and ZILK_SOCKET set) the run
    goes to that engine. Otherwise a `zilk engine` child is started (the
    program in ZILK_BIN, else `zilk` on PATH) on a private socket, recording
    into `log_dir` (default ./logs). A process whose RANK (else SLURM_PROCID)
    is set and not 0 gets a run that records nothing, unless `all_ranks`;
    then ranks other than 0 record to their own engine under the project
    name "<project>-rank<N>". `total_steps`, when given, is added to the
    config as "total_steps" (unless the config has that key): the
    dashboards following the run then show its time to completion
    (`eta_secs`) beside its throughput (`steps_per_sec`).

    `name`, `tags` (a list of texts) and `notes` are recorded with the run
    and shown by `zilk runs` and the dashboards. `alerts` sets the anomaly
    detectors per metric: {"grad_norm": None} turns one off, {"loss": {"z":
    6}} sets its threshold; the others keep their defaults.

    `system_metrics` is how often (seconds) the engine this client starts
    samples the machine's own `sys/` metrics, or False for never; by default
    every second (or as ZILK_SYSTEM_METRICS says). Under `zilk slurm-wrap`
    the wrapper's `--system-metrics` decides.

    `resume` (else ZILK_RESUME) continues a run instead of starting one:
    True for the newest run of the project under `log_dir` (a new run when
    there is none), or a run directory or run id. The run keeps its id and
    directory; steps logged again after restarting from an earlier
    checkpoint replace the earlier rows from that step on in every reader.
    Under `zilk slurm-wrap` a requeued job continues its run by itself.

    When the engine cannot be started or reached, one warning goes to
    standard error and the returned run records nothing; with
    `required=True` (or ZILK_REQUIRED=1) `init` raises RecordingError
    instead. The returned run becomes the one `zilk.log` and `zilk.finish`
    act on.
    """
    global _current
    if required is None:
        required = _required_from_env(os.environ)
    run = Run()
    failure = None
    try:
        project = _wire.text(project)
        rank = _rank_from_env(os.environ)
        if rank not in (None, 0):
            if not all_ranks:
                _current = run
                return run
            project = "%s-rank%s" % (project, rank)
        if isinstance(config, dict) or config is None:
            config = dict(config or {})
            if total_steps is not None and "total_steps" not in config:
                config["total_steps"] = total_steps
        if alerts is not None:
            _wire.alert_settings(alerts)  # refused here, before an engine starts
        _system_metrics_arg(system_metrics)
        resume_arg = _resume_arg(resume, os.environ)
        if tags is not None and (isinstance(tags, (str, bytes)) or not hasattr(tags, "__iter__")):
            raise TypeError("tags must be a list of texts")
        mode = os.environ.get("ZILK_MODE", "").strip().lower()
        socket_path = os.environ.get("ZILK_SOCKET", "")
        engine = None
        if mode == "sidecar" and socket_path and rank in (None, 0):
            where = socket_path
        else:
            if mode == "sidecar" and not socket_path:
                _warn("ZILK_MODE=sidecar but ZILK_SOCKET is not set; starting an engine")
            engine = _engine.OwnEngine(project, log_dir if log_dir is not None else "logs",
                                       _system_metrics_arg(system_metrics), resume_arg)
            where = engine.socket_path
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(where)
        except OSError as e:
            sock.close()
            if engine is not None:
                engine.kill()
                engine.cleanup()
            raise _engine.EngineError("could not connect to the zilk engine at %s (%s)"
                                      % (where, e.strerror or e)) from None
        run_id = None
        if resume_arg is not None and engine is not None and engine.run_dir:
            run_id = _recorded_run_id(engine.run_dir)
        run._start(project, config, log_dir, total_steps, sock, engine, name=name,
                   tags=None if tags is None else list(tags), notes=notes, alerts=alerts,
                   run_id=run_id)
    except _engine.EngineError as e:
        failure = str(e)
    except Exception as e:
        failure = "could not start recording (%s: %s)" % (type(e).__name__, e)
    if failure is not None:
        if required:
            raise RecordingError(failure)
        _warn("%s; training goes on without recording" % failure)
    _current = run
    return run


def log(values, step=None, epoch=None, phase=None):
    """`run.log` on the current run (see `init`)."""
    run = _current
    if run is None:
        _warn_unstarted("log")
        return
    run.log(values, step=step, epoch=epoch, phase=phase)


def finish(reason="COMPLETED"):
    """`run.finish` on the current run (see `init`)."""
    run = _current
    if run is None:
        _warn_unstarted("finish")
        return
    run.finish(reason)


_unstarted_warned = set()


def _warn_unstarted(what):
    if what not in _unstarted_warned:
        _unstarted_warned.add(what)
        _warn("zilk.%s called before zilk.init; nothing recorded" % what)
