"""Reading past runs back, through the zilk program (never a second parser of
the run files: every rule the program's readers apply applies here too).

    import zilk
    for run in zilk.runs("logs", project="mlp", status="completed"):
        print(run.name, run.config.get("optim.lr"), run.summary.get("val/loss"))
        df = run.history(["loss"])      # pandas DataFrame, one row per logged row
    table = zilk.sweep("logs", project="mlp", metrics=["val/loss"])

pandas is needed only for history(), system(), distributions(), texts() and
sweep(); the program is
found as $ZILK_BIN, else `zilk` on PATH.
"""

import io
import json
import os
import shutil
import subprocess

__all__ = ["ReadError", "RunRecord", "runs", "sweep"]


class ReadError(RuntimeError):
    """The zilk program could not be run, or said a run could not be read."""


def _program():
    explicit = os.environ.get("ZILK_BIN")
    if explicit:
        return explicit
    found = shutil.which("zilk")
    if found is None:
        raise ReadError("the zilk program was not found: put it on PATH (make install) or set ZILK_BIN")
    return found


def _run(args, text=True):
    try:
        done = subprocess.run([_program()] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=text, check=False)
    except OSError as e:
        raise ReadError("could not run zilk: %s" % e) from None
    if done.returncode != 0:
        err = done.stderr if text else done.stderr.decode("utf-8", "replace")
        raise ReadError(err.strip() or "zilk %s failed (status %d)" % (" ".join(args), done.returncode))
    return done.stdout


def _pandas():
    try:
        import pandas
    except ImportError:
        raise ImportError("reading a run's history needs pandas: pip install pandas "
                          "(or apt install python3-pandas)") from None
    return pandas


def _json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def _csv_frame(data):
    pandas = _pandas()
    if not data.strip():
        return pandas.DataFrame()
    # Every value written in full decimal, NaN for null; an empty field is a
    # metric the row lacks.
    return pandas.read_csv(io.BytesIO(data), keep_default_na=False, na_values=[""],
                           dtype={"phase": "category"})


def _read_exactly(stream, size):
    buf = bytearray(size)
    view = memoryview(buf)
    got = 0
    while got < size:
        n = stream.readinto(view[got:])
        if not n:
            break
        got += n
    return buf, got


