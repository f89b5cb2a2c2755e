#!/usr/bin/env bash
# The relay on loopback with 10 real `agent wakeup` listeners registered:
# signed comment webhooks at 1 and 16 concurrent senders, against a direct
# POST of the same event to one listener (the floor):
#  - accepted per second and reply latency;
#  - end to end: webhook sent -> its WAKEUP line in a listener's log, both
#    with senders as fast as they are answered (the relay saturated: each
#    webhook is 10 deliveries) and paced at BENCH_RATE webhooks/s.
# Usage: bench/relay/run.sh path/to/tolvex
# Environment: BENCH_SECONDS (per run, 10), BENCH_LISTENERS (10), BENCH_RATE (50).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tolvex=$(realpath "$1")
seconds=${BENCH_SECONDS:-10}
listeners=${BENCH_LISTENERS:-10}
rate=${BENCH_RATE:-50}

source "$here/../lib.sh"
trap bench_cleanup EXIT
w=$bench_work
bench_build_reference
ref=$w/reference
secret=bench-secret
export HOME=$w TOLVEX_CREDENTIALS_PATH=$w/none.json TOLVEX_RELAY_SECRET=$secret
unset TOLVEX_SLOT

relay_port=$("$ref" freeport)
bench_start relay "listening on :" "$tolvex" relay run --bind 127.0.0.1 --port "$relay_port" \
  --state "$w/relay.db"
relay=http://127.0.0.1:$relay_port
first_port=""
for i in $(seq 1 "$listeners"); do
  port=$("$ref" freeport)
  [ -z "$first_port" ] && first_port=$port
  bench_start "listener$i" "ready on :" "$tolvex" agent wakeup --all --relay "$relay" \
    --repo bench/bench --url "http://127.0.0.1:$port/wakeup" --port "$port" \
    --slot "bench-$i" --log-file "$w/wakeup-$i.log"
done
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
  drained
  "$ref" hooks -relay "$relay" -secret "$secret" -watch "$watch" -c "$c" -duration "${seconds}s" \
    -rate "$rate" >"$w/paced.$c"
  "$ref" hooks -direct "http://127.0.0.1:$first_port/wakeup" -watch "$watch" -c "$c" \
    -duration "${seconds}s" -rate "$rate" >"$w/paced-direct.$c"
done

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$1"; }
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
echo "relay: signed issue_comment webhooks, each stored durably and delivered to $listeners listeners"
echo "direct: the same event POSTed to one listener; e2e is until the WAKEUP line is in its log"
for c in 1 16; do echo "relay $c: $(cat "$w/relay.$c")"; echo "paced $c: $(cat "$w/paced.$c")"; done
echo "goals: accepting (reply p50) <= 2x direct; e2e p99 < 20 ms"
