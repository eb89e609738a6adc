#!/bin/bash
# The release binary is one static executable under 1 MiB that prints its
# trace even where nothing but the binary itself is present.
#   static_binary_test.sh BINARY [LAUNCHER]   LAUNCHER: a static emulator
set -eu -o pipefail
binary=$1
launcher=${2:-}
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
run=(/kestrom)
if [ -n "$launcher" ]; then
  cp "$(command -v "$launcher")" "$root/launcher"
  run=(/launcher /kestrom)
fi
printf 'payload' >"$root/src"
out=$(chroot "$root" "${run[@]}" /src /dst) || fail "copy in a chroot: $out"
[ "$out" = "Copying /src to /dst ...  done." ] || fail "stdout: $out"
[ "$(cat "$root/dst")" = payload ] || fail "content"
set +e
chroot "$root" "${run[@]}" /missing /dst2 >/dev/null 2>"$root/err"
status=$?
set -e
[ "$status" = 2 ] || fail "status $status"
if [ "$(head -n 1 "$root/err")" != "panic: open /missing: no such file or directory" ] ||
  [ -n "$(sed -n 2p "$root/err")" ]; then
  fail "report: $(cat "$root/err")"
fi
# User-mode QEMU serves /proc/self/exe itself, so there the frames are named.
frame='^#[0-9]+ 0x[0-9a-f]+$'
[ -z "$launcher" ] || frame='^#[0-9]+ 0x[0-9a-f]+( in .*)?$'
if tail -n +3 "$root/err" | grep -qvE "$frame"; then
  fail "frame not by address: $(cat "$root/err")"
fi
[ "$(tail -n +3 "$root/err" | wc -l)" -ge 2 ] || fail "no frames: $(cat "$root/err")"
echo "static, $size bytes, trace by address without /proc"
