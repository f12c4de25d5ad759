#!/bin/sh
# Every relative link and image of the README and of docs/*.md names a file or directory that
# exists: [text](target), ![alt](target) and reference definitions [name]: target, outside fenced
# code and code spans. Targets on http:, https: or mailto:, and pure #anchors, are left alone; an
# #anchor after a path is dropped, and the path resolved from the linking file's directory (a
# leading / from the root). Fails naming each file and broken target.
set -u
root=${1:?usage: links_test.sh ROOT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The targets of one Markdown file, one a line.
targets() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      if (match(line, /^ ? ? ?\[[^]]+\]:[ \t]*[^ \t]+/)) {
        def = substr(line, RSTART, RLENGTH)
        sub(/^ ? ? ?\[[^]]+\]:[ \t]*/, "", def)
        print def
      }
      while (match(line, /\]\([^)]*\)/)) {
        t = substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
        sub(/^[ \t]+/, "", t)
        sub(/[ \t].*$/, "", t)
        print t
      }
    }' "$1"
}

passed=0
broken=0
for file in "$root"/README.md "$root"/docs/*.md; do
  [ -f "$file" ] || { echo "links: no file $file" >&2; broken=$((broken + 1)); continue; }
  dir=$(dirname "$file")
  targets "$file" >"$work/targets"
  while IFS= read -r target; do
    target=${target#<}
    target=${target%>}
    case $target in
      '' | http:* | https:* | mailto:* | '#'*) continue ;;
    esac
    path=${target%%#*}
    case $path in
      /*) resolved=$root$path ;;
      *) resolved=$dir/$path ;;
    esac
    if [ -e "$resolved" ]; then
      passed=$((passed + 1))
    else
      echo "links: ${file#"$root"/}: broken link $target" >&2
      broken=$((broken + 1))
    fi
  done <"$work/targets"
done
echo "links: $passed passed, $broken failed"
[ "$broken" -eq 0 ]
