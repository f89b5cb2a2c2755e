#!/usr/bin/env bash
# The wakeup listener against a minimal Go net/http listener doing the same
# work (bench/reference), side by side on loopback, the listener behind its
# slot token (the service token for a binary without slot tokens) and every
# client presenting it:
#  - POST /wakeup with wrk at 1, 16 and 64 connections: requests per second,
#    p50/p99 latency and the server's CPU time per request, runs alternated,
#    medians over repeats; the latency
#    also from a client that times every request (bench/reference load);
#  - 100 /thoughts streams held open: CPU used while idle and peak RSS, both
#    servers fresh and measured at the same time;
#  - 2 000 idle connections, half of them stopped mid-header: RSS and threads
#    each one adds, and whether a /wakeup still gets through meanwhile. The
#    server holds at most 256 connections per client address, so they come
#    from 127.0.0.2, 127.0.0.3, ... (200 each) and the /wakeup from 127.0.0.1.
# Usage: bench/listener/run.sh path/to/tolvex
# Environment: BENCH_SECONDS (per wrk run, 5), BENCH_REPEATS (5),
# BENCH_HOLD_SECONDS (30), BENCH_CONNECTIONS ("1 16 64"),
# BENCH_IDLE_CONNECTIONS (2000), BENCH_IDLE_PER_ADDRESS (200).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tolvex=$(realpath "$1")
seconds=${BENCH_SECONDS:-5}
repeats=${BENCH_REPEATS:-5}
hold=${BENCH_HOLD_SECONDS:-30}
connections=${BENCH_CONNECTIONS-1 16 64}
clients=100
idle_n=${BENCH_IDLE_CONNECTIONS:-2000}
idle_per_address=${BENCH_IDLE_PER_ADDRESS:-200}  # below the listener's 256 per client address
export BENCH_EVENT=$here/event.json  # the /wakeup body, read by wakeup.lua

source "$here/../lib.sh"
bench_raise_nofile  # 2 000 connections need more than the usual 1 024
nofile=$(ulimit -Sn)
slot="bench-listener-$$"
session_log="/tmp/claude-$slot.log"  # where the listener's /thoughts looks
trap 'bench_cleanup; rm -f "$session_log"' EXIT
w=$bench_work
bench_build_reference
ref=$w/reference

# The fake relay answers the listener's registration and deregistration.
bench_start relay "port " "$ref" fake
relay_port=$bench_port

# The listener behind its credential, as deployed: its slot token where the
# binary derives one, else the service token. BENCH_TOKEN is what every
# client here presents (the reference listener ignores it).
service_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
if BENCH_TOKEN=$(TOLVEX_SERVICE_TOKEN=$service_token "$tolvex" service-token slot "$slot" 2>/dev/null); then
  token_env=("TOLVEX_SLOT_TOKEN=$BENCH_TOKEN")
else
  BENCH_TOKEN=$service_token token_env=("TOLVEX_SERVICE_TOKEN=$BENCH_TOKEN")
fi
export BENCH_TOKEN

start_tolvex() {  # name
  bench_start "$1" "ready on :" env -u TOLVEX_CREDENTIALS_PATH -u TOLVEX_SERVICE_TOKEN \
    -u TOLVEX_SLOT_TOKEN HOME="$w" TOLVEX_SLOT="$slot" "${token_env[@]}" \
    "$tolvex" agent wakeup --all --repo bench/bench --relay "http://127.0.0.1:$relay_port" \
    --url "http://127.0.0.1:1/wakeup" --port 0 --log-file "$w/$1.wakeup.log"
}
start_reference() {  # name
  bench_start "$1" "port " "$ref" listener -log "$w/$1.wakeup.log" -thoughts "$session_log"
}

# ---- /wakeup throughput and latency ----
start_tolvex tolvex
tolvex_pid=$bench_pid tolvex_port=$bench_port
start_reference ref
ref_pid=$bench_pid ref_port=$bench_port

