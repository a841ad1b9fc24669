#!/usr/bin/env bash
# The web server under load, side by side with nginx in the same run:
#  1. GET /healthz (2-byte body) over HTTP/1.1 keep-alive (wrk) and h2c
#     (h2load), zilk and nginx each pinned to one CPU with one worker;
#     requests per second, p99 latency and the zilk/nginx ratio.
#  2. WebSocket fan-out of a run with 8 metrics x 2048 points to 1, 50 and
#     200 clients: messages per second per client, bytes per second, server
#     CPU.
#  3. A project of 200 runs x 4 metrics x 5000 points: start-up to serve,
#     peak memory, /project response time.
#
#   bench/web_bench.sh [ZILK_BINARY]      (default build/zilk)
#   WEB_BENCH_SECTIONS="1" bench/web_bench.sh ...   only the sections named
#
# Every case runs twice. The machine may be shared: compare the ratios.
set -euo pipefail

zilk=$(realpath "${1:-build/zilk}")
python=/usr/bin/python3
for tool in "$zilk" wrk h2load nginx curl taskset "$python"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh bench)" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {  # URL
  for _ in $(seq 1 600); do curl -fs -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "server did not come up: $1" >&2; exit 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sections=" ${WEB_BENCH_SECTIONS:-1 2 3} "
want() { [[ "$sections" == *" $1 "* ]]; }

# --- 1. /healthz -----------------------------------------------------------
if want 1; then
p_zilk=$(free_port); p_ngx=$(free_port); p_ngx2=$(free_port)
mkdir -p "$work/run" "$work/nginx"
echo '{"step":0,"epoch":0,"phase":"TRAIN","values":{"loss":1}}' > "$work/run/metrics.jsonl"
cat > "$work/nginx/nginx.conf" <<NGX
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$p_ngx; location = /healthz { default_type text/plain; return 200 "ok"; } }
  server { listen 127.0.0.1:$p_ngx2 http2; location = /healthz { default_type text/plain; return 200 "ok"; } }
}
NGX
taskset -c 0 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
pids+=($!)
taskset -c 0 "$zilk" web --run-dir "$work/run" --port "$p_zilk" 2>/dev/null &
zpid=$!; pids+=($zpid)
wait_up "http://127.0.0.1:$p_zilk/healthz"; wait_up "http://127.0.0.1:$p_ngx/healthz"

wrk_case() {  # NAME PORT
  local out rps p99 mean max
  out=$(taskset -c 1 wrk -t1 -c32 -d5s --latency "http://127.0.0.1:$2/healthz")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  mean=$(awk '$1=="Latency" {print $2; exit}' <<<"$out")
  max=$(awk '$1=="Latency" {print $4; exit}' <<<"$out")
  echo "$rps $p99 $mean $max"
}
# A wrk latency ("312.00us", "1.20ms", "1.02s") in microseconds.
to_us() { awk -v t="$1" 'BEGIN{ if (t ~ /us$/) print t+0; else if (t ~ /ms$/) print (t+0)*1000; else print (t+0)*1000000 }'; }
h2_case() {  # PORT
  local out rps
  out=$(taskset -c 1 h2load -n 100000 -c 32 -m 10 -t 1 "http://127.0.0.1:$1/healthz" 2>&1)
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  # h2load gives no percentiles: report the per-request mean and max.
  echo "$rps req/s, per-request mean $(awk '/^time for request:/ {print $6}' <<<"$out") max $(awk '/^time for request:/ {print $5}' <<<"$out"), $(awk '/^requests:/ {print $8, $9}' <<<"$out")"
}
echo "== /healthz, one CPU each (zilk: taskset -c 0; nginx: 1 worker on CPU 0; client on CPU 1)"
for round in 1 2; do
  read -r z_rps z_p99 z_mean z_max < <(wrk_case zilk "$p_zilk")
  read -r n_rps n_p99 n_mean n_max < <(wrk_case nginx "$p_ngx")
  echo "http/1.1 round $round: zilk $z_rps req/s mean $z_mean p99 $z_p99 max $z_max | nginx $n_rps req/s mean $n_mean p99 $n_p99 max $n_max | throughput ratio $(awk -v a="$z_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}'), mean latency ratio $(awk -v a="$(to_us "$z_mean")" -v b="$(to_us "$n_mean")" 'BEGIN{printf "%.2f", a/b}')"
  z=$(h2_case "$p_zilk"); n=$(h2_case "$p_ngx2")
  echo "h2c      round $round: zilk $z | nginx $n | ratio $(awk -v a="${z%% *}" -v b="${n%% *}" 'BEGIN{printf "%.2f", a/b}')"
