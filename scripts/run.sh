#!/usr/bin/env bash
# Builds what the demo runs (the launcher, the demo backend and the stand-in programs; no tests or
# benchmarks) and starts the launcher against the demo backend: a window where there is a display,
# browser mode otherwise. KESTRUNE_DEMO_LATEST_VERSION=1.2.0 makes the backend offer a newer
# launcher, so the launcher's update prompt shows.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ -f frontend/package.json ]; then
  bash scripts/build-frontend.sh
fi
# The demo backend signs its stand-in installer with the demo key; this build trusts it.
cmake --preset release -DKESTRUNE_DEMO_UPDATE_KEY=ON >/dev/null
targets=(kestrune-launcher kestrune-devserver)
# Stand-in programs (the game client and its tools) once the build has them.
while read -r target; do
  targets+=("$target")
done < <(ninja -C build/release -t targets all 2>/dev/null |
  sed -n 's/^\(kestrune-[A-Za-z0-9_-]*\(stand-\?in\|fake\)[A-Za-z0-9_-]*\): phony$/\1/p' | sort -u)
cmake --build --preset release --target "${targets[@]}"

mkdir -p run
cd run
launcher=../build/release/src/kestrune-launcher
if [ -f ../scripts/demo-env.sh ]; then
  # shellcheck disable=SC1091
  source ../scripts/demo-env.sh
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$launcher" "$@"
else
  exec "$launcher" --browser --no-open "$@"
fi
