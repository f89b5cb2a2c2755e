#!/usr/bin/env bash
# Installs the Debian packages tolvex builds, tests and benchmarks with, only
# those that are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git curl zstd clang-format
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libre2-dev libfmt-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  libsqlite3-dev nettle-dev libjq-dev jq
  libhowardhinnant-date-dev
  zsh fish groff-base
  chromium chromium-driver python3-selenium
)
if [ "${1:-}" = "--bench" ]; then packages+=(wrk golang-go hyperfine); fi
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-19 libclang-rt-19-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
