#!/usr/bin/env bash
# The dispatcher's own cost on loopback, against the raw HTTP round trips it
# makes, with a fake relay, forge and slot listener (bench/reference fake):
#  - routing: one "/claude" comment routed to a free slot (read of the
#    comment from the forge, health check, delivery, acknowledgement
#    comment, state file) timed from the caller, against the same round trips
#    made directly against the fake, one connection each; the slot is freed
#    between requests, outside the timing;
#  - GET /slots with wrk against GET /healthz of the fake;
#  - requests that end in the queue (every slot busy) with 0, 100 and 1 000
#    entries of 60 KB already queued: latency against the empty queue;
#  - a burst of 50 comments on different issues against two slots, posted to
#    the dispatcher, and the same burst as signed webhooks through a real
#    relay to a dispatcher with two real listeners as slots and a service
#    token: until the relay has answered all and until the dispatcher has
#    decided all (assigned or queued);
#  - routing throughput with one of two slots hung (accepts, never answers)
#    against both healthy;
#  - one resync at start over a repository with many comments since the
#    mark, a few of them requests: the forge requests it makes, its wall and
#    CPU time, and /wakeup latency while it runs against after it.
# Usage: bench/dispatcher/run.sh path/to/tolvex
# Environment: BENCH_ROUTES (200), BENCH_SECONDS (per wrk run, 5),
# BENCH_REPEATS (3), BENCH_QUEUES ("0 100 1000"), BENCH_ROUTE_SECONDS (40),
# BENCH_RESYNC_COMMENTS (10000), BENCH_BURST_REPEATS (relay bursts, 5),
# BENCH_ONLY (run only this part: "burst").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tolvex=$(realpath "$1")
routes=${BENCH_ROUTES:-200}
seconds=${BENCH_SECONDS:-5}
repeats=${BENCH_REPEATS:-3}
queues=${BENCH_QUEUES-0 100 1000}
route_seconds=${BENCH_ROUTE_SECONDS:-40}
resync_comments=${BENCH_RESYNC_COMMENTS:-10000}
resync_requests=10
burst_repeats=${BENCH_BURST_REPEATS:-5}
only=${BENCH_ONLY:-}

source "$here/../lib.sh"
trap bench_cleanup EXIT
w=$bench_work
bench_build_reference
ref=$w/reference

bench_start fake "port " "$ref" fake -slot bench-1
fake=http://127.0.0.1:$bench_port

# start_dispatcher NAME STATE_FILE SLOTS...: sets disp (base URL), disp_pid.
# A slot is NAME (served by the fake) or NAME=URL; extra_flags are added.
extra_flags=()
start_dispatcher() {
  local name=$1 state=$2 port i
  shift 2
  local slot_flags=()
  for s in "$@"; do
    case $s in *=*) slot_flags+=(--slot "$s") ;; *) slot_flags+=(--slot "$s=$fake") ;; esac
  done
  port=$("$ref" freeport)
  env -u TOLVEX_CREDENTIALS_PATH -u FORGEJO_TOKEN -u MATRIX_BOT_TOKEN -u MATRIX_SYNC_TOKEN \
    -u TOLVEX_SERVICE_TOKEN HOME="$w" "$tolvex" dispatcher run --repo bench/bench --relay "$fake" --port "$port" \
    --forgejo-url "$fake" --forgejo-token bench-token --state-file "$state" "${slot_flags[@]}" ${extra_flags[@]+"${extra_flags[@]}"} \
    >>"$w/$name.out" 2>&1 &
  disp_pid=$!
  bench_pids+=("$disp_pid")
  disp=http://127.0.0.1:$port
  for i in $(seq 1 200); do
    curl -fsS -o /dev/null --max-time 1 "$disp/healthz" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "dispatcher did not start; its output:" >&2
  cat "$w/$name.out" >&2
  return 1
}

route() {  # name -> route driver output in $w/route.NAME
  timeout 600 "$ref" route -dispatcher "$disp" -slot bench-1 -fake "$fake" -n "$routes" >"$w/route.$1"
}
field() {  # file row column(p50|p99)
  awk -v r="$2" -v c="$3" '$1 == r {for (i = 2; i < NF; i += 2) if ($i == c "_ms") print $(i + 1)}' "$1"
}

if [ -z "$only" ]; then
# ---- routing cost ----
start_dispatcher persisted "$w/state.json" bench-1
route persisted
bench_stop "$disp_pid"
start_dispatcher memory "" bench-1
route memory
bench_stop "$disp_pid"
fi

