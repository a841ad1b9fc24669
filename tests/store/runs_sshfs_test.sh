#!/usr/bin/env bash
# A log directory read over a network file system (sshfs on loopback, see
# tests/support/sshfs_mount.sh) gives what it gives on local disk, byte for
# byte: `zilk runs --json` with its warnings about skipped runs (their paths
# aside), `zilk export csv` and `zilk compare`. The log directory holds a few
# hundred runs of every shape a listing meets.
#   runs_sshfs_test.sh ZILK MOUNT_HELPER
# Exits 77 (skipped) where the machine cannot mount.
set -euo pipefail
zilk=$1 helper=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zilk-sshfs-XXXXXX")
local_dir=$tmp/logs mount=$tmp/mnt
# A listing over the mount remembers its finished runs in the user's cache:
# this test's own.
export XDG_CACHE_HOME=$tmp/cache
fail() { echo "runs_sshfs_test: $*" >&2; exit 1; }
cleanup() { "$helper" down "$mount" || true; rm -rf "$tmp"; }
trap cleanup EXIT

# Every time stamp is a whole second: SFTP (version 3, which sshfs speaks)
# carries file times in whole seconds, so a run's time so far, taken from
# its metrics file's last write, would otherwise differ by the fraction.
/usr/bin/python3 - "$local_dir" "$$" "$(hostname)" <<'PY'
import json, os, random, sys, time

logs, live_pid, host = sys.argv[1], int(sys.argv[2]), sys.argv[3]
now = int(time.time())
rng = random.Random(7)
RUN_ID = "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50"
os.makedirs(logs)

def value():
    # 15 to 17 significant digits, the odd NaN (null) and extreme among them.
    return rng.choice([repr(rng.uniform(-10, 10)), repr(rng.random() * 1e-300), repr(rng.random()),
                       "null", repr(float(rng.randrange(10**6)))])

