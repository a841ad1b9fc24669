#!/usr/bin/env bash
# Runs GoogleTest binaries cut into shards, JOBS shards at a time:
#   scripts/run-shards.sh JOBS BINARY...
# Each binary is cut into JOBS shards (GoogleTest's own sharding), started in
# the order given. A shard's output is shown only when it fails; the first
# failure stops the others and fails the run.
set -uo pipefail

jobs=$1
shift
[ "$jobs" -ge 1 ] 2>/dev/null || { echo "run-shards: bad job count: $jobs" >&2; exit 2; }

out=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$out"' EXIT

declare -A name_of log_of
running=0
started=0
failed=0

# Waits for one shard to end; reports it if it failed.
reap() {
  local pid status
  wait -n -p pid
  status=$?
  running=$((running - 1))
  if [ "$status" -ne 0 ]; then
    echo "FAILED: ${name_of[$pid]} (exit $status)" >&2
    cat "${log_of[$pid]}" >&2
    failed=1
  fi
}

for bin in "$@"; do
  for ((shard = 0; shard < jobs; shard++)); do
    [ "$failed" -eq 0 ] || break 2
    while [ "$running" -ge "$jobs" ]; do reap; done
    [ "$failed" -eq 0 ] || break 2
    started=$((started + 1))
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard "$bin" --gtest_brief=1 >"$out/$started.log" 2>&1 &
    pid=$!
    log_of[$pid]=$out/$started.log
    name_of[$pid]="$(basename "$bin") shard $((shard + 1))/$jobs"
    running=$((running + 1))
  done
done
while [ "$running" -gt 0 ] && [ "$failed" -eq 0 ]; do reap; done
exit "$failed"
