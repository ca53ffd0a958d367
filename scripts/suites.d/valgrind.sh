#!/usr/bin/env bash
# Runs the end-to-end cases (and the unit cases of the socket helpers, the
# command channel, the Intel HEX reader and the robustness cases) of the
# native build in $QUORVEX_OUT/native under Valgrind's memcheck, one case per
# process, side by side (ctest, each case in a network namespace of its own).
# Any memcheck error, a definite leak or a failing case fails the suite.
# Called by scripts/run-suites inside a private network namespace; it keeps
# every processor it is given busy, so it runs after the lighter suites.
# quorvex-suite: heavy
set -uo pipefail
root=${QUORVEX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
out=${QUORVEX_OUT:-$root/build}
quick=${QUORVEX_QUICK:-0}
jobs=${QUORVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}
native=$out/native

. "$root/scripts/only-loopback.sh"
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
[ -x "$native/bin/quorvex_e2e_tests" ] || { echo "no native build in $native"; exit 1; }

cases='^e2e:|^unit:(Robust|TextWait|Sockets|CommandChannel|IntelHex)'
[ "$quick" = 1 ] && cases='^e2e:(RobustPeers|Discovery)|^unit:(Robust|TextWait)'

export QUORVEX_TEST_LAUNCHER="valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=30 -q"
QUORVEX_TEST_LAUNCHER=$(echo $QUORVEX_TEST_LAUNCHER)
# The socket helpers' cases hold measured waits to bounds: they run after the
# rest, four at a time, so that neither the other cases nor the heavy suites
# beside this one stretch their waits.
timed='^unit:SocketsTest\.'
log=$out/valgrind.log
ctest --test-dir "$native" -R "$cases" -E "$timed" -j "$jobs" --timeout 900 --output-on-failure \
  --no-tests=error >"$log" 2>&1
rc=$?
if [ "$quick" != 1 ]; then
  ctest --test-dir "$native" -R "$timed" -j 4 --timeout 900 --output-on-failure \
    --no-tests=error >>"$log" 2>&1 || rc=1
fi
ran=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | awk '{ n += $1 } END { print n + 0 }')
if [ $rc -ne 0 ]; then
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { show = ($0 ~ /\*\*\*|Not Run/) }
       show' "$log" | grep -E '^==[0-9]+==|Test +#|Failure|FAILED' -A3 | head -150
  sed -n '/The following tests FAILED/,$p' "$log"
  echo "valgrind memcheck: FAILED (log: $log)"
  exit 1
fi
echo "valgrind memcheck: ${ran:-0} cases, no error"
