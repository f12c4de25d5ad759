#!/bin/sh
# tools/tree-picture, as a user runs it: good steps give a PNG; a bad step fails the command with
# its message and writes no picture.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "tree-picture: $*" >&2; exit 1; }

"$tool" "$work/good.png" 1 2 3 -2 >/dev/null 2>"$work/err" || { cat "$work/err" >&2; fail "good steps failed"; }
[ "$(head -c 4 "$work/good.png" | od -An -c | tr -d ' ')" = "211PNG" ] || fail "no PNG written"

if "$tool" "$work/bad.png" 1 x 2 2>"$work/err"; then fail "a bad step exited 0"; fi
grep -q "not a step: 'x'" "$work/err" || { cat "$work/err" >&2; fail "no message for the bad step"; }
[ ! -e "$work/bad.png" ] || fail "a bad step wrote a picture"
echo "tree-picture: 2 passed, 0 failed"