# ---- a burst: 50 comments on different issues at once, two slots ----
bench_start burst2 "port " "$ref" fake -slot bench-2
burst2=http://127.0.0.1:$bench_port
for r in $(seq 1 "$repeats"); do
  rm -f "$w/burst-state.json"
  start_dispatcher burst "$w/burst-state.json" bench-1 "bench-2=$burst2"
  "$ref" burst -dispatcher "$disp" -n 50 -issue $((r * 1000)) >>"$w/burst"
  bench_stop "$disp_pid"
  # With the comment IDs a relay adds, so that each comment is read back
  # from the forge as it is when it comes through the relay.
  rm -f "$w/burst-state.json"
  start_dispatcher burst-ids "$w/burst-state.json" bench-1 "bench-2=$burst2"
  "$ref" burst -dispatcher "$disp" -n 50 -issue $((r * 1000)) -comment-ids >>"$w/burst-ids"
  bench_stop "$disp_pid"
done

# ---- the same burst through the relay ----
# Everything real but the forge: `relay run` with a webhook secret, two
# `agent wakeup` listeners as the slots and the dispatcher, all three
# registered with the relay as deployed (so each webhook is three
# deliveries), every endpoint behind a credential (the service token; each
# slot its own slot token where the binary has them); the forge is a fake
# that serves each comment as the dispatcher reads it back, grants the
# permission it checks and takes the acknowledgement comments. A fresh set
# per run, state file and relay database in the work directory (on disk).
# The secrets reach the children through the environment only.
TOLVEX_RELAY_SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
TOLVEX_SERVICE_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export TOLVEX_RELAY_SECRET TOLVEX_SERVICE_TOKEN
relay_burst() {  # run number -> a line in $w/relayburst, the forge's counts in $w/relayburst.forge
  local r=$1 d=$w/relayburst-$1 rb_pids=() relay_port disp_port p1 p2 rb_relay rb_disp forge_url
  mkdir -p "$d"
  bench_start "relayburst-forge-$r" "port " "$ref" fake -slot forge
  rb_pids+=("$bench_pid")
  forge_url=http://127.0.0.1:$bench_port
  relay_port=$("$ref" freeport) disp_port=$("$ref" freeport) p1=$("$ref" freeport) p2=$("$ref" freeport)
  rb_relay=http://127.0.0.1:$relay_port rb_disp=http://127.0.0.1:$disp_port
  bench_start "relayburst-relay-$r" "listening on :" env -u TOLVEX_CREDENTIALS_PATH HOME="$w" \
    "$tolvex" relay run --bind 127.0.0.1 --port "$relay_port" --state "$d/relay.db"
  rb_pids+=("$bench_pid")
  local i port
  for i in 1 2; do
    port=p$i
    # Each slot holds its own token only, where the binary derives one.
    slot_env=()
    if slot_token=$("$tolvex" service-token slot "bench-slot-$i" 2>/dev/null); then
      slot_env=(-u TOLVEX_SERVICE_TOKEN "TOLVEX_SLOT_TOKEN=$slot_token")
    fi
    bench_start "relayburst-slot$i-$r" "ready on :" env -u TOLVEX_CREDENTIALS_PATH \
      ${slot_env[@]+"${slot_env[@]}"} HOME="$w" \
      "$tolvex" agent wakeup --all --relay "$rb_relay" --repo bench/bench \
      --url "http://127.0.0.1:${!port}/wakeup" --port "${!port}" --slot "bench-slot-$i" \
      --dispatcher-url "$rb_disp" --log-file "$d/wakeup-$i.log"
    rb_pids+=("$bench_pid")
  done
  env -u TOLVEX_CREDENTIALS_PATH -u FORGEJO_TOKEN -u MATRIX_BOT_TOKEN -u MATRIX_SYNC_TOKEN \
    HOME="$w" "$tolvex" dispatcher run --repo bench/bench --relay "$rb_relay" --port "$disp_port" \
    --url "$rb_disp" --forgejo-url "$forge_url" --forgejo-token bench-token \
    --state-file "$d/state.json" --slot "bench-slot-1=http://127.0.0.1:$p1" \
    --slot "bench-slot-2=http://127.0.0.1:$p2" >>"$w/relayburst-disp-$r.out" 2>&1 &
  rb_pids+=("$!")
  bench_pids+=("${rb_pids[@]}")
  bench_wait_line "$w/relayburst-disp-$r.out" 'dispatcher: registered wildcard with relay' 30
  timeout 120 "$ref" burst -relay "$rb_relay" -dispatcher "$rb_disp" \
    -watch "$w/relayburst-disp-$r.out" -n 50 -issue $((r * 1000)) >>"$w/relayburst"
  sleep 0.5  # the last acknowledgement comments
  # The relay hands the dispatcher one comment at a time and each queued
  # one is saved before it is answered, so the disk's time for 50 saves in
  # a row, taken just after, bounds the burst from below.
  "$ref" fsync -dir "$d" -n 50 -bytes "$(stat -c %s "$d/state.json")" |
    sed -n 's/^fsync p50_ms \([^ ]*\) max_ms [^ ]* total_ms \([^ ]*\)$/\1 \2/p' >>"$w/relayburst.fsync"
  curl -fsS "$forge_url/stats" >>"$w/relayburst.forge"
  echo >>"$w/relayburst.forge"
  # What reached the slots: the hand-offs, and the comments the relay also
  # delivered to them (the listeners registered for the whole repository).
  printf '%s/%s\n' "$(cat "$d"/wakeup-*.log | grep -c '^WAKEUP .*"event":"dispatch"' || true)" \
    "$(cat "$d"/wakeup-*.log | grep -c '^WAKEUP .*"event":"issue_comment"' || true)" >>"$w/relayburst.slots"
  local k
  for ((k = ${#rb_pids[@]} - 1; k >= 0; k--)); do bench_stop "${rb_pids[$k]}"; done
}
for r in $(seq 1 "$burst_repeats"); do relay_burst "$r"; done
unset TOLVEX_RELAY_SECRET TOLVEX_SERVICE_TOKEN

if [ -z "$only" ]; then
# ---- /slots throughput ----
start_dispatcher slots "$w/slots-state.json" bench-1 bench-2 bench-3 bench-4 bench-5 bench-6 bench-7 bench-8
cat >"$w/get.lua" <<'LUA'
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT rps=%.1f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), errors))
end
LUA
run_wrk() {  # url connections -> "rps p50_us p99_us errors"
  local threads=$(($2 < 2 ? $2 : 2))
  timeout $((seconds + 30)) wrk -t "$threads" -c "$2" -d "${seconds}s" --timeout 5s -s "$w/get.lua" "$1" |
    sed -n 's/^RESULT rps=\([^ ]*\) p50_us=\([^ ]*\) p99_us=\([^ ]*\) errors=\([^ ]*\)$/\1 \2 \3 \4/p'
}
curl -fsS "$disp/slots" >"$w/slots.json"
for u in "$disp/slots" "$fake/healthz"; do run_wrk "$u" 16 >/dev/null; done  # warm-up
for c in 1 16; do
  for r in $(seq 1 "$repeats"); do
    run_wrk "$disp/slots" "$c" >>"$w/wrk.slots.$c"
    run_wrk "$fake/healthz" "$c" >>"$w/wrk.raw.$c"
  done
