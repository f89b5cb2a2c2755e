#!/usr/bin/env bash
# Shows tolvex at work on loopback. Usage: scripts/demo.sh path/to/tolvex
set -euo pipefail
tolvex=$(realpath "${1:-build-release/tolvex}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "\$ tolvex --help"
"$tolvex" --help
echo
mkdir -p "$work/tolvex-slot-2"
cd "$work/tolvex-slot-2"
echo "\$ cd tolvex-slot-2 && tolvex agent slot-info"
env -u TOLVEX_SLOT "$tolvex" agent slot-info
echo

# The main job: a dispatcher routing a "/claude" comment to one of two slots.
# Everything listens on loopback; a stand-in plays the relay and the forge.
if ! command -v python3 >/dev/null || ! command -v curl >/dev/null; then
  echo "(the dispatcher demo needs python3 and curl)"
  exit 0
fi
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
wait_for() {  # FILE TEXT
  for _ in $(seq 1 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "did not see '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
export HOME=$work TOLVEX_CREDENTIALS_PATH=$work/credentials.json
unset TOLVEX_SLOT FORGEJO_TOKEN MATRIX_SYNC_TOKEN MATRIX_BOT_TOKEN

python3 "$here/demo_standin.py" >"$work/standin.out" 2>&1 &
pids+=($!)
wait_for "$work/standin.out" "port "
standin=http://127.0.0.1:$(sed -n 's/^port //p' "$work/standin.out")

slot_flags=()
for n in 1 2; do
  port=$((19998 + n))
  mkdir -p "$work/tolvex-slot-$n"
  (cd "$work/tolvex-slot-$n" &&
    exec "$tolvex" agent wakeup --all --relay "$standin" --repo demo/repo \
      --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup-$n.log") \
    >"$work/listener-$n.err" 2>&1 &
  pids+=($!)
  wait_for "$work/listener-$n.err" "wakeup listener ready on :$port"
  slot_flags+=(--slot "tolvex-slot-$n=http://127.0.0.1:$port")
done
echo "\$ tolvex dispatcher run --repo demo/repo ${slot_flags[*]} ..."
"$tolvex" dispatcher run --repo demo/repo --relay "$standin" --forgejo-url "$standin" \
  --forgejo-token demo-token --state-file "$work/state.json" "${slot_flags[@]}" \
  >"$work/dispatcher.err" 2>&1 &
dispatcher=$!
pids+=($dispatcher)
wait_for "$work/dispatcher.err" "dispatcher: listening on :18081"

event='{"event":"issue_comment","repo":"demo/repo","issue":7,"title":"Flaky test","user":"alice","comment":"/claude fix the flaky test"}'
echo
echo "\$ curl -d '$event' http://127.0.0.1:18081/wakeup"
curl -fsS -d "$event" http://127.0.0.1:18081/wakeup
for n in 1 2; do
  if grep -q '"event":"dispatch"' "$work/wakeup-$n.log" 2>/dev/null; then
    echo "tolvex-slot-$n's WAKEUP log:"
    cat "$work/wakeup-$n.log"
  fi
done
wait_for "$work/standin.out" "forge: comment on 7"
grep '^forge: ' "$work/standin.out"
echo
echo "\$ curl http://127.0.0.1:18081/slots"
curl -fsS http://127.0.0.1:18081/slots | python3 -c '
import json, sys
t = json.load(sys.stdin)
row = "{:<14} {:<6} {:<6} {:<10} {}"
print(row.format("SLOT", "STATUS", "ISSUE", "REPO", "ASSIGNED AT"))
print(row.format("-" * 14, "-" * 6, "-" * 6, "-" * 10, "-" * 25))
for name, s in t["slots"].items():
    print(row.format(name, s["status"], s.get("assigned_issue", ""), s.get("assigned_repo", ""), s["assigned_at"]))
print("queue length:", t["queue_length"])'
echo
echo "\$ kill -TERM <dispatcher>   # deregisters from the relay and exits"
kill -TERM "$dispatcher"
wait "$dispatcher" || true
echo "dispatcher log:"
sed 's/^/  /' "$work/dispatcher.err"
echo "relay stand-in:"
grep '^relay: ' "$work/standin.out" | sed 's/^/  /'
