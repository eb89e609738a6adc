#!/bin/bash
# The install rules, the manual page and the packages, from a built tree.
#   package_test.sh SOURCE_DIR BUILD_DIR ARCHITECTURE RPM_ARCHITECTURE COMPILER C_LIBRARY [LAUNCHER]
# RPM_ARCHITECTURE is the .rpm's, or - where the target gets none; COMPILER
# is the build's C++ compiler, whose libraries the binary carries beside
# the C library, C_LIBRARY (musl or glibc), whose libc.a the link map
# (BUILD_DIR/kestrom.map) shows.
set -euo pipefail
source_dir=$1
build_dir=$2
architecture=$3
rpm_architecture=$4
compiler=$5
c_library=$6
launcher=${7:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Debian's rpm keeps its database in ~/.rpmdb, which rpmbuild and rpm -qp
# make where there is none: here, in the scratch directory.
export HOME=$scratch

# The manual page renders without a single warning.
warnings=$(groff -ww -z -man "$source_dir/doc/kestrom.1" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
page=$(MANWIDTH=80 man --warnings -l "$source_dir/doc/kestrom.1" 2>"$scratch/man.err")
[ -s "$scratch/man.err" ] && fail "man: $(cat "$scratch/man.err")"
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" EXAMPLES NOTES; do
  grep -q "^$section" <<<"$page" || fail "no $section section"
done

# cmake --install lays out the binary, the page and the documents.
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
for file in bin/kestrom share/man/man1/kestrom.1 share/doc/kestrom/README.md \
  share/doc/kestrom/LICENSE; do
  [ -f "$scratch/prefix/$file" ] || fail "not installed: $file"
done
[ -x "$scratch/prefix/bin/kestrom" ] || fail "bin/kestrom is not executable"

# The .deb: right architecture, no dependencies, and its binary works. It is
# packed by a builder whose umask keeps everything private, which the
# packages do not take on: their directories are 0755, their files 0644 or
# 0755, and the .deb's own members 0644, as dpkg-deb makes them.
(umask 077 && cd "$scratch" &&
  cpack --config "$build_dir/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
deb=$(ls "$scratch"/deb/*.deb)
tarball=$(ls "$scratch"/deb/*.tar.gz)
modes=$({ dpkg-deb -c "$deb" && tar -tvzf "$tarball"; } |
  awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/')
[ -z "$modes" ] || fail "modes: $modes"
members=$(ar tv "$deb" | awk '$1 != "rw-r--r--"')
[ -z "$members" ] || fail "the .deb's members: $members"
[ "$(basename "$deb")" = "kestrom_$(dpkg-deb -f "$deb" Version)_${architecture}.deb" ] ||
  fail "named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] || fail "architecture"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "depends on $(dpkg-deb -f "$deb" Depends)"
description=$(dpkg-deb -f "$deb" Description)
if [ -z "$description" ] || grep -q ";" <<<"$description"; then
  fail "description: $description"
fi
dpkg -x "$deb" "$scratch/root"
for file in usr/share/man/man1/kestrom.1.gz usr/share/doc/kestrom/copyright \
  usr/share/doc/kestrom/changelog.gz usr/share/lintian/overrides/kestrom; do
  [ -f "$scratch/root/$file" ] || fail "not in the package: $file"
done
zcat "$scratch/root/usr/share/man/man1/kestrom.1.gz" | cmp - "$source_dir/doc/kestrom.1" ||
  fail "the packaged manual page is not doc/kestrom.1"
# Debian's own judge of packages finds nothing: no error, no warning, and
# the overrides only where they are meant. Lintian warns when run as root,
# which says nothing about the package.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1 ||
  fail "lintian: $(cat "$scratch/lintian")"
findings=$(grep -v '^running with root privileges is not recommended!$' "$scratch/lintian" || true)
[ -z "$findings" ] || fail "lintian: $findings"
# Each library the static binary carries, and no other, has a Files
# paragraph with its license and the Debian source package, at its exact
# version, of the archive linked: the C library's libc.a as the link map
# names it, the others where the compiler finds them, and dpkg names the
# package that holds each.
command -v "$compiler" >/dev/null || fail "no compiler $compiler"
copyright=$scratch/root/usr/share/doc/kestrom/copyright
libc=$(sed -n 's|^\(/[^(]*/libc\.a\)(.*|\1|p' "$build_dir/kestrom.map" | sort -u)
if [ -z "$libc" ] || [ "$(wc -l <<<"$libc")" != 1 ]; then
  fail "the link map's libc.a: ${libc:-none}"
fi
case $c_library in
  musl) libc_license=MIT gnu_texts=(GPL-3) ;;
  glibc) libc_license=LGPL-2.1+ gnu_texts=(GPL-3 LGPL-2.1) ;;
  *) fail "no C library $c_library" ;;
esac
# path_of ARCHIVE: the file the binary's code of ARCHIVE came from.
path_of() {
  if [ "$1" = libc.a ]; then
    readlink -f "$libc"
  else
    readlink -f "$("$compiler" -print-file-name="$1")"
  fi
}
# package_of ARCHIVE: the Debian package that holds it.
package_of() { dpkg-query -S "$(path_of "$1")" | sed -n '1s/: .*//p'; }
source_of() { dpkg-query -W -f='${source:Package} (= ${source:Version})' "$(package_of "$1")"; }
# paragraph FIRST_LINE FILE: the paragraph of FILE that begins with that line.
paragraph() {
  awk -v first="$1" 'start && $0 == first { p = 1 } p && $0 == "" { exit }
    p { print } { start = $0 == "" }' "$2"
}
built_using=()
libraries="libc.a|$libc_license
libgcc.a libgcc_eh.a|GPL-3+ with GCC-exception-3.1 exception
libbacktrace.a|BSD-3-clause"
expected=$(cut -d'|' -f1 <<<"*|
$libraries" | sed 's/^/Files: /')
[ "$(grep '^Files: ' "$copyright")" = "$expected" ] ||
  fail "the copyright file's Files paragraphs: $(grep '^Files: ' "$copyright")"
while IFS='|' read -r files license; do
  found=$(paragraph "Files: $files" "$copyright")
  [ -n "$found" ] || fail "no Files: $files in the copyright file"
  grep -qxF "License: $license" <<<"$found" || fail "$files: not $license: $found"
  for archive in $files; do
    used=$(source_of "$archive")
    grep -qxF " Its sources: apt-get source $(sed 's/ (= /=/; s/)$//' <<<"$used")" <<<"$found" ||
      fail "$archive is from $used, not as the copyright file says: $found"
    [[ " ${built_using[*]} " == *" $used "* ]] || built_using+=("$used")
  done
done <<<"$libraries"
# Built-Using names the same source packages, as Debian asks of a static
# binary.
expected=$(printf '%s, ' "${built_using[@]}")
[ "$(dpkg-deb -f "$deb" Built-Using)" = "${expected%, }" ] ||
  fail "Built-Using: $(dpkg-deb -f "$deb" Built-Using), not ${expected%, }"
# The GNU licenses of the code linked once each, and no other, pointing to
# Debian's texts, the GCC Runtime Library Exception whole, and the notices
# of musl and libbacktrace as their own copyright file and header have them.
gnu_license() {
  case $1 in
    GPL-3) echo "GPL-3+ with GCC-exception-3.1 exception" ;;
    LGPL-2.1) echo "LGPL-2.1+" ;;
  esac
}
standalone=$(awk 'start && /^License: / { print } { start = $0 == "" }' "$copyright" | sort)
expected=$(for text in "${gnu_texts[@]}"; do echo "License: $(gnu_license "$text")"; done | sort)
[ "$standalone" = "$expected" ] || fail "the copyright file's License paragraphs: $standalone"
for text in "${gnu_texts[@]}"; do
  found=$(paragraph "License: $(gnu_license "$text")" "$copyright")
  grep -q "/usr/share/common-licenses/$text\.$" <<<"$found" ||
    fail "License: $(gnu_license "$text") names no /usr/share/common-licenses/$text: $found"
