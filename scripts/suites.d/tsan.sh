#!/usr/bin/env bash
# Builds the library and the concurrency test with ThreadSanitizer (gcc,
# whose runtime also covers the shared library) in $QUORVEX_OUT/tsan and runs
# the test a few times: threads that search, connect, read and close at once
# against simulated units. Any report of ThreadSanitizer or a failing test
# fails the suite. Called by scripts/run-suites inside the private network
# namespace; with --build it only builds (scripts/test runs that step beside
# the other builds).
# quorvex-suite: build
set -uo pipefail
root=${QUORVEX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
out=${QUORVEX_OUT:-$root/build}
quick=${QUORVEX_QUICK:-0}
dir=$out/tsan
jobs=${QUORVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}
repeat=3
[ "$quick" = 1 ] && repeat=1

. "$root/scripts/only-loopback.sh"
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DQUORVEX_SANITIZE=thread \
  >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
ninja -C "$dir" -j "$jobs" quorvex_concurrency_tests >"$dir.build.log" 2>&1 \
  || { tail -50 "$dir.build.log"; exit 1; }
[ "${1:-}" = --build ] && exit 0

log=$dir.run.log
work=$(mktemp -d)
(cd "$work" && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  timeout 600 "$dir/bin/quorvex_concurrency_tests" --gtest_repeat=$repeat >"$log" 2>&1)
rc=$?
rm -rf "$work"
grep -E '^calls made|^\[==========\] .* ran|^\[  PASSED  \]|^\[  FAILED  \]' "$log"
if [ $rc -ne 0 ] || grep -q 'WARNING: ThreadSanitizer' "$log"; then
  grep -E 'WARNING: ThreadSanitizer' -A40 "$log" | head -120
  grep -E 'Failure' -A8 "$log" | head -40
  echo "ThreadSanitizer: FAILED (exit $rc)"
  exit 1
fi
echo "ThreadSanitizer: $repeat runs of the concurrency test, no report"
