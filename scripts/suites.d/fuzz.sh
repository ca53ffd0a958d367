#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in $QUORVEX_OUT/fuzz and runs every
# bin/fuzz_* program there for a bounded time, starting from its seeds in
# fuzz/corpus/<name>/ (and with fuzz/<name>.dict when there is one). What a
# run finds is kept in $QUORVEX_OUT/fuzz/findings/<name>/ and fails the suite;
# turn each finding into a unit test. The targets run side by side, using
# every processor they are given, so the suite runs after the lighter ones;
# with --build it only builds (scripts/test runs that step beside the other
# builds).
# quorvex-suite: build heavy
set -uo pipefail
root=${QUORVEX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
out=${QUORVEX_OUT:-$root/build}
quick=${QUORVEX_QUICK:-0}
dir=$out/fuzz
jobs=${QUORVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$dir"

# Seconds per target; targets not listed here get the default. Together
# about two minutes of fuzzing.
declare -A seconds=(
  [fuzz_intel_hex]=20
  [fuzz_text_wait]=20
  [fuzz_module_settings]=20
  [fuzz_search_reply]=15
  [fuzz_pulse_packing]=10
  [fuzz_identity]=8
  [fuzz_pin_reply]=5
  [fuzz_http_request]=20
)
default_seconds=20

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVEX_BUILD_FUZZ=ON -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_TOOLS=OFF \
  -DQUORVEX_SANITIZE=address,undefined >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
ninja -C "$dir" -j "$jobs" quorvex_fuzz >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; exit 1; }
[ "${1:-}" = --build ] && exit 0

# The targets run side by side, at most $jobs at once; each one's time is its
# own, as when they ran one after another.
fuzz_one() {  # executable, seconds
  local exe=$1 t=$2 name short corpus findings
  name=$(basename "$exe")
  short=${name#fuzz_}
  corpus=$dir/corpus/$short
  findings=$dir/findings/$short
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local args=(-max_total_time="$t" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$findings/")
  [ -f "$root/fuzz/$short.dict" ] && args+=(-dict="$root/fuzz/$short.dict")
  local dirs=("$corpus")
  [ -d "$root/fuzz/corpus/$short" ] && dirs+=("$root/fuzz/corpus/$short")
  timeout $((t + 120)) "$exe" "${args[@]}" "${dirs[@]}" >"$dir/$short.log" 2>&1
  echo $? >"$dir/$short.status"
}

targets=()
for exe in "$dir"/bin/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  t=${seconds[$name]:-$default_seconds}
  [ "$quick" = 1 ] && t=$(( t < 5 ? t : 5 ))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  rm -f "$dir/${name#fuzz_}.status"
  fuzz_one "$exe" "$t" &
  targets+=("$exe")
done
wait
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $dir/bin"; exit 1; }

failed=0
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  short=${name#fuzz_}
  t=${seconds[$name]:-$default_seconds}
  [ "$quick" = 1 ] && t=$(( t < 5 ? t : 5 ))
  printf '\n=== %s (%ss)\n' "$name" "$t"
  if [ "$(cat "$dir/$short.status" 2>/dev/null)" = 0 ]; then
    tail -12 "$dir/$short.log"
    echo "$name: no finding"
  else
    tail -60 "$dir/$short.log"
    echo "$name: FAILED, findings in $dir/findings/$short:"
    ls -l "$dir/findings/$short"
    failed=1
  fi
done
echo "fuzz targets run: ${#targets[@]}, failed: $failed"
exit $failed
