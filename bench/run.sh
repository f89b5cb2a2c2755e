#!/usr/bin/env bash
# Runs every benchmark against the optimised build. Usage: bench/run.sh path/to/tolvex
set -euo pipefail
here=$(dirname "$0")
tolvex=$(realpath "$1")
for b in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$b")")"
  "$b" "$tolvex"
  echo
done
