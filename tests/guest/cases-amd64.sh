#!/bin/bash
# Inside the amd64 guest, as its first process, in the host's userland: the
# static binary's cases on every file system the guest's own kernel serves,
# NFS 4.2 and 3 and SMB 3 from servers in the guest among them. One line a
# case, "guest: PASS|FAIL ...", then "guest: done", and the guest powers off.
set -u
# shellcheck source=tests/guest/userland-amd64.sh
source "$(dirname "$0")/userland-amd64.sh"
# shellcheck source=tests/guest/cases.sh
source "$source_dir/tests/guest/cases.sh"
kestrom=$build_dir/kestrom

# image NAME TYPE MEGABYTES: a file system on a loop device at /mnt/NAME.
image() {
  truncate -s "$3M" "$tmpfs/$1.img"
  case $2 in
    xfs) mkfs.xfs -q -m reflink=1 "$tmpfs/$1.img" ;;
    btrfs) mkfs.btrfs -q "$tmpfs/$1.img" >/dev/null ;;
    vfat) mkfs.vfat "$tmpfs/$1.img" >/dev/null ;;
    *) mkfs.ext4 -q -F "$tmpfs/$1.img" ;;
  esac
  mkdir -p "/mnt/$1"
  mount -o loop "$tmpfs/$1.img" "/mnt/$1"
}
dirs() { mkdir -p "$1/a" "$1/b"; }

image ext4 ext4 256 && dirs /mnt/ext4 && place ext4 /mnt/ext4/a /mnt/ext4/b modes links holes reference
image xfs xfs 320 && dirs /mnt/xfs && place xfs /mnt/xfs/a /mnt/xfs/b modes links holes reference
image btrfs btrfs 256 && dirs /mnt/btrfs && place btrfs /mnt/btrfs/a /mnt/btrfs/b modes links holes reference
image fat vfat 64 && dirs /mnt/fat && place fat /mnt/fat/a /mnt/fat/b
dirs "$tmpfs/t" && place tmpfs "$tmpfs/t/a" "$tmpfs/t/b" modes links holes reference
mkdir -p /mnt/ovl-base/lower /mnt/ovl-base/upper /mnt/ovl-base/work /mnt/ovl
mount --bind /mnt/ext4 /mnt/ovl-base && mkdir -p /mnt/ovl-base/lower /mnt/ovl-base/upper /mnt/ovl-base/work &&
  mount -t overlay overlay -o lowerdir=/mnt/ovl-base/lower,upperdir=/mnt/ovl-base/upper,workdir=/mnt/ovl-base/work /mnt/ovl &&
  dirs /mnt/ovl && place overlayfs /mnt/ovl/a /mnt/ovl/b modes links holes reference
mkdir -p /mnt/9p && mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 share /mnt/9p &&
  dirs /mnt/9p && place 9p /mnt/9p/a /mnt/9p/b modes links holes reference
# With the page cache (cache=loose, as many virtual machines mount their
# shares, or mmap) 9p still sends every write to the host, and its fstatfs
# says the host's file system type: the copy is the loop's 128 KiB writes,
# eight for 1 MiB, with no sendfile. The share takes one mount at a time.
make_dense "$tmpfs/to-9p" 1048576
for cache in loose mmap; do
  umount /mnt/9p
  if ! mount -t 9p -o "trans=virtio,version=9p2000.L,msize=524288,cache=$cache" share /mnt/9p; then
    fail "9p-$cache mount"
    continue
  fi
  out=$(strace -f -qq -o /tmp/9p.trace -e trace=sendfile,write "$kestrom" "$tmpfs/to-9p" \
    /mnt/9p/written 2>/tmp/kestrom.err)
  status=$? err=$(cat /tmp/kestrom.err)
  if copied "9p-$cache" 128k-writes "$tmpfs/to-9p" /mnt/9p/written modes; then
    if grep -q sendfile /tmp/9p.trace || [ "$(grep -c 'write(.*) = 131072$' /tmp/9p.trace)" != 8 ]; then
      fail "9p-$cache 128k-writes: $(tr '\n' ' ' </tmp/9p.trace | cut -c 1-600)"
    else
      pass "9p-$cache 128k-writes"
    fi
  fi
  rm -f /mnt/9p/written
done
rm -f "$tmpfs/to-9p"

# NFS 4.2 and 3, served from an ext4 image in the guest; a second, small
# export for the full disk.
image nfsroot ext4 256 && image nfssmall ext4 16 && mkdir -p /mnt/nfsroot/small &&
  mount --bind /mnt/nfssmall /mnt/nfsroot/small
