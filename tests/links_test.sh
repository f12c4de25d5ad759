#!/bin/sh
# Every relative link and image of the README and of docs/*.md names a file or directory that
# exists: [text](target), ![alt](target) and reference definitions [name]: target, outside fenced
# code and code spans. Targets on http:, https: or mailto: are left alone; a path is resolved from
# the linking file's directory (a leading / from the root), and an #anchor, after a path or alone,
# must name a heading of the file linked to. Fails naming each file and broken target.
set -u
root=${1:?usage: links_test.sh ROOT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The targets of one Markdown file, one a line. Code spans are stripped a paragraph at a time,
# since a span may wrap over lines.
targets() {
  awk '
    function scan(text,    def, t) {
      gsub(/`[^`]*`/, "", text)
      while (match(text, /\]\([^)]*\)/)) {
        t = substr(text, RSTART + 2, RLENGTH - 3)
        text = substr(text, RSTART + RLENGTH)
        sub(/^[ \t]+/, "", t)
        sub(/[ \t].*$/, "", t)
        print t
      }
    }
    /^[ \t]*(```|~~~)/ { scan(para); para = ""; fenced = !fenced; next }
    fenced { next }
    /^[ \t]*$/ { scan(para); para = ""; next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      if (match(line, /^ ? ? ?\[[^]]+\]:[ \t]*[^ \t]+/)) {
        def = substr(line, RSTART, RLENGTH)
        sub(/^ ? ? ?\[[^]]+\]:[ \t]*/, "", def)
        print def
      }
      para = para " " $0
    }
    END { scan(para) }' "$1"
}

# The anchors of one Markdown file's headings, one a line, as GitHub makes them: lower case,
# punctuation dropped, spaces turned into hyphens.
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced || !/^#+[ \t]/ { next }
    {
      h = $0
      sub(/^#+[ \t]+/, "", h)
      h = tolower(h)
      gsub(/[^a-z0-9 _-]/, "", h)
      gsub(/ /, "-", h)
      print h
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
      '' | http:* | https:* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    case $path in
      '') resolved=$file ;;
      /*) resolved=$root$path ;;
      *) resolved=$dir/$path ;;
    esac
    anchor=
    case $target in *'#'*) anchor=${target#*#} ;; esac
    if [ ! -e "$resolved" ]; then
      echo "links: ${file#"$root"/}: broken link $target" >&2
      broken=$((broken + 1))
    elif [ -n "$anchor" ] && ! { [ -f "$resolved" ] && anchors "$resolved" | grep -qxF "$anchor"; }; then
      echo "links: ${file#"$root"/}: no heading for the anchor of $target" >&2
      broken=$((broken + 1))
    else
      passed=$((passed + 1))
    fi
  done <"$work/targets"
done
echo "links: $passed passed, $broken failed"
[ "$broken" -eq 0 ]
