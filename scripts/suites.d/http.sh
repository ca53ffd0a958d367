#!/usr/bin/env bash
# quorvex-suite: alone
# The gateway's HTTP side, run by scripts/run-suites inside the private
# network namespace with QUORVEX_ROOT and QUORVEX_OUT set:
#  1. tests/gateway_http/test_api.py: the API through a real HTTP client
#     against the test bed (simulated units and the gateway in one process):
#     every route's errors, the token, TLS, events and their reconnection;
#     the history's routes (test_history.py) on a real SQLite file;
#  2. tests/gateway_http/test_browser.py: the dashboard in Debian's Chromium,
#     headless, driven by Selenium and chromedriver. Screenshots go to
#     build/http-test/.
set -uo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}

. "$root/scripts/only-loopback.sh"
testbed=$out/native/bin/quorvex-http-testbed
[ -x "$testbed" ] || { echo "FAILED: $testbed was not built"; exit 1; }
results=$out/http-test
rm -rf "$results"
mkdir -p "$results"
# Debian's python3 has python3-selenium (a python3 earlier on PATH may not).
py=/usr/bin/python3
failed=0
cd "$root/tests/gateway_http"
for suite in test_api test_faults test_history test_browser; do
  printf -- '--- %s\n' "$suite"
  if ! QUORVEX_HTTP_TESTBED=$testbed QUORVEX_GATEWAY=$out/native/bin/quorvex-gateway \
       QUORVEX_TEST_OUT=$results \
       timeout 600 "$py" -W ignore::ResourceWarning -m unittest -v "$suite"; then
    failed=1
  fi
done
ls "$results"/*.png 2>/dev/null
if [ $failed = 0 ]; then echo "http: all tests passed"; else echo "http: FAILED"; fi
exit $failed
