#!/usr/bin/env bash
# `zilk runs` over a network file system against local disk: the same log
# directory of 100,000 runs shaped like real ones, listed from where it lies
# and through an sshfs mount of it on loopback (tests/support/sshfs_mount.sh:
# root, /dev/fuse, and scripts/install-deps.sh build's sshfs and
# openssh-server). Over the mount every file read and stat is a round trip,
# so the listing is bound by how many it keeps in flight.
#
#   bench/runs_network.sh [ZILK_BINARY] [RUNS] [OTHER_BINARY] [ROUNDS]
#
# ZILK_BINARY defaults to build/zilk, RUNS to 100000, ROUNDS to 3. With
# OTHER_BINARY (an older build, say) the two run alternately, round by
# round. Every listing must print the same bytes, on disk and through the
# mount. Prints wall and CPU seconds and peak memory per listing, then the
# median wall time of each. Not part of `make bench`: laying out 100,000
# runs takes about a minute and a listing over the mount up to a minute and
# a half, so run it by hand, with ZILK_BENCH_DIR set to keep the log
# directory for the next time:
#   make build && ZILK_BENCH_DIR=/var/tmp/zilk-net bench/runs_network.sh build/zilk 100000 old/zilk
# Every run has run.meta, config.json, events.jsonl and a metrics.jsonl of
# 40 rows (about 4 KB, values of 15 to 17 significant digits); 95 in 100
# are finished (summary.json), the others carry a heartbeat.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mount_helper=$here/../tests/support/sshfs_mount.sh
zilk=$(realpath "${1:-build/zilk}")
runs=${2:-100000}
other=${3:+$(realpath "$3")}
rounds=${4:-3}

if [ -n "${ZILK_BENCH_DIR:-}" ]; then
  work=$(realpath -m "$ZILK_BENCH_DIR")
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zilk-net-XXXXXX")
fi
cleanup() {
  "$mount_helper" down "$work/mnt" || true
  [ -n "${ZILK_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

shape="v1 $runs"
if [ "$(cat "$work/logs.shape" 2>/dev/null)" != "$shape" ]; then
  rm -rf "$work/logs" "$work/logs.shape"
  echo "laying out $runs runs in $work/logs" >&2
  /usr/bin/python3 - "$work/logs" "$runs" <<'PY'
import json, os, random, sys, time
logs, runs = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
now = int(time.time())
os.makedirs(logs)
names = ["train/loss", "train/acc", "lr", "grad_norm"]

def put(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, text.encode())
    os.close(fd)

for i in range(runs):
    d = os.path.join(logs, "proj%d_%08d" % (i % 13, i))
    os.mkdir(d)
    run_id = "%08x-5b7e-4d2a-9c1e-%012x" % (i, i * 7919)
    start = 1700000000 + i * 37.5
    put(os.path.join(d, "run.meta"), json.dumps(
        {"run_id": run_id, "project": "proj%d" % (i % 13), "start_time_secs": start, "mode": "sidecar",
         "name": "sweep-%d" % i, "tags": ["sweep", "lr=%g" % (1e-4 * (1 + i % 5))], "host": "node-%02d" % (i % 40),
         "pid": 4000 + i % 30000}, indent=2))
    put(os.path.join(d, "config.json"), json.dumps(
        {"lr": 1e-4 * (1 + i % 5), "batch_size": 64 << (i % 3), "model": {"layers": 12, "width": 768}}))
    lines = []
    for s in range(40):
        # repr of a random float: 15 to 17 significant digits.
        vals = ",".join('"%s":%r' % (k, rng.random() * (10 if k == "grad_norm" else 1)) for k in names)
        lines.append('{"step":%d,"epoch":%d,"phase":"TRAIN","values":{%s}}\n' % (s, s // 20, vals))
    put(os.path.join(d, "metrics.jsonl"), "".join(lines))
    put(os.path.join(d, "events.jsonl"),
        '{"type":"RUN_STARTED","data":{"run_id":"%s"}}\n{"type":"PHASE_CHANGE","data":"TRAIN"}\n'
        '{"type":"CHECKPOINT","data":{"step":20,"path":"ckpt/20.pt"}}\n' % run_id)
    if i % 20:
        put(os.path.join(d, "summary.json"), json.dumps(
            {"run_id": run_id, "project": "proj%d" % (i % 13), "duration_secs": 1234.5 + rng.random(),
             "reason": "COMPLETED" if i % 7 else "FAILED", "steps": 40, "dropped": 0}))
    else:
        # Lost or still running by the heartbeat's age; SFTP carries whole
        # seconds of the metrics file's last write, so it has no fraction.
        put(os.path.join(d, "heartbeat.json"), json.dumps(
            {"time_secs": (now + 10**7) if i % 40 else now - 3600, "host": "node-%02d" % (i % 40), "pid": 4321,
             "step": 39}))
        os.utime(os.path.join(d, "metrics.jsonl"), (now - 60, now - 60))
PY
  echo "$shape" > "$work/logs.shape"
fi

mkdir -p "$work/mnt"
"$mount_helper" up "$work/logs" "$work/mnt"
echo "$runs runs in $work/logs, mounted over sshfs at $work/mnt"

declare -A walls
measure() {  # measure LABEL BINARY LOG_DIR: one timed listing
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$2" runs --log-dir "$3" > "$work/out.$1"
  read -r wall user sys kib < "$work/time"
  walls[$1]+="$wall "
  awk -v l="$1" -v w="$wall" -v u="$user" -v s="$sys" -v k="$kib" \
    'BEGIN { printf "  %-13s wall %6.2f s  cpu %6.2f s  peak %6.1f MiB\n", l, w, u + s, k / 1024 }'
  if [ -f "$work/out.first" ]; then
    cmp -s "$work/out.first" "$work/out.$1" || { echo "the listing of $1 differs" >&2; exit 1; }
  else
    cp "$work/out.$1" "$work/out.first"
  fi
}

rm -f "$work/out.first"
labels=(local sshfs)
[ -z "$other" ] || labels+=(other-local other-sshfs)
for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  measure local "$zilk" "$work/logs"
  measure sshfs "$zilk" "$work/mnt"
  if [ -n "$other" ]; then
    measure other-local "$other" "$work/logs"
    measure other-sshfs "$other" "$work/mnt"
  fi
done
echo "median wall seconds of $rounds rounds"
for l in "${labels[@]}"; do
  printf "  %-13s %s\n" "$l" "$(echo ${walls[$l]} | tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
done
