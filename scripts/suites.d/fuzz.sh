#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in $QUORVEX_OUT/fuzz and runs every
# bin/fuzz_* program there for a bounded time, starting from its seeds in
# fuzz/corpus/<name>/ (and with fuzz/<name>.dict when there is one). What a
# run finds is kept in $QUORVEX_OUT/fuzz/findings/<name>/ and fails the suite;
# turn each finding into a unit test.
set -uo pipefail
root=${QUORVEX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
out=${QUORVEX_OUT:-$root/build}
quick=${QUORVEX_QUICK:-0}
dir=$out/fuzz
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$dir"

# Seconds per target; targets not listed here get the default.
# All together stay within about two minutes.
declare -A seconds=(
  [fuzz_intel_hex]=20
  [fuzz_text_wait]=20
  [fuzz_module_settings]=20
  [fuzz_search_reply]=15
  [fuzz_pulse_packing]=10
  [fuzz_identity]=8
  [fuzz_pin_reply]=5
)
default_seconds=20

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVEX_BUILD_FUZZ=ON -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_TOOLS=OFF \
  -DQUORVEX_SANITIZE=address,undefined >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
ninja -C "$dir" -j "$jobs" quorvex_fuzz >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; exit 1; }

failed=0
ran=0
for exe in "$dir"/bin/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  short=${name#fuzz_}
  t=${seconds[$name]:-$default_seconds}
  [ "$quick" = 1 ] && t=$(( t < 5 ? t : 5 ))
  corpus=$dir/corpus/$short
  findings=$dir/findings/$short
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  args=(-max_total_time="$t" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -f "$root/fuzz/$short.dict" ] && args+=(-dict="$root/fuzz/$short.dict")
  dirs=("$corpus")
  [ -d "$root/fuzz/corpus/$short" ] && dirs+=("$root/fuzz/corpus/$short")
  printf '\n=== %s (%ss)\n' "$name" "$t"
  ran=$((ran + 1))
  if timeout $((t + 120)) "$exe" "${args[@]}" "${dirs[@]}" >"$dir/$short.log" 2>&1; then
    tail -12 "$dir/$short.log"
    echo "$name: no finding"
  else
    tail -60 "$dir/$short.log"
    echo "$name: FAILED, findings in $findings:"
    ls -l "$findings"
    failed=1
  fi
done
[ $ran -gt 0 ] || { echo "no fuzz targets in $dir/bin"; exit 1; }
echo "fuzz targets run: $ran, failed: $failed"
exit $failed