run_wrk() {  # port connections seconds -> "rps p50_us p99_us errors"
  local threads=$(($2 < 2 ? $2 : 2))
  timeout $(($3 + 30)) wrk -t "$threads" -c "$2" -d "${3}s" --timeout 5s -s "$here/wakeup.lua" \
    "http://127.0.0.1:$1/wakeup" |
    sed -n 's/^RESULT rps=\([^ ]*\) p50_us=\([^ ]*\) p99_us=\([^ ]*\) errors=\([^ ]*\)$/\1 \2 \3 \4/p'
}

# wrk's own percentiles can exceed what serial requests allow on a loaded VM
# (at 1 connection their sum came out above the run's wall time), so the
# latencies are also taken by a client that times each request itself.
run_exact() {  # port connections seconds -> "rps p50_us p99_us errors"
  timeout $(($3 + 30)) "$ref" load -url "http://127.0.0.1:$1/wakeup" -c "$2" -duration "${3}s" \
    -body "$(tr -d '\n' <"$BENCH_EVENT")" |
    sed -n 's/^RESULT rps=\([^ ]*\) p50_us=\([^ ]*\) p99_us=\([^ ]*\) errors=\([^ ]*\)$/\1 \2 \3 \4/p'
}

for port in "$tolvex_port" "$ref_port"; do run_wrk "$port" 16 1 >/dev/null; done  # warm-up
for c in $connections; do
  for r in $(seq 1 "$repeats"); do
    # Alternate which server goes first so drift in machine load hits both.
    if [ $((r % 2)) -eq 1 ]; then order="tolvex ref"; else order="ref tolvex"; fi
    for who in $order; do
      port_var=${who}_port pid_var=${who}_pid
      # The server's CPU time over the wrk run, per request it answered.
      ticks0=$(bench_cpu_ticks "${!pid_var}")
      result=$(run_wrk "${!port_var}" "$c" "$seconds")
      ticks1=$(bench_cpu_ticks "${!pid_var}")
      echo "$result" >>"$w/wrk.$who.$c"
      awk -v a="$ticks0" -v b="$ticks1" -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v r="$result" \
        'BEGIN {split(r, f, " "); if (f[1] > 0) printf "%.2f\n", (b - a) / hz * 1e6 / (f[1] * s)}' \
        >>"$w/cpu.$who.$c"
      run_exact "${!port_var}" "$c" "$seconds" >>"$w/exact.$who.$c"
      : >"$w/$who.wakeup.log"  # keep the WAKEUP logs small between runs
    done
  done
done
bench_stop "$tolvex_pid"
bench_stop "$ref_pid"

# ---- 100 idle /thoughts streams ----
{
  printf '{"type":"system","subtype":"init","session_id":"bench"}\n'
  for i in $(seq 1 20); do
    printf '\033[32m{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"step %d"}]}}\033[0m\r\n' "$i"
    printf '{"type":"tool","tool_use_id":"t%d","content":"ok","is_error":false}\n' "$i"
  done
} >"$session_log"

start_tolvex tolvex-idle
tolvex_pid=$bench_pid tolvex_port=$bench_port
start_reference ref-idle
ref_pid=$bench_pid ref_port=$bench_port

"$ref" sse -url "http://127.0.0.1:$tolvex_port/thoughts" -n "$clients" -duration "${hold}s" >"$w/sse.tolvex" &
sse_tolvex=$!
"$ref" sse -url "http://127.0.0.1:$ref_port/thoughts" -n "$clients" -duration "${hold}s" >"$w/sse.ref" &
sse_ref=$!
bench_pids+=("$sse_tolvex" "$sse_ref")

