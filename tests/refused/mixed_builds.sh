#!/bin/sh
# Links a unit built without AddressSanitizer with one built under it, both using the sets:
# prints the linker's report, which must name the set function that the two see differently.
# Usage: mixed_builds.sh COMPILER INCLUDE_DIR
set -u
compiler=$1
include=$2
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$compiler" -std=c++20 -I"$include" -c "$here/mixed_builds_plain.cpp" -o "$work/plain.o" || exit 1
"$compiler" -std=c++20 -fsanitize=address -I"$include" -c "$here/mixed_builds_checked.cpp" \
  -o "$work/checked.o" || exit 1
if "$compiler" -fsanitize=address "$work/plain.o" "$work/checked.o" -o "$work/mixed" 2>&1; then
  echo "units built with and without AddressSanitizer linked together"
  exit 1
fi
