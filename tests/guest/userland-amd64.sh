# Sourced first by every amd64 guest script, which runs as the guest's first
# process in the host's userland: what a booted system would have mounted and
# loaded, the guest's own tmpfs at $tmpfs, and the power-off at the end.
# shellcheck shell=bash
arg() { sed -n "s/.*kestrom\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm
# shellcheck disable=SC2034 # for the scripts that source this one
source_dir=$(arg source)
# shellcheck disable=SC2034
build_dir=$(arg build)
# The tree may lie under /tmp: the guest's own tmpfs goes elsewhere, and /tmp
# stays the overlay's, writable all the same.
tmpfs=/mnt/tmpfs
mkdir -p "$tmpfs"
mount -t tmpfs tmpfs "$tmpfs"
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib/nfs 2>/dev/null && mkdir -p /var/lib/nfs/{rpc_pipefs,v4recovery,sm,sm.bak}
mkdir -p "/lib/modules/$(uname -r)"
mount --bind "$(arg modules)" "/lib/modules/$(uname -r)"
ip link set lo up
ip addr add 127.0.0.1/8 dev lo 2>/dev/null
finish() {
  echo "guest: done"
  # A dead network mount would hold sync for ever.
  (sync &)
  sleep 1
  echo o >/proc/sysrq-trigger
  sleep 10
}
trap finish EXIT
echo "guest: kernel $(uname -r) $(uname -m)"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
for module in loop ext4 xfs btrfs vfat nls_cp437 nls_iso8859_1 fuse nfsd nfs nfsv3 nfsv4 cifs; do
  modprobe "$module" || echo "guest: no module $module"
done
