#!/usr/bin/env bash
# A run recorded into a network file system (sshfs on loopback, see
# tests/support/sshfs_mount.sh) whose connection is cut mid-run and comes
# back: the engine's descriptors die with the connection, and it writes on
# into the same files by their paths once the mount answers again. Every
# line is whole, the rows sent after the restore reach metrics.jsonl, what
# was lost while cut (the mount loses writes it had taken, too) is counted
# exactly, file by file, and `zilk runs` agrees with the files.
#   engine_sshfs_test.sh ZILK MOUNT_HELPER SOURCE_DIR
# Exits 77 (skipped) where the machine cannot mount.
set -euo pipefail
zilk=$1 helper=$2 src=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zilk-sshfs-engine-XXXXXX")
local_dir=$tmp/logs mount=$tmp/mnt
mkdir -p "$local_dir"
engine=
fail() { echo "engine_sshfs_test: $*" >&2; [ -f "$tmp/engine.err" ] && cat "$tmp/engine.err" >&2; exit 1; }
cleanup() {
  [ -n "$engine" ] && kill -KILL "$engine" 2>/dev/null || true
  "$helper" restore "$mount" 2>/dev/null || true
  "$helper" down "$mount" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

st=0
"$helper" up "$local_dir" "$mount" || st=$?
[ "$st" -eq 0 ] || exit "$st"

export ZILK_SYSTEM_METRICS=off XDG_CACHE_HOME=$tmp/cache
"$zilk" engine --project p --socket "$tmp/e.sock" --log-dir "$mount" 2>"$tmp/engine.err" &
engine=$!

# The client: batches at a steady pace, fast enough that writes are in
# flight when the connection goes (the engine holds it back through the
# socket while its writer cannot keep up), until told the mount is back;
# then on until a row sent since then is in metrics.jsonl (on the server's
# side), 500 more, the end of the run, and what it sent.
PYTHONPATH=$src/clients/python /usr/bin/python3 - "$tmp" <<'PY' &
import glob, json, os, socket, sys, time
from zilk import _wire

tmp = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
for _ in range(400):
    try:
        s.connect(os.path.join(tmp, "e.sock"))
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("the engine never listened")

def last_step():
    for path in glob.glob(os.path.join(tmp, "logs", "p_*", "metrics.jsonl")):
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 4096))
            lines = f.read().split(b"\n")[:-1]
        return json.loads(lines[-1])["step"] if len(lines) > 1 else None

s.sendall(_wire.frame(_wire.metrics_registered([[0, "loss"], [1, "acc"]])))
step = 0
after = None  # the first step sent once the mount was back
through = None  # the step at which one sent since then was in the file
deadline = None
while through is None or step < through + 500:
    if after is None and os.path.exists(os.path.join(tmp, "restored")):
        after, deadline = step, time.monotonic() + 60
    if after is not None and through is None:
        seen = last_step()
        if seen is not None and seen >= after:
            through = step
        elif time.monotonic() > deadline:
            sys.exit("no row sent after the restore reached the file within 60 s")
    s.sendall(b"".join(_wire.frame(_wire.metrics_batch(step + i, 0, "TRAIN", [[0, 0.5], [1, 0.25]]))
                       for i in range(200)))
    step += 200
    time.sleep(0.005)
s.sendall(_wire.frame(_wire.run_finished(1.0, "COMPLETED")))
s.close()
with open(os.path.join(tmp, "sent"), "w") as f:
    f.write("%d %d\n" % (step, after))
PY
client=$!

# Once rows reach the server's side, the connection is cut for a while.
run_dir=
for _ in $(seq 600); do
  run_dir=$(ls -d "$local_dir"/p_* 2>/dev/null | head -1 || true)
  [ -n "$run_dir" ] && [ -f "$run_dir/metrics.jsonl" ] && [ "$(wc -l < "$run_dir/metrics.jsonl")" -ge 20000 ] && break
  sleep 0.05
done
[ -n "$run_dir" ] || fail "no run directory"
"$helper" cut "$mount"
sleep 3
"$helper" restore "$mount"
touch "$tmp/restored"

wait "$client" || fail "the client failed"
st=0
wait "$engine" || st=$?
engine=
[ "$st" -eq 0 ] || fail "the engine exited $st"
read -r sent after < "$tmp/sent"

/usr/bin/python3 - "$run_dir" "$sent" "$after" "$zilk" "$mount" <<'PY' || fail "the record does not add up"
import json, os, subprocess, sys

run_dir, sent, after, zilk, mount = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def lines(name):
    with open(os.path.join(run_dir, name), "rb") as f:
        data = f.read()
    assert data.endswith(b"\n"), "%s ends in a cut line" % name
    return [json.loads(l) for l in data.split(b"\n")[:-1]]  # every line whole
events, rows = lines("events.jsonl"), lines("metrics.jsonl")
row_steps = [r["step"] for r in rows]
kept = set(row_steps)
assert len(kept) == len(row_steps), "a row was written twice"
assert any(s >= after for s in row_steps), "no row sent after the restore reached the file"
assert set(range(sent - 500, sent)) <= kept, "the last rows sent are missing"
assert events[-1]["type"] == "RUN_FINISHED", events[-1]
with open(os.path.join(run_dir, "summary.json")) as f:
    summary = json.load(f)
assert summary["reason"] == "COMPLETED" and summary["steps"] == sent, summary
assert summary["dropped_rows"] == sent - len(rows), (summary, len(rows))
assert summary["dropped_events"] == sent + 2 - len(events), (summary, len(events))
event_steps = {e["data"]["step"] for e in events if e["type"] == "METRICS_BATCH"}
lost = sum(1 for s in range(sent) if s not in event_steps or s not in kept)
assert summary["dropped"] == lost, (summary, lost)
listed = json.loads(subprocess.run([zilk, "runs", "--json", "--log-dir", mount], check=True,
                                   capture_output=True, text=True).stdout.splitlines()[0])
assert listed["status"] == "COMPLETED" and listed["steps"] == sent, listed
assert listed["dropped_rows"] == summary["dropped_rows"], listed
assert listed["dropped_events"] == summary["dropped_events"], listed
print("engine_sshfs_test: %d rows of %d kept, %d event lines lost" % (len(rows), sent, summary["dropped_events"]))
PY
