"""The client reading runs back through the zilk program: runs(), a run's
history() and system(), and sweep(), checked against `zilk export csv` and
the files written here."""

import io
import json
import math
import os
import subprocess
import sys

import pytest

from conftest import CLIENT_DIR, find_zilk

pandas = pytest.importorskip("pandas")  # installed by scripts/install-deps.sh

import zilk  # noqa: E402


def write_run(log_dir, name, project, start, config, rows, tags=(), run_name=None, finished=True):
    d = log_dir / name
    d.mkdir(parents=True)
    meta = {"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": project, "start_time_secs": start,
            "mode": "file", "tags": list(tags)}
    if run_name:
        meta["name"] = run_name
    (d / "run.meta").write_text(json.dumps(meta))
    if config is not None:
        (d / "config.json").write_text(json.dumps(config))
    (d / "metrics.jsonl").write_text("".join(json.dumps(r) + "\n" for r in rows))
    if finished:
        (d / "summary.json").write_text(json.dumps({"run_id": meta["run_id"], "project": project, "duration_secs": 2.5,
                                                    "reason": "COMPLETED", "steps": len(rows), "dropped": 0}))
    return d


def row(step, values, phase="TRAIN"):
    return {"step": step, "epoch": step // 10, "phase": phase, "values": values}


@pytest.fixture
def sweep_dir(tmp_path, zilk_bin, monkeypatch):
    monkeypatch.setenv("ZILK_BIN", zilk_bin)
    logs = tmp_path / "logs"
    start = 100
    for lr in (0.1, 0.01):
        for seed in (1, 2):
            rows = [row(s, {"loss": 1.0 / (s + 1) + lr * seed, "acc": 0.5 + 0.01 * s}) for s in range(20)]
            rows.insert(5, row(4, {"sys/load1": 3.5}))  # a machine sample between training rows
            rows.append(row(19, {"val_loss": None, "acc": 0.1 + 0.2}, phase="EVAL"))
            write_run(logs, "mlp_%g_%d" % (lr, seed), "mlp", start, {"optim": {"lr": lr, "name": "adam"}, "seed": seed},
                      rows, tags=("sweep", "lr%g" % lr), run_name="lr=%g seed=%d" % (lr, seed))
            start += 1
    write_run(logs, "other_0", "other", start, None, [row(0, {"loss": None})], finished=False)
    return logs


def test_runs_give_names_tags_config_summary_status_and_directory(sweep_dir):
    every = zilk.runs(sweep_dir)
    assert [r.run for r in every][:2] == ["other_0", "mlp_0.01_2"]  # newest first
    mlp = zilk.runs(sweep_dir, project="mlp")
    assert len(mlp) == 4
    r = next(r for r in mlp if r.run == "mlp_0.1_2")
    assert r.name == "lr=0.1 seed=2"
    assert r.tags == ["sweep", "lr0.1"]
    assert r.status == "COMPLETED"
    assert r.config == {"optim.lr": 0.1, "optim.name": "adam", "seed": 2}
    assert r.summary["loss"] == pytest.approx(1.0 / 20 + 0.2)
    assert r.summary["acc"] == 0.1 + 0.2  # the EVAL row, the last
    assert math.isnan(r.summary["val_loss"])  # logged as null
    assert "sys/load1" not in r.summary  # the machine's samples: system()
    assert r.directory == os.path.join(str(sweep_dir), "mlp_0.1_2")
    assert [x.run for x in zilk.runs(sweep_dir, tags="lr0.01")] == ["mlp_0.01_2", "mlp_0.01_1"]
    assert zilk.runs(sweep_dir, tags=["sweep", "nope"]) == []
    other = zilk.runs(sweep_dir, status="lost") + zilk.runs(sweep_dir, status="running")
    assert [x.run for x in other] == ["other_0"]
    assert other[0].config == {}
    assert math.isnan(other[0].summary["loss"])


def test_history_is_the_exported_table_without_machine_samples(sweep_dir, zilk_bin):
    r = zilk.runs(sweep_dir, project="mlp")[0]
    exported = subprocess.run([zilk_bin, "export", "csv", r.directory], stdout=subprocess.PIPE, check=True).stdout
    table = pandas.read_csv(io.BytesIO(exported), float_precision="round_trip")
    df = r.history()
    assert list(df.columns) == ["step", "epoch", "phase", "time", "acc", "loss", "val_loss"]
    assert "sys/load1" not in table.columns  # the machine's samples are exported apart (--system)
    want = table
    assert len(df) == 21
    assert df["step"].tolist() == want["step"].tolist() == list(range(20)) + [19]
    assert df["epoch"].tolist() == want["epoch"].tolist()
    assert df["phase"].astype(str).tolist() == want["phase"].tolist() == ["TRAIN"] * 20 + ["EVAL"]
    for name in ("time", "acc", "loss", "val_loss"):  # every digit as exported, NaN where the CSV has none
        assert df[name].fillna(-1).tolist() == want[name].fillna(-1).tolist()
    assert df["acc"].iloc[-1] == 0.1 + 0.2
    assert math.isnan(df["val_loss"].iloc[-1])
    only = r.history(keys=["loss"])
    assert list(only.columns) == ["step", "epoch", "phase", "time", "loss"]
    assert only["loss"].tolist() == df["loss"].tolist()[:20]  # not the EVAL row, which has no loss
    with pytest.raises(KeyError, match="no metric nope"):
        r.history(keys="nope")
    sys_df = r.system()
    assert list(sys_df.columns) == ["step", "epoch", "phase", "time", "sys/load1"]
    assert sys_df["step"].tolist() == [4]
    assert sys_df["sys/load1"].tolist() == [3.5]
    # A run with nothing logged yet, and one that is gone.
    empty = zilk.RunRecord({"run": "e"}, None, str(write_run(sweep_dir.parent, "e", "mlp", 1, None, [])))
    assert len(empty.history()) == 0
    gone = zilk.RunRecord({"run": "g"}, None, str(sweep_dir / "gone"))
    with pytest.raises(zilk.ReadError, match="gone"):
        gone.history()


def test_sweep_table_has_the_keys_that_differ_and_last_and_best_values(sweep_dir):
    table = zilk.sweep(sweep_dir, project="mlp", metrics=["loss", "acc"], sort="loss")
    assert list(table.columns) == ["run", "name", "optim.lr", "seed", "loss:last", "loss:min", "acc:last", "acc:max"]
    assert table["run"].tolist() == ["mlp_0.01_1", "mlp_0.01_2", "mlp_0.1_1", "mlp_0.1_2"]
    best = table.set_index("run")["loss:min"]
    assert best["mlp_0.1_2"] == pytest.approx(1.0 / 20 + 0.2)
    groups = zilk.sweep(sweep_dir, project="mlp", metrics="loss", group_by="optim.lr")
    g = groups.set_index("optim.lr")
    assert g.loc[0.1, "n"] == 2
    assert g.loc[0.1, "loss:last:mean"] == pytest.approx(1.0 / 20 + 0.15)
    assert g.loc[0.1, "loss:last:std"] == pytest.approx(math.sqrt(2) * 0.05)


def test_a_missing_program_or_pandas_is_said_plainly(sweep_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("ZILK_BIN", str(tmp_path / "no-zilk"))
    with pytest.raises(zilk.ReadError, match="could not run zilk"):
        zilk.runs(sweep_dir)
    monkeypatch.delenv("ZILK_BIN")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(zilk.ReadError, match="not found: put it on PATH"):
        zilk.runs(sweep_dir)
    # A Python without pandas lists runs, and is told what to install for tables.
    script = ("import sys; sys.modules['pandas'] = None\n"
              "import zilk\n"
              "r = zilk.runs(sys.argv[1])[0]\n"
              "print(r.run)\n"
              "r.history()\n")
    env = dict(os.environ, PYTHONPATH=str(CLIENT_DIR), ZILK_BIN=find_zilk(), PATH="/usr/bin:/bin")
    done = subprocess.run([sys.executable, "-c", script, str(sweep_dir)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.stdout == "other_0\n"
    assert "needs pandas: pip install pandas (or apt install python3-pandas)" in done.stderr



def test_distributions_and_texts_are_the_exported_records_as_frames(tmp_path, zilk_bin, monkeypatch):
    # Recorded by a real client into a real engine, read back through the
    # program's export: the frames hold what was logged, in order.
    pytest.importorskip("msgpack")
    from conftest import only_run_dir, run_script, script_env
    monkeypatch.setenv("ZILK_BIN", zilk_bin)
    r = run_script(tmp_path, """
        run = zilk.init(project="media", log_dir="logs", system_metrics=False)
        for step in range(3):
            run.log({"loss": 1.0 / (step + 1)})
            run.log_histogram("grad/w", [0.5, 1.5, 1.5, 2.5 + step], step=step, buckets=4)
        run.log_histogram("nan", [1, 2, 3], step=7, buckets=2)
        run.log_text("eval/sample", "first, \\"quoted\\"\\nsecond line", step=1)
        run.log_text("other", "caf\\u00e9", step=2)
        run.finish()
    """, env=script_env({"ZILK_BIN": zilk_bin}))
    assert r.returncode == 0, r.stderr
    d = only_run_dir(tmp_path / "logs")
    rec = [x for x in zilk.runs(tmp_path / "logs") if x.directory == str(d) or x.run == d.name][0]

    df = rec.distributions()
    assert list(df.columns) == ["name", "step", "min", "max", "sum", "count", "edges", "counts"]
    assert list(df["name"]) == ["grad/w", "grad/w", "grad/w", "nan"]  # a name, not a missing value
    assert list(df["step"]) == [0, 1, 2, 7]
    for i, row_ in df.iterrows():
        assert len(row_["edges"]) == len(row_["counts"]) + 1
        assert sum(row_["counts"]) == row_["count"]
        assert all(a < b for a, b in zip(row_["edges"], row_["edges"][1:]))
    assert df["count"].tolist() == [4, 4, 4, 3]
    assert df.loc[2, "max"] == 4.5 and df.loc[2, "min"] == 0.5
    assert df.loc[2, "edges"][0] == 0.5 and df.loc[2, "edges"][-1] == 4.5
    assert rec.distributions("nan")["step"].tolist() == [7]
    assert rec.distributions("none").empty

    # The same numbers as the program's own export, without a second reader.
    out = subprocess.run([zilk_bin, "export", "distributions", str(d)], capture_output=True, text=True)
    first = out.stdout.splitlines()[1].split(",")
    assert [float(v) for v in first[6].split()] == df.loc[0, "edges"]
    assert [int(v) for v in first[7].split()] == df.loc[0, "counts"]

    t = rec.texts()
    assert list(t.columns) == ["name", "step", "text"]
    assert t.values.tolist() == [["eval/sample", 1, 'first, "quoted"\nsecond line'], ["other", 2, "caf\u00e9"]]
    assert rec.texts("other")["text"].tolist() == ["caf\u00e9"]


def test_a_run_without_media_gives_empty_frames_and_a_bad_log_an_error(sweep_dir):
    rec = zilk.runs(sweep_dir, project="mlp")[0]
    assert rec.distributions().empty and list(rec.distributions().columns)[:2] == ["name", "step"]
    assert rec.texts().empty and list(rec.texts().columns) == ["name", "step", "text"]
    # A line that does not read is the program's error, naming the file.
    with open(os.path.join(rec.directory, "events.jsonl"), "a") as f:
        f.write('{"type":"TEXT","data":{"name":"x","step":1,"text":"a"}}\n{"type":"TEXT",broken\n{"type":"TEXT","data":{"name":"x","step":2,"text":"b"}}\n')
    with pytest.raises(zilk.ReadError, match="events.jsonl"):
        rec.texts()
