"""A real Prometheus scrapes `zilk web`: a live run (--run-dir) and a log
directory (--project --metrics-only), with and without the viewer token; the
values are read back through Prometheus' query API, and the README's alert
rules fire: for a run stuck, for a CRITICAL alert, and for a run whose
recording engine was killed.

Run with /usr/bin/python3 -m pytest; ZILK_EXE names the program.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
import uuid

import msgpack
import pytest

from polling import eventually

ZILK = os.environ.get("ZILK_EXE", "zilk")
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
TOKEN = "scrape-viewer-token"
DEADLINE = 20  # seconds for any one thing to happen


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def row(step, values):
    return json.dumps({"step": step, "epoch": 0, "phase": "TRAIN", "values": values},
                      separators=(",", ":")).replace("NaN", "null") + "\n"


def alert(severity, step):
    return json.dumps({"type": "ALERT", "data": {"severity": severity, "message": "loss is NaN",
                                                 "step": step}}) + "\n"


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def http_get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def start(cmd, port, ready_path, log):
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)

    def ready():
        if proc.poll() is not None:
            log.seek(0)
            raise AssertionError("%s exited with %d:\n%s" % (cmd[0], proc.returncode, log.read().decode()))
        try:
            return http_get("http://127.0.0.1:%d%s" % (port, ready_path))[0] == 200
        except OSError:
            return False

    try:
        eventually(ready, "%s to become ready" % cmd[0], DEADLINE, 0.1)
    except AssertionError:
        stop(proc)
        raise
    return proc


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=10)


@pytest.fixture(scope="module")
def stack():
    tmp = tempfile.mkdtemp(prefix="zilk-prom-")
    procs = []
    try:
        logs = os.path.join(tmp, "logs")
        live = os.path.join(logs, "live-run")
        write(os.path.join(live, "run.meta"), json.dumps({
            "run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "prom-test",
            "start_time_secs": time.time(), "mode": "sidecar", "host": "gpu-node-7",
            "slurm": {"job_id": "31337"}}, indent=2))
        write(os.path.join(live, "metrics.jsonl"),
              row(40, {"train/loss": 0.5, "lr": 0.001}) + row(41, {"train/loss": 0.25})
              + row(42, {"train/loss": 0.125, "grad_norm": float("nan")}))
        write(os.path.join(live, "events.jsonl"), alert("CRITICAL", 41) + alert("WARNING", 41)
              + alert("CRITICAL", 42))
        write(os.path.join(live, "heartbeat.json"),
              json.dumps({"time_secs": time.time(), "host": "gpu-node-7", "pid": 1, "step": 42}))
        stamp = int(time.time()) - 5
        os.utime(os.path.join(live, "metrics.jsonl"), (stamp, stamp))
        os.utime(os.path.join(live, "events.jsonl"), (stamp - 3, stamp - 3))

        # Recorder alive (fresh heartbeat), training silent for an hour.
        stuck = os.path.join(logs, "stuck-run")
        write(os.path.join(stuck, "metrics.jsonl"), row(7, {"train/loss": 3.0}))
        write(os.path.join(stuck, "heartbeat.json"), json.dumps({"time_secs": time.time(), "step": 7}))
        os.utime(os.path.join(stuck, "metrics.jsonl"), (time.time() - 3600,) * 2)

        old = os.path.join(logs, "old-run")
        write(os.path.join(old, "metrics.jsonl"), row(1000, {"train/loss": 9.0}))
        write(os.path.join(old, "events.jsonl"), alert("CRITICAL", 1000))
        write(os.path.join(old, "summary.json"), json.dumps({"dropped": 5}))
        day_ago = time.time() - 86400
        for name in ("metrics.jsonl", "events.jsonl", "summary.json"):
            os.utime(os.path.join(old, name), (day_ago, day_ago))

        log = tempfile.TemporaryFile()
        live_port, project_port, prom_port = free_port(), free_port(), free_port()
        procs.append(start([ZILK, "web", "--run-dir", live, "--port", str(live_port), "--viewer-token", TOKEN],
                           live_port, "/healthz", log))
        procs.append(start([ZILK, "web", "--project", logs, "--metrics-only", "--port", str(project_port),
                            "--auth-token", "admin-only", "--viewer-token", TOKEN],
                           project_port, "/healthz", log))

        token_file = os.path.join(tmp, "token")
        write(token_file, TOKEN + "\n")
        job = ("  - job_name: %s\n    metrics_path: /metrics\n%s"
               "    static_configs:\n      - targets: ['127.0.0.1:%d']\n")
        auth = "    authorization:\n      type: Bearer\n      credentials_file: %s\n" % token_file
        config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n" + job % ("live", auth, live_port) + job % ("project", auth, project_port)
                  + job % ("notoken", "", project_port))
        # The alert rules the README shows, as it shows them.
        rules = readme_rules()
        rules_file = os.path.join(tmp, "zilk-alerts.yml")
        write(rules_file, rules)
        config += "rule_files: ['%s']\n" % rules_file
        config_file = os.path.join(tmp, "prometheus.yml")
        write(config_file, config)
        procs.append(start([PROMETHEUS, "--config.file", config_file, "--storage.tsdb.path",
                            os.path.join(tmp, "tsdb"), "--web.listen-address", "127.0.0.1:%d" % prom_port],
                           prom_port, "/-/ready", log))
        yield {"prom": "http://127.0.0.1:%d" % prom_port, "live": live, "stamp": stamp, "tmp": tmp, "logs": logs,
               "log": log, "project_url": "http://127.0.0.1:%d/metrics" % project_port}
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


def readme_rules():
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    return readme.split("```yaml\n# zilk-alerts.yml\n", 1)[1].split("```", 1)[0]


def readme_rule_expr(alert_name):
    """The PromQL expression of one of the README's alert rules."""
    found = re.search(r"- alert: %s\n\s+expr: (.+)\n" % alert_name, readme_rules())
    assert found, "the README has no %s rule" % alert_name
    return found.group(1)


