#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded time,
# starting from its seed corpus. Exits non-zero when a target found a crash
# or a failed check; the reproducer is kept in build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD:-$root/build-fuzz}

# The code needs a clang whose C++ library support includes std::expected.
cxx=$(command -v clang++-19 || command -v clang++)
cc=$(command -v clang-19 || command -v clang)
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF >/dev/null

targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  corpus=$build/corpus/$name  # grows across runs; the seeds stay untouched
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$name-")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  # The live server frees a connection on its own threads after the input
  # returns, which sets off the per-input leak check on most inputs: up to
  # five times fewer runs once the corpus has grown. A leak still fails the
  # run when it exits.
  [ "$name" = http_request ] && args+=(-detect_leaks=0)
  echo "== $t: ${seconds}s"
  log=$build/$name.log
  if "$build/$t" "${args[@]}" "$corpus" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" || tail -n 3 "$log"
    echo "corpus: $(find "$corpus" -type f | wc -l) inputs"
  else
    failed+=("$t")
    grep -v '^#' "$log" | tail -n 40
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]} (reproducers in $build/artifacts)"
  exit 1
fi
echo "fuzz: no crash and no sanitizer report in ${targets[*]}"
