#!/bin/bash
# Boots one of Debian 12's own kernels under qemu-system and runs the guest
# cases there, printing the guest's console. The kernel package is fetched
# and unpacked into the cache once, never installed: the host's own kernel
# is not touched.
#   boot.sh ARCH CACHE_DIR SOURCE_DIR BUILD_DIR LOG [SCRIPT]
# ARCH is amd64 or arm64. SCRIPT is what the amd64 guest runs in the host's
# userland, tests/guest/cases-amd64.sh unless named (the suite, or a script
# of one's own to look into one case). The guest is stopped after
# KESTROM_GUEST_SECONDS (900 unless set) and has KESTROM_GUEST_MEMORY of
# memory, in QEMU's notation (4G unless set).
set -euo pipefail
arch=$1
cache=$(realpath -m "$2/$arch")
source_dir=$3
build_dir=$4
log=$5
script=${6:-$source_dir/tests/guest/cases-amd64.sh}
mkdir -p "$cache"

# The kernel the distribution's meta package stands for, unpacked.
if [ ! -f "$cache/ready" ]; then
  rm -rf "${cache:?}"/*
  package=$(apt-cache depends "linux-image-$arch:$arch" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
  package=${package%%:*}
  (cd "$cache" && apt-get download "$package:$arch" >/dev/null 2>&1)
  dpkg -x "$cache"/linux-image-*.deb "$cache/root"
  rm "$cache"/linux-image-*.deb
  version=$(ls "$cache/root/lib/modules")
  depmod -b "$cache/root" "$version"
  if [ "$arch" = arm64 ]; then
    (cd "$cache" && apt-get download busybox-static:arm64 >/dev/null 2>&1)
    dpkg -x "$cache"/busybox-static_*.deb "$cache/busybox"
    rm "$cache"/busybox-static_*.deb
  fi
  touch "$cache/ready"
fi
version=$(ls "$cache/root/lib/modules")
modules=$cache/root/lib/modules/$version

# The initramfs: busybox, the modules that reach the host's files over 9p,
# and the init that takes it from there.
initramfs=$(mktemp -d)
trap 'rm -rf "$initramfs"' EXIT
mkdir -p "$initramfs"/{bin,modules,proc,sys,dev,host,upper,newroot,tmp}
if [ "$arch" = arm64 ]; then
  cp "$cache/busybox/bin/busybox" "$initramfs/bin/busybox"
else
  cp /bin/busybox "$initramfs/bin/busybox"
fi
wanted=(virtio_pci virtio_mmio 9pnet_virtio 9p overlay loop ext4 vfat nls_cp437 nls_iso8859_1 nls_ascii)
for module in "${wanted[@]}"; do
  modprobe -d "$cache/root" -S "$version" --show-depends "$module" 2>/dev/null
done | awk '$1 == "insmod" && !seen[$2]++ {print $2}' >"$initramfs/modules/order"
while read -r ko; do cp "$ko" "$initramfs/modules/"; done <"$initramfs/modules/order"
sed -i 's|.*/||' "$initramfs/modules/order"
cp "$source_dir/tests/guest/init" "$initramfs/init"
chmod 755 "$initramfs/init"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initramfs.gz"

case $arch in
  amd64) machine=(qemu-system-x86_64 -M pc -cpu max) console=ttyS0 ;;
  arm64) machine=(qemu-system-aarch64 -M virt -cpu cortex-a57) console=ttyAMA0 ;;
esac
# KVM only where it really runs a guest: a /dev/kvm of a nested hypervisor
# may take the guest and never start it. The kernel, booted on it with
# nothing to mount, must say its version within 20 s (it does in one).
accel=(-accel "tcg,thread=multi")
if [ -w /dev/kvm ] && [ "$arch" = "$(dpkg --print-architecture)" ]; then
  timeout 20 "${machine[@]}" -accel kvm -m 256 -nographic -no-reboot \
    -kernel "$cache/root/boot/vmlinuz-$version" -append "console=$console panic=-1" \
    </dev/null >"$cache/kvm-probe.log" 2>&1 || true
  grep -aq "Linux version" "$cache/kvm-probe.log" && accel=(-accel kvm)
fi
echo "boot.sh: ${accel[*]}"
# The host's root, read-only, is the guest's userland (amd64) or its source
# of the binary and the cases (arm64); share/ is a writable 9p share.
share=$(mktemp -d "$cache/share.XXXXXX")
images=$(mktemp -d "$cache/images.XXXXXX")
trap 'rm -rf "$initramfs" "$share" "$images"' EXIT
truncate -s 64M "$images/ext4.img" "$images/fat.img"
mkfs.ext4 -q -F "$images/ext4.img"
mkfs.vfat "$images/fat.img" >/dev/null
timeout "${KESTROM_GUEST_SECONDS:-900}" "${machine[@]}" "${accel[@]}" -m "${KESTROM_GUEST_MEMORY:-4G}" -smp 2 -nographic -no-reboot \
  -kernel "$cache/root/boot/vmlinuz-$version" -initrd "$cache/initramfs.gz" \
  -append "console=$console panic=-1 quiet kestrom.source=$source_dir kestrom.build=$build_dir kestrom.modules=$modules kestrom.arch=$arch kestrom.images=$images kestrom.cases=$script" \
  -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap" \
  </dev/null 2>&1 | sed -u 's/\r//g' | tee "$log"
