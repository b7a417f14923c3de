#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the page and the program, then runs CTest.
#   scripts/test.sh            the debug build (what CI runs)
#   scripts/test.sh asan tsan  the same tests under the sanitizer presets
#   scripts/test.sh sanitizers what CI runs under the sanitizers (see run_sanitizers below)
#   scripts/test.sh fuzz       every fuzz target for 30 s (scripts/fuzz.sh; CI runs it after debug)
#   scripts/test.sh windows    the Windows build (MinGW-w64), its tests under wine
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Compiler cache hits across checkouts in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ -f frontend/package.json ]; then
  bash scripts/build-frontend.sh
fi

# Configures and builds a preset, then runs its tests (further arguments go to CTest).
run_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2 "$@"
}

# CI's sanitizer run: every test under AddressSanitizer + UndefinedBehaviorSanitizer, and every
# test under ThreadSanitizer.
run_sanitizers() {
  local started=$SECONDS
  run_preset asan
  echo "sanitizers: asan took $((SECONDS - started)) s"
  started=$SECONDS
  run_preset tsan
  echo "sanitizers: tsan took $((SECONDS - started)) s"
}

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug)
for preset in "${presets[@]}"; do
  if [ "$preset" = sanitizers ]; then
    run_sanitizers
    continue
  fi
  if [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh
    continue
  fi
  if [ "$preset" = windows ]; then
    bash scripts/windows/test.sh
    continue
  fi
  run_preset "$preset"
done
