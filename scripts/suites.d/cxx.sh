#!/usr/bin/env bash
# The C++ interface (include/Quorvex.hpp), run by scripts/run-suites with
# QUORVEX_ROOT, QUORVEX_OUT and QUORVEX_QUICK set: tests/cxx/compile_check.cpp
# built with GCC and Clang in C++17 and C++20 with strict warnings, linked
# against build/native's libquorvex.so and run; unless quick, also built
# with MinGW-w64 in both standards and linked against build/windows's
# Quorvex.dll. (The test against simulated units is part of quorvex_e2e_tests;
# a find_package consumer is in the packaging suite.)
set -euo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
quick=${QUORVEX_QUICK:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
flags=(-Wall -Wextra -Werror -Wshadow -pedantic -I"$root/include")
source=$root/tests/cxx/compile_check.cpp

count=0
for compiler in g++ clang++; do
  command -v $compiler >/dev/null || fail "$compiler is not installed"
  for std in c++17 c++20; do
    printf -- '--- %s -std=%s\n' "$compiler" "$std"
    exe=$tmp/check-$compiler-$std
    $compiler -std=$std "${flags[@]}" -I"$out/native/generated" "$source" -o "$exe" \
      -L"$out/native/lib" -lquorvex -Wl,-rpath,"$out/native/lib"
    [ "$("$exe")" = 128 ] || fail "the $compiler $std program did not print 128"
    count=$((count + 1))
  done
done

if [ "$quick" = 0 ] && [ -f "$out/windows/bin/Quorvex.dll" ]; then
  mingw=x86_64-w64-mingw32-g++-posix
  command -v $mingw >/dev/null || fail "$mingw is not installed"
  for std in c++17 c++20; do
    printf -- '--- %s -std=%s\n' "$mingw" "$std"
    $mingw -std=$std "${flags[@]}" -I"$out/windows/generated" "$source" -o "$tmp/check-$std.exe" \
      "$out/windows/lib/Quorvex.lib" -static
    [ -s "$tmp/check-$std.exe" ] || fail "no program from $mingw"
    count=$((count + 1))
  done
fi
echo "cxx: the interface builds in $count configurations"
