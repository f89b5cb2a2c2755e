#!/usr/bin/env bash
# Shows tolvex at work on loopback. Usage: scripts/demo.sh path/to/tolvex
set -euo pipefail
tolvex=$(realpath "${1:-build-release/tolvex}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "\$ tolvex --help"
"$tolvex" --help
echo
mkdir -p "$work/tolvex-slot-2"
cd "$work/tolvex-slot-2"
echo "\$ cd tolvex-slot-2 && tolvex agent slot-info"
env -u TOLVEX_SLOT "$tolvex" agent slot-info
