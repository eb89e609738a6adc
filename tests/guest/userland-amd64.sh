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
# A server in the guest may take a while to answer, more so on a busy host.
retry() {
  for _ in $(seq 30); do "$@" 2>/dev/null && return 0; sleep 1; done
  "$@"
}
# serve_nfs DIR: nfsd in the guest exporting DIR to itself, as NFS 4's root
# and by its path for NFS 3.
serve_nfs() {
  mkdir -p /proc/fs/nfsd && mount -t nfsd nfsd /proc/fs/nfsd
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  rpcbind -w 2>/dev/null || rpcbind
  echo "$1 127.0.0.1(rw,no_root_squash,fsid=0,insecure,no_subtree_check)" >/etc/exports
  exportfs -ra && rpc.mountd && rpc.nfsd 4 && sleep 11
}
# serve_smb DIR: smbd in the guest sharing DIR as "share" to its guest user.
serve_smb() {
  mkdir -p /tmp/smb "$1"
  cat >/tmp/smb/smb.conf <<END
[global]
  map to guest = Bad User
  server min protocol = SMB3
  pid directory = /tmp/smb
  lock directory = /tmp/smb
  state directory = /tmp/smb
  cache directory = /tmp/smb
  private dir = /tmp/smb
  ncalrpc dir = /tmp/smb
  log file = /tmp/smb/log
  disable spoolss = yes
  load printers = no
[share]
  path = $1
  read only = no
  guest ok = yes
  force user = root
END
  smbd -D -s /tmp/smb/smb.conf
}
