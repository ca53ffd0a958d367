# Sourced by the suites that run a Windows program under Wine in their own
# network namespace. Wine creates a program's sockets in its wineserver, so
# the wineserver of $WINEPREFIX must run in this namespace; in another one
# the program's sockets would reach the real network.
#   wine_here_start  ends a wineserver of the prefix that runs elsewhere,
#                    makes the prefix when it is missing, starts its
#                    wineserver here (it ends 5 s after the last program)
#                    and checks that it runs here
#   wine_here_warm   starts Wine's own services (services.exe, the device
#                    manager, explorer) with a program that does nothing, so
#                    that the program under test is not the first one: the
#                    first program of a wineserver waits for them, and they
#                    write to its standard error (one that crashed while
#                    starting left the program waiting with no line printed);
#                    when they do not start, the wineserver is started again
#   wine_here_ready  wine_here_start, then wine_here_warm
#   wine_here_stop   ends it
# Each prints a line and returns non-zero on failure.
export WINEPREFIX=${WINEPREFIX:-${QUORVEX_OUT:?}/wineprefix} WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="

wine_here_server() {  # the prefix's wineserver: its working directory is its server directory
  local server pid
  [ -d "$WINEPREFIX" ] || return 0
  server=$(printf 'server-%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX"))
  for pid in $(pgrep wineserver); do
    [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$server" ] && echo "$pid"
  done
}

wine_here_stop() {
  wineserver -k 2>/dev/null
  local _
  for _ in $(seq 100); do [ -z "$(wine_here_server)" ] && return 0; sleep 0.1; done
  echo "FAILED: the wineserver of $WINEPREFIX does not stop"
  return 1
}

wine_here_start() {
  wine_here_stop || return 1
  [ -d "$WINEPREFIX" ] || timeout 300 wine wineboot --init >/dev/null 2>&1
  wineserver -p5
  local ws="" _
  for _ in $(seq 100); do ws=$(wine_here_server); [ -n "$ws" ] && break; sleep 0.1; done
  if [ -z "$ws" ] || [ "$(readlink "/proc/$ws/ns/net")" != "$(readlink /proc/self/ns/net)" ]; then
    echo "FAILED: the wineserver of $WINEPREFIX is not in this network namespace"
    wineserver -k 2>/dev/null
    return 1
  fi
}

wine_here_ready() { wine_here_start && wine_here_warm; }

wine_here_warm() {
  local _
  for _ in 1 2 3; do
    timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1 && return 0
    echo "Wine's services did not start: the wineserver of $WINEPREFIX is started again"
    wine_here_start || return 1
  done
  echo "FAILED: Wine's services do not start in $WINEPREFIX"
  return 1
}