done
bench_stop "$disp_pid"

# ---- queued requests with a long queue ----
extra_flags=(--queue-max-entries 100000 --queue-max-bytes 1000000000)
for q in $queues; do
  "$ref" mkstate -n "$q" -slots bench-1 >"$w/queue-$q.json"
  chmod 600 "$w/queue-$q.json"
  start_dispatcher "queue$q" "$w/queue-$q.json" bench-1
  timeout 900 "$ref" queued -dispatcher "$disp" -n 30 >"$w/queued.$q"
  bench_stop "$disp_pid"
done
extra_flags=()

# ---- routing with a hung slot ----
bench_start fake2 "port " "$ref" fake -slot bench-2
fake2=http://127.0.0.1:$bench_port
bench_start hang "port " "$ref" hang
hung=http://127.0.0.1:$bench_port
start_dispatcher healthy "" bench-1 "bench-2=$fake2"
"$ref" routes -dispatcher "$disp" -slots bench-1,bench-2 -duration "${route_seconds}s" >"$w/routes.healthy"
bench_stop "$disp_pid"
start_dispatcher hung "" bench-1 "bench-2=$hung"
"$ref" routes -dispatcher "$disp" -slots bench-1,bench-2 -duration "${route_seconds}s" >"$w/routes.hung"
bench_stop "$disp_pid"

