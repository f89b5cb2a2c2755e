#!/usr/bin/env bash
# Slots that join the dispatcher by themselves, and a fleet of them grown
# from zero by the dispatcher's scaler:
#
#  1. Join latency from zero. A real relay and dispatcher (--accept-joins,
#     --scale statefulset/kube-slot --min-slots 0 --max-slots 1), a fake
#     Kubernetes API (tests/fakes/fake_kube_api.mjs) whose StatefulSet is at
#     0 replicas and whose pods are `agent wakeup --join` listeners, each
#     holding only its own slot token. One signed "/claude" webhook goes to
#     the relay; the dispatcher reads the comment back from a fake forge
#     (bench/reference fake), finds no slot, scales to 1, the pod starts,
#     its listener joins, the request is handed to it. Phases, each timed
#     where it is seen (bench/reference fleetjoin, inotify on the files):
#       comment -> pod start   the webhook sent until the pod's wrapper runs
#                              (relay, dispatcher intake, scaler, Kubernetes
#                              API call, the fake's reconcile)
#       pod start -> joined    the listener's start-up and its first join,
#                              until the dispatcher logs the slot as joined
#       joined -> dispatch     the join answered, the queue drained into the
#                              slot, until its WAKEUP log has the hand-off
#     The reference is the same comment in the same setup handed to an
#     already running listener given with --slot (no scaling): its total.
#     A fresh set (relay, dispatcher, state, fake API) per repeat; figures
#     are median [min..max] over BENCH_REPEATS in ms. The pod start of a
#     real cluster (image pull, scheduling, container start) is not in it:
#     here a pod is a process, so "comment -> pod start" is the tolvex part
#     of the reaction only.
#  2. 100 joined slots refreshing. A dispatcher with --accept-joins and 100
#     slots joined with their own tokens (bench/reference joins), each then
#     refreshing its join once per second (a listener does so once per
#     minute, so this is 60 times the load of 100 slots) for
#     BENCH_SECONDS, each refresh on a new connection. Reported: the
#     dispatcher's CPU time per refresh (utime+stime from /proc/PID/stat
#     around the refreshes; 10 ms ticks) gross and net of the idle CPU of
#     the reference over as long, its RSS and peak RSS afterwards, its RSS
#     after the joins but before any refresh (the table's own share, without
#     what serving the refreshes' connections grew), and the state file's
#     size. The reference is the same dispatcher with the
#     same 100 slots given as --slot flags and no refreshes, after as many
#     GET /healthz as there were joins. Every slot's
#     URL is one fake listener that answers /healthz, for both.
#
# Ratios are the fleet's figure over the reference's: lower is better.
# Usage: bench/fleet/run.sh path/to/tolvex
# Environment: BENCH_REPEATS (5), BENCH_SECONDS (20), BENCH_SLOTS (100).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tolvex=$(realpath "$1")
repeats=${BENCH_REPEATS:-5}
seconds=${BENCH_SECONDS:-20}
nslots=${BENCH_SLOTS:-100}

source "$here/../lib.sh"
trap bench_cleanup EXIT
w=$bench_work
bench_build_reference
ref=$w/reference
hz=$(getconf CLK_TCK)

# The fake Kubernetes API's schema check needs the test's node modules.
if [ ! -d "$root/tests/deploy/node_modules" ]; then
  (cd "$root/tests/deploy" && npm ci --no-audit --no-fund >/dev/null)
fi

# The secrets reach the children through the environment only; a slot's
# listener gets neither, only its own token as a credential file.
TOLVEX_RELAY_SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
TOLVEX_SERVICE_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export TOLVEX_RELAY_SECRET TOLVEX_SERVICE_TOKEN
clean_env=(env -u TOLVEX_CREDENTIALS_PATH -u FORGEJO_TOKEN -u MATRIX_BOT_TOKEN
  -u MATRIX_SYNC_TOKEN -u TOLVEX_SLOT_TOKEN -u CREDENTIALS_DIRECTORY HOME="$w")
slot=kube-slot-0
mkdir -p "$w/creds"
(umask 077 && "$tolvex" service-token slot "$slot" >"$w/creds/slot-token")

