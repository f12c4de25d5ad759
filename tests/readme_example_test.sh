#!/bin/sh
# The README's example, the first C++ block in it, compiles as it stands and prints what its
# comments say it prints.
set -eu
root=${1:?usage: readme_example_test.sh ROOT COMPILER}
compiler=${2:?usage: readme_example_test.sh ROOT COMPILER}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
  "$root/README.md" >"$work/example.cpp"
[ -s "$work/example.cpp" ] || { echo "the README has no C++ example"; exit 1; }
"$compiler" -std=c++20 -Wall -Wextra -Werror -I "$root/src" "$work/example.cpp" -o "$work/example"
got=$("$work/example")
if [ "$got" != "2 is in b" ]; then
  echo "the README's example printed '$got', not '2 is in b'"
  exit 1
fi
echo "readme example: 1 passed, 0 failed"
