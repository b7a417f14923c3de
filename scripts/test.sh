#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the page and the program, then runs CTest.
#   scripts/test.sh            the debug build (what CI runs)
#   scripts/test.sh asan tsan  the same tests under the sanitizer presets
#   scripts/test.sh windows    the Windows build (MinGW-w64), its tests under wine
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ -f frontend/package.json ]; then
  bash scripts/build-frontend.sh
fi

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug)
for preset in "${presets[@]}"; do
  if [ "$preset" = windows ]; then
    bash scripts/windows/test.sh
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done
