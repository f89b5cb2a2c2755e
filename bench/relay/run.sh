#!/usr/bin/env bash
# The relay on loopback with 10 real `agent wakeup` listeners registered:
# signed comment webhooks at 1 and 16 concurrent senders, against a direct
# POST of the same event to one listener (the floor):
#  - accepted per second and reply latency;
#  - end to end: webhook sent -> its WAKEUP line in a listener's log, both
#    with senders as fast as they are answered (the relay saturated: each
#    webhook is 10 deliveries) and paced at BENCH_RATE webhooks/s;
#  - paced: CPU time of the relay and of the listeners per webhook.
# The paced runs are repeated, relay and direct alternated, and reported as
# medians of five: their p50 and p99 move with the machine's hiccups from
# run to run (a direct p50 from 0.4 to 1.5 ms on one machine). Each
# sends for a second before it counts: the first burst of a new client
# process (16 connections dialled at once) was 5-8 ms slower than the rest
# in every trace, relay or direct, and alone made the p99 of a short run.
# Usage: bench/relay/run.sh path/to/tolvex
# Environment: BENCH_SECONDS (per run, 10), BENCH_LISTENERS (10), BENCH_RATE (50),
# BENCH_REPEATS (paced runs per point, 5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tolvex=$(realpath "$1")
seconds=${BENCH_SECONDS:-10}
listeners=${BENCH_LISTENERS:-10}
rate=${BENCH_RATE:-50}
repeats=${BENCH_REPEATS:-5}
warmup=1  # seconds sent before a paced run counts

source "$here/../lib.sh"
trap bench_cleanup EXIT
w=$bench_work
bench_build_reference
ref=$w/reference
secret=bench-secret-bench-secret
export HOME=$w TOLVEX_CREDENTIALS_PATH=$w/none.json TOLVEX_RELAY_SECRET=$secret
unset TOLVEX_SLOT

relay_port=$("$ref" freeport)
bench_start relay "listening on :" "$tolvex" relay run --bind 127.0.0.1 --port "$relay_port" \
  --state "$w/relay.db"
relay_pid=$bench_pid
listener_pids=()
relay=http://127.0.0.1:$relay_port
first_port=""
for i in $(seq 1 "$listeners"); do
  port=$("$ref" freeport)
  [ -z "$first_port" ] && first_port=$port
  bench_start "listener$i" "ready on :" "$tolvex" agent wakeup --all --relay "$relay" \
    --repo bench/bench --url "http://127.0.0.1:$port/wakeup" --port "$port" \
    --slot "bench-$i" --log-file "$w/wakeup-$i.log"
  listener_pids+=("$bench_pid")
done
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(bench_cpu_ticks "$p"))); done; echo "$t"; }
# cpu_per_webhook TICKS RESULT_FILE: microseconds of CPU per webhook answered
# (over every paced run in the file, warm-up included).
cpu_per_webhook() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v s="$((seconds + warmup))" \
    '{for (i = 1; i <= NF; i++) if ($i ~ /^rps=/) {split($i, a, "="); n += a[2] * s}}
     END {if (n > 0) printf "%.0f", t / hz / n * 1e6; else print "nan"}' "$2"
}
watch=$w/wakeup-1.log
drained() {  # waits until the relay has delivered everything (a saturated run leaves a backlog)
  for _ in $(seq 1 600); do
    curl -fsS "$relay/metrics" 2>/dev/null | grep -q '^tolvex_relay_queue_depth 0$' && return 0
    sleep 0.5
  done
}

for c in 1 16; do
  drained
  "$ref" hooks -relay "$relay" -secret "$secret" -watch "$watch" -c "$c" -duration "${seconds}s" \
    >"$w/relay.$c"
  "$ref" hooks -direct "http://127.0.0.1:$first_port/wakeup" -watch "$watch" -c "$c" \
    -duration "${seconds}s" >"$w/direct.$c"
  relay_ticks=0 listener_ticks=0
  for r in $(seq 1 "$repeats"); do
    drained
    r0=$(ticks "$relay_pid") l0=$(ticks "${listener_pids[@]}")
    "$ref" hooks -relay "$relay" -secret "$secret" -watch "$watch" -c "$c" -duration "${seconds}s" \
      -rate "$rate" -warmup "${warmup}s" >>"$w/paced.$c"
    relay_ticks=$((relay_ticks + $(ticks "$relay_pid") - r0))
    listener_ticks=$((listener_ticks + $(ticks "${listener_pids[@]}") - l0))
    "$ref" hooks -direct "http://127.0.0.1:$first_port/wakeup" -watch "$watch" -c "$c" \
      -duration "${seconds}s" -rate "$rate" -warmup "${warmup}s" >>"$w/paced-direct.$c"
  done
  relay_cpu[$c]=$(cpu_per_webhook "$relay_ticks" "$w/paced.$c")
  listeners_cpu[$c]=$(cpu_per_webhook "$listener_ticks" "$w/paced.$c")
done

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$1" | bench_median; }
printf '%-40s %12s %12s %8s\n' "metric (side by side)" "relay" "direct" "ratio"
printf '%-40s %12s %12s %8s\n' "----------------------------------------" "------------" "------------" "--------"
for c in 1 16; do
  for m in rps p50_ms p99_ms e2e_p50_ms e2e_p99_ms; do
    a=$(field "$w/relay.$c" "$m") b=$(field "$w/direct.$c" "$m")
    printf '%-40s %12s %12s %8s\n' "$m, $c sender(s)" "$a" "$b" "$(bench_ratio "$a" "$b")"
  done
done
for c in 1 16; do
  for m in p50_ms p99_ms e2e_p50_ms e2e_p99_ms; do
    a=$(field "$w/paced.$c" "$m") b=$(field "$w/paced-direct.$c" "$m")
    printf '%-40s %12s %12s %8s\n' "$m, $c sender(s), $rate/s" "$a" "$b" "$(bench_ratio "$a" "$b")"
  done
done
for c in 1 16; do
  echo "CPU per webhook, $c sender(s), $rate/s: relay ${relay_cpu[$c]} us, the $listeners listeners ${listeners_cpu[$c]} us"
done
echo "relay: signed issue_comment webhooks, each stored durably and delivered to $listeners listeners"
echo "direct: the same event POSTed to one listener; e2e is until the WAKEUP line is in its log"
echo "paced: medians of $repeats runs each"
for c in 1 16; do
  echo "relay $c: $(cat "$w/relay.$c")"
  sed "s/^/paced $c: /" "$w/paced.$c"
done
echo "goals: accepting (reply p50) <= 2x direct; e2e p99 < 20 ms"
