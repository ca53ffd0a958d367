#!/usr/bin/env bash
# The reference, run by scripts/run-suites with QUORVEX_ROOT and QUORVEX_OUT
# set: builds the docs target of build/native (Doxygen fails on any warning,
# an undocumented declaration among them), checks that every family has its
# page and every function of the header its entry, and that a declaration
# without a comment does fail the build.
set -euo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
native=$out/native
html=$native/docs/html
fail() { echo "FAILED: $*"; exit 1; }

printf -- '--- ninja docs\n'
log=$(mktemp)
trap 'rm -f "$log"; rm -rf "${tmp:-}"' EXIT
if ! ninja -C "$native" docs >"$log" 2>&1; then cat "$log"; fail "the docs target"; fi
if grep -E 'warning|error' "$log"; then fail "doxygen reported the lines above"; fi

for page in index errors models tracelog group__lifecycle group__search group__info group__module \
            group__pins group__channel group__dio group__firmware group__params group__switching \
            group__pulse group__extensions group__build group__cxx classquorvex_1_1Unit classquorvex_1_1Library; do
  [ -s "$html/$page.html" ] || fail "no page $page.html"
done
functions=$(grep -o 'QUORVEX_CALL Quorvex[A-Za-z0-9]*(' "$root/include/Quorvex.h" | sed 's/.* //; s/(//' | sort -u)
missing=0
for f in $functions; do
  grep -lq "memname\">.*$f\b" "$html"/group__*.html || { echo "no entry for $f"; missing=1; }
done
[ $missing = 0 ] || fail "functions without an entry on a family page"
echo "$(echo "$functions" | wc -l) functions, each on its family's page"

printf -- '--- a declaration without its comment fails the build\n'
tmp=$(mktemp -d)
mkdir -p "$tmp/include"
cp "$root/include/Quorvex.hpp" "$tmp/include/"
# Drops the comment block right before QuorvexGetModel.
python3 - "$root/include/Quorvex.h" "$tmp/include/Quorvex.h" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
cut = re.sub(r"/\*\*(?:(?!\*/).)*?\*/\n(QUORVEX_API int QUORVEX_CALL QuorvexGetModel\()", r"\1",
             text, count=1, flags=re.S)
assert cut != text, "the comment of QuorvexGetModel was not found"
open(sys.argv[2], "w", encoding="utf-8").write(cut)
PY
sed "s|$root/include/|$tmp/include/|g; s|^OUTPUT_DIRECTORY .*|OUTPUT_DIRECTORY = $tmp/out|" \
  "$native/docs/Doxyfile" >"$tmp/Doxyfile"
if (cd "$tmp" && doxygen Doxyfile >"$tmp/log" 2>&1); then
  cat "$tmp/log"; fail "doxygen accepted an undocumented function"
fi
grep -q 'QuorvexGetModel' "$tmp/log" || { cat "$tmp/log"; fail "the warning does not name QuorvexGetModel"; }
grep 'QuorvexGetModel' "$tmp/log" | head -2
echo "docs: all checks passed"