mkdir -p /proc/fs/nfsd && mount -t nfsd nfsd /proc/fs/nfsd
echo 10 >/proc/fs/nfsd/nfsv4gracetime
echo 10 >/proc/fs/nfsd/nfsv4leasetime
rpcbind -w 2>/dev/null || rpcbind
cat >/etc/exports <<END
/mnt/nfsroot 127.0.0.1(rw,no_root_squash,fsid=0,crossmnt,insecure,no_subtree_check)
/mnt/nfsroot/small 127.0.0.1(rw,no_root_squash,fsid=1,insecure,no_subtree_check)
END
exportfs -ra && rpc.mountd && rpc.nfsd 4 && sleep 11
mkdir -p /mnt/nfs42 /mnt/nfs3
if retry mount -t nfs -o vers=4.2 127.0.0.1:/ /mnt/nfs42; then
  dirs /mnt/nfs42 && place nfs4.2 /mnt/nfs42/a /mnt/nfs42/b modes links holes reference
  # The copy runs inside the server: copy_file_range moves every byte.
  make_dense /mnt/nfs42/a/server 4194304
  strace -f -qq -o /tmp/nfs.trace -e trace=copy_file_range "$kestrom" /mnt/nfs42/a/server /mnt/nfs42/b/server >/dev/null 2>&1
  if grep -q 'copy_file_range(.*) = 4194304' /tmp/nfs.trace && cmp -s /mnt/nfs42/a/server /mnt/nfs42/b/server; then
    pass "nfs4.2 server-side-copy"
  else
    fail "nfs4.2 server-side-copy: $(tr '\n' ' ' </tmp/nfs.trace)"
  fi
  make_dense "$tmpfs/big" 41943040
  run "$tmpfs/big" /mnt/nfs42/small/big
  failed "nfs4.2 full-export" "no space left on device"
  rm -f /mnt/nfs42/small/big "$tmpfs/big"
else
  fail "nfs4.2 mount"
fi
if retry mount -t nfs -o vers=3,nolock 127.0.0.1:/mnt/nfsroot /mnt/nfs3; then
  dirs /mnt/nfs3/v3 && place nfs3 /mnt/nfs3/v3/a /mnt/nfs3/v3/b modes links holes reference
else
  fail "nfs3 mount"
fi

# SMB 3, from smbd in the guest, as its guest user.
mkdir -p /mnt/smb
serve_smb /mnt/ext4/share
smb=(-t cifs //127.0.0.1/share -o "guest,vers=3.1.1,uid=0,gid=0,soft,echo_interval=2")
if retry mount "${smb[@]}" /mnt/smb; then
  # The client's st_blocks here says nothing of what the server allocated
  # (it reports the whole length for a file that is sparse on the server),
  # and cp(1) cannot copy a sparse file here at all (SEEK_DATA fails with
  # EIO): the bytes are held, the room is not measured.
  dirs /mnt/smb && place smb3 /mnt/smb/a /mnt/smb/b
else
  fail "smb3 mount"
fi

# The server gone in the middle of a large copy onto a soft mount: the run
# must end within a few of the mount's time-outs, with status 2 and the
# write's report, and never say "done.". The network is slowed and the
# client's dirty pages kept few, so that the copy is under way, not in the
# page cache, when the server goes.
#   server_gone NAME STOP MOUNT_ARGUMENTS...   mounted at /mnt/soft
server_gone() {
  name=$1 stop=$2 dir=/mnt/soft
  shift 2
  if ! retry mount "$@" "$dir"; then
    fail "$name mount"
    return
  fi
  "$kestrom" "$tmpfs/large" "$dir/large" >/tmp/gone.out 2>/tmp/gone.err &
  pid=$!
  for _ in $(seq 300); do
    [ "$(stat -c %s "$dir/large" 2>/dev/null || echo 0)" -gt 4194304 ] && break
    sleep 0.1
  done
  eval "$stop"
  stopped=$SECONDS
  for _ in $(seq 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid"
    wait "$pid"
    fail "$name still copying 120 s after the server went"
  else
    wait "$pid"
    status=$? out=$(cat /tmp/gone.out) err=$(cat /tmp/gone.err)
    echo "guest: $name ended $((SECONDS - stopped)) s after the server went: $(echo "$err" | head -1)"
    failed "$name" "panic: write $dir/large: "
  fi
  umount -f -l "$dir"
}
umount /mnt/nfs42 /mnt/nfs3 /mnt/smb
make_dense "$tmpfs/large" 167772160
tc qdisc add dev lo root tbf rate 100mbit burst 128kb latency 100ms
echo 8388608 >/proc/sys/vm/dirty_bytes
echo 4194304 >/proc/sys/vm/dirty_background_bytes
mkdir -p /mnt/soft
soft=soft,timeo=10,retrans=2
server_gone "nfs3 server-gone" "rpc.nfsd 0" -t nfs -o "vers=3,nolock,$soft" 127.0.0.1:/mnt/nfsroot
rpc.nfsd 4 && sleep 11
server_gone "nfs4.2 server-gone" "rpc.nfsd 0" -t nfs -o "vers=4.2,$soft" 127.0.0.1:/
server_gone "smb3 server-gone" "pkill -9 smbd" "${smb[@]}"

echo "guest: $failures failed"
