#!/bin/bash
# Two builds of one tree, in different directories and at different times,
# give the same binary byte for byte, with no build path in it.
#   reproducible_test.sh SOURCE_DIR [CMAKE_ARGUMENT...]   e.g. a toolchain file
set -euo pipefail
source_dir=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=1765756800
for build in first-build second-build; do
  cmake -S "$source_dir" -B "$scratch/$build" -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF \
    "$@" >/dev/null
  cmake --build "$scratch/$build" --target kestrom -j "$(nproc)" >/dev/null
  sleep 1
done
cmp "$scratch/first-build/kestrom" "$scratch/second-build/kestrom" || fail "the builds differ"
for path in "$scratch" "$source_dir" first-build second-build; do
  if grep -a -q -F "$path" "$scratch/first-build/kestrom"; then fail "the binary holds $path"; fi
done
echo "identical: $(sha256sum "$scratch/first-build/kestrom" | cut -d' ' -f1)"
