#!/bin/bash
# Two builds of one tree, in different directories and at different times,
# give the same binary byte for byte, with no build path in it, and the same
# packages, archive and checksum file.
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
  # The packages take their times from the tree, not from the environment.
  (cd "$scratch/$build" && env -u SOURCE_DATE_EPOCH cpack -B "$scratch/$build/packages" >/dev/null)
  rm -rf "$scratch/$build/packages/_CPack_Packages"
  sleep 1
done
cmp "$scratch/first-build/kestrom" "$scratch/second-build/kestrom" || fail "the builds differ"
diff -r "$scratch/first-build/packages" "$scratch/second-build/packages" ||
  fail "the packages differ"
for path in "$scratch" "$source_dir" first-build second-build; do
  if grep -a -q -F "$path" "$scratch/first-build/kestrom"; then fail "the binary holds $path"; fi
done
echo "identical: $(sha256sum "$scratch/first-build/kestrom" | cut -d' ' -f1)"
cat "$scratch/first-build/packages/SHA256SUMS"
