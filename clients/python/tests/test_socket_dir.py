"""The client's own engine on a temporary directory too long for a socket's
path (per-job scratch paths on clusters): the run is still recorded."""

import json
import os

from conftest import only_run_dir, run_script, script_env, warnings_in


def test_a_long_tmpdir_still_records(tmp_path, zilk_bin):
    scratch = tmp_path / ("s" * 90)
    scratch.mkdir()
    r = run_script(tmp_path, """
        with zilk.init(project="long", log_dir="logs") as run:
            run.log({"loss": 1.0}, step=0)
            print(run.dir)
        """, env=script_env({"ZILK_BIN": zilk_bin, "TMPDIR": str(scratch)}))
    assert r.returncode == 0, r.stderr
    assert warnings_in(r.stderr) == []
    run_dir = only_run_dir(tmp_path / "logs")
    summary = json.loads((run_dir / "summary.json").read_text())
    assert summary["reason"] == "COMPLETED" and summary["steps"] == 1
    assert os.listdir(scratch) == []  # nothing left behind, there or in /tmp
