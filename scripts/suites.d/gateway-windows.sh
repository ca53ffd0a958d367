#!/usr/bin/env bash
# quorvex-gateway.exe under Wine, run by scripts/run-suites inside a private
# network namespace, with a wineserver started here: its imports (Windows'
# own DLLs and Quorvex.dll only); --demo as the docs show it, with a native
# mosquitto broker on 127.0.0.1:1883, read by curl (HTTP API), pymodbus
# (Modbus TCP), mosquitto_sub (MQTT) and the dashboard in Chromium; --reload --config from a second
# Wine process (the named event); the stop by Ctrl-C within 2 s with exit
# status 0; the Windows service: installed, started by the service manager
# (sc start), read by pymodbus and curl with a native quorvex-sim's unit,
# reloaded by PARAMCHANGE, stopped by sc stop with a clean stop line in its
# log file and its start and stop in the event log, a start that fails
# saying why in both with the service's exit status, uninstalled. Nothing to do when quick.
#
# Where Wine differs from Windows: a SIGTERM ends a Wine process at once
# (Wine has no console event for it), so the stop is asked with SIGINT,
# which Wine turns into the console's Ctrl-C event, as Windows does for
# Ctrl-C in a console. Services run under Wine's services.exe, which lives
# as long as the wineserver: wine-here.sh starts it persistent (-p). Wine's
# event log only traces what ReportEvent gets: the suite reads that trace;
# Wine's sc has no "control" command, so PARAMCHANGE is
# sent by a small program of the Windows build (quorvex_service_control).
set -uo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
quick=${QUORVEX_QUICK:-0}

. "$root/scripts/only-loopback.sh"
if [ "$quick" = 1 ]; then echo "gateway-windows: skipped (no Windows build when quick)"; exit 0; fi
exe=$out/windows/bin/quorvex-gateway.exe
if [ ! -f "$exe" ]; then
  echo "FAILED: $exe was not built (are the libraries in the cache? scripts/windows-deps)"; exit 1
fi
py=/usr/bin/python3
[ -x "$py" ] || py=python3

printf -- '--- the imports of %s\n' "${exe##*/}"
"$root/scripts/check-windows-imports" "$exe" || exit 1

work=$(mktemp -d)
broker="" gateway="" sim="" holder="" failed=0
cleanup() {
  # The holder's input stays open in the programs started after it: it is
  # ended, not waited for to end.
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [ -n "$gateway" ] && kill -INT "$gateway" 2>/dev/null && wait "$gateway" 2>/dev/null
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  [ -n "$broker" ] && kill "$broker" 2>/dev/null && wait "$broker" 2>/dev/null
  wine_here_stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; failed=1; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {  # port, pid: up to 30 s while the process runs
  local _
  for _ in $(seq 300); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# pymodbus: Modbus unit 1 on the port answers as online (input register 0
# is 1) within 10 s; prints the label and its first registers.
modbus_online() {  # port, label
  "$py" - "$1" "$2" <<'EOF'
import sys, time
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]))
assert c.connect(), "no connection"
deadline = time.monotonic() + 10
while True:
    r = c.read_input_registers(0, count=15, slave=1)
    if not r.isError() and r.registers[0] == 1:
        break
    assert time.monotonic() < deadline, "unit 1 is not online: %s" % r
    time.sleep(0.1)
print(sys.argv[2], "unit 1 online, input registers", r.registers[:4])
c.close()
EOF
}
wait_line() {  # text, file: up to 10 s
  local _
  for _ in $(seq 100); do grep -q -- "$1" "$2" && return 0; sleep 0.1; done
  return 1
}

