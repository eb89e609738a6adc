#!/bin/bash
# sendfile against the 128 KiB read/write loop where every write may be a
# request of its own, in Debian 12's amd64 kernel under qemu-system: 9p with
# cache=none, loose and mmap, NFS 3 and 4.2 served in the guest (as mounted by
# default and mounted sync), SMB 3 from smbd in the guest (by default and
# sync,cache=none) and a FUSE file system in python. The tools are the floor
# (bench/floor.c, the loop there) and its twin bench/sendfile.c, which differ
# in the way alone, then kestrom, cp, and cp followed by chmod 755, which is
# all of kestrom's work: on 9p with cache=loose the mode change writes the
# file's pages back before it answers, where cp alone leaves them for later.
# Run on the host, it builds the two static helpers beside the release
# binary and boots the guest into itself:
#   bench/guest-writes.sh [MIB [ROUNDS]]   (16 MiB, 5 rounds unless given)
# The guest prints a line a round and place, "writes: PLACE round N: TOOL MS
# ...", then for each place and tool the median over rounds of its time over
# the loop's in the same round. The guest's console is kept in
# build/release/guest-writes.log.
set -u
if [ $$ != 1 ]; then
  set -e
  root=$(cd "$(dirname "$0")/.." && pwd)
  build=$root/build/release
  gcc -O2 -static -o "$build/floor" "$root/bench/floor.c"
  gcc -O2 -static -o "$build/sendfile" "$root/bench/sendfile.c"
  printf '%s %s\n' "${1:-16}" "${2:-5}" >"$build/guest-writes.args"
  exec "$root/tests/guest/boot.sh" amd64 "$build/guest-cache" "$root" "$build" \
    "$build/guest-writes.log" "$root/bench/guest-writes.sh"
fi
# shellcheck source=tests/guest/userland-amd64.sh
source "$(dirname "$0")/../tests/guest/userland-amd64.sh"
read -r mib rounds <"$build_dir/guest-writes.args"
tools=(loop sendfile kestrom cp cp+chmod)
copy() {
  case $1 in
    loop) "$build_dir/floor" "$2" "$3" ;;
    sendfile) "$build_dir/sendfile" "$2" "$3" ;;
    kestrom) "$build_dir/kestrom" "$2" "$3" >/dev/null ;;
    cp) cp "$2" "$3" ;;
    cp+chmod) cp "$2" "$3" && chmod 755 "$3" ;;
  esac
}
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
# rounds PLACE DIR: the rounds onto DIR, the order of the tools rotating one
# place a round, then each tool's paired ratio against the loop.
rounds() {
  declare -A ratios=()
  for round in $(seq "$rounds"); do
    order=("${tools[@]:round % ${#tools[@]}}" "${tools[@]:0:round % ${#tools[@]}}")
    declare -A took=()
    line=()
    for tool in "${order[@]}"; do
      rm -f "$2/dst"
      sync
      start=$(date +%s%N)
      copy "$tool" "$tmpfs/src" "$2/dst"
      took[$tool]=$(ms "$start")
      line+=("$tool ${took[$tool]}")
      if [ "$round" = 1 ] && ! cmp -s "$tmpfs/src" "$2/dst"; then
        echo "writes: $1 $tool: not the source's bytes"
      fi
    done
    echo "writes: $1 round $round: ${line[*]}"
    for tool in "${tools[@]}"; do
      ratios[$tool]+=" $(awk -v t="${took[$tool]}" -v l="${took[loop]}" 'BEGIN { printf "%.3f", t / l }')"
    done
    unset took
  done
  rm -f "$2/dst"
  for tool in "${tools[@]:1}"; do
    # shellcheck disable=SC2086 # one ratio a word
    printf '%s\n' ${ratios[$tool]} | sort -n | awk -v p="$1" -v t="$tool" '{ r[NR] = $1 }
      END { printf "writes: %s: %s over the loop, paired: median %.2f, from %.2f to %.2f\n",
            p, t, (r[int((NR + 1) / 2)] + r[int(NR / 2) + 1]) / 2, r[1], r[NR] }'
  done
}
head -c $((mib * 1048576)) /dev/urandom >"$tmpfs/src"

# The share can be mounted once at a time, so each cache mode in turn.
mkdir -p /mnt/share9p
for cache in none loose mmap; do
  mount -t 9p -o "trans=virtio,version=9p2000.L,msize=524288,cache=$cache" share /mnt/share9p &&
    rounds "9p cache=$cache" /mnt/share9p
  umount /mnt/share9p
done

mkdir -p /mnt/fuse
python3 "$source_dir/tests/memory_fs.py" slow-writes /mnt/fuse 0 && rounds "FUSE (python)" /mnt/fuse
umount /mnt/fuse

truncate -s 256M "$tmpfs/nfs.img" && mkfs.ext4 -q -F "$tmpfs/nfs.img" && mkdir -p /mnt/nfsroot &&
  mount -o loop "$tmpfs/nfs.img" /mnt/nfsroot
serve_nfs /mnt/nfsroot
mkdir -p /mnt/nfs
for options in vers=3,nolock vers=3,nolock,sync vers=4.2 vers=4.2,sync; do
  export_path=/
  [ "${options#vers=3}" != "$options" ] && export_path=/mnt/nfsroot
  retry mount -t nfs -o "$options" "127.0.0.1:$export_path" /mnt/nfs && rounds "nfs $options" /mnt/nfs
  umount /mnt/nfs
done

mkdir -p /mnt/smb
serve_smb /mnt/nfsroot/share
for options in "" ,sync,cache=none; do
  retry mount -t cifs //127.0.0.1/share -o "guest,vers=3.1.1,uid=0,gid=0$options" /mnt/smb &&
    rounds "smb3${options:-, by default}" /mnt/smb
  umount /mnt/smb
done
