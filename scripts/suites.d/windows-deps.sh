#!/usr/bin/env bash
# The gateway's Windows libraries (scripts/windows-deps), run by
# scripts/run-suites inside a private network namespace: checks that the
# test program of build/windows imports only Windows' own DLLs, makes
# certificates with openssl, starts a native mosquitto broker (plain and TLS
# listeners on 127.0.0.1), and runs the program under Wine with a wineserver
# started here: OpenSSL, libmodbus, libmosquitto, SQLite, cpp-httplib, toml++
# and nlohmann-json, each for real, and the gateway's verification of the
# broker against the Windows certificate store (tests/windows_deps). Nothing
# to do when quick.
set -uo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
quick=${QUORVEX_QUICK:-0}

. "$root/scripts/only-loopback.sh"
if [ "$quick" = 1 ]; then echo "windows-deps: skipped (no Windows build when quick)"; exit 0; fi
exe=$out/windows/bin/quorvex_windows_deps_tests.exe
if [ ! -f "$exe" ]; then
  echo "FAILED: $exe was not built (are the libraries in the cache? scripts/windows-deps)"; exit 1
fi

printf -- '--- the imports of %s\n' "${exe##*/}"
"$root/scripts/check-windows-imports" "$exe" || exit 1

work=$(mktemp -d)
broker=""
cleanup() {
  [ -n "$broker" ] && kill "$broker" 2>/dev/null && wait "$broker" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf -- '--- certificates (openssl) and a mosquitto broker\n'
certs=$work/certs
mkdir -p "$certs"
(
  cd "$certs" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvx-ca -keyout ca.key -out ca.crt &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout other.key -out other.crt &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1\n' >san.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile san.ext -out server.crt &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvx-root -keyout root.key -out root.crt &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=qvx-intermediate -keyout inter.key -out inter.csr &&
    printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' >inter.ext &&
    openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 \
      -extfile inter.ext -out inter.crt &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr &&
    openssl x509 -req -in leaf.csr -CA inter.crt -CAkey inter.key -CAcreateserial -days 2 \
      -extfile san.ext -out leaf.crt
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; echo "FAILED: openssl"; exit 1; }
chmod 755 "$work" "$certs" && chmod 644 "$certs"/*

plain=1883 tls=8883
{
  [ "$(id -u)" = 0 ] && echo "user root"
  echo "per_listener_settings true"
  echo "persistence false"
  echo "listener $plain 127.0.0.1"
  echo "allow_anonymous true"
  echo "listener $tls 127.0.0.1"
  echo "allow_anonymous true"
  echo "cafile $certs/ca.crt"
  echo "certfile $certs/server.crt"
  echo "keyfile $certs/server.key"
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker=$!
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 100); do
  listening $plain && listening $tls && break
  kill -0 "$broker" 2>/dev/null || break
  sleep 0.1
done
if ! listening $plain || ! listening $tls; then
  cat "$work/mosquitto.log"; echo "FAILED: mosquitto does not listen on $plain and $tls"; exit 1
fi

printf -- '--- %s under Wine\n' "${exe##*/}"
. "$root/scripts/wine-here.sh"
wine_here_ready || exit 1
windows_certs=$(winepath -w "$certs" 2>/dev/null | tr -d '\r')
failed=0
(cd "$work" && QVX_TEST_CERTS=$windows_certs QVX_TEST_BROKER_PORT=$plain QVX_TEST_BROKER_TLS_PORT=$tls \
   timeout 300 wine "$exe") 2>&1 | tr -d '\r' | tee "$work/tests.log" || failed=1
wine_here_stop || true
if [ $failed = 1 ]; then
  printf -- '--- the broker'"'"'s log\n'; cat "$work/mosquitto.log"
  echo "windows-deps: FAILED"; exit 1
fi
echo "windows-deps: $(sed -n 's/^\[  PASSED  \] \([0-9]*\).*/\1/p' "$work/tests.log") cases passed under Wine"
