#!/usr/bin/env bash
# First contentful paint of the interface in browser mode (median of RUNS runs, default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-frontend.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune-launcher >/dev/null
node bench/first_paint.mjs build/release/src/kestrune-launcher "${RUNS:-5}"
