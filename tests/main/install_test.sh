#!/bin/sh
# Installs the build tree into a scratch DESTDIR, as a package would, and
# checks that exactly the program and its manual page land there and that
# the installed program is the one built.
# Usage: install_test.sh BUILD_DIR PROGRAM MANUAL_PAGE [CMAKE]
set -u
build=$1 bin=$2 page=$3 cmake=${4:-cmake}

tmp=$(mktemp -d) || exit 1
manifest=$build/install_manifest.txt
# The install rewrites the build tree's manifest, which `make uninstall`
# reads: keep a real one as it was.
saved=
if [ -f "$manifest" ]; then saved=$tmp/manifest.saved; cp -p "$manifest" "$saved"; fi
cleanup() {
  if [ -n "$saved" ]; then cp -p "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
root=$tmp/root
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

if ! DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$tmp/log" 2>&1; then
  cat "$tmp/log" >&2
  fail "cmake --install failed"
  exit 1
fi

got=$(cd "$root" && find . ! -type d | sort)
want='./usr/bin/groupdrop
./usr/share/man/man1/groupdrop.1'
[ "$got" = "$want" ] || fail "installed files:
$got
expected:
$want"

cmp -s "$root/usr/share/man/man1/groupdrop.1" "$page" || fail "installed manual page differs from $page"

# Both are started through PATH, so that both usage texts name the program
# "groupdrop".
PATH=$root/usr/bin groupdrop -h >"$tmp/installed.out" 2>"$tmp/installed.err"
rc=$?
[ "$rc" -eq 0 ] || fail "installed groupdrop -h exited with $rc"
[ -s "$tmp/installed.out" ] && fail "installed groupdrop -h wrote to standard output"
PATH=$(dirname "$bin") groupdrop -h 2>"$tmp/built.err" >/dev/null
head -n 1 "$tmp/installed.err" | grep -qx 'Usage: groupdrop group \[file\.\.\.\]' ||
  fail "installed usage text starts with: $(head -n 1 "$tmp/installed.err")"
cmp -s "$tmp/installed.err" "$tmp/built.err" || fail "installed usage text differs from the build's:
$(diff "$tmp/built.err" "$tmp/installed.err")"

exit $status
