#!/bin/bash
# The tool built as a Debian package builds it, with dpkg-buildflags' flags
# in the environment (CPPFLAGS added to CXXFLAGS, as debhelper does for
# CMake, which reads no CPPFLAGS), configures and builds without a single
# warning, and is still hardened: every compilation ends on the project's
# own fortification level, and main has its canary.
#   debian_flags_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS ${CPPFLAGS:?dpkg-buildflags set no CPPFLAGS}"
grep -q -- '-D_FORTIFY_SOURCE' <<<"$CXXFLAGS" || fail "dpkg-buildflags does not fortify: $CXXFLAGS"
{
  cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF
  cmake --build "$scratch/build" --target kestrom -j 2
} >"$scratch/log" 2>&1 || fail "the build: $(cat "$scratch/log")"
warnings=$(grep -i -E 'warning' "$scratch/log" || true)
[ -z "$warnings" ] || fail "$(wc -l <<<"$warnings") warnings: $warnings"

# The last word on _FORTIFY_SOURCE in each compilation is the project's.
commands=0
while read -r command; do
  last=$(grep -o -E -- '-[DU]_FORTIFY_SOURCE(=[0-9]+)?' <<<"$command" | tail -n 1)
  [ "$last" = -D_FORTIFY_SOURCE=3 ] || fail "ends on ${last:-no fortification}: $command"
  commands=$((commands + 1))
done < <(grep '"command"' "$scratch/build/compile_commands.json")
[ "$commands" -gt 0 ] || fail "no compilations in compile_commands.json"
code=$(objdump -d --disassemble=main "$scratch/build/kestrom")
grep -q '__stack_chk_fail' <<<"$code" || fail "no canary in main"
echo "built with dpkg-buildflags' flags, no warning, fortified at 3 in all $commands compilations"