# ---- one resync over many comments ----
# A fresh fake per run: its listing is held until the driver releases it, so
# the resync, which starts with the dispatcher, is timed from a known moment
# and the /wakeup driver is already running by then. The quiet run gives the
# requests, times and CPU; the loaded one the latencies.
main_fake=$fake
hz=$(getconf CLK_TCK)
extra_flags=(--resync 1h --resync-since 1h)
for r in $(seq 1 "$repeats"); do
  for mode in quiet load; do
    bench_start "resync-fake-$mode-$r" "port " "$ref" fake -slot bench-1 \
      -comments "$resync_comments" -requests "$resync_requests" -gate
    resync_fake_pid=$bench_pid
    fake=http://127.0.0.1:$bench_port
    start_dispatcher "resync-$mode-$r" "$w/resync-$mode-$r.json" bench-1
    load_flag=()
    [ "$mode" = load ] && load_flag=(-load)
    timeout 600 "$ref" resync -dispatcher "$disp" -fake "$fake" -pid "$disp_pid" -hz "$hz" \
      ${load_flag[@]+"${load_flag[@]}"} >>"$w/resync.$mode"
    grep -c 'dispatcher: resync: comment .* taking it in now' "$w/resync-$mode-$r.out" >>"$w/resync.recovered" || true
    bench_stop "$disp_pid"
    bench_stop "$resync_fake_pid"
  done
done
fake=$main_fake
extra_flags=()
fi

# ---- report ----
printf '%-40s %12s %12s %8s\n' "metric (side by side)" "dispatcher" "raw trips" "ratio"
printf '%-40s %12s %12s %8s\n' "----------------------------------------" "------------" "------------" "--------"
if [ -z "$only" ]; then
for mode in persisted memory; do
  f=$w/route.$mode
  label="routing, state file"
  [ "$mode" = memory ] && label="routing, no state file"
  for q in p50 p99; do
    a=$(field "$f" routed "$q") b=$(field "$f" direct "$q")
    printf '%-40s %12s %12s %8s\n' "$label, $q ms" "$a" "$b" "$(bench_ratio "$a" "$b")"
  done
done
col() { awk -v f="$3" '{print $f}' "$w/wrk.$1.$2" | bench_median; }
ms() { awk -v u="$1" 'BEGIN {printf "%.3f", u / 1000}'; }
for c in 1 16; do
  a=$(col slots "$c" 1) b=$(col raw "$c" 1)
  printf '%-40s %12.0f %12.0f %8s\n' "GET /slots req/s (8 slots), $c conn" "$a" "$b" "$(bench_ratio "$a" "$b")"
  a=$(col slots "$c" 3) b=$(col raw "$c" 3)
  printf '%-40s %12s %12s %8s\n' "GET /slots p99 ms, $c conn" "$(ms "$a")" "$(ms "$b")" "$(bench_ratio "$a" "$b")"
  e=$(col slots "$c" 4)
  if [ "$e" != 0 ]; then printf '  /slots errors (median per run): %s\n' "$e"; fi
done
q0=""
for q in $queues; do
  a=$(awk '$1 == "queued" {print $3}' "$w/queued.$q") b=$(awk '$1 == "queued" {print $5}' "$w/queued.$q")
  [ -z "$q0" ] && q0=$a
  printf '%-40s %12s %12s %8s\n' "queued request p50 / p99 ms, $q queued" "$a" "$b" "$(bench_ratio "$a" "$q0")"
done
fi
a=$(awk '{print $3}' "$w/burst" | bench_median) b=$(awk '{print $5}' "$w/burst" | bench_median)
printf '%-40s %12s %12s %8s\n' "burst of 50, all answered / p50 ms" "$a" "$b" "-"
a=$(awk '{print $3}' "$w/burst-ids" | bench_median) b=$(awk '{print $5}' "$w/burst-ids" | bench_median)
printf '%-40s %12s %12s %8s\n' "  the same with comment IDs" "$a" "$b" "-"
if [ -z "$only" ]; then
a=$(awk '{print $3}' "$w/routes.hung") b=$(awk '{print $3}' "$w/routes.healthy")
printf '%-40s %12s %12s %8s\n' "routed req/s, one of two slots hung" "$a" "$b" "$(bench_ratio "$a" "$b")"
rcol() {  # file row name: median over the runs of the value after NAME
  awk -v r="$2" -v k="$3" '$1 == r {for (i = 2; i < NF; i++) if ($i == k) print $(i + 1)}' "$w/resync.$1" | bench_median
}
printf '%-40s %12s %12s %8s\n' "resync, $resync_comments comments: forge requests" "$(rcol quiet resync requests)" - -
printf '%-40s %12s %12s %8s\n' "resync: wall ms to its last page" "$(rcol quiet resync list_ms)" - -
printf '%-40s %12s %12s %8s\n' "resync: wall ms to its last request" "$(rcol quiet resync whole_ms)" - -
printf '%-40s %12s %12s %8s\n' "resync: dispatcher CPU ms" "$(rcol quiet resync cpu_ms)" - -
for q in p50 p99; do
  a=$(rcol load during "${q}_ms") b=$(rcol load idle "${q}_ms")
  printf '%-40s %12s %12s %8s\n' "/wakeup $q ms during resync / without" "$a" "$b" "$(bench_ratio "$a" "$b")"
