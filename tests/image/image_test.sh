#!/usr/bin/env bash
# The image end to end: a relay, a dispatcher and two wakeup listeners, each a
# container of the image, as the Kubernetes manifests run them (non-root,
# read-only root, no capabilities, secrets from the environment, each
# listener holding its own slot token and never the service token), on the
# host's network so that everything stays on loopback. A fake forge on the
# host answers the dispatcher; a signed webhook in must come out as a dispatch
# in one listener's WAKEUP log, on a host directory mounted as its /tmp.
# Prints the image's size and each service's time from `podman run` to its
# /healthz answering.
# Usage: tests/image/image_test.sh [IMAGE]   (default tolvex:latest; make image-test)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
podman="$here/../../scripts/podman.sh"
image=${1:-tolvex:latest}
for tool in python3 curl; do
  command -v "$tool" >/dev/null || { echo "image test: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-image-test.XXXXXX")
prefix=tolvex-image-test-$$
containers=()
volumes=()
forge_pid=
failed=0
cleanup() {
  local rc=$?
  set +e
  if [ ${#containers[@]} -gt 0 ]; then
    if [ "$failed" -ne 0 ] || [ "$rc" -ne 0 ]; then
      for c in "${containers[@]}"; do
        echo "--- $c" >&2
        "$podman" logs "$c" 2>&1 | tail -30 >&2 || true
      done
      [ -f "$work/forge.log" ] && { echo "--- forge" >&2; tail -30 "$work/forge.log" >&2; }
    fi
    "$podman" rm -f -t 3 "${containers[@]}" >/dev/null 2>&1
  fi
  [ ${#volumes[@]} -gt 0 ] && "$podman" volume rm -f "${volumes[@]}" >/dev/null 2>&1
  if [ -n "$forge_pid" ]; then
    kill "$forge_pid" 2>/dev/null
    wait "$forge_pid" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "image test: FAIL: $*" >&2
  failed=1
  exit 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

"$podman" image exists "$image" || fail "no image $image (make image)"

# Five free high ports, held together while they are chosen so that no two
# are the same.
read -ra ports < <(python3 -c '
import socket
s = [socket.socket() for _ in range(5)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
relay_port=${ports[0]} dispatcher_port=${ports[1]} forge_port=${ports[2]}
declare -A slot_port=([slot-1]=${ports[3]} [slot-2]=${ports[4]})
relay=http://127.0.0.1:$relay_port
dispatcher=http://127.0.0.1:$dispatcher_port

# Secrets reach the containers as `-e NAME` (the value from this environment,
# never on a command line).
TOLVEX_RELAY_SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
TOLVEX_SERVICE_TOKEN=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
FORGEJO_TOKEN=$(python3 -c 'import secrets; print(secrets.token_hex(20))')
export TOLVEX_RELAY_SECRET TOLVEX_SERVICE_TOKEN FORGEJO_TOKEN

comment_id=4242
python3 "$here/fake_forge.py" serve "$forge_port" "$comment_id" 7 alice "/claude fix the flaky test" \
  >"$work/forge.log" 2>&1 &
forge_pid=$!

# The relay and the dispatcher keep their state in new named volumes (the
# image's user must own them); the listeners' /tmp, where their WAKEUP logs
# are, is a host directory.
volumes=("$prefix-relay" "$prefix-dispatcher")
for d in slot-1 slot-2; do mkdir -p "$work/$d" && chmod 0777 "$work/$d"; done

declare -A ready_ms
# start NAME URL PODMAN-RUN-ARGS... -- TOLVEX-ARGS...: runs one service and
# waits for its /healthz.
start() {
  local name=$1 url=$2
  shift 2
  local run_args=()
  while [ "$1" != -- ]; do run_args+=("$1"); shift; done
  shift
  local t0
  t0=$(now_ms)
  containers+=("$prefix-$name")
  "$podman" run -d --name "$prefix-$name" --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges "${run_args[@]}" "$image" "$@" >/dev/null
  for i in $(seq 1 1000); do
    if curl -fsS -o /dev/null --max-time 1 "$url/healthz" 2>/dev/null; then
      ready_ms[$name]=$(($(now_ms) - t0))
      return 0
    fi
    if [ $((i % 25)) = 0 ] && [ "$("$podman" inspect -f '{{.State.Running}}' "$prefix-$name")" != true ]; then
      fail "$name exited before it was ready"
    fi
    sleep 0.02
  done
  fail "$name did not answer $url/healthz within 20 s"
}

start relay "$relay" -e TOLVEX_RELAY_SECRET -e TOLVEX_SERVICE_TOKEN -v "$prefix-relay:/var/lib/tolvex/relay" -- \
  relay run --bind 127.0.0.1 --port "$relay_port" --state /var/lib/tolvex/relay/relay.db
slot_flags=()
for slot in slot-1 slot-2; do
  port=${slot_port[$slot]}
  # The slot's own token, as an operator makes it, with the image's tolvex.
  TOLVEX_SLOT_TOKEN=$("$podman" run --rm --network none -e TOLVEX_SERVICE_TOKEN "$image" \
    service-token slot "$slot") || fail "tolvex service-token slot $slot failed"
  export TOLVEX_SLOT_TOKEN
  start "$slot" "http://127.0.0.1:$port" -e TOLVEX_SLOT_TOKEN -v "$work/$slot:/tmp" -- \
    agent wakeup --all --slot "$slot" --port "$port" --url "http://127.0.0.1:$port/wakeup" \
    --relay "$relay" --repo o/r --dispatcher-url "$dispatcher"
  slot_flags+=(--slot "$slot=http://127.0.0.1:$port")
done
unset TOLVEX_SLOT_TOKEN
# Nothing of the service token reaches a listener's container.
for slot in slot-1 slot-2; do
  if "$podman" inspect "$prefix-$slot" | grep -qF "$TOLVEX_SERVICE_TOKEN"; then
    fail "$slot's container holds the service token"
  fi
done
# --resync 0: the dispatch must come from the webhook, not from a look at the forge.
start dispatcher "$dispatcher" -e TOLVEX_SERVICE_TOKEN -e FORGEJO_TOKEN -v "$prefix-dispatcher:/var/lib/tolvex/dispatcher" -- \
  dispatcher run --repo o/r --relay "$relay" --port "$dispatcher_port" --url "$dispatcher" \
  --forgejo-url "http://127.0.0.1:$forge_port" --state-file /var/lib/tolvex/dispatcher/state.json \
  --resync 0 "${slot_flags[@]}"

# The dispatcher is ready once it has registered with the relay.
registered=
for _ in $(seq 1 250); do
  if "$podman" logs "$prefix-dispatcher" 2>&1 | grep -q "dispatcher: listening on :$dispatcher_port"; then
    registered=1
    break
  fi
  sleep 0.02
done
[ -n "$registered" ] || fail "the dispatcher did not say it was listening"

# The forge's webhook for the comment, signed with the relay's secret.
payload=$(printf '{"action":"created","issue":{"number":7,"title":"Issue 7"},"comment":{"id":%d,"body":"/claude fix the flaky test","user":{"login":"alice"}},"repository":{"full_name":"o/r"}}' "$comment_id")
status=$(python3 "$here/fake_forge.py" webhook "$relay/hooks/forgejo" issue_comment <<<"$payload")
[ "$status" = 202 ] || [ "$status" = 200 ] || fail "the relay answered the webhook with $status"

dispatches() { cat "$work"/slot-*/wakeup-slot-*.log 2>/dev/null | grep '^WAKEUP ' | grep -c '"event":"dispatch"' || true; }
for _ in $(seq 1 500); do
  [ "$(dispatches)" -ge 1 ] && break
  sleep 0.02
done
[ "$(dispatches)" -ge 1 ] || fail "no dispatch in either listener's WAKEUP log"
sleep 0.5 # a second dispatch would be a fault
[ "$(dispatches)" -eq 1 ] || fail "$(dispatches) dispatches for one comment"
line=$(grep -h '"event":"dispatch"' "$work"/slot-*/wakeup-slot-*.log)
holder=$(grep -l '"event":"dispatch"' "$work"/slot-*/wakeup-slot-*.log | sed 's#.*/wakeup-\(.*\)\.log#\1#')
python3 - "$line" "$comment_id" <<'EOF' || fail "the dispatch is not the comment's: $line"
import json, sys
d = json.loads(sys.argv[1][len("WAKEUP "):])
assert d["comment_id"] == int(sys.argv[2]) and d["issue"] == 7 and d["user"] == "alice", d
assert d["intent"] == "fix the flaky test", d
EOF
echo "image test: webhook -> relay -> dispatcher -> $holder: dispatched"
for slot in slot-1 slot-2; do
  if "$podman" logs "$prefix-$slot" 2>&1 | grep -q "holds the service token"; then
    fail "$slot's listener says it holds the service token"
  fi
done
echo "image test: the listeners hold only their slot tokens"

# Runs as the image's own non-root user, and its root cannot be written, not
# even where that user owns a directory (its home); the volume can.
[ "$("$podman" image inspect -f '{{.Config.User}}' "$image")" = 10001:10001 ] ||
  fail "the image's user is not 10001:10001"
for c in relay dispatcher slot-1; do
  uid=$("$podman" exec "$prefix-$c" id -u)
  [ "$uid" != 0 ] || fail "$c runs as root"
  for f in /image-test-write /var/lib/tolvex/image-test-write; do
    if "$podman" exec "$prefix-$c" sh -c ": > $f" 2>/dev/null; then fail "$c could write $f"; fi
  done
done
"$podman" exec "$prefix-relay" sh -c ': > /var/lib/tolvex/relay/image-test-write' ||
  fail "the relay cannot write to its volume"
echo "image test: non-root (uid $uid), read-only root"

# The binary says the version the image is labelled with.
label=$("$podman" image inspect -f '{{index .Labels "org.opencontainers.image.version"}}' "$image")
said=$("$podman" run --rm --network none "$image" version | awk '{print $2; exit}')
if [ -z "$label" ] || [ "$said" != "$label" ]; then
  fail "tolvex version says \"$said\", the image's label \"$label\""
fi
echo "image test: version $said"
# And the commit of its revision label.
revision=$("$podman" image inspect -f '{{index .Labels "org.opencontainers.image.revision"}}' "$image")
commit=$("$podman" run --rm --network none "$image" version | awk '$1 == "commit:" {print $2}')
if [ -z "$revision" ] || [ "$commit" != "$revision" ]; then
  fail "tolvex version says commit \"$commit\", the image's revision label \"$revision\""
fi

size=$("$podman" image inspect -f '{{.Size}}' "$image")
size_mb=$(python3 -c "print(f'{$size / 1e6:.1f}')")
echo
echo "image: $image, $size_mb MB (goal: under 100 MB)"
for s in relay slot-1 slot-2 dispatcher; do
  printf '  %-10s podman run to /healthz: %4d ms\n' "$s" "${ready_ms[$s]}"
done
