#!/usr/bin/env bash
# Checks the naming rule of CONTRIBUTING.md with clang-tidy over every source of src/ (and the
# headers they include) in the debug build's compile database; fails on the first misnamed
# identifier's file, listing every one found.
#   scripts/check-names.sh            configure the debug build if needed, then check
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/debug/compile_commands.json
[ -f "$db" ] || cmake --preset debug >/dev/null
# Sources generated into the build folder are not ours to name.
mapfile -t files < <(python3 -c '
import json, sys
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if "/src/" in f and "/build/" not in f:
        print(f)' "$db" | sort -u)
echo "check-names: ${#files[@]} sources"
# clang 14 spells the C++23 switch -std=c++2b; its own copy of the database says so.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/-std=c++23/-std=c++2b/g' "$db" >"$work/compile_commands.json"
log=$work/log
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$work" --quiet >"$log" 2>/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  grep -E 'error: invalid case style' "$log" | sort -u
  echo "check-names: names against CONTRIBUTING.md's rule (above)" >&2
  exit 1
fi
echo "check-names: every name follows the rule"
