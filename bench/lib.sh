# Helpers shared by the service benchmarks (sourced, not run).
# Every server started here listens on loopback only and is stopped on exit.

bench_pids=()
bench_work=$(mktemp -d)

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$bench_work"
}

# Builds the Go reference program (standard library only, no network) into
# $bench_work/reference.
bench_build_reference() {
  local src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/reference" && pwd)
  (cd "$src" && GOPATH="$bench_work/gopath" GOCACHE="$bench_work/gocache" GOPROXY=off \
    GOFLAGS= GO111MODULE=on go build -o "$bench_work/reference" .)
}

# bench_wait_port FILE PATTERN: prints the port number that follows PATTERN
# in FILE once it appears (10 s at most).
bench_wait_port() {
  local file=$1 pattern=$2 i port
  for i in $(seq 1 200); do
    port=$(sed -n "s/.*${pattern}\([0-9][0-9]*\).*/\1/p" "$file" 2>/dev/null | head -1)
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    sleep 0.05
  done
  echo "server did not start; its output:" >&2
  cat "$file" >&2
  return 1
}

# bench_start NAME PATTERN CMD...: starts CMD in the background with stdout
# and stderr in $bench_work/NAME.out, records its pid in bench_pid and its
# port (parsed after PATTERN) in bench_port.
bench_start() {
  local name=$1 pattern=$2
  shift 2
  "$@" >>"$bench_work/$name.out" 2>&1 &
  bench_pid=$!
  bench_pids+=("$bench_pid")
  bench_port=$(bench_wait_port "$bench_work/$name.out" "$pattern")
}

bench_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Median of the numbers on standard input.
bench_median() {
  sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# bench_ratio A B: A / B with two decimals.
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0 || a == "nan" || b == "nan") print "n/a"; else printf "%.2f", a / b}'
}

# CPU time (user + system) of a process in clock ticks.
bench_cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# A field of /proc/PID/status in KiB (VmHWM, VmRSS).
bench_status_kib() {
  awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"
}

# Memory that is the process's own (written pages), without the shared
# library code that RSS also counts, in KiB.
bench_private_kib() {
  awk '$1 == "Private_Dirty:" {print $2}' "/proc/$1/smaps_rollup"
}

# Thread count of a process.
bench_threads() {
  awk '$1 == "Threads:" {print $2}' "/proc/$1/status"
}

# Raises this shell's soft descriptor limit as far as the hard one allows;
# the servers and clients started afterwards inherit it. Call it directly,
# not in $(...), or only the subshell gets the new limit.
bench_raise_nofile() {
  local hard
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ]; then hard=$(cat /proc/sys/fs/nr_open 2>/dev/null || echo 1048576); fi
  ulimit -Sn "$hard" 2>/dev/null || true
}

# bench_wait_line FILE PATTERN [SECONDS]: waits until a line of FILE matches
# PATTERN (grep -E), 30 s at most.
bench_wait_line() {
  local file=$1 pattern=$2 _
  for _ in $(seq 1 $((${3:-30} * 20))); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no line matching '$pattern' in $file; it has:" >&2
  cat "$file" >&2
  return 1
}
