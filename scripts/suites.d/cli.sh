#!/usr/bin/env bash
# The command-line tool's suite, run by scripts/run-suites inside the private
# network namespace with QUORVEX_ROOT, QUORVEX_OUT and QUORVEX_QUICK set:
#  1. tests/cli (Python unittest): the real quorvex binary of build/native
#     against quorvex-sim: output, JSON, exit status, error lines, watch,
#     firmware progress, usage errors that stay off the network, the demo;
#  2. unless quick, and when build/windows has it: quorvex.exe demo under
#     Wine, with a wineserver started here, inside the namespace, and Wine's
#     services started before it.
set -uo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
quick=${QUORVEX_QUICK:-0}

. "$root/scripts/only-loopback.sh"

failed=0

printf -- '--- tests/cli against %s\n' "$out/native/bin/quorvex"
if ! QUORVEX_CLI=$out/native/bin/quorvex QUORVEX_SIM=$out/native/bin/quorvex-sim \
     timeout 900 python3 -m unittest discover -s "$root/tests/cli" -v; then
  failed=1
fi

exe=$out/windows/bin/quorvex.exe
if [ "$quick" = 0 ] && [ -d "$out/windows" ]; then
  printf -- '--- quorvex.exe demo under Wine\n'
  if [ ! -e "$exe" ]; then
    echo "FAILED: $exe was not built"; exit 1
  fi
  . "$root/scripts/wine-here.sh"
  wine_here_ready || exit 1
  work=$(mktemp -d)
  run_demo() { (cd "$work" && timeout 120 wine "$exe" demo) >"$work/demo.log" 2>&1; }
  run_demo
  rc=$?
  # The demo's first line comes before it touches the network: a run that
  # ended without it was not started by Wine, and is started once more in a
  # new wineserver.
  if [ $rc != 0 ] && ! grep -q '^Quorvex demo' "$work/demo.log"; then
    cat "$work/demo.log"
    echo "quorvex.exe ended with $rc under Wine before printing its first line; starting it again"
    wine_here_ready || exit 1
    run_demo
    rc=$?
  fi
  if [ $rc = 0 ] && grep -q 'demo finished: all 9 steps succeeded' "$work/demo.log"; then
    cat "$work/demo.log"
    echo "quorvex.exe demo: ok"
  else
    cat "$work/demo.log"
    echo "FAILED: quorvex.exe demo under Wine"
    failed=1
  fi
  rm -rf "$work"
  wine_here_stop || true
fi

if [ $failed = 0 ]; then echo "cli: all tests passed"; else echo "cli: FAILED"; fi
exit $failed