def query(prom, expr):
    status, _, body = http_get(prom + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
    assert status == 200, body
    return json.loads(body)["data"]["result"]


def wait_for(prom, expr, check):
    """The query's result once `check` accepts it (bounded wait)."""
    result = None

    def accepted():
        nonlocal result
        result = query(prom, expr)
        return check(result)

    eventually(accepted, lambda: "%s to be accepted (last gave %r)" % (expr, result), DEADLINE, 0.25)
    return result


def values(result):
    return sorted(r["value"][1] for r in result)


def test_live_run_last_values_alerts_and_info(stack):
    prom = stack["prom"]
    got = wait_for(prom, 'zilk_metric{job="live",metric="train/loss"}', lambda r: values(r) == ["0.125"])
    assert got[0]["metric"]["run"] == "live-run"
    assert got[0]["metric"]["project"] == "prom-test"
    wait_for(prom, 'zilk_metric{job="live",metric="grad_norm"}', lambda r: values(r) == ["NaN"])
    wait_for(prom, 'zilk_last_step{job="live"}', lambda r: values(r) == ["42"])
    wait_for(prom, 'zilk_alerts_total{job="live",severity="CRITICAL"}', lambda r: values(r) == ["2"])
    info = wait_for(prom, 'zilk_run_info{job="live"}', lambda r: len(r) == 1)[0]["metric"]
    assert (info["host"], info["slurm_job_id"]) == ("gpu-node-7", "31337")
    # When the run's logs were last written, not when the dashboard read them.
    wait_for(prom, 'zilk_last_event_timestamp_seconds{job="live"}', lambda r: values(r) == [str(stack["stamp"])])
    status = wait_for(prom, 'zilk_run_status{job="live"}', lambda r: len(r) == 1)[0]
    assert (status["metric"]["run"], status["metric"]["status"], status["value"][1]) == ("live-run", "running", "1")


def test_project_target_values_and_label_bounds(stack):
    prom = stack["prom"]
    wait_for(prom, 'zilk_metric{job="project",run="live-run",metric="train/loss"}',
             lambda r: values(r) == ["0.125"])
    wait_for(prom, 'zilk_metric{job="project",run="live-run",metric="lr"}', lambda r: values(r) == ["0.001"])
    wait_for(prom, 'zilk_last_step{job="project",run="live-run"}', lambda r: values(r) == ["42"])
    # The newest write of the run's logs, to the second as set.
    wait_for(prom, 'zilk_last_event_timestamp_seconds{job="project",run="live-run"}',
             lambda r: values(r) == [str(stack["stamp"])])
    wait_for(prom, 'zilk_alerts_total{job="project",run="live-run",severity="CRITICAL"}',
             lambda r: values(r) == ["2"])
    info = wait_for(prom, 'zilk_run_info{job="project",run="live-run"}', lambda r: len(r) == 1)[0]["metric"]
    assert (info["run"], info["host"], info["slurm_job_id"]) == ("live-run", "gpu-node-7", "31337")
    # The finished run of yesterday makes no series at all.
    assert query(prom, '{job="project",run="old-run"}') == []
    assert {r["metric"]["run"] for r in query(prom, '{job="project",run!=""}')} == {"live-run", "stuck-run"}
    statuses = wait_for(prom, 'zilk_run_status{job="project"} == 1', lambda r: len(r) == 2)
    assert {(r["metric"]["run"], r["metric"]["status"]) for r in statuses} == {("live-run", "running"),
                                                                               ("stuck-run", "running")}

    # Appended lines reach the next scrapes: the counter grows, the step moves.
    write(os.path.join(stack["live"], "events.jsonl"), alert("CRITICAL", 43), "a")
    write(os.path.join(stack["live"], "metrics.jsonl"), row(43, {"train/loss": 0.0625}), "a")
    wait_for(prom, 'zilk_alerts_total{job="project",run="live-run",severity="CRITICAL"}',
             lambda r: values(r) == ["3"])
    wait_for(prom, 'zilk_last_step{job="project",run="live-run"}', lambda r: values(r) == ["43"])
    wait_for(prom, 'increase(zilk_alerts_total{job="project",severity="CRITICAL"}[1m]) > 0',
             lambda r: len(r) == 1)


def test_scrape_without_token_is_refused(stack):
    prom = stack["prom"]
    wait_for(prom, 'up{job="notoken"}', lambda r: values(r) == ["0"])
    wait_for(prom, 'up{job="project"}', lambda r: values(r) == ["1"])
    _, _, body = http_get(prom + "/api/v1/targets")
    targets = json.loads(body)["data"]["activeTargets"]
    refused = [t for t in targets if t["labels"]["job"] == "notoken"]
    assert refused and "401" in refused[0]["lastError"], refused


def test_both_text_formats_parse(stack):
    """The Prometheus text format as promtool reads it; OpenMetrics as asked."""
    auth = {"Authorization": "Bearer " + TOKEN}
    status, ctype, text = http_get(stack["project_url"], auth)
    assert (status, ctype) == (200, "text/plain; version=0.0.4; charset=utf-8")
    assert "# EOF" not in text
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True,
                           timeout=DEADLINE)
    assert check.returncode == 0, check.stdout + check.stderr
    status, ctype, text = http_get(stack["project_url"],
                                   dict(auth, Accept="application/openmetrics-text; version=1.0.0"))
    assert (status, ctype) == (200, "application/openmetrics-text; version=1.0.0; charset=utf-8")
    assert text.endswith("# EOF\n")


