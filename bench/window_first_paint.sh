#!/usr/bin/env bash
# First painted frame of the desktop window under Xvfb, from the process start (median of RUNS
# runs, default 5). Builds the release launcher first; screenshots of each detected frame go to
# build/release/bench-window-first-paint/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-frontend.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune-launcher >/dev/null
python3 bench/window_first_paint.py build/release/src/kestrune-launcher "${RUNS:-5}" \
  build/release/bench-window-first-paint
