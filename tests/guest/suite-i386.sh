#!/bin/bash
# Inside the amd64 guest, as its first process, in the host's userland: the
# i386 binary on a real kernel's 32-bit layer, which user-mode QEMU's 64-bit
# process never meets (it checks large files, wide inode numbers and far
# dates itself, with EOVERFLOW). The black-box suites built for the emulated
# targets run it natively here, then its copies onto and off NFS 3 and 4.2,
# whose file ids are 64 bits wide. One line a suite or case, "guest:
# PASS|FAIL ...".
set -u
# shellcheck source=tests/guest/userland-amd64.sh
source "$(dirname "$0")/userland-amd64.sh"
# shellcheck source=tests/guest/cases.sh
source "$source_dir/tests/guest/cases.sh"
kestrom=$source_dir/build/release-i386/kestrom
export KESTROM_BINARY=$kestrom KESTROM_TEST_LAUNCHER=
cd "$build_dir/tests" || exit 1
# The cases that move gigabytes of real bytes (tests/CMakeLists.txt's LARGE
# filter) run on their own below.
large='WideTest.RandomBytes*'
for suite in *_test_emulated; do
  name=${suite%_emulated}
  if "./$suite" --gtest_brief=1 --gtest_filter="-$large" >"/tmp/$suite.out" 2>&1; then
    pass "i386 suite $name"
  else
    cat "/tmp/$suite.out"
    fail "i386 suite $name: $(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "/tmp/$suite.out" | sort -u | paste -sd ' ')"
  fi
done

# 4 GiB and more of random bytes copied by sendfile and by the read/write loop,
# which the guest has the memory for (guest_boot's MEMORY): it passes only
# where it ran, since GoogleTest counts a skipped case as passed.
started=$SECONDS
if ./wide_test_emulated --gtest_filter="$large" >/tmp/large.out 2>&1 &&
  grep -q '^\[       OK \] WideTest\.RandomBytes' /tmp/large.out &&
  ! grep -q '^\[  SKIPPED \]' /tmp/large.out; then
  pass "i386 random bytes past 4 GiB"
else
  cat /tmp/large.out
  why=$(sed -n '/: Skipped$/{n;p;q}' /tmp/large.out)
  fail "i386 random bytes past 4 GiB: ${why:+skipped: }${why:-failed}"
fi
echo "guest: i386 random bytes past 4 GiB took $((SECONDS - started)) s"

# NFS 3 and 4.2, served from XFS on an 8 TiB sparse image, whose high
# allocation groups number their inodes past 2^32.
truncate -s 8T "$tmpfs/nfs.img" && mkfs.xfs -q -K -l size=64m "$tmpfs/nfs.img" && mkdir -p /mnt/nfsroot &&
  mount -o loop "$tmpfs/nfs.img" /mnt/nfsroot
serve_nfs /mnt/nfsroot
# The first file in a fresh directory whose inode number is past 2^32.
wide_inode() {
  for i in $(seq 64); do
    mkdir -p "$1/d$i" && head -c 4096 /dev/urandom >"$1/d$i/file"
    [ "$(stat -c %i "$1/d$i/file")" -gt 4294967295 ] && echo "$1/d$i/file" && return
  done
}
# nfs NAME DIR: a sparse file past 4 GiB onto NFS and back, a file dated past
# 2038 and one before 1901 onto it, and a file whose id is past 2^32 off it.
nfs() {
  mkdir -p "$2/a"
  truncate -s 4100M "$tmpfs/big" && head -c 4096 /dev/urandom | dd of="$tmpfs/big" bs=4096 seek=1049599 conv=notrunc 2>/dev/null
  run "$tmpfs/big" "$2/a/big"
  copied "$1" "past 4 GiB onto it" "$tmpfs/big" "$2/a/big" modes && pass "$1 past 4 GiB onto it"
  rm -f "$tmpfs/big.back"
  run "$2/a/big" "$tmpfs/big.back"
  copied "$1" "past 4 GiB off it" "$2/a/big" "$tmpfs/big.back" modes && pass "$1 past 4 GiB off it"
  rm -f "$tmpfs/big" "$tmpfs/big.back" "$2/a/big"
  for date in 2040-02-29T12:00:00Z 1900-01-01T00:00:00Z; do
    head -c 4096 /dev/urandom >"$tmpfs/dated" && touch -d "$date" "$tmpfs/dated" "$2/a/dated" 2>/dev/null
    run "$tmpfs/dated" "$2/a/dated"
    copied "$1" "dated $date" "$tmpfs/dated" "$2/a/dated" modes && pass "$1 dated ${date%%-*}"
  done
  wide=$(wide_inode "$2/a")
  if [ -z "$wide" ]; then
    fail "$1 wide file id: no inode past 2^32"
  else
    rm -f "$tmpfs/wide"
    run "$wide" "$tmpfs/wide"
    copied "$1" "wide file id" "$wide" "$tmpfs/wide" modes && pass "$1 wide file id"
  fi
}
mkdir -p /mnt/nfs3 /mnt/nfs42
if retry mount -t nfs -o vers=3,nolock 127.0.0.1:/mnt/nfsroot /mnt/nfs3; then
  mkdir -p /mnt/nfs3/v3 && nfs i386-nfs3 /mnt/nfs3/v3
else
  fail "i386-nfs3 mount"
fi
if retry mount -t nfs -o vers=4.2 127.0.0.1:/ /mnt/nfs42; then
  mkdir -p /mnt/nfs42/v42 && nfs i386-nfs4.2 /mnt/nfs42/v42
else
  fail "i386-nfs4.2 mount"
fi
echo "guest: $failures failed"
