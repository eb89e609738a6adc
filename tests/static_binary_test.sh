#!/bin/bash
# The release binary is one static, hardened executable within its target's
# size that prints its trace even where nothing but the binary itself is
# present.
#   static_binary_test.sh BINARY MAIN_OBJECT SIZE_LIMIT STATIC_PIE MACHINE [LAUNCHER]
# MAIN_OBJECT is main.cpp's object file; STATIC_PIE is ON where the target's
# C library builds static-pie binaries; MACHINE is the target's triplet,
# whose objdump reads its code; LAUNCHER is a static emulator.
set -eu -o pipefail
binary=$1
main_object=$2
limit=$3
static_pie=$4
machine=$5
launcher=${6:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

headers=$(readelf -h -l -d "$binary")
grep -q INTERP <<<"$headers" && fail "has a program interpreter"
grep -q NEEDED <<<"$headers" && fail "needs a shared library"
size=$(stat -c %s "$binary")
[ "$size" -le "$limit" ] || fail "is $size bytes, over its $limit"

# Hardened: relocations read-only and bound at start-up, a stack that cannot
# be executed, loaded anywhere where the C library allows, and a canary in
# main, whose frame holds the file statuses.
grep -q GNU_RELRO <<<"$headers" || fail "no RELRO"
# A static executable that is not position independent has no dynamic
# section and nothing bound late: the C library applies its few relocations
# before it makes them read-only.
if grep -q 'Dynamic section' <<<"$headers"; then
  grep -q 'BIND_NOW' <<<"$headers" || fail "not BIND_NOW: partial RELRO"
fi
stack=$(readelf -lW "$binary" | awk '$1 == "GNU_STACK" {print $7}')
[ "$stack" = RW ] || fail "stack is $stack, not RW"
if [ "$static_pie" = ON ]; then
  grep -q 'Type: *DYN' <<<"$headers" || fail "not position independent"
else
  grep -q 'Type: *EXEC' <<<"$headers" || fail "neither a static-pie nor a static executable"
fi
objdump=objdump
command -v "$machine-objdump" >/dev/null && objdump=$machine-objdump
code=$("$objdump" -d --disassemble=main "$binary")
if [[ $machine == mips* ]]; then
  # MIPS calls through the global offset table, which the disassembly does
  # not name: main's own object file shows the call to the check.
  code=$(readelf -rW "$main_object")
fi
grep -q '__stack_chk_fail' <<<"$code" || fail "no canary in main"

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
echo "static$([ "$static_pie" = ON ] && echo -pie), hardened, $size bytes of $limit, trace by address without /proc"
