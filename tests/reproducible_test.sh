#!/bin/bash
# Two builds of one tree, in different directories, at different times and
# under different umasks, time zones and locales, give the same binary byte
# for byte, with no build path in it, and the same packages (.deb, .rpm
# where the target has one, archive), bill of materials and checksum file.
#   reproducible_test.sh SOURCE_DIR [CMAKE_ARGUMENT...]   e.g. a toolchain file
set -euo pipefail
source_dir=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Debian's rpm keeps its database in ~/.rpmdb, which rpmbuild and rpm -qp
# make where there is none: here, in the scratch directory.
export HOME=$scratch
export SOURCE_DATE_EPOCH=1765756800
# build NAME UMASK TZ LOCALE: configures, builds and packs one tree under
# that umask, time zone and locale.
build() {
  (
    umask "$2"
    export TZ=$3 LC_ALL=$4
    cmake -S "$source_dir" -B "$scratch/$1" -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF \
      "${cmake_arguments[@]}" >/dev/null
    cmake --build "$scratch/$1" --target kestrom -j "$(nproc)" >/dev/null
    # The packages take their times from the tree, not from the environment.
    cd "$scratch/$1" && env -u SOURCE_DATE_EPOCH cpack -B "$scratch/$1/packages" >/dev/null
  )
  rm -rf "$scratch/$1/packages/_CPack_Packages"
}
cmake_arguments=("$@")
# The second build is a builder who keeps everything private (umask 077),
# on the other side of the date line, in another locale: what the packages
# hold does not depend on any of them.
build first-build 022 UTC C
sleep 1
build second-build 077 Pacific/Kiritimati C.UTF-8
cmp "$scratch/first-build/kestrom" "$scratch/second-build/kestrom" || fail "the builds differ"
sboms=("$scratch"/first-build/packages/*.spdx.json)
[ -f "${sboms[0]}" ] || fail "no bill of materials among the packages"
diff -r "$scratch/first-build/packages" "$scratch/second-build/packages" ||
  fail "the packages differ"
# Each generator's package was among them: the .rpm too, where the target
# has one.
generators=$(sed -n 's/^set(CPACK_GENERATOR "\(.*\)")$/\1/p' "$scratch/first-build/CPackConfig.cmake")
for generator in ${generators//;/ }; do
  case $generator in
    DEB) suffix=deb ;;
    TGZ) suffix=tar.gz ;;
    RPM) suffix=rpm ;;
    *) fail "no package name known for the generator $generator" ;;
  esac
  compgen -G "$scratch/first-build/packages/*.$suffix" >/dev/null ||
    fail "no .$suffix among the packages: $(ls "$scratch/first-build/packages")"
done
for path in "$scratch" "$source_dir" first-build second-build; do
  if grep -a -q -F "$path" "$scratch/first-build/kestrom"; then fail "the binary holds $path"; fi
done
echo "identical: $(sha256sum "$scratch/first-build/kestrom" | cut -d' ' -f1)"
cat "$scratch/first-build/packages/SHA256SUMS"