def test_readme_alert_rules_fire(stack):
    prom = stack["prom"]
    stuck = wait_for(prom, 'ALERTS{alertname="ZilkRunStuck",alertstate="firing"}', lambda r: len(r) >= 1)
    assert {r["metric"]["run"] for r in stuck} == {"stuck-run"}
    write(os.path.join(stack["live"], "events.jsonl"), alert("CRITICAL", 44), "a")
    critical = wait_for(prom, 'ALERTS{alertname="ZilkCriticalAlert",alertstate="firing",job="project"}',
                        lambda r: len(r) >= 1)
    assert {r["metric"]["run"] for r in critical} == {"live-run"}


def send_frame(sock, event):
    body = msgpack.packb(event, use_bin_type=True)
    sock.sendall(len(body).to_bytes(4, "little") + body)


def test_killed_engine_reads_lost_and_fires_the_readme_rule(stack):
    """A real `zilk engine` records a run, is killed with SIGKILL (no summary,
    its heartbeat stays behind and is aged past the minute): the run stays on
    /metrics as lost, and the README's ZilkRunLost rule returns it. Runs last
    in this module: the run it adds would show in the listings above."""
    prom, logs = stack["prom"], stack["logs"]
    sock_path = os.path.join(stack["tmp"], "engine.sock")
    engine = subprocess.Popen([ZILK, "engine", "--project", "crash", "--socket", sock_path, "--log-dir", logs,
                               "--system-metrics", "off"], stdin=subprocess.DEVNULL, stdout=stack["log"],
                              stderr=stack["log"], start_new_session=True)
    client = socket.socket(socket.AF_UNIX)
    try:
        def connected():
            assert engine.poll() is None, "zilk engine exited with %d" % engine.returncode
            try:
                client.connect(sock_path)
                return True
            except OSError:
                return False

        eventually(connected, "zilk engine to listen", DEADLINE, 0.05)
        send_frame(client, {"type": "RUN_STARTED", "data": {"run_id": uuid.uuid4().bytes, "project": "crash",
                                                            "config": {"lr": 0.1}, "start_time_secs": time.time()}})
        send_frame(client, {"type": "METRICS_REGISTERED", "data": {"names": [[0, "train/loss"]]}})
        send_frame(client, {"type": "METRICS_BATCH",
                            "data": {"step": 3, "epoch": 0, "phase": "TRAIN", "values": [[0, 0.75]]}})

        def recorded():
            for name in os.listdir(logs):
                d = os.path.join(logs, name)
                if name.startswith("crash_") and os.path.exists(os.path.join(d, "heartbeat.json")):
                    with open(os.path.join(d, "metrics.jsonl")) as f:
                        if '"step":3' in f.read():
                            return d
            return None

        run_dir = eventually(recorded, "the engine to record the row", DEADLINE, 0.05)
        run = os.path.basename(run_dir)
        status = 'zilk_run_status{job="project",run="%s"}' % run
        wait_for(prom, status, lambda r: [x["metric"]["status"] for x in r] == ["running"])

        os.killpg(engine.pid, signal.SIGKILL)
        engine.wait(timeout=DEADLINE)
    finally:
        client.close()
        stop(engine)
    assert not os.path.exists(os.path.join(run_dir, "summary.json"))
    # Two minutes without a heartbeat, as the recorder's own file would say
    # (renamed into place, as a recorder writes it).
    beat_file = os.path.join(run_dir, "heartbeat.json")
    with open(beat_file) as f:
        beat = json.load(f)
    beat["time_secs"] = time.time() - 120
    write(beat_file + ".tmp", json.dumps(beat))
    os.utime(beat_file + ".tmp", (beat["time_secs"],) * 2)
    os.replace(beat_file + ".tmp", beat_file)

    # One status per run: lost, the running one gone with the scrape.
    got = wait_for(prom, status, lambda r: [x["metric"]["status"] for x in r] == ["lost"])
    assert got[0]["metric"]["project"] == "crash"
    wait_for(prom, 'zilk_last_step{job="project",run="%s"}' % run, lambda r: values(r) == ["3"])
    wait_for(prom, 'zilk_metric{job="project",run="%s",metric="train/loss"}' % run,
             lambda r: values(r) == ["0.75"])
    # The README's rule, as an expression and as the alert Prometheus runs.
    lost = wait_for(prom, readme_rule_expr("ZilkRunLost"), lambda r: run in {x["metric"]["run"] for x in r})
    assert {x["metric"]["run"] for x in lost} == {run}
    firing = wait_for(prom, 'ALERTS{alertname="ZilkRunLost",alertstate="firing"}',
                      lambda r: run in {x["metric"]["run"] for x in r})
    assert {x["metric"]["run"] for x in firing} == {run}
    # A lost run is not a stuck one: the stuck rule is for recorders alive.
    assert run not in {x["metric"]["run"] for x in query(prom, readme_rule_expr("ZilkRunStuck"))}
