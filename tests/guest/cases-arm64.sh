# Inside the arm64 guest, run by busybox from the initramfs: the arm64 binary
# on a real arm64 kernel, with no emulator between it and the system calls.
# The command's conformance cases, holes on tmpfs and ext4, FAT, a full
# tmpfs. One line a case, then "guest: done", and the guest powers off.
# shellcheck shell=sh
arg() { sed -n "s/.*kestrom\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
source_dir=/host$(arg source)
mount -t tmpfs tmpfs /tmp
tmpfs=/tmp
echo "guest: kernel $(uname -r) $(uname -m)"
# shellcheck source=tests/guest/cases.sh
. "$source_dir/tests/guest/cases.sh"
cp "/host$(arg build)/kestrom" /bin/kestrom
kestrom=/bin/kestrom
# Usage, progress, the failure report with its trace, and the statuses.
out=$("$kestrom" 2>/tmp/err)
status=$?
if [ "$status" = 1 ] && [ "$out" = "Error: This command requires two arguments.
Usage: kestrom src dst" ] && [ ! -s /tmp/err ]; then
  pass "arm64 usage"
else
  fail "arm64 usage: status $status, $out"
fi
run /tmp/missing /tmp/dst
failed "arm64 missing-source" "panic: open /tmp/missing: no such file or directory"
if [ "$out" = "Copying /tmp/missing to /tmp/dst ...  " ] && echo "$err" | grep -q " in main at hack/kestrom/main.cpp:"; then
  pass "arm64 report-and-trace"
else
  fail "arm64 report-and-trace: $err"
fi
[ -e /tmp/dst ] && fail "arm64 missing-source created the destination"

mkdir -p /tmp/t/a /tmp/t/b
place tmpfs /tmp/t/a /tmp/t/b modes links holes
# busybox makes no ext4: the host's tools made both images.
mkdir -p /mnt/ext4 /mnt/fat
for kind in ext4 fat; do
  cp "/host$(arg images)/$kind.img" "/tmp/$kind.img"
done
mount -o loop /tmp/ext4.img /mnt/ext4 && mkdir -p /mnt/ext4/a /mnt/ext4/b &&
  place ext4 /mnt/ext4/a /mnt/ext4/b modes links holes
mount -t vfat -o loop /tmp/fat.img /mnt/fat && mkdir -p /mnt/fat/a /mnt/fat/b &&
  place fat /mnt/fat/a /mnt/fat/b

mkdir -p /mnt/small && mount -t tmpfs -o size=1m small /mnt/small
make_dense /tmp/big 3145728
run /tmp/big /mnt/small/big
failed "arm64 full-tmpfs" "panic: write /mnt/small/big: no space left on device"
# The armhf binary on the arm64 kernel's 32-bit layer, where the kernel
# itself checks large files and far dates: past 4 GiB as source and as
# destination, and dated past 2038 and before 1901.
cp "$source_dir/build/release-armhf/kestrom" /bin/kestrom-armhf
kestrom=/bin/kestrom-armhf
head -c 4096 /dev/urandom >/tmp/block
# same_tail FILE LENGTH: FILE is LENGTH bytes long and ends in /tmp/block.
same_tail() {
  [ "$(stat -c %s "$1")" = "$2" ] &&
    dd if="$1" bs=4096 skip=$(($2 / 4096 - 1)) count=1 2>/dev/null | cmp -s - /tmp/block
}
rm -f /tmp/wide /tmp/wide.copy
truncate -s 5G /tmp/wide && dd if=/tmp/block of=/tmp/wide bs=4096 seek=1310719 conv=notrunc 2>/dev/null
run /tmp/wide /tmp/wide.copy
if [ "$status" = 0 ] && same_tail /tmp/wide.copy 5368709120; then pass "armhf past-4-gib"; else fail "armhf past-4-gib: status $status, $err"; fi
rm -f /tmp/wide /tmp/wide.copy
truncate -s 7G /tmp/wide.copy
run /tmp/block /tmp/wide.copy
if [ "$status" = 0 ] && same_tail /tmp/wide.copy 4096; then pass "armhf onto-7-gib"; else fail "armhf onto-7-gib: status $status, $err"; fi
rm -f /tmp/wide.copy
for year in 2040 1900; do
  cp /tmp/block /tmp/dated && touch -d "$year-01-02 00:00:00" /tmp/dated /tmp/dated.copy
  run /tmp/dated /tmp/dated.copy
  if [ "$status" = 0 ] && cmp -s /tmp/dated /tmp/dated.copy; then pass "armhf dated-$year"; else fail "armhf dated-$year: status $status, $err"; fi
done
echo "guest: $failures failed"
echo "guest: done"
sync
echo o >/proc/sysrq-trigger
sleep 10
