#!/usr/bin/env bash
# Makes the base images the Containerfile builds FROM, debian:bookworm and
# debian:bookworm-slim, when they are missing here: on a machine that reaches
# Debian's package archive but no image registry. Both come from one
# `debootstrap --variant=minbase bookworm` against this machine's own Debian
# mirror (its apt configuration), made the way the published images are:
# apt caches cleaned after each install, no services started in a build, and
# the slim one without documentation, manual pages and translations.
# Usage: scripts/make-base-images.sh [--force]   (--force: remake them)
# With a registry at hand, TOLVEX_BASE_IMAGES=pull leaves them to podman
# build, which pulls them as usual.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
podman=("$here/podman.sh")
suite=bookworm
full=debian:$suite
slim=debian:$suite-slim

[ "${TOLVEX_BASE_IMAGES:-}" != pull ] || exit 0
if [ "${1:-}" != --force ] && "${podman[@]}" image exists "$full" &&
  "${podman[@]}" image exists "$slim"; then
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "make-base-images: debootstrap needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "make-base-images: run scripts/install-deps.sh --image" >&2; exit 1; }

# The mirrors this machine's apt uses for the suite, its updates and its
# security fixes, as "URI SUITE" lines.
# shellcheck disable=SC2016  # apt's own $(FIELD) placeholders
mirrors=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(IDENTIFIER)' |
  awk -v s="$suite" '$3 == "main" && $4 == "Packages" &&
    ($2 == s || $2 == s "-updates" || $2 == s "-security") { print $1, $2 }' | sort -u)
archive=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$mirrors")
if [ -z "$archive" ]; then
  echo "make-base-images: this machine's apt configuration has no '$suite main' source" >&2
  echo "(run apt-get update first if its lists are empty)" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

root=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvex-rootfs.XXXXXX")
trap 'rm -rf "$root" "$root.log"' EXIT
echo "make-base-images: debootstrap $suite from $archive"
debootstrap --variant=minbase --keyring="$keyring" "$suite" "$root" "$archive" >"$root.log" 2>&1 || {
  tail -20 "$root.log" >&2
  exit 1
}

# apt sources as this machine has them, one stanza per mirror.
rm -f "$root/etc/apt/sources.list"
while read -r uri dist; do
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' "$uri" "$dist" "$keyring"
done <<<"$mirrors" >"$root/etc/apt/sources.list.d/debian.sources"

# As the published images: a package install in a build starts no service,
# leaves no caches or lists behind and fetches no translations.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cat >"$root/etc/apt/apt.conf.d/docker-clean" <<'EOF'
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
echo 'Acquire::Languages "none";' >"$root/etc/apt/apt.conf.d/docker-no-languages"
echo 'Acquire::GzipIndexes "true";' >"$root/etc/apt/apt.conf.d/docker-gzip-indexes"
echo 'APT::AutoRemove::SuggestsImportant "false";' >"$root/etc/apt/apt.conf.d/docker-autoremove-suggests"

tidy() {
  rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin "$root"/var/cache/apt/archives/*.deb \
    "$root"/var/cache/debconf/*-old "$root"/var/lib/dpkg/*-old "$root"/var/log/*.log \
    "$root"/var/log/apt/* "$root"/tmp/* "$root"/root/.cache
  # Each container gets its own.
  : >"$root/etc/machine-id"
  rm -f "$root/var/lib/dbus/machine-id"
}

import() {  # NAME
  "${podman[@]}" image rm -f "$1" >/dev/null 2>&1 || true
  tar -C "$root" --numeric-owner -c . |
    "${podman[@]}" import -q --change 'CMD ["bash"]' \
      --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' - "$1" >/dev/null
  echo "make-base-images: $1 ($("${podman[@]}" image inspect --format '{{.Size}}' "$1" | numfmt --to=iec))"
}

tidy
import "$full"

# The slim image: dpkg leaves these paths out from now on, and what
# debootstrap put there goes (copyright files and the locale alias stay).
cat >"$root/etc/dpkg/dpkg.cfg.d/docker" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
EOF
find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
rm -rf "$root"/usr/share/man/* "$root"/usr/share/groff/* "$root"/usr/share/info/* \
  "$root"/usr/share/lintian/* "$root"/usr/share/linda/*
find "$root/usr/share/locale" -mindepth 1 -maxdepth 1 -not -name locale.alias -exec rm -rf {} +
import "$slim"
