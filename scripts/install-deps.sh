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
# systemd-analyze and man (it checks Documentation=), for the unit files' test.
packages+=(systemd man-db)
# node and npm, for the Kubernetes manifests' test (tests/deploy); a node
# that brings its own npm needs no Debian npm.
packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [ "${1:-}" = "--bench" ]; then packages+=(wrk golang-go hyperfine openssl); fi
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-19 libclang-rt-19-dev); fi
# The image's build stage: only what `make release` and `make deb` build with
# (TOLVEX_DEPS=build there, as make runs this script without arguments).
if [ "${1:-}" = "--build" ] || [ "${TOLVEX_DEPS:-}" = build ]; then
  packages=(
    build-essential cmake pkg-config ccache git
    libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libfmt-dev libboost-dev
    libsqlite3-dev nettle-dev libjq-dev libhowardhinnant-date-dev
  )
fi
# make deb: file and dpkg-shlibdeps (CPack's dependency scan); make deb-test also
# lintian. After --build so that the image's build stage gets them too.
if [ "${1:-}" = "--deb" ]; then packages+=(file dpkg-dev); fi
if [ "${1:-}" = "--deb-test" ]; then packages+=(file dpkg-dev lintian); fi
# make image, make image-test: podman (with runc, see scripts/podman.sh) and
# debootstrap for base images made from the Debian archive.
if [ "${1:-}" = "--image" ]; then packages+=(podman runc debootstrap python3); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# make test's Kubernetes manifest test: the npm packages pinned in
# tests/deploy/package-lock.json, installed again only when the lock changes.
deploy_tests=$(cd "$(dirname "$0")/.." && pwd)/tests/deploy
if [ $# -eq 0 ] && [ "${TOLVEX_DEPS:-}" != build ] && [ -f "$deploy_tests/package-lock.json" ] &&
  ! cmp -s "$deploy_tests/package-lock.json" "$deploy_tests/node_modules/.tolvex-installed-lock"; then
  echo "installing: npm packages of tests/deploy"
  (cd "$deploy_tests" && npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.tolvex-installed-lock)
fi
