#!/bin/bash
# The binary holds no code of the C++ library, and, where it is linked on
# musl, none of glibc: the link map lists every archive member the linker
# took, and each must come from an archive the build links on purpose.
#   link_map_test.sh MAP C_LIBRARY ARCHIVE...
# C_LIBRARY is musl or glibc; the ARCHIVEs are the paths the members may
# come from (the C library's libc.a, libgcc.a, libgcc_eh.a, libbacktrace.a).
set -eu -o pipefail
map=$1
library=$2
shift 2
fail() { echo "FAIL: $*" >&2; exit 1; }

# "ARCHIVE(MEMBER)" lines, each followed by the object and symbol that
# needed it, under the map's first heading and up to the next.
members=$(awk '/^Archive member included/ {on = 1; next} on && /^[A-Z]/ {exit} on && /^\// {print}' \
  "$map" | sed -n 's/^\(\/[^(]*\)(\([^)]*\))$/\1 \2/p' | sort -u)
[ -n "$members" ] || fail "no archive member in $map"
archives=$(cut -d' ' -f1 <<<"$members" | sort -u)
while read -r archive; do
  case $(basename "$archive") in
    libstdc++.a | libsupc++.a)
      fail "C++ library code linked: $(grep -F "$archive " <<<"$members" | cut -d' ' -f2 | paste -sd' ')"
      ;;
  esac
  if [ "$library" = musl ]; then
    allowed=no
    for path in "$@"; do
      [ "$(realpath "$archive")" = "$(realpath "$path")" ] && allowed=yes
    done
    [ "$allowed" = yes ] || fail "members of $archive, which a musl binary must not hold: $(grep -F "$archive " <<<"$members" | cut -d' ' -f2 | head -n 5 | paste -sd' ')"
  fi
done <<<"$archives"
while read -r archive; do
  echo "$(grep -cF "$archive " <<<"$members") members of $archive"
done <<<"$archives"