def _columns_frame(directory):
    """`zilk export columns` (a JSON header line, then each column's numbers)
    read into a DataFrame without parsing a number in Python."""
    pandas = _pandas()
    import numpy
    try:
        proc = subprocess.Popen([_program(), "export", "columns", directory], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except OSError as e:
        raise ReadError("could not run zilk: %s" % e) from None
    with proc:
        try:  # a larger pipe: fewer hand-overs for a long run
            import fcntl
            fcntl.fcntl(proc.stdout.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
        except (ImportError, OSError):
            pass
        head_line = proc.stdout.readline()
        head = json.loads(head_line) if head_line.strip() else None
        body, got = b"", 0
        if head is not None:
            n, columns = head["rows"], head["columns"]
            floats = [c for c in columns if c["type"] == "f64"]
            size = 16 * n + (n + 7) // 8 * 8 + 8 * n * len(floats)
            body, got = _read_exactly(proc.stdout, size)
        err = proc.stderr.read().decode("utf-8", "replace")
        status = proc.wait()
    if status != 0 or head is None:
        raise ReadError(err.strip() or "zilk export columns %s failed (status %d)" % (directory, status))
    if got != len(body):
        raise ReadError("zilk export columns %s ended early" % directory)
    # Laid out as the header says: step and epoch (u64), phase (u8 codes,
    # padded to 8 bytes), then the time and every metric (f64), one column
    # after another.
    at = 0
    step = numpy.frombuffer(body, dtype="<u8", count=n, offset=at).astype("int64", copy=False)
    at += 8 * n
    epoch = numpy.frombuffer(body, dtype="<u8", count=n, offset=at).astype("int64", copy=False)
    at += 8 * n
    codes = numpy.frombuffer(body, dtype="u1", count=n, offset=at)
    at += (n + 7) // 8 * 8
    values = numpy.frombuffer(body, dtype="<f8", count=n * len(floats), offset=at).reshape(len(floats), n).T
    df = pandas.DataFrame(values, columns=[c["name"] for c in floats], copy=False)
    phases = next(c for c in columns if c["name"] == "phase")["values"]
    df.insert(0, "phase", pandas.Categorical.from_codes(codes.astype("int8"), categories=phases))
    df.insert(0, "epoch", epoch)
    df.insert(0, "step", step)
    return df


class RunRecord:
    """One run as `zilk runs` and `zilk compare` show it.

    name: the name its client gave it (None without one); run: its
    directory's name; directory: its path; tags, notes, project, status
    ("running", "lost", "COMPLETED", ...), steps, duration_secs; config: its
    configuration flattened, nested keys joined with "." ("optim.lr");
    summary: the last value of each metric (NaN for one logged as null).
    """

    def __init__(self, listing, compared, directory):
        self.run = listing["run"]
        self.name = listing.get("name")
        self.project = listing.get("project")
        self.tags = list(listing.get("tags") or [])
        self.notes = listing.get("notes")
        self.status = listing.get("status")
        self.steps = listing.get("steps")
        self.duration_secs = listing.get("duration_secs")
        self.start_time_secs = listing.get("start_time_secs")
        self.directory = directory
        self.config = dict((compared or {}).get("config") or {})
        self.summary = {}
        for metric, values in ((compared or {}).get("metrics") or {}).items():
            if values is not None:
                last = values.get("last")
                self.summary[metric] = float("nan") if last is None else last

    def __repr__(self):
        return "RunRecord(%r, name=%r, status=%r)" % (self.run, self.name, self.status)

    def _table(self):
        return _columns_frame(self.directory)

    def history(self, keys=None):
        """The run's metric rows as a DataFrame: step, epoch, phase, time (the
        row's wall-clock time, NaN for runs of older versions) and one
        column per metric, in file order, the rows a restarted run took back
        left out (the rows of `zilk export csv`, NaN where a row lacks a
        metric or logged null). The machine's `sys/` samples are left out
        (see system()). With `keys` (a name or a list), only those metrics,
        and only the rows that hold one of them."""
        df = self._table()
        if df.empty:
            return df
        fixed = [c for c in ("step", "epoch", "phase", "time") if c in df.columns]
        metrics = [c for c in df.columns if c not in fixed and not c.startswith("sys/")]
        if keys is not None:
            if isinstance(keys, str):
                keys = [keys]
            missing = [k for k in keys if k not in df.columns]
            if missing:
                raise KeyError("run %s has no metric %s" % (self.run, ", ".join(missing)))
            metrics = list(keys)
        machine = any(c.startswith("sys/") for c in df.columns)
        if keys is None and not machine:
            return df  # nothing to leave out
        rows_with = df[metrics].notna().any(axis=1) if metrics and (machine or keys is not None) else None
        df = df[fixed + metrics]
        if rows_with is not None:
            df = df[rows_with.to_numpy()].reset_index(drop=True)
        return df

    def distributions(self, name=None):
        """The run's distributions as a DataFrame, one row each in the order
        they were recorded (the records of `zilk export distributions`):
        name, step, min, max, sum, count, and edges and counts, each a list
        (edges one longer than counts: counts[i] values fell in
        [edges[i], edges[i+1])). With `name`, only that distribution's."""
        pandas = _pandas()
        columns = ["name", "step", "min", "max", "sum", "count", "edges", "counts"]
        data = _run(["export", "distributions", self.directory], text=False)
        if not data.strip():
            return pandas.DataFrame(columns=columns)
        # Names stay text (a name "nan" or "1" is a name); edges and counts
        # are read as the lists they stand for.
        df = pandas.read_csv(io.BytesIO(data), keep_default_na=False, na_values=[],
                             dtype={"name": str, "edges": str, "counts": str})
        df["edges"] = [[float(v) for v in cell.split()] for cell in df["edges"]]
        df["counts"] = [[int(v) for v in cell.split()] for cell in df["counts"]]
        if name is not None:
            df = df[df["name"] == name].reset_index(drop=True)
        return df[columns]

    def texts(self, name=None):
        """The run's text samples as a DataFrame (name, step, text), in the
        order they were recorded (`zilk export texts --jsonl`, so a text keeps
        its line breaks). With `name`, only that name's."""
        pandas = _pandas()
        rows = _json_lines(_run(["export", "texts", self.directory, "--jsonl"]))
        df = pandas.DataFrame(rows, columns=["name", "step", "text"])
        if name is not None:
            df = df[df["name"] == name].reset_index(drop=True)
        return df

    def system(self):
        """The machine's samples (`sys/` metrics) as a DataFrame, one row each."""
        df = self._table()
        if df.empty:
            return df
        fixed = [c for c in ("step", "epoch", "phase", "time") if c in df.columns]
        sys_cols = [c for c in df.columns if c.startswith("sys/")]
        df = df[fixed + sys_cols]
        return df.dropna(subset=sys_cols, how="all").reset_index(drop=True) if sys_cols else df.iloc[0:0]


def runs(log_dir, project=None, tags=None, status=None):
    """The runs under `log_dir`, newest first: only those of `project`, with
    every tag in `tags` (a tag or a list), with `status` (running, lost,
    completed, interrupted or failed)."""
    log_dir = os.fspath(log_dir)
    args = ["runs", "--log-dir", log_dir, "--json"]
    if project is not None:
        args += ["--project", project]
    if status is not None:
        args += ["--status", status]
    listed = _json_lines(_run(args))
    if isinstance(tags, str):
        tags = [tags]
    if tags:
        listed = [r for r in listed if all(t in (r.get("tags") or []) for t in tags)]
    if not listed:
        return []
    compared = {}
    paths = [os.path.join(log_dir, r["run"]) for r in listed]
    # The runs kept by name while their paths fit a command line; past that,
    # the log directory (its runs of the project) whole.
    if len(paths) <= 1000:
        asked = paths
    else:
        asked = [log_dir] + (["--project", project] if project is not None else [])
    for row in _json_lines(_run(["compare", "--json", "--skip-bad-lines"] + asked)):
        compared[row["run"]] = row
    out = []
    for r, path in zip(listed, paths):
        # Shown by path when two runs share a directory name (never here:
        # one log directory).
        out.append(RunRecord(r, compared.get(r["run"]), path))
    return out


def sweep(log_dir, project=None, metrics=None, group_by=None, sort=None):
    """One row per run (or per group of `group_by` keys): the configuration
    keys that differ between the runs, and each metric's last and best value
    (`NAME:last`, `NAME:min` or `NAME:max`; `metrics` chooses them, default
    all but `sys/`), as `zilk compare --csv` gives them."""
    args = ["compare", os.fspath(log_dir), "--csv", "--skip-bad-lines"]
    if project is not None:
        args += ["--project", project]
    for m in ([metrics] if isinstance(metrics, str) else (metrics or [])):
        args += ["--metric", m]
    if group_by:
        args += ["--group-by", group_by if isinstance(group_by, str) else ",".join(group_by)]
    if sort is not None:
        args += ["--sort", sort]
    pandas = _pandas()
    data = _run(args, text=False)
    if not data.strip():
        return pandas.DataFrame()
    return pandas.read_csv(io.BytesIO(data), keep_default_na=False, na_values=[""])
