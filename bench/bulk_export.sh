#!/usr/bin/env bash
# Bulk export benchmark: `zilk export csv` of a whole log directory, as one
# long table with a `run` column (into a file and into a pipe) and as one
# file per run, on the processors given (default 2: `taskset -c 0,1`).
#
#   bench/bulk_export.sh [ZILK_BINARY] [RUNS] [ROWS] [CPUS]
#
# Defaults: build/zilk, 5000 runs of 10000 rows (2 metrics each), CPUs 0,1.
# Set ZILK_BENCH_DIR to keep the generated log directory (and reuse it);
# otherwise a fresh temporary directory is used and removed at the end.
set -euo pipefail

zilk=${1:-build/zilk}
runs=${2:-5000}
rows=${3:-10000}
cpus=${4:-0,1}
python=/usr/bin/python3

if [ -n "${ZILK_BENCH_DIR:-}" ]; then
  work=$ZILK_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
logs=$work/logs
mkdir -p "$logs"

# Eight different metrics files, copied round the runs (every run its own
# file); each run its own run.meta and config.json.
if [ ! -s "$work/stamp-$runs-$rows" ]; then
  "$python" - "$work" "$rows" <<'EOF'
import random, sys
work, rows = sys.argv[1], int(sys.argv[2])
for k in range(8):
    rnd = random.Random(k)
    with open("%s/m%d.jsonl" % (work, k), "w") as f:
        f.write("".join('{"step":%d,"epoch":%d,"phase":"TRAIN","values":{"acc":%.6f,"loss":%.6f}}\n'
                        % (s, s // 1000, rnd.random(), rnd.random() * 3) for s in range(rows)))
EOF
  for ((i = 0; i < runs; i++)); do
    d=$logs/run_$i
    mkdir -p "$d"
    cp "$work/m$((i % 8)).jsonl" "$d/metrics.jsonl"
    printf '{"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-%012d","project":"bench","start_time_secs":%d,"mode":"file"}' \
      "$i" "$i" > "$d/run.meta"
    printf '{"lr":%s,"seed":%d}' "0.00$((i % 4 + 1))" "$((i % 3))" > "$d/config.json"
  done
  touch "$work/stamp-$runs-$rows"
fi
size_mib=$(du -sm "$logs" | cut -f1)
echo "input: $runs runs x $rows rows (2 metrics), ${size_mib} MiB, CPUs $cpus"

cat "$logs"/*/metrics.jsonl > /dev/null  # in the page cache, as a warm run finds it

timed() {  # label, command...
  local label=$1
  shift
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  printf '%-28s %6.2f s\n' "$label" "$(echo "$end - $start" | bc)"
}

out=$work/out
rm -rf "$out" && mkdir -p "$out"
timed "long table into a file" taskset -c "$cpus" "$zilk" export csv "$logs" --output "$out/all.csv"
echo "  $(wc -l < "$out/all.csv") lines, $(( $(stat -c %s "$out/all.csv") / 1048576 )) MiB"
rm -f "$out/all.csv"
timed "long table into a pipe" sh -c "taskset -c '$cpus' '$zilk' export csv '$logs' | cat > /dev/null"
timed "one file per run" taskset -c "$cpus" "$zilk" export csv "$logs" --output-dir "$out/each"
echo "  $(ls "$out/each" | wc -l) files"
rm -rf "$out"
