#!/usr/bin/env bash
# The command-line tool's suite, run by scripts/run-suites inside the private
# network namespace with QUORVEX_ROOT, QUORVEX_OUT and QUORVEX_QUICK set:
#  1. tests/cli (Python unittest): the real quorvex binary of build/native
#     against quorvex-sim: output, JSON, exit status, error lines, watch,
#     firmware progress, usage errors that stay off the network, the demo;
#  2. unless quick, and when build/windows has it: quorvex.exe demo under
#     Wine, with a wineserver started here, inside the namespace.
set -uo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
quick=${QUORVEX_QUICK:-0}

if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" != "lo" ]; then
  echo "refusing to run: this is not a private network namespace"; exit 1
fi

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
  export WINEPREFIX=${WINEPREFIX:-$out/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The wineserver of this prefix must run here: its sockets are the
  # program's, and in another namespace they would reach the real network.
  server=$(printf 'server-%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX"))
  server_pid() {  # the wineserver of this prefix: its working directory is its server directory
    local pid
    for pid in $(pgrep wineserver); do
      [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$server" ] && echo "$pid"
    done
  }
  wineserver -k 2>/dev/null || true
  for _ in $(seq 100); do [ -z "$(server_pid)" ] && break; sleep 0.1; done
  [ -d "$WINEPREFIX" ] || timeout 300 wine wineboot --init >/dev/null 2>&1
  wineserver -p5
  ws=""
  for _ in $(seq 100); do ws=$(server_pid); [ -n "$ws" ] && break; sleep 0.1; done
  if [ -z "$ws" ] || [ "$(readlink "/proc/$ws/ns/net")" != "$(readlink /proc/self/ns/net)" ]; then
    echo "FAILED: the wineserver of $WINEPREFIX is not in this network namespace"
    wineserver -k 2>/dev/null
    exit 1
  fi
  work=$(mktemp -d)
  if (cd "$work" && timeout 300 wine "$exe" demo) >"$work/demo.log" 2>&1 \
     && grep -q 'demo finished: all 9 steps succeeded' "$work/demo.log"; then
    cat "$work/demo.log"
    echo "quorvex.exe demo: ok"
  else
    cat "$work/demo.log"
    echo "FAILED: quorvex.exe demo under Wine"
    failed=1
  fi
  rm -rf "$work"
  wineserver -k 2>/dev/null || true
fi

if [ $failed = 0 ]; then echo "cli: all tests passed"; else echo "cli: FAILED"; fi
exit $failed
