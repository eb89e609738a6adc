#!/bin/bash
# The release binary is one static executable within its target's size,
# hardened as the README says and no more, that prints its trace even where
# nothing but the binary itself is present.
#   static_binary_test.sh BINARY OBJECTS SIZE_LIMIT STATIC_PIE MACHINE [LAUNCHER]
# OBJECTS is kestrom's own object files, main.cpp's first, joined by colons;
# STATIC_PIE is ON where the target's C library builds static-pie binaries;
# MACHINE is the target's triplet, whose objdump reads its code; LAUNCHER is
# a static emulator.
set -eu -o pipefail
binary=$1
IFS=: read -ra objects <<<"$2"
main_object=${objects[0]}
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

# The C++ library's checked containers: kestrom's code calls the failure.
undefined=$(for object in "${objects[@]}"; do readelf -sW "$object"; done |
  awk '$7 == "UND" {print $8}' | sort -u)
grep -qx '_ZSt21__glibcxx_assert_failPKciS0_S0_' <<<"$undefined" ||
  fail "no checked container in kestrom's code"
# What the README says is set but has nothing to act on. Fortifying: no call
# of kestrom's has a size the compiler can check, so there is no checked
# variant to call.
checked=$(grep -E '^__.*_chk$' <<<"$undefined" | grep -vE '^__stack_chk_fail(_local)?$' || true)
[ -z "$checked" ] || fail "fortified calls, which the README says there are none of: $checked"
# The processor's branch protection: kestrom's objects are marked for it,
# the binary is not, since the linker marks it only when every object is,
# and Debian's C and C++ libraries and start files are not. Where it is
# marked, the protection is in effect and the README must say so.
notes=$(readelf -nW "$binary")
main_notes=$(readelf -nW "$main_object")
case $machine in
  x86_64-* | i686-*)
    grep -q 'x86 feature: IBT, SHSTK' <<<"$main_notes" || fail "main is not built for CET"
    if grep -qE 'x86 feature: .*(IBT|SHSTK)' <<<"$notes"; then fail "marked for CET"; fi
    # No frame of a page or more, so stack clash protection has no probe.
    for object in "${objects[@]}"; do
      if objdump -d "$object" | grep -qE 'or[lq]? +[$]0x0,.*\(%[er]sp\)'; then
        fail "$object probes its stack"
      fi
    done
    ;;
  aarch64-*)
    grep -q 'AArch64 feature: BTI, PAC' <<<"$main_notes" || fail "main is not built for BTI"
    if grep -q 'AArch64 feature: .*BTI' <<<"$notes"; then fail "marked for BTI"; fi
    # Pointer authentication needs no marking: main signs its return address.
    grep -qE 'paciasp|hint\s+#0x19' <<<"$code" || fail "main does not sign its return address"
    ;;
esac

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
