#!/usr/bin/env bash
# The gateway's program suite, run by scripts/run-suites inside the private
# network namespace with QUORVEX_ROOT and QUORVEX_OUT set: tests/gateway_cli
# (Python unittest) against the real quorvex-gateway of build/native, with
# quorvex-sim as a separate process, pymodbus as the Modbus client and the
# gateway's metrics page read over HTTP. The gateway's gtest suite
# (quorvex_gateway_tests) runs with the native suites.
set -uo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}

. "$root/scripts/only-loopback.sh"
if [ ! -x "$out/native/bin/quorvex-gateway" ]; then
  echo "FAILED: $out/native/bin/quorvex-gateway was not built"; exit 1
fi
# Debian's python3 (python3-pymodbus), whatever python3 the PATH finds first.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work=$(mktemp -d)
if (cd "$work" && QUORVEX_OUT=$out timeout 600 "$py" -m unittest discover -s "$root/tests/gateway_cli" -v); then
  rm -rf "$work"
  echo "gateway: all tests passed"
else
  rm -rf "$work"
  echo "gateway: FAILED"
  exit 1
fi