settle=5  # connection set-up and the initial summaries are not idle time
sleep "$settle"
t0=$(date +%s.%N)
cpu0_tolvex=$(bench_cpu_ticks "$tolvex_pid")
cpu0_ref=$(bench_cpu_ticks "$ref_pid")
sleep $((hold - settle - 2))
t1=$(date +%s.%N)
cpu1_tolvex=$(bench_cpu_ticks "$tolvex_pid")
cpu1_ref=$(bench_cpu_ticks "$ref_pid")
hwm_tolvex=$(bench_status_kib "$tolvex_pid" VmHWM)
hwm_ref=$(bench_status_kib "$ref_pid" VmHWM)
priv_tolvex=$(bench_private_kib "$tolvex_pid")
priv_ref=$(bench_private_kib "$ref_pid")
wait "$sse_tolvex" "$sse_ref" || true
bench_stop "$tolvex_pid"
bench_stop "$ref_pid"

# ---- idle connections ----
# The header time-out (10 s from accept) would start closing the mid-header
# half, so the connections are measured a few seconds after all are open and
# released right after.
idle_settle=3
curl_wakeup() {  # port -> "status seconds"
  # From the address the idle connections leave alone, as a client of its own.
  curl -sS -m 2 --interface 127.0.0.1 -o /dev/null -w '%{http_code} %{time_total}' -X POST \
    -H 'Content-Type: application/json' -H @<(printf 'Authorization: Bearer %s\n' "$BENCH_TOKEN") \
    --data-binary "@$BENCH_EVENT" \
    "http://127.0.0.1:$1/wakeup" 2>/dev/null || true
}
if [ "$nofile" != unlimited ] && [ "$nofile" -lt $((idle_n + 256)) ]; then
  idle_skip="descriptor limit $nofile, $((idle_n + 256)) needed"
else
  declare -A pid port rss0 thr0 rss1 thr1 answer
  start_tolvex tolvex-conns
  pid[tolvex]=$bench_pid port[tolvex]=$bench_port
  start_reference ref-conns
  pid[ref]=$bench_pid port[ref]=$bench_port
  # A first request before the baseline, so that what the first one sets up
  # is not charged to the connections.
  for who in tolvex ref; do curl_wakeup "${port[$who]}" >/dev/null; done
  sleep 0.5
  for who in tolvex ref; do
    rss0[$who]=$(bench_status_kib "${pid[$who]}" VmRSS) thr0[$who]=$(bench_threads "${pid[$who]}")
  done
  "$ref" idle -url "127.0.0.1:${port[tolvex]}" -n "$idle_n" -duration 60s \
    -per-address "$idle_per_address" -first-address 127.0.0.2 >"$w/idle.tolvex" 2>&1 &
  idle_tolvex=$!
  "$ref" idle -url "127.0.0.1:${port[ref]}" -n "$idle_n" -duration 60s \
    -per-address "$idle_per_address" -first-address 127.0.0.2 >"$w/idle.ref" 2>&1 &
  idle_ref=$!
  bench_pids+=("$idle_tolvex" "$idle_ref")
  bench_wait_line "$w/idle.tolvex" '^ready' 60
  bench_wait_line "$w/idle.ref" '^ready' 60
  sleep "$idle_settle"
  for who in tolvex ref; do
    answer[$who]=$(curl_wakeup "${port[$who]}")
    rss1[$who]=$(bench_status_kib "${pid[$who]}" VmRSS) thr1[$who]=$(bench_threads "${pid[$who]}")
  done
  kill -TERM "$idle_tolvex" "$idle_ref" 2>/dev/null || true
  wait "$idle_tolvex" "$idle_ref" || true
  bench_stop "${pid[tolvex]}"
  bench_stop "${pid[ref]}"
fi

