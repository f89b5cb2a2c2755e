#!/usr/bin/env bash
# The Debian package as built by make deb: what it holds, its control data,
# lintian's verdict, and its units checked as shipped (systemd_units_test.py
# on the unpacked package, with the packaged binary).
#   tests/deploy/deb_test.sh build-release/tolvex_<version>_<arch>.deb
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 PACKAGE.deb (exactly one; got: $*)" >&2
  exit 2
fi
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# --- control data -----------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tolvex ] && pass "Package: tolvex" || fail "Package: $(field Package)"
version=$(field Version)
if [[ $version =~ ^[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?$ ]]; then
  pass "Version: $version"
else
  fail "Version is not a Debian version: $version"
fi
case "$(basename "$deb")" in
  "tolvex_${version}_$(field Architecture).deb") pass "file name $(basename "$deb")" ;;
  *) fail "file name $(basename "$deb") does not say tolvex_${version}_$(field Architecture).deb" ;;
esac
depends=$(field Depends)
# libcurl and libjq are loaded with dlopen, so only the explicit list names them.
for dep in 'libcurl4 (>= ' 'libjq1 (>= ' 'libc6 (>= ' 'ca-certificates'; do
  case "$depends" in
    *"$dep"*) pass "Depends names ${dep% (>= }" ;;
    *) fail "Depends lacks ${dep% (>= }: $depends" ;;
  esac
done

# --- contents -----------------------------------------------------------------
dpkg-deb --contents "$deb" > "$work/contents"
mode_of() { awk -v p="./$1" '$6 == p { print $1 " " $2 }' "$work/contents"; }
expect() {  # path mode
  local got
  got=$(mode_of "$1")
  if [ "$got" = "$2 root/root" ]; then pass "/$1 $2"; else fail "/$1: want $2 root/root, got '${got:-missing}'"; fi
}
expect usr/bin/tolvex -rwxr-xr-x
for f in usr/lib/systemd/system/tolvex-relay.service usr/lib/systemd/system/tolvex-dispatcher.service \
  'usr/lib/systemd/system/tolvex-wakeup@.service' etc/default/tolvex-relay etc/default/tolvex-dispatcher \
  etc/default/tolvex-wakeup usr/share/bash-completion/completions/tolvex \
  usr/share/zsh/vendor-completions/_tolvex usr/share/fish/vendor_completions.d/tolvex.fish \
  usr/share/doc/tolvex/copyright usr/share/doc/tolvex/changelog.gz \
  usr/share/man/man1/tolvex.1.gz usr/share/man/man1/tolvex-relay-run.1.gz \
  usr/share/man/man1/tolvex-dispatcher-run.1.gz usr/share/man/man1/tolvex-agent-wakeup.1.gz; do
  expect "$f" -rw-r--r--
done
if awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { bad = 1; print "  " $0 } END { exit bad }' "$work/contents"; then
  pass "every directory is drwxr-xr-x"
else
  fail "directories with other modes (above)"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# Full RELRO: the GOT read-only after start, every symbol bound by then.
bin="$root/usr/bin/tolvex"
if readelf --wide --program-headers "$bin" | grep -q GNU_RELRO &&
  readelf --dynamic "$bin" | grep -q '(FLAGS).*BIND_NOW'; then
  pass "/usr/bin/tolvex has full RELRO"
else
  fail "/usr/bin/tolvex lacks GNU_RELRO or BIND_NOW (link with -z relro -z now)"
fi

# Every page the binary writes is there, compressed, and nothing uncompressed.
"$root/usr/bin/tolvex" __man "$work/man1" || fail "tolvex __man"
want=$(cd "$work/man1" && ls | sed 's/$/.gz/' | sort)
have=$(cd "$root/usr/share/man/man1" && ls | sort)
[ "$want" = "$have" ] && pass "man pages: $(echo "$have" | wc -l), each .1.gz" ||
  fail "man pages differ from tolvex __man: $(diff <(echo "$want") <(echo "$have") | tr '\n' ' ')"
if gzip -t "$root"/usr/share/man/man1/*.gz "$root/usr/share/doc/tolvex/changelog.gz"; then
  pass "gzip files are whole"
else
  fail "a broken gzip file"
fi

# The files in /etc are conffiles, so an operator's edits survive upgrades.
etc=$(cd "$root" && find etc -type f | sed 's|^|/|' | sort)
conf=$(sort "$work/control/conffiles")
[ "$etc" = "$conf" ] && pass "conffiles: $(echo "$conf" | tr '\n' ' ')" ||
  fail "conffiles ($conf) differ from the files in /etc ($etc)"

# The units name the packaged binary and /etc/default.
if grep -h '^ExecStart=' "$root"/usr/lib/systemd/system/*.service | grep -qv '^ExecStart=/usr/bin/tolvex '; then
  fail "an ExecStart= names another binary"
else
  pass "ExecStart= names /usr/bin/tolvex"
fi

info=$(file -b "$root/usr/bin/tolvex")
case "$info" in
  *"not stripped"*) fail "binary not stripped: $info" ;;
  *stripped*) pass "binary stripped" ;;
  *) fail "file says: $info" ;;
esac
if out=$("$root/usr/bin/tolvex" version 2>&1); then
  pass "packaged binary runs: $(echo "$out" | head -1)"
else
  fail "packaged binary: $out"
fi

# --- lintian -------------------------------------------------------------------
# Errors fail; warnings and notes are shown.
if lintian --fail-on error --display-info "$deb" > "$work/lintian" 2>&1; then
  pass "lintian: no errors"
else
  fail "lintian"
fi
grep -v '^running with root privileges' "$work/lintian" | sed 's/^/  /'

# --- the units as shipped --------------------------------------------------------
if python3 "$here/systemd_units_test.py" --root "$root"; then
  pass "systemd units of the package"
else
  fail "systemd units of the package"
fi

echo "deb_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
