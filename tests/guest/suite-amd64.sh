#!/bin/bash
# Inside the amd64 guest, as its first process, in the host's userland: the
# release build's GoogleTest suites as they are, so that the kernel Debian 12
# ships passes what the build machine's kernel passes. One line a suite,
# "guest: PASS|FAIL suite NAME", with the failed tests' output before a FAIL.
set -u
# shellcheck source=tests/guest/userland-amd64.sh
source "$(dirname "$0")/userland-amd64.sh"
cd "$build_dir/tests" || exit 1
run_suite() {
  started=$SECONDS
  if "./$1" --gtest_brief=1 >"/tmp/$1.out" 2>&1; then
    echo "guest: PASS suite $1"
  else
    cat "/tmp/$1.out"
    echo "guest: FAIL suite $1: $(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "/tmp/$1.out" | sort -u | paste -sd ' ')"
  fi
  echo "guest: $1 took $((SECONDS - started)) s"
}
# Two at a time, one for each of the guest's processors: the suites keep
# their test directories, mounts and loop devices apart, as under ctest -j.
# Two suites ask the guest's kernel nothing of their own: the simulation
# answers every call of the engine itself, and the matrix's faults are
# strace's, on paths whose real answers the other suites hold here; under
# emulation its 653 traced runs alone outlast the rest together.
for suite in *_test; do
  case $suite in simulation_test | matrix_test) continue ;; esac
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
  run_suite "$suite" &
done
wait
