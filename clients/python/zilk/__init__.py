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
    from ._run import Run, init
except ImportError as _e:  # msgpack missing: say so once, record nothing
    _reason = str(_e)

    class Run:
        """A run that records nothing (the client could not be loaded)."""

        project = run_id = run_dir = total_steps = None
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

        def finish(self, reason="COMPLETED"):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    def init(project="run", config=None, log_dir=None, total_steps=None, all_ranks=False):
        import sys
        sys.stderr.write("zilk: warning: cannot record (%s); training goes on without "
                         "recording\n" % _reason)
        return Run()

__all__ = ["Run", "init"]
