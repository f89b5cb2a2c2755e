#!/usr/bin/env bash
# Start-up time of a one-shot command that makes no request, against a bare
# C++ binary, run alternately so both see the same machine load.
# Usage: bench/startup/run.sh path/to/tolvex [runs]
set -euo pipefail
tolvex=$(realpath "$1")
runs=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -o "$work/hello" "$(dirname "$0")/hello.cpp"

cat > "$work/time.c" <<'C'
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
extern char **environ;
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }
static double once(char **argv) {
  posix_spawn_file_actions_t fa; posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double t0 = now(); pid_t pid; int st;
  if (posix_spawn(&pid, argv[0], &fa, NULL, argv, environ) != 0) { perror("spawn"); exit(1); }
  waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  return now() - t0;
}
static int cmp(const void *a, const void *b) { double x = *(double*)a, y = *(double*)b; return (x > y) - (x < y); }
int main(int argc, char **argv) {
  int n = atoi(argv[1]);
  char *ref[] = {argv[2], NULL};
  char *cmd[] = {argv[3], "agent", "slot-info", NULL};
  char *ver[] = {argv[3], "version", NULL};
  double *a = malloc(n * sizeof *a), *b = malloc(n * sizeof *b), *c = malloc(n * sizeof *c);
  for (int i = 0; i < 20; i++) { once(ref); once(cmd); once(ver); }
  for (int i = 0; i < n; i++) { a[i] = once(ref); b[i] = once(cmd); c[i] = once(ver); }
  qsort(a, n, sizeof *a, cmp); qsort(b, n, sizeof *b, cmp); qsort(c, n, sizeof *c, cmp);
  printf("%-34s %10s\n", "command", "median ms");
  printf("%-34s %10.3f\n", "bare C++ binary", a[n / 2]);
  printf("%-34s %10.3f\n", "tolvex agent slot-info", b[n / 2]);
  printf("%-34s %10.3f\n", "tolvex version", c[n / 2]);
  printf("ratio (tolvex / bare): slot-info %.2f, version %.2f over %d runs each\n",
         b[n / 2] / a[n / 2], c[n / 2] / a[n / 2], n);
  return 0;
}
C
cc -O2 -o "$work/time" "$work/time.c"
TOLVEX_SLOT=tolvex-slot-1 "$work/time" "$runs" "$work/hello" "$tolvex"
