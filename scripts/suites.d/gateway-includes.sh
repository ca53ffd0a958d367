#!/usr/bin/env bash
# The gateway's include rule, run by scripts/run-suites with QUORVEX_ROOT
# set: scripts/check-gateway-includes on the tree (every include runs down
# the layers of gateway/README.md, no cycle among the folders), then on a
# copy with an adapter that includes the engine and the library, which it
# must refuse.
set -euo pipefail
root=${QUORVEX_ROOT:?}
fail() { echo "gateway-includes: FAILED: $*"; exit 1; }

"$root/scripts/check-gateway-includes" "$root" || fail "the tree breaks the rule (lines above)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/gateway"
cp -r "$root/gateway/src" "$root/gateway/adapters" "$tmp/gateway/"
printf '#include "engine/engine.h"\n#include <Quorvex.h>\n' >>"$tmp/gateway/adapters/modbus/modbus_map.cpp"
if out=$("$root/scripts/check-gateway-includes" "$tmp"); then
  echo "$out"
  fail "an adapter that includes the engine and the library passed"
fi
echo "$out"
for what in "adapter:modbus -> engine/engine.h" "adapter:modbus -> <Quorvex.h>"; do
  grep -qF "$what" <<<"$out" || fail "no line for $what"
done
echo "gateway-includes: all tests passed"