tck=$(getconf CLK_TCK)
cpu_pct() {  # ticks0 ticks1 -> percent of one core
  awk -v a="$1" -v b="$2" -v t0="$t0" -v t1="$t1" -v hz="$tck" 'BEGIN {printf "%.2f", (b - a) / hz / (t1 - t0) * 100}'
}
cpu_tolvex=$(cpu_pct "$cpu0_tolvex" "$cpu1_tolvex")
cpu_ref=$(cpu_pct "$cpu0_ref" "$cpu1_ref")
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# ---- report ----
col() {  # who connections field(1 rps, 2 p50, 3 p99, 4 errors) -> median
  awk -v f="$3" '{print $f}' "$w/wrk.$1.$2" | bench_median
}
ecol() { awk -v f="$3" '{print $f}' "$w/exact.$1.$2" | bench_median; }
ms() { awk -v u="$1" 'BEGIN {printf "%.3f", u / 1000}'; }

printf '%-36s %12s %12s %8s\n' "metric (side by side)" "tolvex" "reference" "ratio"
printf '%-36s %12s %12s %8s\n' "------------------------------------" "------------" "------------" "--------"
for c in $connections; do
  t_rps=$(col tolvex "$c" 1) r_rps=$(col ref "$c" 1)
  t50=$(col tolvex "$c" 2) r50=$(col ref "$c" 2)
  t99=$(col tolvex "$c" 3) r99=$(col ref "$c" 3)
  t_err=$(col tolvex "$c" 4) r_err=$(col ref "$c" 4)
  printf '%-36s %12.0f %12.0f %8s\n' "/wakeup req/s, $c conn" "$t_rps" "$r_rps" "$(bench_ratio "$t_rps" "$r_rps")"
  printf '%-36s %12s %12s %8s\n' "/wakeup p50 ms, $c conn" "$(ms "$t50")" "$(ms "$r50")" "$(bench_ratio "$t50" "$r50")"
  printf '%-36s %12s %12s %8s\n' "/wakeup p99 ms, $c conn" "$(ms "$t99")" "$(ms "$r99")" "$(bench_ratio "$t99" "$r99")"
  t_cpu=$(bench_median <"$w/cpu.tolvex.$c") r_cpu=$(bench_median <"$w/cpu.ref.$c")
  printf '%-36s %12s %12s %8s\n' "/wakeup CPU us/request, $c conn" "$t_cpu" "$r_cpu" "$(bench_ratio "$t_cpu" "$r_cpu")"
  xt50=$(ecol tolvex "$c" 2) xr50=$(ecol ref "$c" 2)
  xt99=$(ecol tolvex "$c" 3) xr99=$(ecol ref "$c" 3)
  printf '%-36s %12s %12s %8s\n' "  timed client p50 ms, $c conn" "$(ms "$xt50")" "$(ms "$xr50")" "$(bench_ratio "$xt50" "$xr50")"
  printf '%-36s %12s %12s %8s\n' "  timed client p99 ms, $c conn" "$(ms "$xt99")" "$(ms "$xr99")" "$(bench_ratio "$xt99" "$xr99")"
  if [ "$t_err" != 0 ] || [ "$r_err" != 0 ]; then
    printf '%-36s %12s %12s\n' "  errors (median per run)" "$t_err" "$r_err"
  fi
  if [ "$c" = 16 ]; then
    g_rps=$(bench_ratio "$t_rps" "$r_rps") g_p99=$(bench_ratio "$t99" "$r99") g_xp99=$(bench_ratio "$xt99" "$xr99")
  fi
