#!/bin/bash
# The release binary is one static executable under 1 MiB that prints its
# trace even where nothing but the binary itself is present.
set -eu
binary=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

headers=$(readelf -l -d "$binary")
grep -q INTERP <<<"$headers" && fail "has a program interpreter"
grep -q NEEDED <<<"$headers" && fail "needs a shared library"
size=$(stat -c %s "$binary")
[ "$size" -le $((1024 * 1024)) ] || fail "is $size bytes, over 1 MiB"

# A chroot holding the binary alone: no /proc to read the binary back, so the
# frames come by address, and the copy works all the same.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$binary" "$root/kestrom"
printf 'payload' >"$root/src"
out=$(chroot "$root" /kestrom /src /dst) || fail "copy in a chroot: $out"
[ "$out" = "Copying /src to /dst ...  done." ] || fail "stdout: $out"
[ "$(cat "$root/dst")" = payload ] || fail "content"
set +e
chroot "$root" /kestrom /missing /dst2 >/dev/null 2>"$root/err"
status=$?
set -e
[ "$status" = 2 ] || fail "status $status"
[ "$(head -n 1 "$root/err")" = "panic: open /missing: no such file or directory" ] &&
  [ -z "$(sed -n 2p "$root/err")" ] || fail "report: $(cat "$root/err")"
tail -n +3 "$root/err" | grep -qvE '^#[0-9]+ 0x[0-9a-f]+$' && fail "frame not by address: $(cat "$root/err")"
[ "$(tail -n +3 "$root/err" | wc -l)" -ge 2 ] || fail "no frames: $(cat "$root/err")"
echo "static, $size bytes, trace by address without /proc"
