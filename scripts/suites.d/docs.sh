#!/usr/bin/env bash
# The documentation, run by scripts/run-suites with QUORVEX_ROOT and
# QUORVEX_OUT set:
# - the pages: every relative link of every Markdown file (README.md,
#   docs/**/*.md and the others; inline links, images, reference definitions
#   and HTML href/src, outside code) names a file of the repository, and a
#   heading of it when it has an #anchor (GitHub's heading ids) and is
#   Markdown; every docs/ page named in any text file exists. A tree with a
#   broken link, a broken anchor and a missing page must fail the check;
# - the reference: builds the docs target of build/native (Doxygen fails on
#   any warning, an undocumented declaration among them), checks that every
#   family has its page and every function of the header its entry, and that
#   a declaration without a comment does fail the build.
set -euo pipefail
root=${QUORVEX_ROOT:?}
out=${QUORVEX_OUT:?}
native=$out/native
html=$native/docs/html
fail() { echo "FAILED: $*"; exit 1; }

log=$(mktemp)
links=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "${tmp:-}" "$links"' EXIT

# check_links ROOT [DIR...]: the links and page names of the tree at ROOT
# (build*/ and out/ at its top, .git, node_modules, fuzz/corpus and the DIRs
# left out); prints each broken one as FILE:LINE: TARGET: why.
check_links() {
  python3 - "$@" <<'PY'
import os, re, sys, unicodedata
from urllib.parse import unquote

root = os.path.realpath(sys.argv[1])
prune = {os.path.realpath(p) for p in sys.argv[2:]}
errors = []

def walk():
    for top, dirs, names in os.walk(root):
        rel = os.path.relpath(top, root)
        keep = []
        for d in dirs:
            path = os.path.join(top, d)
            if d in (".git", "node_modules", "__pycache__") or os.path.realpath(path) in prune:
                continue
            if rel == "." and (d.startswith("build") or d == "out"):
                continue
            if os.path.relpath(path, root) == os.path.join("fuzz", "corpus"):
                continue
            keep.append(d)
        dirs[:] = sorted(keep)
        for n in sorted(names):
            yield os.path.relpath(os.path.join(top, n), root)

def text_of(rel):
    try:
        with open(os.path.join(root, rel), "rb") as f:
            data = f.read(2_000_000)
    except OSError:
        return None
    if b"\0" in data[:8192]:
        return None
    return data.decode("utf-8", "replace")

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
LIST = re.compile(r"^ {0,3}([-*+]|\d+[.)])\s")

def prose(text):
    """(line number, text) of every paragraph outside code blocks, its lines joined."""
    para, start, fence, in_list, prev_blank = [], 0, None, False, True
    out = []
    def flush():
        if para:
            out.append((start, "\n".join(para)))
        para.clear()
    for no, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not line.strip()[len(m.group(1)):].strip():
                fence = None
            continue
        if m:
            flush(); fence = m.group(1); continue
        if not line.strip():
            flush(); prev_blank = True; continue
        if LIST.match(line):
            in_list = True
        elif not line.startswith(" ") and prev_blank:
            in_list = False
        if (line.startswith("    ") or line.startswith("\t")) and prev_blank and not para and not in_list:
            prev_blank = True  # an indented code block: its lines stay apart
            continue
        prev_blank = False
        if not para:
            start = no
        para.append(line)
    flush()
    return out

CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^()\s<>]*(?:\([^()\s]*\)[^()\s<>]*)*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFDEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
HTML = re.compile(r"""<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*["']([^"']+)["']""", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")

def slug(heading):
    text = re.sub(r"\s*\{#[^}]*\}\s*$", "", heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("`", "").strip().lower()
    kept = []
    for ch in text:
        if ch == " ":
            kept.append("-")
        elif ch in "-_" or ch.isalnum() or unicodedata.category(ch).startswith("M"):
            kept.append(ch)
    return "".join(kept)

anchor_cache = {}
def anchors(rel):
    if rel in anchor_cache:
        return anchor_cache[rel]
    found, seen, fence = set(), {}, None
    for line in (text_of(rel) or "").split("\n"):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0]:
                fence = None
            continue
        if m:
            fence = m.group(1); continue
        h = re.match(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if h:
            explicit = re.search(r"\{#([^}]+)\}\s*$", h.group(1))
            if explicit:
                found.add(explicit.group(1))
            s = slug(h.group(1))
            n = seen.get(s, 0)
            seen[s] = n + 1
            found.add(s if n == 0 else f"{s}-{n}")
        for a in re.findall(r"""<a\b[^>]*\b(?:name|id)\s*=\s*["']([^"']+)["']""", line, re.I):
            found.add(a)
    anchor_cache[rel] = found
    return found

linked = set()  # (file, line, path) of every link: its path is not checked again as a name

def check_link(rel, no, target):
    if not target or SCHEME.match(target):
        return
    path, _, anchor = target.partition("#")
    path = unquote(path)
    linked.add((rel, no, path))
    if path:
        base = root if path.startswith("/") else os.path.join(root, os.path.dirname(rel))
        full = os.path.realpath(os.path.join(base, path.lstrip("/")))
        if not (full == root or full.startswith(root + os.sep)):
            errors.append(f"{rel}:{no}: {target}: outside the repository")
            return
        if not os.path.exists(full):
            errors.append(f"{rel}:{no}: {target}: no such file")
            return
        dest = os.path.relpath(full, root)
    else:
        dest = rel
    if anchor and dest.endswith(".md") and unquote(anchor) not in anchors(dest):
        errors.append(f"{rel}:{no}: {target}: no heading #{anchor} in {dest}")

PAGE = re.compile(r"(?<![\w./-])docs/[\w./-]*\.md(?!\.?\w)")
files = list(walk())
links = pages = 0
for rel in files:
    text = text_of(rel)
    if text is None:
        continue
    if rel.endswith(".md"):
        for no, para in prose(text):
            # Code spans become blanks of their length, their line breaks kept.
            para = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), para)
            for m in list(LINK.finditer(para)) + list(HTML.finditer(para)):
                links += 1
                check_link(rel, no + para.count("\n", 0, m.start(1)), m.group(1))
        for no, line in enumerate(text.split("\n"), 1):
            m = REFDEF.match(line)
            if m:
                links += 1; check_link(rel, no, m.group(1))
    for no, line in enumerate(text.split("\n"), 1):
        for m in PAGE.finditer(line):
            pages += 1
            if (rel, no, m.group(0)) not in linked and not os.path.isfile(os.path.join(root, m.group(0))):
                errors.append(f"{rel}:{no}: {m.group(0)}: no such page")