done
for line in " GCC RUNTIME LIBRARY EXCEPTION" " requirements of the license of GCC."; do
  grep -qxF "$line" "$copyright" || fail "the GCC Runtime Library Exception is not whole"
done
words() { sed 's/^ \.\?//' | tr -s ' \n' '  '; }
header=$(dirname "$("$compiler" -print-file-name=libbacktrace.a)")/include/backtrace.h
notice=$(sed -n '/Copyright (C)/,/POSSIBILITY OF SUCH DAMAGE\./p' "$header" | sed 's| *\*/$||' |
  words)
[[ $(paragraph "Files: libbacktrace.a" "$copyright" | words) == *"$notice"* ]] ||
  fail "libbacktrace's notice is not the one in $header"
# holders: the lines of the Copyright field of the paragraph on standard input.
holders() {
  awk '/^Copyright:/ { c = 1; sub(/^Copyright: */, ""); print; next }
    c && /^[ \t]/ { sub(/^[ \t]+/, ""); print; next } { c = 0 }'
}
if [ "$c_library" = musl ]; then
  musl_copyright=/usr/share/doc/$(package_of libc.a | sed 's/:.*//')/copyright
  found=$(paragraph "Files: libc.a" "$copyright")
  [ "$(holders <<<"$found")" = "$(paragraph "Files: *" "$musl_copyright" | holders)" ] ||
    fail "musl's holders are not those of $musl_copyright: $found"
  mit=$(paragraph "License: MIT" "$musl_copyright" | sed 1d | words)
  if [ -z "$mit" ] || [[ $(words <<<"$found") != *"$mit"* ]]; then
    fail "musl's license is not the MIT text of $musl_copyright: $found"
  fi
