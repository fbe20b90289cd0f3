#!/bin/sh
# Checks the manual page against the program.
# Usage: manpage_test.sh options PROGRAM PAGE
#          every option of the usage text, with its value name and default,
#          is in the page's OPTIONS section, and the section lists no other
#          (apart from -h and -help, which the listing leaves out)
#        manpage_test.sh groff PAGE
#          groff formats the page without a warning; skipped (77) without groff
set -u

case $1 in
groff)
  page=$2
  command -v groff >/dev/null 2>&1 || { echo "groff is not installed"; exit 77; }
  out=$(groff -ww -z -man "$page" 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
    echo "FAIL: groff -ww -z -man exited with $rc:" >&2
    echo "$out" >&2
    exit 1
  fi
  exit 0
  ;;
options) bin=$2 page=$3 ;;
*) echo "unknown mode $1" >&2; exit 2 ;;
esac

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The usage listing as lines "NAME[ VALUE]<TAB>DEFAULT" (DEFAULT empty when
# none is shown).
"$bin" -h 2>"$tmp/usage" >/dev/null || { echo "FAIL: $bin -h failed" >&2; exit 1; }
awk '
  /^  -/ { if (opt != "") print opt "\t" def; opt = substr($0, 4); def = ""; next }
  /^    \t/ && match($0, /\(default ".*"\)$/) { def = substr($0, RSTART + 10, RLENGTH - 12) }
  END { if (opt != "") print opt "\t" def }
' "$tmp/usage" >"$tmp/listing"
[ -s "$tmp/listing" ] || { echo "FAIL: no options in the usage text" >&2; exit 1; }

# The page's OPTIONS section as lines "NAME[ VALUE]<TAB>TEXT": the tag after
# each .TP with its font macro and quotes taken off, then the paragraph's
# text, with \- read as a hyphen.
awk '
  function plain(s) { gsub(/\\-/, "-", s); gsub(/\\f[BIRP]/, "", s); gsub(/\\&/, "", s); return s }
  function flush() { if (tag != "") print tag "\t" text; tag = ""; text = "" }
  /^\.SH/ { if (inside) { flush(); exit } inside = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
  !inside { next }
  /^\.TP/ { flush(); wantTag = 1; next }
  wantTag {
    t = plain($0); sub(/^\.[A-Z]+ +/, "", t); gsub(/"/, "", t); gsub(/ +/, " ", t)
    sub(/^-/, "", t); sub(/ $/, "", t); tag = t; wantTag = 0; next
  }
  tag != "" { text = text " " plain($0) }
  END { flush() }
' "$page" >"$tmp/page"

status=0
while IFS="$(printf '\t')" read -r opt def; do
  line=$(awk -F '\t' -v o="$opt" '$1 == o' "$tmp/page")
  if [ -z "$line" ]; then
    echo "FAIL: -$opt is in the usage text but not in the OPTIONS section of $page" >&2
    status=1
  elif [ -n "$def" ] && ! printf '%s\n' "$line" | grep -qF "(default \"$def\")"; then
    echo "FAIL: the page does not give -${opt%% *}'s default as (default \"$def\")" >&2
    status=1
  fi
done <"$tmp/listing"
cut -f 1 "$tmp/listing" >"$tmp/names"
while IFS="$(printf '\t')" read -r tag text; do
  [ "$tag" = "h , -help" ] && continue
  grep -qxF "$tag" "$tmp/names" || { echo "FAIL: the page lists -$tag, which the usage text does not" >&2; status=1; }
done <"$tmp/page"
exit $status