printf -- '--- a mosquitto broker on 127.0.0.1:1883\n'
{
  [ "$(id -u)" = 0 ] && echo "user root"
  echo "persistence false"
  echo "listener 1883 127.0.0.1"
  echo "allow_anonymous true"
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker=$!
for _ in $(seq 100); do listening 1883 && break; sleep 0.1; done
listening 1883 || { cat "$work/mosquitto.log"; echo "FAILED: mosquitto does not listen"; exit 1; }

. "$root/scripts/wine-here.sh"
wine_here_start || exit 1
# Wine's services.exe takes the standard error and WINEDEBUG of the Wine
# process that starts it, and its services take them from it; Wine's event
# log only traces what ReportEvent gets. So a services.exe started here
# (after a restart of the wineserver: a fresh prefix's wineboot started one
# whose output is gone) writes the service's events to events.log. It lives
# while a program does: a cmd waiting for its input (a pipe that is never
# written) holds it to the end.
# Its event log service starts with it (before any other Wine program may
# start a services.exe of its own); when Wine's services do not start within
# 30 s, the wineserver is started again.
start_holder() {
  local _
  wine_here_start || return 1
  rm -f "$work/hold" && mkfifo "$work/hold" || return 1
  WINEDEBUG=-all,trace+eventlog,err+eventlog wine cmd <"$work/hold" >/dev/null 2>"$work/events.log" &
  holder=$!
  exec 7>"$work/hold"
  for _ in $(seq 300); do
    grep -q "starting Event Log Service" "$work/events.log" && return 0
    sleep 0.1
  done
  exec 7>&-
  kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  holder=""
  return 1
}
for attempt in 1 2 3; do
  start_holder && break
  tr -d '\r' <"$work/events.log" | tail -5
  echo "Wine's services did not start with the trace of the event log (attempt $attempt of 3)"
  [ $attempt = 3 ] && { echo "FAILED: Wine's services do not start"; exit 1; }
done

printf -- '--- %s --demo under Wine\n' "${exe##*/}"
(cd "$work" && exec wine "$exe" --demo --demo-units 2) >"$work/demo.out" 2>"$work/demo.log" &
gateway=$!
if ! wait_port 8080 "$gateway" || ! wait_port 1502 "$gateway"; then
  tr -d '\r' <"$work/demo.log"; echo "FAILED: the demo does not listen on 8080 and 1502"; exit 1
fi
token=$(tr -d '\r' <"$work/demo.log" | sed -n 's/^Dashboard: .*#token=\([0-9a-f]*\)$/\1/p')
[ -n "$token" ] || fail "no dashboard line with a token: $(tr -d '\r' <"$work/demo.log" | head -20)"

units=$(curl -sS --max-time 10 http://127.0.0.1:8080/api/units)
echo "$units" | "$py" -c 'import json,sys; d=json.load(sys.stdin); n=len(d["units"]); print("HTTP: %d units" % n); sys.exit(0 if n == 2 else 1)' \
  || fail "HTTP /api/units: $units"
code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X PUT \
  http://127.0.0.1:8080/api/units/1/outputs -H 'Content-Type: application/json' -d '{"value":1}')
[ "$code" = 401 ] || fail "a change without the token gets $code, not 401"

modbus_online 1502 "Modbus:" || fail "Modbus TCP (pymodbus)"

msg=$(timeout 15 mosquitto_sub -h 127.0.0.1 -p 1883 -t 'quorvex/demo/+/state' -C 1 -W 12 -v 2>&1)
case $msg in
  quorvex/demo/*) echo "MQTT: ${msg:0:100}" ;;
  *) fail "MQTT: no retained state under quorvex/demo: $msg" ;;
esac

# The dashboard in Debian's Chromium (headless, Selenium), with the token
# of the demo's address: every unit's card online, an output switched from
# the page reaches the unit (its Modbus coil changes).
QVX_TOKEN=$token QUORVEX_TEST_OUT=$work "$py" - "$root/tests/gateway_http" <<'EOF' \
  || fail "the dashboard in Chromium"
import os, shutil, sys, time
sys.path.insert(0, sys.argv[1])
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from pymodbus.client import ModbusTcpClient
from test_browser import start_browser
browser, profile = start_browser(1200, 900)
try:
    browser.get("http://127.0.0.1:8080/#token=" + os.environ["QVX_TOKEN"])
    wait = WebDriverWait(browser, 20)
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "article.card")) == 2)
    wait.until(lambda d: "2 of 2 units online" in d.find_element(By.ID, "summary").text)
    c = ModbusTcpClient("127.0.0.1", port=1502)
    assert c.connect()
    before = c.read_coils(0, count=8, slave=1).bits[1]
    card = browser.find_element(By.CSS_SELECTOR, 'article.card[data-unit="demo-press"]')
    card.find_element(By.CSS_SELECTOR, '[data-output="1"]').click()
    deadline = time.monotonic() + 10
    while True:
        r = c.read_coils(0, count=8, slave=1)
        if not r.isError() and r.bits[1] != before:
            break
        assert time.monotonic() < deadline, "output 1 of demo-press did not switch: %s" % r
        time.sleep(0.1)
    c.close()
    print("dashboard: 2 units online, output 1 switched from the page")
finally:
    browser.quit()
    shutil.rmtree(profile, ignore_errors=True)
EOF

t0=$(date +%s%N)
kill -INT "$gateway"
wait "$gateway"
rc=$?
gateway=""
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "Ctrl-C (SIGINT): exit status $rc after $ms ms"
[ $rc = 0 ] || fail "the demo ended with $rc after Ctrl-C"
[ $ms -lt 2000 ] || fail "the stop took $ms ms"
tr -d '\r' <"$work/demo.log" | grep -q "stopped: 2 units closed" || fail "no clean stop line"

printf -- '--- --reload --config under Wine\n'
cat >"$work/gateway.toml" <<'EOF'
[scan]
period_ms = 100

[modbus]
port = 1503

[[unit]]
host = "127.0.0.90"
name = "absent"
EOF
(cd "$work" && exec wine "$exe" --config gateway.toml) >/dev/null 2>"$work/run.log" &
gateway=$!
wait_port 1503 "$gateway" || fail "the gateway does not listen on 1503: $(tr -d '\r' <"$work/run.log")"
windows_file=$(winepath -w "$work/gateway.toml" 2>/dev/null | tr -d '\r')
reload=$(cd / && wine "$exe" --reload --config "$windows_file" 2>&1 | tr -d '\r')
echo "$reload"
case $reload in *"asked 1 gateway"*) ;; *) fail "--reload: $reload" ;; esac
wait_line "reload: reading" "$work/run.log" || fail "the gateway did not reload: $(tr -d '\r' <"$work/run.log")"
none=$(cd "$work" && wine "$exe" --reload --config none.toml 2>&1 | tr -d '\r')
case $none in *"no running quorvex-gateway"*) ;; *) fail "--reload of a file no gateway runs: $none" ;; esac
kill -INT "$gateway"
wait "$gateway"
rc=$?
gateway=""
[ $rc = 0 ] || fail "the gateway ended with $rc after Ctrl-C"

printf -- '--- the Windows service\n'
control=$out/windows/bin/quorvex_service_control.exe
"$out/native/bin/quorvex-sim" --units 1 --base 127.0.0.40 --no-broadcast >"$work/sim.out" 2>&1 &
sim=$!
wait_line "ready: 1 units" "$work/sim.out" || fail "quorvex-sim did not start: $(cat "$work/sim.out")"
cat >"$work/service.toml" <<'EOF'
[scan]
period_ms = 100

[modbus]
port = 1504

[http]
port = 8084

[log]
file = "service.log"

[[unit]]
host = "127.0.0.40"
name = "press"
EOF
service_state() { wine sc query quorvex-gateway 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p'; }
wait_state() {  # state: up to 30 s
  local _
  for _ in $(seq 150); do [ "$(service_state)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}
windows_file=$(winepath -w "$work/service.toml" 2>/dev/null | tr -d '\r')
(cd / && wine "$exe" --install-service --config "$windows_file") 2>&1 | tr -d '\r' \
  | grep -q "installed the service quorvex-gateway" || fail "--install-service"
key='HKLM\System\CurrentControlSet\Services\quorvex-gateway'
image=$(wine reg query "$key" /v ImagePath 2>/dev/null | tr -d '\r')
case $image in
  *'quorvex-gateway.exe" --service --config "'*'service.toml"'*) ;;
  *) fail "the service's command line: $image" ;;
esac
wine sc start quorvex-gateway >/dev/null 2>&1
if wait_state RUNNING && wait_port 1504 $$ && wait_port 8084 $$; then
  echo "service: running, Modbus on 1504 and HTTP on 8084"
  modbus_online 1504 "service: Modbus" || fail "the service's Modbus TCP (pymodbus)"
  curl -sS --max-time 10 http://127.0.0.1:8084/api/units | grep -q '"name":"press"' \
    || fail "the service's HTTP API"
  wine "$control" quorvex-gateway paramchange 2>&1 | tr -d '\r' | grep -q taken \
    || fail "PARAMCHANGE refused"
  if wait_line "reload: reading" "$work/service.log"; then
    echo "service: PARAMCHANGE reloaded it"
  else
    fail "PARAMCHANGE did not reload"
  fi
  wine sc stop quorvex-gateway >/dev/null 2>&1
  wait_state STOPPED || fail "sc stop: the service is $(service_state)"
  if wait_line "stopped: 1 units closed" "$work/service.log"; then
    echo "service: stopped by sc stop"
  else
    fail "no clean stop line"
  fi
  # The trace writes a backslash as two.
  for event in "started with ${windows_file//\\/\\\\}: 1 units" "stopped (exit status 0)"; do
    grep -qF "ReportEventW L\"$event\"" "$work/events.log" \
      || fail "no event \"$event\" in the event log: $(tr -d '\r' <"$work/events.log" | tail -5)"
  done
else
  fail "the service does not run: $(service_state)"
fi
# A start that fails (the Modbus port is the broker's) says why in the log
# and ends the service with its exit status 1.
sed -i 's/^port = 1504$/port = 1883/' "$work/service.toml"
wine sc start quorvex-gateway >/dev/null 2>&1
wait_state STOPPED || fail "a failing start: the service is $(service_state)"
if wait_line "cannot start: .*1883" "$work/service.log" \
   && wait_line "ReportEventW.*cannot start: .*1883" "$work/events.log"; then
  echo "service: a failed start is in its log and the event log"
else
  fail "a failed start says nothing: $(tr -d '\r' <"$work/events.log" | tail -5)"
fi
wine sc query quorvex-gateway 2>/dev/null | tr -d '\r' | grep -q "SERVICE_EXIT_CODE *: *1 " \
  || fail "a failed start's exit code: $(wine sc query quorvex-gateway 2>&1 | tr -d '\r')"
(cd / && wine "$exe" --uninstall-service) 2>&1 | tr -d '\r' | grep -q "removed the service" \
  || fail "--uninstall-service"
[ -z "$(service_state)" ] || fail "the service is still there after --uninstall-service"

if [ $failed = 1 ]; then
  printf -- '--- the demo'"'"'s log\n'; tr -d '\r' <"$work/demo.log" | tail -30
  printf -- '--- the gateway'"'"'s log\n'; tr -d '\r' <"$work/run.log" 2>/dev/null | tail -30
  printf -- '--- the service'"'"'s log\n'; tr -d '\r' <"$work/service.log" 2>/dev/null | tail -30
  echo "gateway-windows: FAILED"; exit 1
fi
echo "gateway-windows: the demo (HTTP, Modbus, MQTT, the dashboard), --reload, Ctrl-C and the service passed under Wine"
