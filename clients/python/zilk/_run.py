"""The recorded run: the training-side API and the sender thread behind it.

Contract: nothing here raises into the training loop or waits on the engine
from a recording call. `log` packs the frame on the calling thread (so the
values are read as floats at once: a tensor changed later does not change
what was recorded) and appends it to a queue bounded in frames
(QUEUE_CAPACITY) and in bytes (QUEUE_BYTES, which counts the frames being
written too); a sender thread writes the queued frames to the socket. A
frame that does not fit is dropped and counted; the count goes to the engine
in RUN_FINISHED (`client_dropped`) and once to standard error at finish.
Metric-name announcements and the start and end of the run are never
dropped: a batch whose ids were never named would be unreadable, and there
are at most 65 536 names.

At the end the rest of the queue is written for as long as the engine takes
it; after FINISH_STALL_SECS in which it takes nothing the rest is dropped
and counted, and the frame begun and RUN_FINISHED, always the last frame,
are handed to a detached process that writes them once the engine reads
again (_engine.hand_over).

Stop signals (SIGINT, SIGTERM, SIGHUP, unless ignored) mark the run as
interrupted and then go on as they would have without the client: to the
handler installed before `init`, or their default action. A default action
that ends the process at once (SIGTERM, SIGHUP) is preceded by the end of the
run; otherwise (KeyboardInterrupt, a handler of the script's) the run ends
when the script does, INTERRUPTED, with what the script logged meanwhile.
The first stop signal again within STOP_REPEAT_SECS, or while the run ends,
is the same request and is not acted on twice.

Threads: `log` and the other recording calls may come from any thread; the
queue is a deque (appends and pops are atomic) and its byte count is kept by
the producers under `_qlock` against the sender's own count of what it wrote,
so the sender never takes a lock. Signal handlers run on the main thread,
between any two steps of what it was doing, holding whatever it held: the
locks a handler can reach (`_qlock`, `_names_lock`) are re-entrant, and the
handler and the finish it may run take no other lock that the interrupted
code could hold (the sender is woken by a flag it polls, not an Event).
"""

import atexit
import collections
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

from . import _engine, _media, _wire

QUEUE_CAPACITY = 8192       # frames waiting for the sender thread
QUEUE_BYTES = 64 << 20      # bytes of the frames waiting or being written
SEND_CHUNK = 1 << 20        # bytes of frames joined into one write
FINISH_STALL_SECS = 10.0    # at the end, how long the engine may take nothing
MAX_METRICS = 1 << 16       # metric ids are 16-bit
MAX_STEP = (1 << 63) - 1    # steps are signed 64-bit for every reader
TRAINING_PHASES = ("TRAIN", "WARMUP")  # a log in these takes a new step
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STOP_REPEAT_SECS = 1.0      # the first stop signal again this soon is the same delivery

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


def _flag(value):
    return (value or "").strip().lower() in ("1", "true", "yes", "on")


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


def _count_value(value, limit):
    """`value` as an integer from 0 to `limit`, or None. Integral floats
    count (5.0 is 5); booleans (True is not 1) and texts do not."""
    if isinstance(value, (bool, str, bytes)) or type(value).__name__ in ("bool_", "bool"):
        return None
    try:
        n = operator.index(value)
    except TypeError:
        try:
            f = float(value)
            n = int(f) if f.is_integer() else -1
        except (TypeError, ValueError, OverflowError):
            return None
    return n if 0 <= n <= limit else None


def _is_own_handler_frame(code):
    return code is Run._on_signal.__code__ or code is Run._chain.__code__


def _trim_traceback(exc):
    """Leaves the client's signal handler out of the tracebacks of `exc`
    and the exceptions it chains: a KeyboardInterrupt raised through it then
    reads as it does without the client."""
    seen = set()
    todo = [exc]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        prev, tb = None, e.__traceback__
        while tb is not None:
            nxt = tb.tb_next
            if _is_own_handler_frame(tb.tb_frame.f_code):
                if prev is None:
                    e.__traceback__ = nxt
                else:
                    try:
                        prev.tb_next = nxt
                    except (AttributeError, TypeError):  # before Python 3.7
                        break
            else:
                prev = tb
            tb = nxt
        todo += [e.__context__, e.__cause__]