done
kill "$zpid"; wait "$zpid" 2>/dev/null || true

fi

# --- 2. WebSocket fan-out ----------------------------------------------------
if want 2; then
"$python" - "$work/big/metrics.jsonl" <<'PY'
import json, os, sys
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with open(sys.argv[1], "w") as f:
    for step in range(2048):
        f.write(json.dumps({"step": step, "epoch": 0, "phase": "TRAIN",
                            "values": {"m%d" % k: 1.0 / (step + k + 1) for k in range(8)}},
                           separators=(",", ":")) + "\n")
PY
p_ws=$(free_port)
"$zilk" web --run-dir "$work/big" --port "$p_ws" 2>/dev/null &
zpid=$!; pids+=($zpid)
wait_up "http://127.0.0.1:$p_ws/healthz"
echo "== WebSocket fan-out, 8 metrics x 2048 points (snapshot $(curl -s "http://127.0.0.1:$p_ws/healthz" >/dev/null; "$python" -c "
import asyncio, websockets
async def m():
    async with websockets.connect('ws://127.0.0.1:$p_ws/ws', max_size=None) as ws: print(len(await ws.recv()))
asyncio.run(m())") bytes)"
hz=$(getconf CLK_TCK)
for n in 1 50 200; do
  for round in 1 2; do
    t0=$(cpu_ticks "$zpid")
    res=$("$python" "$here/ws_fanout.py" "127.0.0.1:$p_ws" "$n" 10)
    t1=$(cpu_ticks "$zpid")
    echo "round $round: $res server_cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "%.0f%%", 100*d/hz/10}') (incl. connect)"
  done
done
kill "$zpid"; wait "$zpid" 2>/dev/null || true

fi

# --- 3. Project load ---------------------------------------------------------
if want 3; then
"$python" - "$work/logs" <<'PY'
import os, sys
root = sys.argv[1]
for r in range(200):
    d = os.path.join(root, "run-%03d" % r)
    os.makedirs(d)
    with open(os.path.join(d, "run.meta"), "w") as f:
        f.write('{\n  "run_id": "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50",\n  "project": "p",\n'
                '  "start_time_secs": %d,\n  "mode": "file"\n}' % (1700000000 + r))
    with open(os.path.join(d, "metrics.jsonl"), "w") as f:
        for s in range(5000):
            f.write('{"step":%d,"epoch":0,"phase":"TRAIN","values":{"acc":%r,"loss":%r,"lr":%r,"tput":%r}}\n'
                    % (s, s / 5000.0, 1.0 / (s + 1), 0.001, 1000.0 + r))
PY
echo "== project of 200 runs x 4 metrics x 5000 points ($(du -sh "$work/logs" | cut -f1) on disk)"
for round in 1 2; do
  p_pr=$(free_port)
  start=$(date +%s.%N)
  "$zilk" web --project "$work/logs" --port "$p_pr" 2>/dev/null &
  zpid=$!; pids+=($zpid)
  wait_up "http://127.0.0.1:$p_pr/healthz"
  up=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN{printf "%.2f", b-a}')
  t1=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' "http://127.0.0.1:$p_pr/project")
  t2=$(curl -s -o /dev/null -w '%{time_total}' --http2-prior-knowledge "http://127.0.0.1:$p_pr/project")
  hwm=$(awk '/VmHWM/ {print $2, $3}' "/proc/$zpid/status")
  echo "round $round: start-up to serve ${up}s, peak RSS $hwm, /project http/1.1 ${t1% *}s (${t1#* } bytes), h2c ${t2}s"
  kill "$zpid"; wait "$zpid" 2>/dev/null || true
done
fi