done
printf '%-36s %12s %12s %8s\n' "idle CPU % of a core, $clients /thoughts" "$cpu_tolvex" "$cpu_ref" "$(bench_ratio "$cpu_tolvex" "$cpu_ref")"
printf '%-36s %12s %12s %8s\n' "peak RSS MiB, $clients /thoughts" "$(mib "$hwm_tolvex")" "$(mib "$hwm_ref")" "$(bench_ratio "$hwm_tolvex" "$hwm_ref")"
printf '%-36s %12s %12s %8s\n' "private dirty MiB, $clients /thoughts" "$(mib "$priv_tolvex")" "$(mib "$priv_ref")" "$(bench_ratio "$priv_tolvex" "$priv_ref")"
if [ -z "${idle_skip:-}" ]; then
  per_conn() { awk -v a="${rss0[$1]}" -v b="${rss1[$1]}" -v n="$idle_n" 'BEGIN {printf "%.2f", (b - a) / n}'; }
  answer_ms() {  # who -> ms of the /wakeup made while the connections are held
    local status secs
    read -r status secs <<<"${answer[$1]:-0 0}"
    awk -v s="$status" -v t="$secs" 'BEGIN {if (s == 200) printf "%.1f", t * 1000; else printf "FAILED(%s)", s}'
  }
  kib_tolvex=$(per_conn tolvex) kib_ref=$(per_conn ref)
  dthr_tolvex=$((thr1[tolvex] - thr0[tolvex])) dthr_ref=$((thr1[ref] - thr0[ref]))
  printf '%-36s %12s %12s %8s\n' "RSS KiB per idle conn, $idle_n" "$kib_tolvex" "$kib_ref" "$(bench_ratio "$kib_tolvex" "$kib_ref")"
  printf '%-36s %12s %12s %8s\n' "threads added, $idle_n idle conns" "$dthr_tolvex" "$dthr_ref" "$(bench_ratio "$dthr_tolvex" "$dthr_ref")"
  printf '%-36s %12s %12s\n' "  /wakeup ms while they are held" "$(answer_ms tolvex)" "$(answer_ms ref)"
fi
printf 'ratios are tolvex / reference: higher is better for req/s, lower for the rest\n'
printf 'streams: tolvex %s; reference %s\n' "$(cat "$w/sse.tolvex")" "$(cat "$w/sse.ref")"
printf 'wrk: %ss per run, %s runs per point (medians), alternated; held %ss\n' "$seconds" "$repeats" "$hold"
if [ -n "${idle_skip:-}" ]; then
  printf 'idle conns: skipped (%s)\n' "$idle_skip"
else
  printf 'idle conns: tolvex %s, threads %s->%s; reference %s, threads %s->%s; measured %ss after all open\n' \
    "$(tail -1 "$w/idle.tolvex")" "${thr0[tolvex]}" "${thr1[tolvex]}" "$(tail -1 "$w/idle.ref")" "${thr0[ref]}" "${thr1[ref]}" "$idle_settle"
  printf 'idle conns: %s from each of 127.0.0.2 on (sources above), the /wakeup from 127.0.0.1\n' "$idle_per_address"
  for who in tolvex ref; do
    d=$(sed -n 's/.* dropped \([0-9]*\) .*/\1/p' "$w/idle.$who" | tail -1)
    if [ "${d:-0}" != 0 ]; then
      printf 'idle conns: %s closed %s of them while held: its per-connection figures are too low\n' "$who" "$d"
    fi
  done
fi
if [ -n "${g_rps:-}" ]; then
  verdict() { awk -v v="$1" -v op="$2" -v lim="$3" 'BEGIN {ok = (op == ">=") ? v >= lim : (op == "<=") ? v <= lim : v < lim; print ok ? "met" : "MISSED"}'; }
  printf 'goal: req/s at 16 conn >= 1.5x reference: %s (%s)\n' "$(verdict "$g_rps" ">=" 1.5)" "$g_rps"
  printf 'goal: p99 at 16 conn no worse:          %s (wrk %s); %s (timed client %s)\n' \
    "$(verdict "$g_p99" "<=" 1.0)" "$g_p99" "$(verdict "$g_xp99" "<=" 1.0)" "$g_xp99"
fi
printf 'goal: peak RSS < 0.5x reference:         %s (%s)\n' \
  "$(awk -v v="$(bench_ratio "$hwm_tolvex" "$hwm_ref")" 'BEGIN {print v < 0.5 ? "met" : "MISSED"}')" \
  "$(bench_ratio "$hwm_tolvex" "$hwm_ref")"
