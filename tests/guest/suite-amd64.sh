#!/bin/bash
# Inside the amd64 guest, as its first process, in the host's userland: the
# release build's GoogleTest suites as they are, so that the kernel Debian 12
# ships passes what the build machine's kernel passes. One line a suite,
# "guest: PASS|FAIL suite NAME", with the failed tests' output before a FAIL.
set -u
# shellcheck source=tests/guest/userland-amd64.sh
source "$(dirname "$0")/userland-amd64.sh"
cd "$build_dir/tests" || exit 1
for suite in *_test; do
  started=$SECONDS
  if "./$suite" --gtest_brief=1 >"/tmp/$suite.out" 2>&1; then
    echo "guest: PASS suite $suite"
  else
    cat "/tmp/$suite.out"
    echo "guest: FAIL suite $suite: $(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "/tmp/$suite.out" | sort -u | paste -sd ' ')"
  fi
  echo "guest: $suite took $((SECONDS - started)) s"
done
