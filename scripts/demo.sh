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

# The main job: a forge webhook through the relay to the dispatcher, which
# routes its "/claude" comment to one of two slots. Everything listens on
# loopback; a stand-in plays the forge.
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
unset TOLVEX_SLOT FORGEJO_TOKEN MATRIX_SYNC_TOKEN MATRIX_BOT_TOKEN TOLVEX_SERVICE_TOKEN TOLVEX_SLOT_TOKEN
unset CREDENTIALS_DIRECTORY
export TOLVEX_RELAY_SECRET=demo-secret-demo-secret
# The service token is the relay's, the dispatcher's and the operator's (the
# curl calls below); each slot holds only its own token, derived from it.
service_token=demo-token-demo-token

python3 "$here/demo_forge.py" >"$work/forge.out" 2>&1 &
pids+=($!)
wait_for "$work/forge.out" "port "
forge=http://127.0.0.1:$(sed -n 's/^port //p' "$work/forge.out")

echo "\$ tolvex relay run --bind 127.0.0.1 --port 19990 &"
TOLVEX_SERVICE_TOKEN=$service_token "$tolvex" relay run --bind 127.0.0.1 --port 19990 \
  --state "$work/relay.db" >"$work/relay.err" 2>&1 &
pids+=($!)
wait_for "$work/relay.err" "relay: listening on :19990"
relay=http://127.0.0.1:19990

slot_flags=()
for n in 1 2; do
  port=$((19998 + n))
  mkdir -p "$work/tolvex-slot-$n"
  echo "\$ cd tolvex-slot-$n && TOLVEX_SLOT_TOKEN=\$(tolvex service-token slot tolvex-slot-$n) tolvex agent wakeup --all --relay $relay ... &"
  slot_token=$(TOLVEX_SERVICE_TOKEN=$service_token "$tolvex" service-token slot "tolvex-slot-$n")
  (cd "$work/tolvex-slot-$n" && TOLVEX_SLOT_TOKEN=$slot_token \
    exec "$tolvex" agent wakeup --all --relay "$relay" --repo demo/repo \
      --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup-$n.log") \
    >"$work/listener-$n.err" 2>&1 &
  pids+=($!)
  wait_for "$work/listener-$n.err" "wakeup listener ready on :$port"
  slot_flags+=(--slot "tolvex-slot-$n=http://127.0.0.1:$port")
done
echo "\$ tolvex dispatcher run --repo demo/repo --relay $relay --url http://127.0.0.1:18081 ${slot_flags[*]} ..."
TOLVEX_SERVICE_TOKEN=$service_token "$tolvex" dispatcher run --repo demo/repo --relay "$relay" \
  --url http://127.0.0.1:18081 \
  --forgejo-url "$forge" --forgejo-token demo-token --state-file "$work/state.json" \
  "${slot_flags[@]}" >"$work/dispatcher.err" 2>&1 &
dispatcher=$!
pids+=($dispatcher)
wait_for "$work/dispatcher.err" "dispatcher: listening on :18081"
echo
echo "\$ curl -H \"Authorization: Bearer \$TOLVEX_SERVICE_TOKEN\" $relay/registrations"
curl -fsS -H "Authorization: Bearer $service_token" "$relay/registrations"

payload='{"action":"created","issue":{"number":7,"title":"Flaky test"},"comment":{"body":"/claude fix the flaky test","user":{"login":"alice"}},"repository":{"full_name":"demo/repo"}}'
echo
echo "\$ (forge) POST $relay/hooks/forgejo   # X-Forgejo-Event: issue_comment, signed"
echo "$payload" | python3 "$here/demo_forge.py" webhook "$relay/hooks/forgejo" "$TOLVEX_RELAY_SECRET" issue_comment
for _ in $(seq 1 100); do
  grep -q '"event":"dispatch"' "$work"/wakeup-*.log 2>/dev/null && break
  sleep 0.05
done
for n in 1 2; do
  if grep -q '"event":"dispatch"' "$work/wakeup-$n.log" 2>/dev/null; then
    echo "tolvex-slot-$n's WAKEUP log:"
    cat "$work/wakeup-$n.log"
  fi
done
wait_for "$work/forge.out" "forge: comment on 7"
grep '^forge: ' "$work/forge.out"
echo
echo "\$ curl -H \"Authorization: Bearer \$TOLVEX_SERVICE_TOKEN\" http://127.0.0.1:18081/slots"
curl -fsS -H "Authorization: Bearer $service_token" http://127.0.0.1:18081/slots | python3 -c '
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
echo "relay log:"
sed 's/^/  /' "$work/relay.err"
