#!/usr/bin/env bash
# Builds the launcher and runs it: a window where there is a display, browser mode otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ -f frontend/package.json ]; then
  bash scripts/build-frontend.sh
fi
# The demo backend signs its stand-in installer with the demo key; this build trusts it.
cmake --preset release -DKESTRUNE_DEMO_UPDATE_KEY=ON >/dev/null
cmake --build --preset release

mkdir -p run
cd run
launcher=../build/release/src/kestrune-launcher
if [ -x ../scripts/demo-env.sh ]; then
  # shellcheck disable=SC1091
  source ../scripts/demo-env.sh
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$launcher" "$@"
else
  exec "$launcher" --browser --no-open "$@"
fi