fi

# copies BINARY WHOSE: the packaged binary puts a program file in place.
printf 'plug-in' >"$scratch/src"
copies() {
  local out
  rm -f "$scratch/dst"
  out=$($launcher "$1" "$scratch/src" "$scratch/dst") || fail "$2 binary failed"
  [ "$out" = "Copying $scratch/src to $scratch/dst ...  done." ] || fail "$2 stdout: $out"
  [ "$(cat "$scratch/dst")" = plug-in ] || fail "$2 copy: content"
  [ "$(stat -c %a "$scratch/dst")" = 755 ] || fail "$2 copy: mode"
}
copies "$scratch/root/usr/bin/kestrom" "the .deb's"

# The archive: the program, its page, README, LICENSE and the notices under
# one directory named for the version and the architecture, and a checksum
# file that checks both packages and the bill of materials.
version=$(dpkg-deb -f "$deb" Version)
archive=kestrom-$version-linux-$architecture
[ -f "$scratch/deb/$archive.tar.gz" ] || fail "no $archive.tar.gz: $(ls "$scratch/deb")"
listing=$(tar -tzf "$scratch/deb/$archive.tar.gz" | grep -v '/$' | sort)
expected=$(printf '%s\n' bin/kestrom "${gnu_texts[@]/#/share/doc/kestrom/}" \
  share/doc/kestrom/LICENSE share/doc/kestrom/README.md share/doc/kestrom/copyright \
  share/man/man1/kestrom.1 | sort | sed "s|^|$archive/|")
[ "$listing" = "$expected" ] || fail "the archive holds: $listing"
# Its first entry is that directory itself, so that unpacking makes it with
# the archive's mode and time rather than the unpacker's umask and clock.
top=$(tar -tvzf "$scratch/deb/$archive.tar.gz" | sed -n 1p)
[[ $top == "drwxr-xr-x root/root "*" $archive/" ]] || fail "the archive begins with: $top"
tar -xzf "$scratch/deb/$archive.tar.gz" -C "$scratch"
cmp "$scratch/$archive/bin/kestrom" "$scratch/root/usr/bin/kestrom" || fail "two binaries"
# Beside LICENSE, the same notices as the .deb's, with the GNU licenses'
# texts that they point to there rather than in /usr/share/common-licenses.
docs=$scratch/$archive/share/doc/kestrom
fields() { grep -E '^(Files|Copyright|License|Comment):' "$1"; }
differences=$(diff <(fields "$copyright") <(fields "$docs/copyright") || true)
[ -z "$differences" ] || fail "the archive's notices are not the .deb's: $differences"
for text in "${gnu_texts[@]}"; do
  cmp "$docs/$text" "/usr/share/common-licenses/$text" || fail "$text is not the GNU text"
  words <"$docs/copyright" | grep -qF "is in the file $text beside this one." ||
    fail "the archive's copyright names no $text"
done

# The .rpm, where RPM-based distributions are built for the target: named
# and marked for it, under the License of all that the binary carries (the
# copyright file's licenses, in SPDX's names), requiring and providing
# nothing but itself. It owns only its own directories and holds the build's
# binary untouched (no build-id links, not stripped), the page and the
# archive's notices as license files, which rpm installs even without docs.
packages=("$(basename "$deb")" "$archive.tar.gz" "$archive.spdx.json")
rpms=$(find "$scratch/deb" -maxdepth 1 -name '*.rpm' -printf '%f\n')
if [ "$rpm_architecture" = - ]; then
  [ -z "$rpms" ] || fail "an .rpm for $architecture: $rpms"
