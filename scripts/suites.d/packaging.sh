#!/usr/bin/env bash
# Packaging suite, run by scripts/run-suites inside the private network
# namespace with QUORVEX_ROOT, QUORVEX_OUT and QUORVEX_QUICK set:
#  1. installs build/native into a temporary prefix (and once more with
#     DESTDIR) and checks the tree: header, library with its soname links,
#     programs, CMake package, pkg-config file;
#  2. builds packaging/consumer (C, C++, and the C++ interface Quorvex.hpp)
#     against the installed tree with find_package(Quorvex) and with
#     pkg-config, and runs it (prints 128);
#  3. runs the Python binding's tests against the installed library and the
#     installed quorvex-sim, and the C# checks when mcs and mono are there;
#  4. unless quick: makes the Windows zip from build/windows, builds the
#     consumer against the unpacked zip and runs it under Wine.
set -euo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
quick=${QUORVEX_QUICK:-0}
native=$out/native

. "$root/scripts/only-loopback.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
step() { printf -- '--- %s\n' "$*"; }
fail() { echo "FAILED: $*"; exit 1; }
expect() {  # what, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# ---- 1. The install tree ------------------------------------------------------
prefix=$tmp/prefix
step "cmake --install $native --prefix $prefix"
cmake --install "$native" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
(cd "$prefix" && find . -mindepth 1 \( -type l -printf '%p -> %l\n' \) -o \( -type f -printf '%p\n' \) | sort)

lib=$(find "$prefix" -name 'libquorvex.so.*.*.*' -type f)
[ -n "$lib" ] || fail "no libquorvex.so.<version> installed"
libdir=$(dirname "$lib")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$native/CMakeCache.txt")
major=${version%%.*}
expect "library file" "libquorvex.so.$version" "$(basename "$lib")"
expect "soname link" "libquorvex.so.$version" "$(readlink "$libdir/libquorvex.so.$major")"
expect "development link" "libquorvex.so.$major" "$(readlink "$libdir/libquorvex.so")"
expect "soname" "libquorvex.so.$major" \
  "$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')"
for f in include/Quorvex.h include/Quorvex.hpp include/QuorvexMessages.h; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
for f in QuorvexConfig.cmake QuorvexConfigVersion.cmake QuorvexTargets.cmake; do
  [ -f "$libdir/cmake/Quorvex/$f" ] || fail "missing cmake/Quorvex/$f"
done
[ -f "$libdir/pkgconfig/quorvex.pc" ] || fail "missing pkgconfig/quorvex.pc"
# The library exports only the header's functions.
exports=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)
header=$(grep -o 'QUORVEX_CALL Quorvex[A-Za-z0-9]*(' "$root/include/Quorvex.h" | sed 's/.* //; s/(//' | sort)
expect "exported functions" "$header" "$exports"
# Programs, for the targets this build has.
for program in quorvex-sim quorvex quorvex-gateway; do
  if [ -x "$native/bin/$program" ]; then
    [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
    if objdump -p "$prefix/bin/$program" | grep -q 'NEEDED.*libquorvex'; then
      # Linked against the library: it must find the installed one (through
      # its $ORIGIN runpath, so compare resolved paths).
      found=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/$program" | awk '/libquorvex/ {print $3}')
      [ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/libquorvex.so.$major")" ] \
        || fail "bin/$program does not find $libdir/libquorvex.so.$major (found: ${found:-none})"
    fi
  fi
done

if [ -x "$native/bin/quorvex-gateway" ]; then
  unit=$prefix/lib/systemd/system/quorvex-gateway.service
  [ -f "$unit" ] || fail "lib/systemd/system/quorvex-gateway.service not installed"
  grep -qx "ExecStart=$prefix/bin/quorvex-gateway --config /etc/quorvex/gateway.toml" "$unit" \
    || fail "the systemd unit does not start $prefix/bin/quorvex-gateway"
  doc=$(sed -n 's|^Documentation=file://||p' "$unit")
  [ -f "$doc" ] || fail "the systemd unit's documentation ${doc:-(none)} is not installed"
  "$prefix/bin/quorvex-gateway" --config "$prefix/share/quorvex/gateway.example.toml" --check-config \
    >/dev/null || fail "the installed example configuration does not pass --check-config"
fi

step "DESTDIR staging with --prefix /usr"
DESTDIR=$tmp/stage cmake --install "$native" --prefix /usr >/dev/null
stage_pc=$(find "$tmp/stage" -name quorvex.pc)
expect "staged pkg-config prefix" "prefix=/usr" "$(head -1 "$stage_pc")"
[ -f "$tmp/stage/usr/include/Quorvex.h" ] || fail "DESTDIR install misses the header"

# ---- 2. A consumer program --------------------------------------------------
step "consumer with find_package(Quorvex)"
cmake -S "$root/packaging/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; exit 1; }
ninja -C "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; exit 1; }
expect "consumer (C)" 128 "$("$tmp/consumer/consumer")"
expect "consumer (C++)" 128 "$("$tmp/consumer/consumer_cxx")"
expect "consumer (Quorvex.hpp)" 128 "$("$tmp/consumer/consumer_hpp")"
objdump -p "$tmp/consumer/consumer" | grep -q "NEEDED *libquorvex.so.$major\$" \
  || fail "the consumer does not link the library by its soname"
if cmake -S "$root/packaging/consumer" -B "$tmp/consumer-v2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
     -DQUORVEX_REQUIRED_VERSION=$((major + 1)).0 >"$tmp/consumer-v2.log" 2>&1; then
  fail "find_package(Quorvex $((major + 1)).0) accepted version $version"
fi
grep -q 'QuorvexConfig.cmake, version: '"$version" "$tmp/consumer-v2.log" \
  || { cat "$tmp/consumer-v2.log"; fail "the version file was not what refused"; }

step "consumer with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
expect "pkg-config version" "$version" "$(pkg-config --modversion quorvex)"
expect "pkg-config prefix" "$prefix" "$(pkg-config --variable=prefix quorvex)"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$tmp/consumer-pc" "$root/packaging/consumer/consumer.c" \
  $(pkg-config --cflags --libs quorvex)
expect "consumer (pkg-config)" 128 "$(LD_LIBRARY_PATH=$libdir "$tmp/consumer-pc")"
unset PKG_CONFIG_PATH

# ---- 3. Bindings -----------------------------------------------------------------
export QUORVEX_LIBRARY=$libdir/libquorvex.so.$major
if [ -x "$prefix/bin/quorvex-sim" ]; then
  export QUORVEX_SIM=$prefix/bin/quorvex-sim QUORVEX_REQUIRE_SIM=1
fi
step "Python binding tests (QUORVEX_LIBRARY=$QUORVEX_LIBRARY)"
(cd "$tmp" && timeout 300 python3 -m unittest discover -s "$root/bindings/python/tests" -t "$root/bindings/python/tests" -v 2>&1)

if command -v mcs >/dev/null && command -v mono >/dev/null; then
  step "C# declarations: mcs and mono"
  [ -f "$prefix/share/quorvex/dotnet/QuorvexMessages.cs" ] || fail "missing share/quorvex/dotnet"
  (cd "$tmp" && QUORVEX_REQUIRE_DOTNET=1 \
     QUORVEX_DOTNET_MESSAGES=$prefix/share/quorvex/dotnet/QuorvexMessages.cs timeout 300 \
     python3 -m unittest discover -s "$root/bindings/dotnet/tests" -v 2>&1)
else
  step "C# declarations: skipped, no mcs/mono (Debian: mono-mcs)"
fi
unset QUORVEX_LIBRARY QUORVEX_SIM QUORVEX_REQUIRE_SIM

# ---- 4. Windows zip, and a consumer under Wine ---------------------------------------
if [ "$quick" = 1 ] || [ ! -f "$out/windows/bin/Quorvex.dll" ]; then
  step "Windows: skipped (no build/windows)"
  exit 0
fi
step "Windows zip"
zip_path=$("$root/scripts/package-windows" --build "$out/windows" --out "$out" | tail -1)
name=$(basename "$zip_path" .zip)
python3 -m zipfile -l "$zip_path"
listing=$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip_path")
for f in bin/Quorvex.dll lib/Quorvex.lib include/Quorvex.h include/Quorvex.def \
         include/Quorvex.hpp include/QuorvexMessages.h \
         lib/cmake/Quorvex/QuorvexConfig.cmake; do
  grep -qx "$name/$f" <<<"$listing" || fail "$f missing from the zip"
done
for program in quorvex-sim quorvex quorvex-gateway; do
  if [ -f "$out/windows/bin/$program.exe" ]; then
    grep -qx "$name/bin/$program.exe" <<<"$listing" || fail "bin/$program.exe missing from the zip"
  fi
done
if [ -f "$out/windows/bin/quorvex-gateway.exe" ]; then
  for f in share/quorvex/gateway.example.toml share/quorvex/install-as-a-service.txt; do
    grep -qx "$name/$f" <<<"$listing" || fail "$f missing from the zip"
  done
  grep -q "lib/systemd" <<<"$listing" && fail "the zip holds a systemd unit"
fi
python3 -m zipfile -e "$zip_path" "$tmp"

step "consumer cross-built against the zip, run under Wine"
cmake -S "$root/packaging/consumer" -B "$tmp/consumer-win" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$tmp/$name" \
  -DCMAKE_EXE_LINKER_FLAGS="-static" >"$tmp/consumer-win.log" 2>&1 \
  || { cat "$tmp/consumer-win.log"; exit 1; }
ninja -C "$tmp/consumer-win" >>"$tmp/consumer-win.log" 2>&1 || { cat "$tmp/consumer-win.log"; exit 1; }
cp "$tmp/$name/bin/Quorvex.dll" "$tmp/consumer-win/"
. "$root/scripts/wine-here.sh"
wine_here_ready || exit 1
for exe in consumer consumer_cxx consumer_hpp; do
  result=$(cd "$tmp/consumer-win" && timeout 300 wine "./$exe.exe" 2>/dev/null | tr -d '\r')
  expect "$exe.exe under Wine" 128 "$result"
done
wine_here_stop || true
echo "packaging: all checks passed"
