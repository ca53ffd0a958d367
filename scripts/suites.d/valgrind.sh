#!/usr/bin/env bash
# Runs the end-to-end suite (and the unit tests of the socket helpers, the
# command channel, the Intel HEX reader and the robustness cases) once under
# Valgrind's memcheck, against the native build in $QUORVEX_OUT/native. Any
# memcheck error, a definite leak or a failing test fails the suite. Called
# by scripts/run-suites inside the private network namespace.
set -uo pipefail
root=${QUORVEX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
out=${QUORVEX_OUT:-$root/build}
quick=${QUORVEX_QUICK:-0}
bin=$out/native/bin

if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" != "lo" ]; then
  echo "refusing to run: this is not a private network namespace"; exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
[ -x "$bin/quorvex_e2e_tests" ] || { echo "no native build in $out/native"; exit 1; }

e2e_filter='*'
unit_filter='Robust*:TextWait*:Sockets*:CommandChannel*:IntelHex*'
if [ "$quick" = 1 ]; then
  e2e_filter='RobustPeers*:DiscoveryTest.*'
  unit_filter='Robust*:TextWait*'
fi

failed=0
ran=0
run() {  # label, filter, executable
  local label=$1 filter=$2 exe=$3 log=$out/valgrind.$1.log work
  work=$(mktemp -d)
  printf '\n=== valgrind %s (%s)\n' "$label" "$filter"
  (cd "$work" && timeout 900 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=30 -q \
      "$exe" --gtest_filter="$filter" >"$log" 2>&1)
  local rc=$?
  rm -rf "$work"
  grep -E '^\[==========\] .* ran|^\[  PASSED  \]|^\[  FAILED  \]' "$log"
  if [ $rc -ne 0 ]; then
    grep -E '^==[0-9]+==' "$log" | head -80
    grep -E 'Failure' -A8 "$log" | head -60
    echo "$label: FAILED (exit $rc)"
    failed=1
  fi
  ran=$((ran + $(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' "$log" | head -1)))
}

run e2e "$e2e_filter" "$bin/quorvex_e2e_tests"
run unit "$unit_filter" "$bin/quorvex_unit_tests"
[ $failed = 0 ] && echo "valgrind memcheck: $ran tests, no error" || echo "valgrind memcheck: FAILED"
exit $failed