for e in errors:
    print(e)
md = sum(1 for f in files if f.endswith(".md"))
print(f"{links} links in {md} Markdown files, {pages} names of docs/ pages: "
      + (f"{len(errors)} broken" if errors else "all resolve"))
sys.exit(1 if errors else 0)
PY
}

printf -- '--- the pages: links and names of pages\n'
check_links "$root" "$out" || fail "the links above"

printf -- '--- a broken link, anchor or page name fails the check\n'
# A tree of two pages with one broken link, anchor and page name each. Its
# names of pages are put together from $d, so that this file names none.
d=docs
mkdir -p "$links/$d"
printf '# Front\n\nSee [the page](%s/page.md#a-part).\n' "$d" >"$links/README.md"
printf '# Page\n\n## A part\n\n[back](../README.md#front), [gone](gone.md),\n[no part](page.md#no-part), `%s/gone.md`.\n' \
  "$d" >"$links/$d/page.md"
if check_links "$links" >"$log"; then cat "$log"; fail "a tree with broken links passed"; fi
for expected in "$d/page.md:5: gone.md: no such file" \
                "$d/page.md:6: page.md#no-part: no heading #no-part in $d/page.md" \
                "$d/page.md:6: $d/gone.md: no such page"; do
  grep -qxF "$expected" "$log" || { cat "$log"; fail "not reported: $expected"; }
done
[ "$(grep -cE '^[^ :]+:[0-9]+: ' "$log")" = 3 ] || { cat "$log"; fail "more reported than the three"; }
cat "$log"

printf -- '--- ninja docs\n'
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