class Run:
    """One recorded training run; see `zilk.init`.

    When recording is off (a rank that does not record, no engine, or after
    finish) every method returns at once without doing anything.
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
        self._next_step = 0       # of the next training log without a step
        self._train_step = 0      # the last step of a training log (0 before any)
        self._epoch = 0
        self._phase = "TRAIN"
        self._warned = set()
        self._next_id = 0
        self._names_lock = threading.RLock()  # metric ids
        self._qlock = threading.RLock()       # the producers' byte count and drops

    # ----------------------------------------------------------------- setup

    @property
    def dir(self):
        """The run directory, when known: the client's own engine names it,
        and `zilk slurm-wrap` says it in ZILK_RUN_DIR."""
        return self.run_dir

    def _start(self, project, config, log_dir, total_steps, sock, engine, name=None, tags=None,
               notes=None, alerts=None, run_id=None, run_dir=None):
        self.project = project
        self.name = name
        self.tags = list(tags or [])
        self.notes = notes
        self.config = config
        self.run_id = run_id or uuid.uuid4()
        self.total_steps = total_steps
        self.run_dir = engine.run_dir if engine else run_dir
        self._engine = engine
        self._sock = sock
        sock.setblocking(False)
        self._pid = os.getpid()
        self._queue = collections.deque()  # frames; appended at the end, taken from the front
        self._bytes_in = 0        # bytes of frames queued (producers, under _qlock)
        self._bytes_out = 0       # bytes written to the socket (the sender only)
        self._lock = threading.Lock()  # finish against finish (a signal in a finish)
        self._closing = False     # the run is ending: write the rest, then the end
        self._drained = False     # the sender found nothing left while closing
        self._final = None        # RUN_FINISHED, for the sender to write last
        self._final_begun = False
        self._abandon = False     # finish gave up: drop the rest
        self._tail = b""          # the rest of the frame begun when the rest was dropped
        self._abandoned = 0       # frames dropped then
        self._abandoned_batches = 0
        self._broken = None       # why the connection was lost, once it was
        self._undelivered = 0     # entries lost with the connection
        self._logged = 0          # log calls
        self._dropped_events = 0  # dropped entries that were not metric batches
        self._started = time.time()
        self._t0 = time.monotonic()
        self._prev_handlers = {}  # signal -> the handling before ours
        self._stop_signal = None  # the first stop signal the run received
        self._stop_at = 0.0       # when (monotonic)
        self._ending = False      # an exit hook or `with` is ending the run
        self._handling = False    # our handler is at work (before chaining)
        self._finishing = False
        self._exited = False      # finished as the process exits; our handlers stay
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
        self._install_signals()
        self._install_exit_hooks()
        os.register_at_fork(after_in_child=self._after_fork_in_child)

    def _after_fork_in_child(self):
        # A forked worker (a data loader, a pool) shares the connection: it
        # must never write to it nor finish the parent's run.
        self._live = False
        self._open = False
        self.recording = False

    # -------------------------------------------------------------- signals

    def _install_signals(self):
        if threading.current_thread() is not threading.main_thread():
            return
        for sig in STOP_SIGNALS:
            try:
                prev = signal.getsignal(sig)
                # Ignored stays ignored (nohup, a background job); a handler
                # set outside Python cannot be chained to, so it is kept.
                if prev is None or prev == signal.SIG_IGN:
                    continue
                signal.signal(sig, self._on_signal)
                self._prev_handlers[sig] = prev
            except (ValueError, OSError):
                pass

    def _restore_signals(self):
        # The previous handlers stay known: a handler installed after ours
        # may still call ours, which then passes the signal on.
        for sig, prev in self._prev_handlers.items():
            try:
                if signal.getsignal(sig) == self._on_signal:
                    signal.signal(sig, prev)
            except (ValueError, OSError):
                pass

    def _on_signal(self, signum, frame):
        if os.getpid() != self._pid:  # a forked child: as it would be without us
            self._chain(signum, frame)
            return
        repeat = signum == self._stop_signal
        if self._stop_signal is None and self._open:
            self._stop_signal = signum  # whatever ends the run now, it was interrupted
            self._stop_at = time.monotonic()
        if repeat and time.monotonic() - self._stop_at < STOP_REPEAT_SECS:
            # A job-wide signal that a wrapper forwards too arrives twice:
            # one request, acted on once (a KeyboardInterrupt raised again
            # would land wherever the first one's unwinding has got to).
            return
        if self._handling or self._finishing or self._ending or self._exited:
            if repeat:
                return  # the same request again: the run is already ending for it
            if self._handling or self._finishing:
                # It interrupted our handler or a finish: let that complete,
                # then go on (see the end of _finish and below).
                self._pending_signal = (signum, frame)
                return
        if self._exited:
            try:
                self._chain(signum, frame)
            except BaseException:
                pass  # the process is ending already
            return
        prev = self._prev_handlers.get(signum, signal.SIG_DFL)
        if not callable(prev) and self._open:
            # The default action ends the process at once: end the run first.
            self._handling = True
            try:
                self._finish("INTERRUPTED")
            finally:
                self._handling = False
        self._chain(signum, frame)

    def _chain(self, signum, frame):
        # What would have happened without us goes on.
        if threading.current_thread() is not threading.main_thread():
            # Handlers belong to the main thread: signal it again there.
            os.kill(os.getpid(), signum)
            return
        prev = self._prev_handlers.get(signum, signal.SIG_DFL)
        if callable(prev):
            prev(signum, frame)
        elif prev != signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)

    # ----------------------------------------------------------- exit hooks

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
        self._ending = True
        try:
            _trim_traceback(exc)
            tb = exc.__traceback__ if exc is not None else tb
            if self._open and os.getpid() == self._pid:
                if issubclass(exc_type, KeyboardInterrupt):
                    self._finish("INTERRUPTED", at_exit=True)
                else:
                    import traceback
                    lines = "".join(traceback.format_exception(exc_type, exc, tb)).rstrip().splitlines()
                    self.alert("\n".join(lines[-TRACEBACK_LINES:]), severity="CRITICAL")
                    self._finish("FAILED", at_exit=True)
        except BaseException:
            pass  # never a traceback of the client's own in place of the script's
        finally:
            hook = self._prev_excepthook
            (hook if hook is not None else sys.__excepthook__)(exc_type, exc, tb)

    def _at_exit(self):
        # The script ended without finish: COMPLETED, or FAILED when it
        # exits through sys.exit with a failing status; INTERRUPTED after a
        # stop signal.
        if self._open and os.getpid() == self._pid:
            self._ending = True
            code = self._exit_code
            failed = code not in (None, 0) and not (isinstance(code, bool) and not code)
            reason = "FAILED" if failed else "COMPLETED"
            if self._stop_signal is not None:
                reason = "INTERRUPTED"  # a handler's exit after a stop signal
            try:
                self._finish(reason, at_exit=True)
            except BaseException:
                pass

    # ------------------------------------------------------------ recording

    def _held(self):
        return self._bytes_in - self._bytes_out

    def _encode(self, event):
        """The event's frame, or None (with one warning) when it cannot be
        encoded: never send a frame the engine would refuse."""
        try:
            return _wire.frame(event)
        except Exception as e:
            self._warn_once(("encode", event["type"]), "%s could not be encoded (%s); not "
                            "recorded" % (event["type"], e))
            return None

    def _put(self, event):
        # Names and the run's start go in whatever the queue holds.
        f = self._encode(event)
        if f is None:
            return
        with self._qlock:
            self._bytes_in += len(f)
            self._queue.append(f)

    def _admit(self, size, batch=True):
        """Whether a frame of `size` bytes fits in the queue; counts it
        dropped when it does not. The caller appends it when it does."""
        with self._qlock:
            if len(self._queue) >= QUEUE_CAPACITY or self._held() + size > QUEUE_BYTES:
                self.dropped += 1
                if not batch:
                    self._dropped_events += 1
                return False
            self._bytes_in += size
            return True

    def _put_bounded(self, event):
        f = self._encode(event)
        if f is None:
            return
        if self._admit(len(f), batch=False):
            self._queue.append(f)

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
        with self._names_lock:  # `log` may be called from several threads
            i = ids.get(name)
            if i is None:
                if self._next_id >= MAX_METRICS:
                    self._warn_once("too-many", "more than %d metric names; %r is not "
                                    "recorded" % (MAX_METRICS, name))
                    return None
                # Taken before it is announced (a handler logging in
                # between takes the next), announced before any batch can
                # carry it.
                i = self._next_id
                self._next_id = i + 1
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

        `step` defaults to one more than the previous training step (0
        first) in a training phase (TRAIN, WARMUP), and to the last training
        step (0 before any) in the others (EVAL, TEST, CHECKPOINT), so that
        an evaluation is recorded at the step it evaluates; a step given is
        an integer from 0 to 2^63-1 (a bool is not a step), else the batch
        is refused with one warning. `epoch` is kept until changed (0
        first); `phase` applies to this batch only (the current phase,
        `run.phase`, otherwise). Numbers are anything `float()` accepts
        (NumPy scalars, 0-d tensors); NaN and infinities are recorded as
        they are. Never blocks and never raises.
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
            if phase is None:
                phase = self._phase
            else:
                phase = _wire_name(phase, _wire.PHASES, "phase") or self._phase
            training = phase in TRAINING_PHASES
            if step is None:
                step = self._next_step if training else self._train_step
            elif type(step) is not int or not 0 <= step <= MAX_STEP:
                step = self._checked_step(step)
                if step is None:
                    return
            if epoch is not None:
                self._set_epoch(epoch)
            # Fast path: the same names as an earlier call, all numbers.
            if layout is _MISSING or layout is _NESTED:
                layout = self._layout(keys)
            size = layout.sizes.get(phase) if layout is not None else None
            if size is not None:
                queue = self._queue
                # Checked before packing, so that a full queue costs little;
                # threads logging at once may each add one frame past it.
                if (len(queue) >= QUEUE_CAPACITY
                        or self._bytes_in - self._bytes_out + size > QUEUE_BYTES):
                    with self._qlock:
                        self.dropped += 1
                    self._used(step, training)
                    return
                try:
                    frame = layout.frame(step, self._epoch, phase, values.values())
                except (struct.error, TypeError, ValueError, OverflowError):
                    frame = None
                if frame is not None:
                    with self._qlock:
                        self._bytes_in += size
                        queue.append(frame)
                    if training:
                        self._next_step = step + 1
                        self._train_step = step
                    self._logged += 1
                    return
            frame = self._frame_each(values, step, phase)
            if frame is None:
                return  # nothing recordable: no row, and the step is not used up
            if self._admit(len(frame)):
                self._queue.append(frame)
            self._used(step, training)
        except Exception as e:  # recording must not break training
            self._warn_once("log", "run.log failed (%s: %s); values not recorded"
                            % (type(e).__name__, e))

    def _used(self, step, training):
        if training:
            self._next_step = step + 1
            self._train_step = step
        self._logged += 1

    def _frame_each(self, values, step, phase):
        # Value by value: names past the id space and values that are not
        # numbers are left out (with one warning each); the frame of the
        # rest, or None when nothing is left.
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
            return None
        try:
            return _wire.frame(_wire.metrics_batch(step, self._epoch, phase, pairs))
        except Exception as e:
            self._warn_once(("encode", "METRICS_BATCH"), "METRICS_BATCH could not be encoded "
                            "(%s); not recorded" % e)
            return None

    def _checked_step(self, step, what="batch"):
        s = _count_value(step, MAX_STEP)
        if s is None:
            self._warn_once("step", "step %r is not an integer from 0 to 2^63-1: that %s is "
                            "not recorded, nor any other given such a step (said once); "
                            "recording goes on" % (step, what))
        return s

    def _set_epoch(self, epoch):
        e = _count_value(epoch, 0xFFFFFFFF)
        if e is None:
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
        last training step by default)."""
        if not self._live:
            return
        try:
            s = self._train_step if step is None else self._checked_step(step, "checkpoint")
            if s is not None:
                self._put_bounded(_wire.checkpoint(path, s))
        except Exception as e:
            self._warn_once("checkpoint", "run.checkpoint failed (%s)" % e)

    def alert(self, message, severity="WARNING", step=None):
        """Records an alert: severity INFO, WARNING or CRITICAL."""
        if not self._live:
            return
        try:
            sev = _wire_name(severity, _wire.SEVERITIES, "severity") or "WARNING"
            s = None if step is None else self._checked_step(step, "alert")
            if step is None or s is not None:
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

    # ---------------------------------------------------------------- media

    def _media_step(self, step, what):
        if step is None:
            return self._train_step
        return self._checked_step(step, what)

    def log_histogram(self, name, values_or_counts, step=None, buckets=64):
        """Records the distribution of `values_or_counts` at `step` (by
        default the last training step): values (a sequence, a NumPy array
        or a tensor, any shape; NaN and infinities left out) are put in
        `buckets` equal buckets from their lowest to their highest value, in
        NumPy when it is loaded; a pair (counts, edges), as numpy.histogram
        returns it, is taken as bucketed. Never blocks and never raises."""
        if not self._live:
            return
        try:
            s = self._media_step(step, "histogram")
            if s is None:
                return
            edges, counts, lo, hi, total, count = _media.histogram(values_or_counts, buckets)
            self._put_bounded(_wire.distribution(name, s, edges, counts, lo, hi, total, count))
        except Exception as e:
            self._warn_once("histogram", "run.log_histogram failed (%s: %s); not recorded"
                            % (type(e).__name__, e))

    def log_text(self, name, text, step=None):
        """Records a text sample (at most 64 KiB of UTF-8; longer text is cut,
        with one warning) at `step` (by default the last training step)."""
        if not self._live:
            return
        try:
            s = self._media_step(step, "text")
            if s is None:
                return
            value, cut = _media.clip_text(_wire.text(text))
            if cut:
                self._warn_once("text-cut", "a text logged as %r is longer than %d bytes of "
                                "UTF-8; it is cut to that (said once)" % (name, _media.MAX_TEXT_BYTES))
            self._put_bounded(_wire.text_sample(name, s, value))
        except Exception as e:
            self._warn_once("text", "run.log_text failed (%s: %s); not recorded"
                            % (type(e).__name__, e))

    def log_image(self, name, image, step=None):
        """Records an image at `step` (by default the last training step):
        a file path or PNG or JPEG bytes (sent as they are), or an HxW or
        HxWxC array (C of 1 to 4) of uint8 or of floats in [0, 1] (NumPy,
        a tensor, nested lists), encoded to PNG here. At most 8 MiB once
        encoded. Never blocks and never raises."""
        if not self._live:
            return
        try:
            s = self._media_step(step, "image")
            if s is None:
                return
            size = None
            if isinstance(image, (str, os.PathLike)):
                with open(image, "rb") as f:
                    data = f.read(_media.MAX_IMAGE_BYTES + 1)
                    if len(data) > _media.MAX_IMAGE_BYTES:
                        size = os.fstat(f.fileno()).st_size
            elif isinstance(image, (bytes, bytearray, memoryview)):
                data = bytes(image)
            else:
                data = None
            if data is not None:
                if len(data) > _media.MAX_IMAGE_BYTES:
                    # Not sent; the engine counts it among the refused.
                    self._put_bounded(_wire.image(name, s, 0, 0, b"", size=size or len(data)))
                    return
                found = _media.image_size(data)
                w, h = (found[1], found[2]) if found else (0, 0)
            else:
                data, w, h = _media.array_png(image)
                if len(data) > _media.MAX_IMAGE_BYTES:
                    self._put_bounded(_wire.image(name, s, w, h, b"", size=len(data)))
                    return
            self._put_bounded(_wire.image(name, s, w, h, data))
        except Exception as e:
            self._warn_once("image", "run.log_image failed (%s: %s); not recorded"
                            % (type(e).__name__, e))

    # --------------------------------------------------------------- ending

    def finish(self, reason="COMPLETED"):
        """Ends the run (COMPLETED, INTERRUPTED or FAILED; a run that
        received a stop signal is never COMPLETED): sends the rest for as
        long as the engine takes it (dropping what is left after
        FINISH_STALL_SECS in which it takes nothing), sends RUN_FINISHED
        with the drop count, and reports drops once on standard error.
        Later calls do nothing."""
        if not self._open or os.getpid() != self._pid:
            return
        r = _wire_name(reason, _wire.REASONS, "finish reason") or "COMPLETED"
        self._finish(r)

    def _finish(self, reason, at_exit=False):
        self._finishing = True
        if not self._lock.acquire(blocking=False):
            return  # already finishing (a signal arrived inside finish)
        try:
            if not self._open:
                return
            self._open = False
            self._live = False
            self.recording = False
            self.finished = True
            if self._stop_signal is not None and reason == "COMPLETED":
                reason = "INTERRUPTED"
            duration = time.monotonic() - self._t0
            self._closing = True
            # The rest of the queue, for as long as the engine takes it.
            if not self._await_sender(lambda: self._drained):
                self._give_up()
            elif self._stop_signal is not None and self._engine is not None and not self._broken:
                self._engine.relay_signal(self._stop_signal, self._sock, FINISH_STALL_SECS)
            queue_full = self.dropped  # dropped as they were logged
            self.dropped += self._abandoned
            final = _wire.frame(_wire.run_finished(duration, reason, self.dropped))
            if self._sender.is_alive():
                self._final = final
                if not self._await_sender(lambda: not self._sender.is_alive()):
                    self._give_up()
                    if not self._final_begun:
                        self._tail += final
            elif self._abandon:
                self._tail += final
            self._end_connection()
            if queue_full:
                others = (", and %d other events" % self._dropped_events
                          if self._dropped_events else "")
                _warn("%d of %d metric batches%s were dropped (the recording queue was full)"
                      % (queue_full - self._dropped_events, self._logged, others))
            if self._abandoned:
                _warn("the zilk engine took nothing for %gs at the end of the run: the %d "
                      "events still queued (%d of them metric batches) were dropped"
                      % (FINISH_STALL_SECS, self._abandoned, self._abandoned_batches))
            try:
                atexit.unregister(self._at_exit)
            except Exception:
                pass
            if at_exit:
                self._exited = True  # our handlers stay: the process is ending
            else:
                self._restore_signals()
                self._restore_exit_hooks()
        finally:
            self._finishing = False
            self._lock.release()
        if self._pending_signal is not None and not self._handling:
            # (Inside our handler, the signal it handles goes on first.)
            signum, frame = self._pending_signal
            self._pending_signal = None
            if at_exit:
                try:
                    self._chain(signum, frame)
                except BaseException:
                    pass
            else:
                self._chain(signum, frame)

    def _await_sender(self, done):
        """Waits until `done()` or the sender's end, for as long as the
        sender writes something at least every FINISH_STALL_SECS; False when
        it stalled that long."""
        last, since = self._bytes_out, time.monotonic()
        while not done() and self._sender.is_alive():
            self._sender.join(0.02)
            now = time.monotonic()
            if self._bytes_out != last:
                last, since = self._bytes_out, now
            elif now - since > FINISH_STALL_SECS:
                return False
        return True

    def _give_up(self):
        # The sender drops what it has not begun, keeps the rest of the
        # frame it is in (self._tail), and ends.
        self._abandon = True
        # Bounded: a sender stuck writing a warning to a standard error that
        # the interrupted main thread holds must not hold the end up too.
        self._sender.join(FINISH_STALL_SECS)

    def _end_connection(self):
        # RUN_FINISHED (or the tail ending with it) has been written or
        # handed over; the engine this client started is waited for while
        # it makes progress, never killed.
        engine = self._engine
        tmp = engine.tmp if engine is not None else None
        if self._tail and self._broken is None:
            # Left unfinished, the frame begun would break the stream.
            problem = _engine.hand_over(self._sock, self._tail, tmp)
            self._close_socket()
            for line in engine.messages() if engine is not None else ():
                _relay(line)
            if problem is None:
                _warn("the run's end goes to the zilk engine once it reads again")
            else:
                _warn("the run's end could not be sent to the zilk engine (%s)" % problem)
            return  # the engine may still need its socket's directory
        if engine is not None:
            status = engine.wait(self._sock, FINISH_STALL_SECS)
            for line in engine.messages():
                _relay(line)
            if status is None:
                # Still at work (a slow disk): it ends by itself.
                _engine.hand_over(self._sock, b"", tmp)
                self._close_socket()
                _warn("the zilk engine has done nothing for %gs; it finishes the run on its "
                      "own" % FINISH_STALL_SECS)
                return
        self._close_socket()
        if engine is not None:
            engine.cleanup()

    def _close_socket(self):
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is not None:
            _trim_traceback(exc)
        if not self._open:
            return False
        self._ending = True
        try:
            if exc_type is None:
                self.finish("COMPLETED")
            elif issubclass(exc_type, KeyboardInterrupt):
                self.finish("INTERRUPTED")
            elif issubclass(exc_type, SystemExit) and exc.code in (None, 0):
                self.finish("COMPLETED")
            elif issubclass(exc_type, SystemExit) and self._stop_signal is not None:
                self.finish("INTERRUPTED")  # a handler's exit after a stop signal
            else:
                self.finish("FAILED")
        finally:
            self._ending = False
        return False

    # --------------------------------------------------------------- sender

    def _send_loop(self):
        queue = self._queue
        while True:
            if self._abandon:
                self._drop_rest([], 0)
                return
            if queue:
                frames, size = [], 0
                try:
                    while size < SEND_CHUNK:
                        f = queue.popleft()
                        frames.append(f)
                        size += len(f)
                except IndexError:
                    pass
                if not self._send_frames(frames):
                    return
                continue
            if self._closing:
                final = self._final
                if final is not None:
                    self._final_begun = True
                    self._send_frames([final])
                    return
                self._drained = True
            time.sleep(0.01)

    def _send_frames(self, frames):
        """Writes `frames` whole; False when the connection is lost or
        finish gave up (the rest then dropped)."""
        buf = frames[0] if len(frames) == 1 else b"".join(frames)
        view = memoryview(buf)
        sock = self._sock
        off = 0
        try:
            while off < len(buf):
                try:
                    n = sock.send(view[off:], socket.MSG_NOSIGNAL)
                except (BlockingIOError, InterruptedError):
                    if self._abandon:
                        self._drop_rest(frames, off)
                        return False
                    select.select([], [sock], [], 0.05)
                    continue
                off += n
                self._bytes_out += n
            return True
        except OSError as e:
            self._broken = e
            self._live = False
            self.recording = False
            self._undelivered += len(frames) + len(self._queue)
            self._queue.clear()
            _warn("lost the connection to the zilk engine (%s); training goes on without "
                  "recording" % (e.strerror or e))
            return False
        finally:
            view.release()

    def _drop_rest(self, frames, off):
        # Of `frames` (off bytes written), the one begun is finished later
        # from self._tail; those after it and the whole queue are dropped.
        pos = 0
        rest = []
        for f in frames:
            end = pos + len(f)
            if pos < off < end or (f is self._final and off < end):
                self._tail = f[off - pos:]  # RUN_FINISHED is never dropped
            elif pos >= off:
                rest.append(f)
            pos = end
        queue = self._queue
        while queue:
            try:
                rest.append(queue.popleft())
            except IndexError:
                break
        self._abandoned += len(rest)
        self._abandoned_batches += sum(1 for f in rest if _wire.is_batch(f))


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


