#!/bin/bash
# Inside the amd64 guest (tests/guest/boot.sh amd64 ... bench/guest-writes.sh):
# where every write may be a request of its own (9p with cache=none, NFS 3
# and 4.2 and SMB 3 mounted sync), sendfile's 64 KiB pieces against the
# 128 KiB loop. kestrom takes sendfile across file system types; the floor
# (bench/floor.c, built static beside the binary as floor) takes the loop
# there. Prints one line a round and file system: "writes: PLACE kestrom MS
# floor MS".
set -u
# shellcheck source=tests/guest/userland-amd64.sh
source "$(dirname "$0")/../tests/guest/userland-amd64.sh"
kestrom=$build_dir/kestrom
floor=$build_dir/floor
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
# rounds PLACE DIR: five rounds of 16 MiB, the tools' order alternating.
rounds() {
  for round in 1 2 3 4 5; do
    times=()
    for tool in kestrom floor; do
      [ $((round % 2)) = 0 ] && tool=$([ "$tool" = kestrom ] && echo floor || echo kestrom)
      rm -f "$2/dst"
      sync
      start=$(date +%s%N)
      if [ "$tool" = kestrom ]; then "$kestrom" "$tmpfs/src" "$2/dst" >/dev/null; else "$floor" "$tmpfs/src" "$2/dst"; fi
      times+=("$tool $(ms "$start")")
      cmp -s "$tmpfs/src" "$2/dst" || echo "writes: $1 $tool: not the source's bytes"
    done
    echo "writes: $1 round $round: ${times[*]}"
  done
}
head -c 16777216 /dev/urandom >"$tmpfs/src"

mkdir -p /mnt/share9p && mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=none share /mnt/share9p &&
  rounds "9p cache=none" /mnt/share9p

truncate -s 256M "$tmpfs/nfs.img" && mkfs.ext4 -q -F "$tmpfs/nfs.img" && mkdir -p /mnt/nfsroot &&
  mount -o loop "$tmpfs/nfs.img" /mnt/nfsroot
serve_nfs /mnt/nfsroot
mkdir -p /mnt/nfs3 /mnt/nfs42
retry mount -t nfs -o vers=3,nolock,sync 127.0.0.1:/mnt/nfsroot /mnt/nfs3 && rounds "nfs3 sync" /mnt/nfs3
retry mount -t nfs -o vers=4.2,sync 127.0.0.1:/ /mnt/nfs42 && rounds "nfs4.2 sync" /mnt/nfs42

mkdir -p /mnt/smb
serve_smb /mnt/nfsroot/share
retry mount -t cifs //127.0.0.1/share -o guest,vers=3.1.1,uid=0,gid=0,sync,cache=none /mnt/smb &&
  rounds "smb3 sync cache=none" /mnt/smb
