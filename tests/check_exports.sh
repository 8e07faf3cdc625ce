#!/bin/sh
# Compare the defined dynamic symbols of the shared library with the list of
# exported names: any name missing or any extra name fails the test.
lib=$1
list=$2
want=$(mktemp); have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
grep -E '^[A-Za-z_]' "$list" | sort -u > "$want"
nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u > "$have"
if ! cmp -s "$want" "$have"; then
  echo "exported symbols differ from $list (< expected only, > exported only):"
  diff "$want" "$have" | grep -E '^[<>]'
  exit 1
fi
echo "exported symbols: $(wc -l < "$have") names, as listed"