def _media_limit(value, what, environ):
    """A media limit given to init, else from ZILK_MEDIA_MAX_COUNT or
    ZILK_MEDIA_MAX_BYTES (as `zilk slurm-wrap` around srun passes them on),
    else None (the engine's default)."""
    if value is None:
        text = environ.get("ZILK_" + what.upper(), "").strip()
        if not text:
            return None
        try:
            value = int(text)
        except ValueError:
            raise ValueError("ZILK_%s must be a non-negative integer, not %r"
                             % (what.upper(), text)) from None
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 1 << 64:
        raise ValueError("%s must be a non-negative integer, not %r" % (what, value))
    return value


def _resume_arg(resume, environ):
    """The engine's --resume value for `resume` (else ZILK_RESUME), or None
    for a new run. True is "latest": the engine continues the project's
    newest run that did not complete, else starts one."""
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


def _under_slurm_wrap():
    """Whether an ancestor of this process is `zilk slurm-wrap` (from
    /proc): it gave no socket, so it decided that this process records
    nothing, or could not record."""
    pid = os.getppid()
    for _ in range(32):
        if pid <= 1:
            return False
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            if (len(argv) > 1 and argv[1] == b"slurm-wrap"
                    and os.path.basename(argv[0]).startswith(b"zilk")):
                return True
            with open("/proc/%d/stat" % pid, "rb") as f:
                stat = f.read()
            pid = int(stat[stat.rindex(b")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def init(project="run", config=None, log_dir=None, total_steps=None, all_ranks=None, name=None,
         tags=None, notes=None, alerts=None, required=None, system_metrics=None, resume=None,
         media_max_count=None, media_max_bytes=None):
    """Starts recording a run and returns it (also a context manager).

    Under `zilk slurm-wrap` (ZILK_MODE=sidecar and ZILK_SOCKET set) the run
    goes to that engine, whatever this process's rank (the wrapper decided
    which ranks record), and `run.dir` is its ZILK_RUN_DIR. Otherwise a
    `zilk engine` child is started (the program in ZILK_BIN, else `zilk` on
    PATH) on a private socket, recording into `log_dir` (else ZILK_LOG_DIR,
    else ./logs); under a `zilk slurm-wrap` that gave no socket, only when
    a log directory is given. A process whose RANK (else SLURM_PROCID) is
    set and not 0 then gets a run that records nothing, unless `all_ranks`
    (else ZILK_ALL_RANKS=1): then ranks other than 0 record to their own
    engine under the project name "<project>-rank<N>" (every rank, 0 too,
    under ZILK_ALL_RANKS, as `zilk slurm-wrap --all-ranks` names them).
    ZILK_PROJECT, when set, is the project (as the wrapper's --project).
    `total_steps`, when given, is added to the config as "total_steps"
    (unless the config has that key): the dashboards following the run
    then show its time to completion (`eta_secs`) beside its throughput
    (`steps_per_sec`).

    `name`, `tags` (a list of texts) and `notes` are recorded with the run
    and shown by `zilk runs` and the dashboards. `alerts` sets the anomaly
    detectors per metric: {"grad_norm": None} turns one off, {"loss": {"z":
    6}} sets its threshold; the others keep their defaults.

    `system_metrics` is how often (seconds) the engine this client starts
    samples the machine's own `sys/` metrics, or False for never; by default
    every second (or as ZILK_SYSTEM_METRICS says). Under `zilk slurm-wrap`
    the wrapper's `--system-metrics` decides.

    `resume` (else ZILK_RESUME) continues a run instead of starting one:
    True for the project's newest run under the log directory that did not
    complete (INTERRUPTED, FAILED, lost; a new run when there is none), or
    a run directory or run id. The run keeps its id and directory; steps
    logged again after restarting from an earlier checkpoint replace the
    earlier rows from that step on in every reader. Under `zilk slurm-wrap`
    a requeued job continues its run by itself.

    `media_max_count` and `media_max_bytes` limit what the engine this
    client starts keeps of distributions, texts and images (items in all,
    bytes of images and texts); past them items are dropped and counted in
    the run's summary.json. Under `zilk slurm-wrap` the wrapper's
    `--media-max-count` and `--media-max-bytes` decide.

    When the engine cannot be started or reached, one warning goes to
    standard error and the returned run records nothing; with
    `required=True` (or ZILK_REQUIRED=1) `init` raises RecordingError
    instead. The returned run becomes the one `zilk.log` and `zilk.finish`
    act on.
    """
    global _current
    environ = os.environ
    if required is None:
        required = _required_from_env(environ)
    run = Run()
    failure = None
    try:
        project = _wire.text(environ.get("ZILK_PROJECT") or project)
        rank = _rank_from_env(environ)
        ranks_from_env = _flag(environ.get("ZILK_ALL_RANKS"))
        if all_ranks is None:
            all_ranks = ranks_from_env
        if log_dir is None:
            log_dir = environ.get("ZILK_LOG_DIR") or None
        mode = environ.get("ZILK_MODE", "").strip().lower()
        socket_path = environ.get("ZILK_SOCKET", "") if mode == "sidecar" else ""
        if not socket_path:
            if rank not in (None, 0) and not all_ranks:
                _current = run
                return run
            if log_dir is None and (mode == "sidecar" or _under_slurm_wrap()):
                # The wrapper decided (or could not record, and said why):
                # nothing is recorded anywhere else unless told where.
                if mode == "sidecar":
                    _warn("ZILK_MODE=sidecar but ZILK_SOCKET is not set; training goes on "
                          "without recording")
                _current = run
                return run
        if all_ranks and rank is not None and (rank != 0 or ranks_from_env):
            project = "%s-rank%s" % (project, rank)
        if isinstance(config, dict) or config is None:
            config = dict(config or {})
            if total_steps is not None and "total_steps" not in config:
                config["total_steps"] = total_steps
        if alerts is not None:
            _wire.alert_settings(alerts)  # refused here, before an engine starts
        _system_metrics_arg(system_metrics)
        media_limits = (_media_limit(media_max_count, "media_max_count", environ),
                        _media_limit(media_max_bytes, "media_max_bytes", environ))
        resume_arg = _resume_arg(resume, environ)
        if tags is not None and (isinstance(tags, (str, bytes)) or not hasattr(tags, "__iter__")):
            raise TypeError("tags must be a list of texts")
        engine = None
        if socket_path:
            where = socket_path
        else:
            engine = _engine.OwnEngine(project, log_dir if log_dir is not None else "logs",
                                       _system_metrics_arg(system_metrics), resume_arg,
                                       media_limits)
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
                   run_id=run_id, run_dir=environ.get("ZILK_RUN_DIR") or None)
    except _engine.EngineError as e:
        failure = str(e)
    except Exception as e:
        failure = "%s: %s" % (type(e).__name__, e)
    if failure is not None:
        failure = "recording cannot start: " + failure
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
