#!/usr/bin/env bash
# podman with what the machines this project is built on need, in one place.
# Usage: scripts/podman.sh COMMAND ARGS...   (as podman COMMAND ARGS...)
#
# Each set can be replaced from the environment; a machine that needs none:
#   TOLVEX_PODMAN_FLAGS= TOLVEX_PODMAN_RUN_FLAGS= TOLVEX_PODMAN_BUILD_FLAGS= make image-test
set -euo pipefail

# Before the command, for every command:
#   --runtime runc: crun refuses the hybrid cgroup v1/v2 set-up these
#     machines have; runc runs on it.
#   --cgroup-manager cgroupfs: no systemd runs here to hand out cgroups
#     (podman's choice where one does).
flags=${TOLVEX_PODMAN_FLAGS-"--runtime runc --cgroup-manager cgroupfs"}

# For run and create, and for build's RUN steps:
#   --ulimit at the current limits: podman asks for larger ones than these
#     machines allow, and without CAP_SYS_RESOURCE the runtime cannot raise
#     them, so every container would fail to start. podman starts the
#     runtime with at most pid_max processes, so nproc is no more than that.
nofile=$(ulimit -n)
nproc=$(ulimit -u)
pid_max=$(cat /proc/sys/kernel/pid_max 2>/dev/null || echo "$nproc")
if [ "$nproc" = unlimited ] || [ "$nproc" -gt "$pid_max" ]; then nproc=$pid_max; fi
ulimits="--ulimit nofile=$nofile:$nofile --ulimit nproc=$nproc:$nproc"
run_flags=${TOLVEX_PODMAN_RUN_FLAGS-$ulimits}
# For build only:
#   --network host: the RUN steps only fetch Debian packages; no bridge,
#     NAT or firewall rules are set up on the host for them.
build_flags=${TOLVEX_PODMAN_BUILD_FLAGS-"$ulimits --network host"}

[ $# -gt 0 ] || { echo "usage: $0 COMMAND ARGS..." >&2; exit 2; }
command=$1
shift
case $command in
  run | create) extra=$run_flags ;;
  build) extra=$build_flags ;;
  *) extra= ;;
esac
# shellcheck disable=SC2086  # the flag sets are lists of words
exec podman $flags "$command" $extra "$@"
