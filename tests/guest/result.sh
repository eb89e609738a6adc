#!/bin/sh
# One guest case's CTest result, read from the guest's console log:
#   result.sh LOG CASE
# It passes where the guest printed "guest: PASS CASE"; otherwise it prints
# what the guest said of the case, or that it said nothing.
grep -qxF "guest: PASS $2" "$1" && exit 0
grep -F "guest: FAIL $2" "$1" || echo "the guest gave no result for $2: see $1"
exit 1
