"""Record a training run with zilk.

    import zilk
    with zilk.init(project="resnet", config={"lr": 3e-4}) as run:
        for batch in data:
            run.log({"loss": loss, "lr": lr})

Recording never breaks or slows the training loop: when the engine is
missing or goes away, one warning goes to standard error and the loop goes on.
"""

__version__ = "0.2.2"

try:
    from ._run import RecordingError, Run, current, finish, init, log
except ImportError as _e:  # msgpack missing: say so once, record nothing
    _reason = str(_e)
    if getattr(_e, "name", None) == "msgpack":
        _reason += ": install it with `pip install msgpack` (or `apt install python3-msgpack`)"
    _current = None

    class RecordingError(RuntimeError):
        """Raised by `init(required=True)` when recording cannot start."""

    class Run:
        """A run that records nothing (the client could not be loaded)."""

        project = name = notes = config = run_id = run_dir = dir = total_steps = None
        tags = ()
        dropped = 0
        recording = False
        finished = False

        def log(self, values, step=None, epoch=None, phase=None):
            pass

        def phase(self, name):
            pass

        def checkpoint(self, path, step=None):
            pass

        def alert(self, message, severity="WARNING", step=None):
            pass

        def config_patch(self, patch):
            pass

        def log_histogram(self, name, values_or_counts, step=None, buckets=64):
            pass

        def log_text(self, name, text, step=None):
            pass

        def log_image(self, name, image, step=None):
            pass

        def finish(self, reason="COMPLETED"):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    def init(project="run", config=None, log_dir=None, total_steps=None, all_ranks=None,
             name=None, tags=None, notes=None, alerts=None, required=None, system_metrics=None,
             resume=None, media_max_count=None, media_max_bytes=None):
        import os
        import sys
        global _current
        if required is None:
            required = os.environ.get("ZILK_REQUIRED", "").strip().lower() in ("1", "true", "yes", "on")
        if required:
            raise RecordingError("cannot record (%s)" % _reason)
        sys.stderr.write("zilk: warning: cannot record (%s); training goes on without "
                         "recording\n" % _reason)
        _current = Run()
        return _current

    def current():
        return _current

    def log(values, step=None, epoch=None, phase=None):
        pass

    def finish(reason="COMPLETED"):
        pass

# Reading past runs needs no msgpack (pandas for tables).
from ._read import ReadError, RunRecord, runs, sweep  # noqa: E402

__all__ = ["ReadError", "RecordingError", "Run", "RunRecord", "current", "finish", "init", "log", "runs", "sweep"]
