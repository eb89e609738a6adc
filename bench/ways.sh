#!/bin/bash
# sendfile against the 128 KiB read/write loop across file system types on
# this machine, where copy_file_range declines: bench/sendfile.c and the floor
# (bench/floor.c), which differ in the way alone, from a cached source onto a
# missing destination, a sync (untimed) before each run. The order of the two
# alternates round by round; each round's sendfile time over its loop time is
# its paired ratio, and the median of those is the figure, since absolute
# times here swing several-fold from run to run.
#   bench/ways.sh [ROUNDS [MIB]]   (9 rounds of 1024 MiB unless given)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KESTROM_WAYS_NAMESPACE:-}" != 1 ]; then
  exec env KESTROM_WAYS_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi
rounds=${1:-9} mib=${2:-1024}
scratch=$(mktemp -d "$PWD/bench/.ways.XXXXXX")
cleanup() {
  umount "$scratch/tmpfs" "$scratch/xfs" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
gcc -O2 -static -o "$scratch/loop" bench/floor.c
gcc -O2 -static -o "$scratch/sendfile" bench/sendfile.c
mkdir -p "$scratch/ext4" "$scratch/tmpfs" "$scratch/xfs"
mount -t tmpfs -o size=$((mib * 2 + 64))m tmpfs "$scratch/tmpfs"
truncate -s $((mib * 2 + 1024))M "$scratch/xfs.img"
mkfs.xfs -q -m reflink=1 "$scratch/xfs.img"
mount -o loop "$scratch/xfs.img" "$scratch/xfs"
for place in ext4 tmpfs xfs; do
  head -c $((mib * 1048576)) /dev/urandom >"$scratch/$place/src"
done
# pair FROM TO: the rounds of one pair, one line each, then the summary. Wall
# and CPU time (user and system) both, in ms: the copy is the kernel's work,
# and its CPU time swings less than the wall's.
pair() {
  walls=() cpus=()
  for round in $(seq "$rounds"); do
    order=(loop sendfile)
    [ $((round % 2)) = 0 ] && order=(sendfile loop)
    declare -A wall=() cpu=()
    for tool in "${order[@]}"; do
      rm -f "$scratch/$2/dst"
      sync
      times=$({ time "$scratch/$tool" "$scratch/$1/src" "$scratch/$2/dst"; } 2>&1)
      read -r real user system <<<"$times"
      wall[$tool]=$(awk -v t="$real" 'BEGIN { printf "%d", t * 1000 }')
      cpu[$tool]=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", (u + s) * 1000 }')
      if [ "$round" = 1 ] && ! cmp -s "$scratch/$1/src" "$scratch/$2/dst"; then
        echo "ways: $1→$2 $tool: not the source's bytes" >&2
        exit 1
      fi
    done
    walls+=("$(awk -v s="${wall[sendfile]}" -v l="${wall[loop]}" 'BEGIN { printf "%.3f", s / l }')")
    cpus+=("$(awk -v s="${cpu[sendfile]}" -v l="${cpu[loop]}" 'BEGIN { printf "%.3f", s / l }')")
    echo "ways: $1→$2 round $round (${order[*]}): sendfile ${wall[sendfile]} ms (CPU ${cpu[sendfile]}), loop ${wall[loop]} ms (CPU ${cpu[loop]}), paired ${walls[-1]} (CPU ${cpus[-1]})"
    unset wall cpu
  done
  rm -f "$scratch/$2/dst"
  summary "$1→$2 wall" "${walls[@]}"
  summary "$1→$2 CPU" "${cpus[@]}"
}
# summary WHAT RATIOS...: their median and range.
summary() {
  what=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v p="$what" '{ r[NR] = $1 }
    END { printf "ways: %s, sendfile over the loop, paired: median %.3f, from %.3f to %.3f, %d rounds\n",
          p, (r[int((NR + 1) / 2)] + r[int(NR / 2) + 1]) / 2, r[1], r[NR], NR }'
}
TIMEFORMAT='%3R %3U %3S'
pair ext4 tmpfs
pair tmpfs xfs
pair xfs ext4
