# The guest cases, in POSIX sh so that busybox runs them too. Sourced by the
# guest's first process, which sets kestrom (the binary) and tmpfs (a tmpfs
# of the guest's own); each case prints one line:
#   guest: PASS|FAIL PLACE CASE [why]
# shellcheck shell=sh
# shellcheck disable=SC2154 # kestrom and tmpfs come from the sourcing script

failures=0
pass() { echo "guest: PASS $*"; }
fail() {
  echo "guest: FAIL $*"
  failures=$((failures + 1))
}

# Random bytes, and a file of 8 MiB with 64 KiB of data at 0 and at 4 MiB.
make_dense() { head -c "$2" /dev/urandom >"$1"; }
make_sparse() {
  rm -f "$1"
  truncate -s 8M "$1"
  head -c 65536 /dev/urandom | dd of="$1" conv=notrunc 2>/dev/null
  head -c 65536 /dev/urandom | dd of="$1" bs=65536 seek=64 conv=notrunc 2>/dev/null
}
blocks() { stat -c %b "$1"; }

# run SRC DST: the run's stdout, stderr and status in $out, $err, $status.
run() {
  out=$("$kestrom" "$1" "$2" 2>/tmp/kestrom.err)
  status=$?
  err=$(cat /tmp/kestrom.err)
}

# copied PLACE CASE SRC DST MODES [BEFORE]: the run from SRC to DST succeeded
# and DST reads as SRC did (as BEFORE, a copy of it, where they are one file).
copied() {
  if [ "$status" != 0 ]; then
    fail "$1 $2 status $status: $(echo "$err" | head -1)"
  elif [ "$out" != "Copying $3 to $4 ...  done." ]; then
    fail "$1 $2 stdout: $out"
  elif ! cmp -s "${6:-$3}" "$4"; then
    fail "$1 $2 the bytes differ"
  elif [ "$5" = modes ] && [ "$(stat -c %a "$4")" != 755 ]; then
    fail "$1 $2 mode $(stat -c %a "$4")"
  else
    return 0
  fi
  return 1
}

# place NAME SRC_DIR DST_DIR [modes] [links] [holes] [reference]: the table of
# cases for one file system. modes: it keeps modes; links: it has hard links;
# holes: the room a file takes can be measured here, and no more than the
# source's may be taken; reference: cp --sparse=auto says how much room a
# copy of the sparse file may take instead.
place() {
  name=$1 from=$2 to=$3
  shift 3
  modes=no links=no holes=no reference=no
  for flag in "$@"; do eval "$flag=$flag"; done
  make_dense "$from/dense" 3145728
  make_sparse "$from/sparse"
  run "$from/dense" "$to/dense.copy"
  copied "$name" dense "$from/dense" "$to/dense.copy" "$modes" && pass "$name dense"
  run "$from/sparse" "$to/sparse.copy"
  if copied "$name" sparse "$from/sparse" "$to/sparse.copy" "$modes"; then
    most=$(blocks "$from/sparse")
    if [ "$reference" = reference ]; then
      cp --sparse=auto "$from/sparse" "$to/sparse.cp"
      most=$(blocks "$to/sparse.cp")
      rm -f "$to/sparse.cp"
    fi
    # 64 KiB of slack in 512-byte blocks, for a file system's own rounding.
    if [ "$holes" = holes ] && [ "$(blocks "$to/sparse.copy")" -gt $((most + 128)) ]; then
      fail "$name sparse takes $(blocks "$to/sparse.copy") blocks where $most do"
    else
      pass "$name sparse"
    fi
  fi
  make_dense "$to/longer" 10485760
  run "$from/dense" "$to/longer"
  copied "$name" "onto-longer" "$from/dense" "$to/longer" "$modes" && pass "$name onto-longer"
  cp "$from/dense" /tmp/dense.before
  run "$from/dense" "$from/dense"
  if copied "$name" "onto-itself" "$from/dense" "$from/dense" "$modes" /tmp/dense.before; then
    pass "$name onto-itself"
  fi
  if [ "$links" = links ]; then
    ln -f "$from/sparse" "$from/sparse.link"
    before=$(blocks "$from/sparse")
    cp "$from/sparse" /tmp/sparse.before
    run "$from/sparse" "$from/sparse.link"
    if copied "$name" "onto-a-hard-link" "$from/sparse" "$from/sparse.link" "$modes" /tmp/sparse.before; then
      if [ "$(blocks "$from/sparse")" = "$before" ]; then
        pass "$name onto-a-hard-link"
      else
        fail "$name onto-a-hard-link the allocation changed"
      fi
    fi
  fi
  run "$from/dense" "$tmpfs/into-tmpfs"
  copied "$name" "into-tmpfs" "$from/dense" "$tmpfs/into-tmpfs" modes && pass "$name into-tmpfs"
  make_dense "$tmpfs/from-tmpfs" 1048577
  run "$tmpfs/from-tmpfs" "$to/from-tmpfs"
  copied "$name" "out-of-tmpfs" "$tmpfs/from-tmpfs" "$to/from-tmpfs" "$modes" && pass "$name out-of-tmpfs"
  rm -f "$from"/dense "$from"/sparse "$from"/sparse.link "$to"/*.copy "$to"/longer \
    "$to"/from-tmpfs "$tmpfs/into-tmpfs" "$tmpfs/from-tmpfs" /tmp/*.before
}

# A run that must fail: status 2, REPORT in the first line of stderr, no done.
failed() {
  name=$1 report=$2
  if [ "$status" != 2 ]; then
    fail "$name status $status"
  elif [ "$(echo "$err" | head -1 | grep -c -F "$report")" != 1 ]; then
    fail "$name report: $(echo "$err" | head -1)"
  elif echo "$out" | grep -q "done\."; then
    fail "$name said done."
  else
    pass "$name"
  fi
}