done
fi
# The relay burst: min, median and max over its runs.
rb() {  # name -> "min median max" of the value after NAME
  local v
  v=$(awk -v k="$1" '$1 == "relayburst" {for (i = 2; i < NF; i++) if ($i == k) print $(i + 1)}' "$w/relayburst")
  printf '%s %s %s' "$(sort -g <<<"$v" | head -1)" "$(bench_median <<<"$v")" "$(sort -g <<<"$v" | tail -1)"
}
echo
printf '%-40s %12s %12s %12s\n' "burst of 50 through the relay, $burst_repeats runs" "min" "median" "max"
for m in "answered_ms relay answered all, ms" "reply_p50_ms relay reply p50, ms" \
  "decided_ms dispatcher decided all, ms" "decided_p50_ms dispatcher decided p50, ms"; do
  read -r a b c <<<"$(rb "${m%% *}")"
  printf '%-40s %12s %12s %12s\n' "  ${m#* }" "$a" "$b" "$c"
done
fs_col() {  # column of relayburst.fsync -> "min median max"
  local v
  v=$(awk -v c="$1" '{print $c}' "$w/relayburst.fsync")
  printf '%s %s %s' "$(sort -g <<<"$v" | head -1)" "$(bench_median <<<"$v")" "$(sort -g <<<"$v" | tail -1)"
}
read -r a b c <<<"$(fs_col 2)"
printf '%-40s %12s %12s %12s\n' "  disk: 50 state saves in a row, ms" "$a" "$b" "$c"
read -r a b c <<<"$(fs_col 1)"
printf '%-40s %12s %12s %12s\n' "  disk: one state save p50, ms" "$a" "$b" "$c"
read -r _ _ worst <<<"$(rb decided_ms)"
echo "goal: dispatcher decided all 50 within 250 ms, every run: $(awk -v v="$worst" 'BEGIN {print (v != "nan" && v + 0 <= 250) ? "met" : "MISSED"}') (slowest run $worst ms)"
echo "burst: 50 comments on 50 issues sent at once against two slots, the state file fsynced; two are assigned, 48 queued (goal: all answered within 250 ms); medians of $repeats runs; with comment IDs the dispatcher also reads each comment from the forge, as it does for the relay's deliveries"
echo "burst through the relay: 50 signed issue_comment webhooks on 50 issues sent at once to \`relay run\` (service token, each webhook delivered to the dispatcher and two \`agent wakeup\` slots), the dispatcher reading each comment and the commenter's permission from a fake forge and posting an acknowledgement, state file fsynced; decided = its log has \"assigned\" or \"queued\" for the issue; timed from the release of all 50, after one warm-up webhook through the same path; disk: the state file's size written, fsynced, renamed and its directory fsynced, 50 times in a row, after each run"
sed 's/^relayburst /  run: /' "$w/relayburst"
echo "  forge requests per run: $(tr -d '{}"' <"$w/relayburst.forge" | paste -sd'|' | sed 's/|/ | /g')"
echo "  (api_assigned / api_queued: the burst's issues in the dispatcher's /slots and /queue afterwards, read with the token)"
echo "  hand-offs / comments in the two slots' logs per run: $(paste -sd' ' "$w/relayburst.slots")"
if [ -n "$only" ]; then exit 0; fi
echo "resync: one at start (--resync 1h --resync-since 1h, one slot) over $resync_comments comments of which $resync_requests are /claude requests, 50 a page; timed from the fake releasing its first page; requests by kind: $(sed -n 's/^resync requests [0-9]* list_ms [^ ]* whole_ms [^ ]* cpu_ms [^ ]* //p' "$w/resync.quiet" | head -1); requests taken in per run: $(paste -sd' ' "$w/resync.recovered")"
echo "/wakeup during resync: ignored action_run events, one at a time 1 ms apart on one connection, while the resync runs (n=$(rcol load during n)) and as long after it (n=$(rcol load idle n)); CPU: utime+stime of the quiet run"
echo "queued: 60 KB comments, every slot busy, the state file written each time; ratio: p50 against the empty queue (goal <= 2)"
echo "hung: second column is the same run with both slots healthy; ratio goal >= 0.5; ${route_seconds}s each"
echo "routing: $(head -1 "$w/route.persisted") per request, one connection each; caller's own trip included in raw; goal: state-file p50 ratio <= 1.5"
echo "raw trips: the same requests made directly to the fake; /slots raw: GET /healthz of the fake (Go net/http)"
echo "/slots body: $(wc -c <"$w/slots.json") bytes; wrk ${seconds}s x $repeats runs per point (medians)"
