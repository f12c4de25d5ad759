#!/bin/sh
# The program prints nothing, reads nothing and exits 0 whatever its arguments, also when its
# output streams are closed or full.
program=$1
fail() { echo "FAIL: $*"; exit 1; }

out=$("$program" 2>&1 </dev/null) || fail "no arguments: exit status $?"
[ -z "$out" ] || fail "no arguments: printed '$out'"
out=$("$program" -h --help x "" "$(printf 'a\nb')" 2>&1 </dev/null) || fail "arguments: exit status $?"
[ -z "$out" ] || fail "arguments: printed '$out'"
"$program" x >&- 2>&- <&- || fail "closed streams: exit status $?"
"$program" x >/dev/full 2>/dev/full </dev/null || fail "full streams: exit status $?"
# Standard input is not read: a pipe that never ends would block a program that reads it.
{ sleep 1; } | timeout 0.5 "$program" || fail "standard input: exit status $?"
echo "program: 5 passed, 0 failed"
