#!/usr/bin/env bash
# Side-by-side benchmark of `zilk export csv` and `zilk compare` against the
# tools a user would otherwise reach for: one jq filter, and pandas
# (read_json(lines=True) then to_csv). Reports wall time, peak resident
# memory, and zilk's ratios against each.
#
#   bench/export_compare.sh [ZILK_BINARY] [ROWS]
#
# ZILK_BINARY defaults to build/zilk, ROWS to 1000000 (8 metrics per row).
# Set ZILK_BENCH_DIR to keep the generated files somewhere other than a
# fresh temporary directory (it is removed at the end otherwise).
set -euo pipefail

zilk=${1:-build/zilk}
rows=${2:-1000000}
python=/usr/bin/python3  # the interpreter that sees Debian's python3-pandas

for tool in "$zilk" /usr/bin/time jq "$python"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
"$python" -c 'import pandas' 2>/dev/null || { echo "missing: python3-pandas" >&2; exit 1; }

if [ -n "${ZILK_BENCH_DIR:-}" ]; then
  work=$ZILK_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# Two runs' metric files in the writer's line format: names in ascending
# order, every value with a fraction, a phase change every 1000 steps.
gen() {
  "$python" - "$1" "$rows" "$2" <<'EOF'
import random, sys
path, rows, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
names = ["acc", "grad_norm", "loss", "lr", "throughput", "tokens", "val_acc", "val_loss"]
with open(path, "w") as f:
    out = []
    for step in range(rows):
        phase = "EVAL" if step % 1000 == 999 else "TRAIN"
        vals = ",".join('"%s":%r' % (n, rnd.random() * 10) for n in names)
        out.append('{"step":%d,"epoch":%d,"phase":"%s","values":{%s}}\n' % (step, step // 10000, phase, vals))
        if len(out) == 10000:
            f.write("".join(out)); out.clear()
    f.write("".join(out))
EOF
}

mkdir -p "$work/a" "$work/b"
if [ ! -s "$work/a/metrics.jsonl" ]; then gen "$work/a/metrics.jsonl" 1; fi
if [ ! -s "$work/b/metrics.jsonl" ]; then gen "$work/b/metrics.jsonl" 2; fi
size_mib=$(( $(stat -c %s "$work/a/metrics.jsonl") / 1048576 ))
echo "input: $rows rows x 8 metrics, ${size_mib} MiB per file, in $work"

# Column order by first appearance needs every row before the header: the
# single jq filter therefore reads the whole file into memory.
jq_export='[inputs] as $rows
  | (reduce ($rows[] | .values | keys[]) as $k ({seen: {}, cols: []};
       if .seen[$k] then . else .seen[$k] = true | .cols += [$k] end) | .cols) as $cols
  | (["step", "epoch", "phase"] + $cols | @csv),
    ($rows[] | [.step, .epoch, .phase] + [.values[$cols[]]] | @csv)'
pandas_export='import sys, pandas as pd
df = pd.read_json(sys.argv[1], lines=True)
wide = pd.concat([df[["step", "epoch", "phase"]], pd.DataFrame(df["values"].tolist())], axis=1)
wide.to_csv(sys.argv[2], index=False)'

# Last value of every metric of both runs, the way each tool does it.
jq_compare='reduce inputs.values as $v ({}; . + $v)'
pandas_compare='import sys, pandas as pd
for path in sys.argv[1:3]:
    df = pd.read_json(path, lines=True)
    last = pd.DataFrame(df["values"].tolist()).ffill().iloc[-1]
    print(last.to_string())'

# measure NAME CMD...: runs CMD under /usr/bin/time, records "secs kib".
declare -A secs kib
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time.$name" "$@"
  read -r secs[$name] kib[$name] < "$work/time.$name"
}

measure zilk_export "$zilk" export csv --run-dir "$work/a" --output "$work/zilk.csv" 2>/dev/null
measure jq_export sh -c "jq -r -n '$jq_export' '$work/a/metrics.jsonl' > '$work/jq.csv'"
measure pandas_export "$python" -c "$pandas_export" "$work/a/metrics.jsonl" "$work/pandas.csv"
measure zilk_compare sh -c "'$zilk' compare '$work/a' '$work/b' > '$work/zilk.cmp'"
measure jq_compare sh -c "jq -n '$jq_compare' '$work/a/metrics.jsonl' '$work/b/metrics.jsonl' > '$work/jq.cmp'"
measure pandas_compare "$python" -c "$pandas_compare" "$work/a/metrics.jsonl" "$work/b/metrics.jsonl" > "$work/pandas.cmp"

for f in zilk jq pandas; do
  lines=$(wc -l < "$work/$f.csv")
  [ "$lines" -eq $((rows + 1)) ] || { echo "$f.csv has $lines lines, expected $((rows + 1))" >&2; exit 1; }
done

report() {
  local job=$1
  awk -v job="$job" \
      -v zs="${secs[zilk_$job]}" -v zk="${kib[zilk_$job]}" \
      -v js="${secs[jq_$job]}" -v jk="${kib[jq_$job]}" \
      -v ps="${secs[pandas_$job]}" -v pk="${kib[pandas_$job]}" 'BEGIN {
    printf "\n%s\n  %-8s %9s %12s\n", job, "tool", "wall s", "peak MiB"
    printf "  %-8s %9.2f %12.1f\n", "zilk", zs, zk / 1024
    printf "  %-8s %9.2f %12.1f\n", "jq", js, jk / 1024
    printf "  %-8s %9.2f %12.1f\n", "pandas", ps, pk / 1024
    # /usr/bin/time reports 10 ms steps; a zero reads as the step.
    z = zs > 0 ? zs : 0.01
    printf "  zilk vs jq:     %6.1fx faster, %6.1fx less memory\n", js / z, jk / zk
    printf "  zilk vs pandas: %6.1fx faster, %6.1fx less memory\n", ps / z, pk / zk
  }'
}
report export
report compare
