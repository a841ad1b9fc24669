#!/usr/bin/env bash
# `zilk runs` on a large log directory: it reads each run's metadata (run.meta,
# summary.json or heartbeat.json, the end of metrics.jsonl), never the rows.
#
#   bench/runs_bench.sh [ZILK_BINARY] [RUNS] [OTHER_BINARY] [ROUNDS]
#
# ZILK_BINARY defaults to build/zilk, RUNS to 10000, ROUNDS to 5. Half the
# runs are finished (summary.json), a quarter carry a heartbeat, the rest
# are still writing; every metrics file holds 200 rows. With OTHER_BINARY
# (an older build, say) the two are run alternately, round by round, and
# must print the same listing. Reports wall and CPU seconds and peak memory
# per round. Set ZILK_BENCH_DIR to keep the log directory.
set -euo pipefail

zilk=${1:-build/zilk}
runs=${2:-10000}
other=${3:-}
rounds=${4:-5}

if [ -n "${ZILK_BENCH_DIR:-}" ]; then
  work=$ZILK_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

if [ ! -d "$work/logs" ] || [ "$(ls "$work/logs" | wc -l)" -ne "$runs" ]; then
  rm -rf "$work/logs"
  /usr/bin/python3 - "$work/logs" "$runs" <<'PY'
import json, os, sys
logs, runs = sys.argv[1], int(sys.argv[2])
rows = "".join('{"step":%d,"epoch":0,"phase":"TRAIN","values":{"acc":0.%d,"loss":1.%d}}\n' % (s, s, s)
               for s in range(200))
for i in range(runs):
    d = os.path.join(logs, "p_%06d" % i)
    os.makedirs(d)
    with open(os.path.join(d, "run.meta"), "w") as f:
        json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p%d" % (i % 7),
                   "start_time_secs": 1700000000 + i, "mode": "file", "name": "r%d" % i, "tags": ["a", "b"]}, f)
    with open(os.path.join(d, "metrics.jsonl"), "w") as f:
        f.write(rows)
    if i % 2 == 0:
        with open(os.path.join(d, "summary.json"), "w") as f:
            json.dump({"run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50", "project": "p", "duration_secs": 2.5,
                       "reason": "COMPLETED", "steps": 200, "dropped": 0}, f)
    elif i % 4 == 1:
        with open(os.path.join(d, "heartbeat.json"), "w") as f:
            json.dump({"time_secs": 1700000100.0, "host": "elsewhere", "pid": 1234, "step": 150}, f)
PY
fi
echo "log directory: $runs runs in $work/logs"

measure() {  # measure LABEL BINARY: one timed listing
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$2" runs --log-dir "$work/logs" > "$work/out.$1"
  read -r wall user sys kib < "$work/time"
  awk -v l="$1" -v w="$wall" -v u="$user" -v s="$sys" -v k="$kib" \
    'BEGIN { printf "  %-6s wall %5.2f s  cpu %5.2f s  peak %6.1f MiB\n", l, w, u + s, k / 1024 }'
}

for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  measure new "$zilk"
  if [ -n "$other" ]; then
    measure other "$other"
    cmp -s "$work/out.new" "$work/out.other" || { echo "the listings differ" >&2; exit 1; }
  fi
done