else
  rpm_file=$scratch/deb/$rpms
  IFS='|' read -r nvr rpm_arch release rpm_license build_host prefixes < <(rpm -qp --queryformat \
    '%{NAME}-%{VERSION}-%{RELEASE}|%{ARCH}|%{RELEASE}|%{LICENSE}|%{BUILDHOST}|%{PREFIXES}\n' \
    "$rpm_file")
  [ "$rpms" = "kestrom-$version-$release.$rpm_architecture.rpm" ] ||
    fail "the .rpm is not kestrom-$version-RELEASE.$rpm_architecture.rpm: $rpms"
  [ "$rpm_arch" = "$rpm_architecture" ] || fail "the .rpm's architecture: $rpm_arch"
  [ "$nvr.$rpm_arch.rpm" = "$rpms" ] || fail "the .rpm's header names $nvr.$rpm_arch"
  # The table of RPM architectures against rpm's own name for this machine's.
  if [ "$architecture" = "$(dpkg --print-architecture)" ]; then
    native=$(rpm --eval '%{_arch}')
    [ "$rpm_arch" = "$native" ] || fail "the .rpm is for $rpm_arch, this machine is $native"
  fi
  # Not relocatable, and naming no build host, which two builders differ in.
  [ "$prefixes" = "(none)" ] || fail "the .rpm is relocatable under $prefixes"
  [ "$build_host" = reproducible ] || fail "the .rpm's build host: $build_host"
  packages+=("$rpms")
  license=$(sed -n 's/^License: //p' "$copyright" | sed 's/^LGPL-2\.1+$/LGPL-2.1-or-later/
    s/^GPL-3+ with GCC-exception-3\.1 exception$/GPL-3.0-or-later WITH GCC-exception-3.1/
    s/^BSD-3-clause$/BSD-3-Clause/' | awk '!seen[$0]++' | paste -sd '|' | sed 's/|/ AND /g')
  [ "$rpm_license" = "$license" ] || fail "the .rpm's License: $rpm_license, not $license"
  # rpmlint 2.4 checks only the license that carries an exception against
  # its ValidLicenses: the others are looked for there here.
  while read -r id; do
    grep -qxF "    \"$id\"," "$build_dir/rpm/rpmlint.toml" ||
      fail "no $id among rpmlint.toml's ValidLicenses"
  done < <(sed 's/ WITH [^ ]*//g; s/ AND /\n/g' <<<"$license")
  requires=$(rpm -qp --requires "$rpm_file" | grep -v '^rpmlib(' || true)
  [ -z "$requires" ] || fail "the .rpm requires $requires"
  provides=$(rpm -qp --provides "$rpm_file" | grep -vE "^kestrom(\([^)]*\))? = $version-$release\$" ||
    true)
  [ -z "$provides" ] || fail "the .rpm provides $provides"
  files=$(rpm -qp --queryformat '[%{FILEMODES:perms} %{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm_file")
  licenses=$(printf -- '-rw-r--r-- l /usr/share/licenses/kestrom/%s\n' "${gnu_texts[@]}" LICENSE \
    copyright | LC_ALL=C sort -k3)
  [ "$files" = "$(cat <<FILES
-rwxr-xr-x  /usr/bin/kestrom
drwxr-xr-x  /usr/share/doc/kestrom
-rw-r--r-- d /usr/share/doc/kestrom/README.md
drwxr-xr-x  /usr/share/licenses/kestrom
$licenses
-rw-r--r-- d /usr/share/man/man1/kestrom.1.gz
FILES
)" ] || fail "the .rpm holds: $files"
  mkdir "$scratch/rpm"
  (cd "$scratch/rpm" && rpm2cpio "$rpm_file" | cpio -idm --quiet) || fail "rpm2cpio | cpio"
  cmp "$scratch/rpm/usr/bin/kestrom" "$build_dir/kestrom" || fail "the .rpm's binary is not the build's"
  [ "$(stat -c %a "$scratch/rpm/usr/bin/kestrom")" = 755 ] || fail "the .rpm's binary's mode"
  zcat "$scratch/rpm/usr/share/man/man1/kestrom.1.gz" | cmp - "$source_dir/doc/kestrom.1" ||
    fail "the .rpm's manual page is not doc/kestrom.1"
  for text in LICENSE copyright "${gnu_texts[@]}"; do
    cmp "$scratch/rpm/usr/share/licenses/kestrom/$text" "$docs/$text" ||
      fail "the .rpm's $text is not the archive's"
  done
  copies "$scratch/rpm/usr/bin/kestrom" "the .rpm's"
  # rpmlint finds nothing but what cmake/rpmlint.toml.in explains.
  rpmlint -c "$build_dir/rpm/rpmlint.toml" "$rpm_file" >"$scratch/rpmlint" 2>&1 ||
    fail "rpmlint: $(cat "$scratch/rpmlint")"
  if grep -qE '^kestrom\.[^:]*: [EW]: ' "$scratch/rpmlint"; then
    fail "rpmlint: $(cat "$scratch/rpmlint")"
  fi
fi

(cd "$scratch/deb" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS"
listed=$(cut -d' ' -f3 "$scratch/deb/SHA256SUMS")
[ "$listed" = "$(cd "$scratch/deb" && printf '%s\n' "${packages[@]}" | sort)" ] ||
  fail "SHA256SUMS lists: $listed"
# Beside them, the bill of materials names the binary that was built and
# the libraries it carries as dpkg has them.
/usr/bin/python3 "$source_dir/tests/sbom_check.py" "$scratch/deb/$archive.spdx.json" \
  "$scratch/deb/$archive.tar.gz" "$build_dir/kestrom" "$architecture" "$version" "$compiler" \
  "$c_library" "$(path_of libc.a)"
echo "installed, packaged as $(cd "$scratch/deb" && echo "${packages[@]}"), and run from the packages"