def rows(n, names=("loss", "acc", "lr"), start=0):
    out = []
    for s in range(start, start + n):
        vals = ",".join('"%s":%s' % (k, value()) for k in names)
        out.append('{"step":%d,"epoch":%d,"phase":"%s","values":{%s}}\n' % (s, s // 50, rng.choice(["TRAIN", "EVAL"]), vals))
    return "".join(out)

def meta(i, **extra):
    m = {"run_id": RUN_ID, "project": "p%d" % (i % 5), "start_time_secs": 1700000000 + i * 7.25, "mode": "sidecar"}
    m.update(extra)
    return json.dumps(m, indent=2)

def summary(steps, reason="COMPLETED", **extra):
    s = {"run_id": RUN_ID, "project": "p", "duration_secs": steps * 0.125, "reason": reason, "steps": steps, "dropped": 0}
    s.update(extra)
    return json.dumps(s)

def beat(t, step, host=host, pid=live_pid):
    return json.dumps({"time_secs": t, "host": host, "pid": pid, "step": step})

def write(d, name, text, mode="w"):
    with open(os.path.join(d, name), mode) as f:
        f.write(text)

shapes = []
def shape(f):
    shapes.append(f)
    return f

@shape
def finished(d, i):
    write(d, "run.meta", meta(i, name="run %d" % i, tags=["a", "b"], notes="n\u00e9 %d" % i))
    write(d, "config.json", json.dumps({"lr": 3e-4, "layers": i % 9}))
    write(d, "metrics.jsonl", rows(40))
    # Some lost records, some counted by file too (a listing remembers both).
    losses = [{}, {"dropped": 3}, {"dropped": 5, "dropped_rows": 4, "dropped_events": 6}][i % 3]
    write(d, "summary.json", summary(40, rng.choice(["COMPLETED", "FAILED", "INTERRUPTED"]), signal="SIGTERM", **losses))

@shape
def running_with_heartbeat(d, i):
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", rows(30) + '{"step":30,"epoch":0,"values":{"lo')  # a row being written
    write(d, "heartbeat.json", beat(now + 3600, 31 + i % 3))

@shape
def running_elsewhere(d, i):
    write(d, "run.meta", meta(i, name="far"))
    write(d, "metrics.jsonl", rows(25))
    write(d, "heartbeat.json", beat(now + 3600, 5, host="node-17", pid=1))

@shape
def lost_old_heartbeat(d, i):
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", rows(12))
    write(d, "heartbeat.json", beat(now - 7200, 12))

@shape
def lost_dead_recorder(d, i):
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", rows(9))
    write(d, "heartbeat.json", beat(now + 3600, 9, pid=2**22 + 12345))  # no such process here

@shape
def no_summary_no_heartbeat(d, i):
    write(d, "run.meta", meta(i, tags=["x"]))
    write(d, "metrics.jsonl", rows(17))

@shape
def empty_metrics(d, i):
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", "")

@shape
def no_metrics(d, i):
    write(d, "run.meta", meta(i))

@shape
def long_last_row(d, i):
    # Past the first 4 KiB of the tail that is tried first.
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", rows(3) + rows(1, names=["m%04d" % k for k in range(400)], start=3))

@shape
def bad_summary(d, i):
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", rows(8))
    write(d, "summary.json", '{"run_id": "%s", "reason": "COMPL' % RUN_ID)

@shape
def bad_heartbeat(d, i):
    write(d, "run.meta", meta(i))
    write(d, "metrics.jsonl", rows(6))
    write(d, "heartbeat.json", "{\"time_secs\": \"soon\"}")

@shape
def unreadable_meta(d, i):
    write(d, "run.meta", rng.choice([b"", b"{", b"not json", b'{"run_id": 5}', meta(i)[:-9].encode(),
                                     b"\xff\xfe{}", json.dumps({"run_id": RUN_ID, "project": "p"}).encode()]),
          "wb")
    write(d, "metrics.jsonl", rows(4))

@shape
def not_a_run(d, i):
    write(d, "metrics.jsonl", rows(2))  # no run.meta

@shape
def meta_is_a_directory(d, i):
    os.mkdir(os.path.join(d, "run.meta"))

names = []
for i in range(300):
    f = shapes[i % len(shapes)]
    name = "%s_%03d" % (f.__name__, i)
    if i % 37 == 0:
        name += " sp\u00e4ce"
    d = os.path.join(logs, name)
    os.makedirs(d)
    f(d, i)
    names.append(name)

# A run.meta over the size a reader takes, two runs that start at the same second (the listing keeps directory
# order between them), a symbolic link to a run, a plain file, and two runs
# with long metrics files (several ranges of the export's reader).
d = os.path.join(logs, "oversized_meta")
os.makedirs(d)
write(d, "run.meta", meta(3, notes="x" * (17 << 20)))
for name in ("tie_a", "tie_b"):
    d = os.path.join(logs, name)
    os.makedirs(d)
    write(d, "run.meta", meta(5))
    write(d, "metrics.jsonl", rows(3))
os.symlink("finished_000 sp\u00e4ce", os.path.join(logs, "link_to_finished"))
write(logs, "notes.txt", "not a run\n")
for name in ("long_a", "long_b"):
    d = os.path.join(logs, name)
    os.makedirs(d)
    write(d, "run.meta", meta(400 if name == "long_a" else 401))
    write(d, "config.json", json.dumps({"lr": 1e-3 if name == "long_a" else 2e-3}))
    write(d, "metrics.jsonl", rows(60000, names=("train/loss", "val/loss", "acc", "grad_norm")))
    write(d, "summary.json", summary(60000))

for root, dirs, files in os.walk(logs):
    for n in dirs + files:
        os.utime(os.path.join(root, n), (now - 100, now - 100), follow_symlinks=False)
PY

"$helper" up "$local_dir" "$mount"

# The same command on both sides: its exit status, standard output, and
# standard error with the mount's path told as the local one.
same() {
  local what=$1
  shift
  local rl=0 rm=0
  "$zilk" "${@//@LOGS@/$local_dir}" >"$tmp/out.local" 2>"$tmp/err.local" || rl=$?
  "$zilk" "${@//@LOGS@/$mount}" >"$tmp/out.mount" 2>"$tmp/err.mount" || rm=$?
  sed -i "s|$mount|$local_dir|g" "$tmp/err.mount"
  [ "$rl" = "$rm" ] || fail "$what: exit status $rl locally, $rm over sshfs; stderr: $(cat "$tmp/err.mount")"
  cmp -s "$tmp/out.local" "$tmp/out.mount" ||
    fail "$what: standard output differs over sshfs: $(diff "$tmp/out.local" "$tmp/out.mount" | head -20)"
  cmp -s "$tmp/err.local" "$tmp/err.mount" ||
    fail "$what: standard error differs over sshfs: $(diff "$tmp/err.local" "$tmp/err.mount" | head -20)"
}

same "runs --json" runs --json --log-dir @LOGS@
# The listing saw every shape (so that matching outputs mean something).
listed=$(wc -l < "$tmp/out.local")
skipped=$(grep -c "skipping run" "$tmp/err.local" || true)
[ "$listed" -ge 200 ] || fail "only $listed runs listed"
[ "$skipped" -ge 20 ] || fail "only $skipped runs skipped: $(cat "$tmp/err.local")"
for status in COMPLETED FAILED INTERRUPTED running lost; do
  grep -q "\"status\":\"$status\"" "$tmp/out.local" || fail "no $status run listed: $(head -3 "$tmp/out.local")"
done
same "runs" runs --log-dir @LOGS@
same "runs --status lost" runs --json --status lost --log-dir @LOGS@
# The mount's listings were remembered; a listing from memory is the same,
# and a run that changes (continued: its summary goes, it runs again) is
# read again, not told from memory.
ls "$XDG_CACHE_HOME"/zilk/runs-*.jsonl >/dev/null || fail "no listing remembered in $XDG_CACHE_HOME"
[ -z "$(ls "$XDG_CACHE_HOME"/zilk/ | grep -v '^runs-')" ] || fail "stray files in the cache"
same "runs --json, remembered" runs --json --log-dir @LOGS@
before=$(stat -c %Y "$mount/finished_014")
rm "$local_dir/finished_014/summary.json"
t=$(date +%s)
echo "{\"time_secs\": $t, \"host\": \"$(hostname)\", \"pid\": $$, \"step\": 40}" >"$local_dir/finished_014/heartbeat.json"
touch -d "@$t" "$local_dir/finished_014/heartbeat.json"  # whole seconds, as SFTP tells them
# Once the mount shows the directory changed (its attributes are cached for
# a moment, as on any network file system), the listing reads the run again.
for _ in $(seq 100); do
  [ "$(stat -c %Y "$mount/finished_014")" != "$before" ] && break
  sleep 0.1
done
same "runs --json, one run continued" runs --json --log-dir @LOGS@
grep -q '"run":"finished_014".*"status":"running"' "$tmp/out.mount" || fail "the continued run is told from memory"
same "export csv long_a" export csv @LOGS@/long_a
[ "$(wc -l < "$tmp/out.local")" -eq 60001 ] || fail "export csv long_a: $(wc -l < "$tmp/out.local") lines"
same "export csv cut row" export csv "@LOGS@/running_with_heartbeat_001/metrics.jsonl"
same "export csv empty" export csv @LOGS@/empty_metrics_006
same "compare" compare --config @LOGS@/long_a @LOGS@/long_b
same "compare across shapes" compare "@LOGS@/finished_000 späce" @LOGS@/long_last_row_008
echo "runs_sshfs_test: ok ($listed runs, $skipped skipped)"
