#!/usr/bin/env bash
# The export list: the header's functions, the .def, the shared object's
# dynamic symbols and the DLL's export table must name the same functions.
set -euo pipefail
root=$QUORVEX_ROOT
out=$QUORVEX_OUT

header=$(grep -o 'QUORVEX_CALL Quorvex[A-Za-z0-9]*(' "$root/include/Quorvex.h" | sed 's/QUORVEX_CALL //; s/($//' | sort)
def=$(grep -E '^\s+Quorvex' "$root/include/Quorvex.def" | awk '{print $1}' | sort)
so=$(nm -D --defined-only "$out"/native/lib/libquorvex.so | awk '{print $3}' | sort)

check() {  # what, list
  if [ "$2" != "$header" ]; then
    echo "$1 differs from the header:"; diff <(echo "$header") <(echo "$2") || true; exit 1
  fi
  echo "$1: $(echo "$2" | wc -l) names, the same as the header"
}
check "Quorvex.def" "$def"
check "libquorvex.so" "$so"
if [ "$QUORVEX_QUICK" = 0 ] && [ -e "$out/windows/bin/Quorvex.dll" ]; then
  dll=$(x86_64-w64-mingw32-objdump -p "$out/windows/bin/Quorvex.dll" |
        awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print $NF} on && !/^[ \t]*\[/ {on = 0}' | sort)
  check "Quorvex.dll" "$dll"
fi
echo "exports: all lists agree"