# The API server's certificate, for 127.0.0.1, and the service account the
# dispatcher reads (token, CA, namespace).
pki=$w/pki sa=$w/serviceaccount
mkdir -p "$pki" "$sa"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=bench-ca -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -out "$pki/server.crt" \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n') 2>/dev/null
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$sa/token")
cp "$pki/ca.crt" "$sa/ca.crt"
printf tolvex >"$sa/namespace"

# The forge: reads back any comment as alice's "/claude" request, grants
# write permission, takes the acknowledgement comments.
bench_start forge "port " "$ref" fake -slot forge
forge=http://127.0.0.1:$bench_port

# wait_file FILE: until FILE is not empty (10 s at most).
wait_file() {
  local _
  for _ in $(seq 1 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "$1 did not appear" >&2
  return 1
}

# fleet_run MODE R: one comment on issue R, MODE "scale" (the slot is a pod
# the scaler starts) or "static" (the slot is a running listener given
# with --slot); appends fleetjoin's line to $w/fleet.MODE.
fleet_run() {
  local mode=$1 r=$2 d=$w/$1-$2 run_pids=() relay_port disp_port slot_port relay disp k
  mkdir -p "$d"
  relay_port=$("$ref" freeport) disp_port=$("$ref" freeport) slot_port=$("$ref" freeport)
  relay=http://127.0.0.1:$relay_port disp=http://127.0.0.1:$disp_port
  bench_start "$mode-relay-$r" "listening on :" "${clean_env[@]}" \
    "$tolvex" relay run --bind 127.0.0.1 --port "$relay_port" --state "$d/relay.db"
  run_pids+=("$bench_pid")
  # The slot's listener, as a pod runs it: its own token only.
  local listener=(env -i PATH="$PATH" HOME="$w" CREDENTIALS_DIRECTORY="$w/creds"
    "$tolvex" agent wakeup --all --relay "$relay" --repo bench/bench
    --url "http://127.0.0.1:$slot_port/wakeup" --port "$slot_port" --slot "$slot"
    --log-file "$d/wakeup.log")
  : >"$d/wakeup.log"
  local flags=(--repo bench/bench --relay "$relay" --port "$disp_port" --url "$disp"
    --forgejo-url "$forge" --forgejo-token bench-token --state-file "$d/state.json" --resync 1h)
  local kube_env=()
  if [ "$mode" = scale ]; then
    : >"$d/started"
    mkdir -p "$d/pods"
    : >"$d/pods/$slot.log"
    {
      echo '#!/bin/sh'
      echo "date +%s%N >>'$d/started'"
      printf 'exec'
      printf ' %q' "${listener[@]}" --join --dispatcher-url "$disp"
      echo
    } >"$d/pod.sh"
    cat >"$d/kube.json" <<JSON
{"cert": "$pki/server.crt", "key": "$pki/server.key", "tokenFile": "$sa/token",
 "namespace": "tolvex", "name": "kube-slot", "replicas": 0,
 "podCommand": ["/bin/sh", "$d/pod.sh"], "podLogDir": "$d/pods", "portFile": "$d/kube.port"}
JSON
    env -u TOLVEX_SERVICE_TOKEN -u TOLVEX_RELAY_SECRET \
      node "$root/tests/fakes/fake_kube_api.mjs" "$d/kube.json" >"$w/$mode-kube-$r.out" 2>&1 &
    run_pids+=("$!")
    bench_pids+=("$!")
    wait_file "$d/kube.port"
    kube_env=(KUBERNETES_SERVICE_HOST=127.0.0.1 "KUBERNETES_SERVICE_PORT=$(cat "$d/kube.port")"
      "TOLVEX_KUBE_SERVICEACCOUNT_DIR=$sa")
    flags+=(--accept-joins --scale statefulset/kube-slot --min-slots 0 --max-slots 1)
  else
    bench_start "$mode-slot-$r" "ready on :" "${listener[@]}"
    run_pids+=("$bench_pid")
    flags+=(--slot "$slot=http://127.0.0.1:$slot_port")
  fi
  "${clean_env[@]}" ${kube_env[@]+"${kube_env[@]}"} "$tolvex" dispatcher run "${flags[@]}" \
    >>"$d/dispatcher.out" 2>&1 &
  run_pids+=("$!")
  bench_pids+=("$!")
  bench_wait_line "$d/dispatcher.out" 'dispatcher: registered wildcard with relay' 30
  if [ "$mode" = scale ]; then
    # The scaler's first look at the StatefulSet is done before the comment.
    local _
    for _ in $(seq 1 200); do
      curl -fsSk "https://127.0.0.1:$(cat "$d/kube.port")/fake/requests" | grep -q '"GET"' && break
      sleep 0.05
    done
    timeout 150 "$ref" fleetjoin -relay "$relay" -issue "$r" -wakeup "$d/wakeup.log" \
      -started "$d/started" -dispatcher-log "$d/dispatcher.out" \
      -joined "dispatcher: slot $slot joined" >>"$w/fleet.$mode"
  else
    timeout 150 "$ref" fleetjoin -relay "$relay" -issue "$r" -wakeup "$d/wakeup.log" >>"$w/fleet.$mode"
  fi
  for ((k = ${#run_pids[@]} - 1; k >= 0; k--)); do bench_stop "${run_pids[$k]}"; done
}

for r in $(seq 1 "$repeats"); do
  # Alternated, so that drift in the machine's load hits both.
  if [ $((r % 2)) -eq 1 ]; then order="scale static"; else order="static scale"; fi
  for mode in $order; do fleet_run "$mode" "$r"; done
done

# ---- 100 joined slots refreshing, against 100 static ones ----
bench_start healthz "port " "$ref" fake -slot any
slot_url=http://127.0.0.1:$bench_port
bench_start table-relay "port " "$ref" fake
table_relay=http://127.0.0.1:$bench_port
# start_table NAME FLAGS...: a dispatcher; sets table_pid and table_url.
start_table() {
  local name=$1 port
  shift
  port=$("$ref" freeport)
  "${clean_env[@]}" "$tolvex" dispatcher run --repo bench/bench --relay "$table_relay" \
    --port "$port" --forgejo-url "$forge" --forgejo-token bench-token \
    --state-file "$w/$name.json" --resync 1h "$@" >>"$w/$name.out" 2>&1 &
  table_pid=$!
  bench_pids+=("$table_pid")
  table_url=http://127.0.0.1:$port
  bench_wait_line "$w/$name.out" 'dispatcher: listening on :' 30
}
static_flags=()
for i in $(seq 0 $((nslots - 1))); do static_flags+=(--slot "bench-slot-$i=$slot_url"); done

start_table joined --accept-joins
"$ref" joins -dispatcher "$table_url" -n "$nslots" -url "$slot_url" -every 1s \
  -duration "${seconds}s" -pid "$table_pid" -hz "$hz" >"$w/joins"
joined_rss=$(bench_status_kib "$table_pid" VmRSS) joined_hwm=$(bench_status_kib "$table_pid" VmHWM)
joined_slots=$(curl -fsS -H @<(printf 'Authorization: Bearer %s\n' "$TOLVEX_SERVICE_TOKEN") \
  "$table_url/slots" | grep -o '"bench-slot-[0-9]*"' | sort -u | wc -l)
bench_stop "$table_pid"
joined_state=$(stat -c %s "$w/joined.json")

start_table static "${static_flags[@]}"
# As many requests as the joins, so that the memory of having served some
# is in both figures.
for i in $(seq 1 "$nslots"); do curl -fsS -o /dev/null "$table_url/healthz"; done
sleep 1  # as the joined run's pause between its joins and its refreshes
static_cpu0=$(bench_cpu_ticks "$table_pid")
sleep "$seconds"
static_cpu1=$(bench_cpu_ticks "$table_pid")
static_rss=$(bench_status_kib "$table_pid" VmRSS) static_hwm=$(bench_status_kib "$table_pid" VmHWM)
bench_stop "$table_pid"
static_state=$(stat -c %s "$w/static.json" 2>/dev/null || echo 0)

# ---- report ----
# fcol MODE FIELD: the values after FIELD in $w/fleet.MODE, one a line.
fcol() { awk -v k="$2" '{for (i = 2; i < NF; i++) if ($i == k) print $(i + 1)}' "$w/fleet.$1"; }
spread() {  # "median [min..max]" of the numbers on standard input
  local v
  v=$(cat)
  printf '%s [%s..%s]' "$(bench_median <<<"$v")" "$(sort -g <<<"$v" | head -1)" "$(sort -g <<<"$v" | tail -1)"
}
printf '%-44s %22s %22s %8s\n' "metric" "fleet" "reference" "ratio"
printf '%-44s %22s %22s %8s\n' "--------------------------------------------" "----------------------" \
  "----------------------" "--------"
printf '%-44s %22s %22s %8s\n' "from zero: comment -> pod start, ms" "$(fcol scale start_ms | spread)" - -
printf '%-44s %22s %22s %8s\n' "from zero: pod start -> joined, ms" "$(fcol scale joined_ms | spread)" - -
printf '%-44s %22s %22s %8s\n' "from zero: joined -> dispatch, ms" "$(fcol scale dispatch_ms | spread)" - -
t_scale=$(fcol scale total_ms | bench_median) t_static=$(fcol static total_ms | bench_median)
printf '%-44s %22s %22s %8s\n' "comment -> dispatch, ms (ref: static slot)" "$(fcol scale total_ms | spread)" \
  "$(fcol static total_ms | spread)" "$(bench_ratio "$t_scale" "$t_static")"
jfield() { awk -v k="$1" '$2 == "refreshes" {for (i = 2; i < NF; i++) if ($i == k) print $(i + 1)}' "$w/joins"; }
idle_ms=$(awk -v a="$static_cpu0" -v b="$static_cpu1" -v hz="$hz" 'BEGIN {printf "%.0f", (b - a) * 1000 / hz}')
net_us=$(awk -v c="$(jfield cpu_ms)" -v i="$idle_ms" -v n="$(jfield refreshes)" 'BEGIN {printf "%.1f", (c - i) * 1000 / n}')
printf '%-44s %22s %22s %8s\n' "$nslots slots, CPU ms over ${seconds}s (ref: idle)" "$(jfield cpu_ms)" "$idle_ms" \
  "$(bench_ratio "$(jfield cpu_ms)" "$idle_ms")"
printf '%-44s %22s %22s %8s\n' "  CPU us per refresh, gross / net of idle" "$(jfield cpu_us_per_refresh) / $net_us" - -
printf '%-44s %22s %22s %8s\n' "  refresh p50 / p99 ms (client side)" "$(jfield p50_ms) / $(jfield p99_ms)" - -
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
printf '%-44s %22s %22s %8s\n' "$nslots slots, RSS MiB" "$(mib "$joined_rss")" "$(mib "$static_rss")" \
  "$(bench_ratio "$joined_rss" "$static_rss")"
joined_rss0=$(awk '$2 == "rss_joined_kib" {print $3}' "$w/joins")
printf '%-44s %22s %22s %8s\n' "  RSS MiB after the joins, before refreshes" "$(mib "$joined_rss0")" "$(mib "$static_rss")" \
  "$(bench_ratio "$joined_rss0" "$static_rss")"
printf '%-44s %22s %22s %8s\n' "$nslots slots, peak RSS MiB" "$(mib "$joined_hwm")" "$(mib "$static_hwm")" \
  "$(bench_ratio "$joined_hwm" "$static_hwm")"
printf '%-44s %22s %22s %8s\n' "$nslots slots, state file bytes" "$joined_state" "$static_state" \
  "$(bench_ratio "$joined_state" "$static_state")"
echo "from zero: median [min..max] over $repeats fresh sets each; one pod (--max-slots 1), a process here"
echo "refreshes: $(jfield refreshes) in $(jfield wall_s)s ($(jfield per_s)/s), $(jfield failed) failed," \
  "$joined_slots slots in /slots; $(sed -n 's/^joins statuses //p' "$w/joins")"
