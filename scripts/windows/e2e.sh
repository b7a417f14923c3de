#!/usr/bin/env bash
# The Windows launcher end to end under wine (frontend/e2e/wine-launch.mjs): kestrune-launcher.exe
# in browser mode against the demo backend running natively, driven through its page by node,
# playwright-core and Debian's chromium, up to the Windows stand-in game client receiving its game
# token over the named pipe.
#   scripts/windows/e2e.sh            alone: prepares wine and builds what it needs (through
#                                     scripts/windows/test.sh with ONLY=e2e), then runs the test
#   NATIVE_BUILD=dir ...              where the native demo backend is built (default build/debug
#                                     when it is configured, else a small build in build/e2e-native)
# scripts/windows/test.sh runs it after the unit tests, inside its prefix and wineserver.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${KESTRUNE_WINE_READY:-}" ]; then
  ONLY=e2e TARGETS="kestrune-launcher kestrune-standin-client" exec bash "$SRC/scripts/windows/test.sh"
fi
BUILD=${BUILD:-$SRC/build/windows}

if [ ! -d "$SRC/frontend/node_modules/playwright-core" ]; then
  echo "e2e: frontend/node_modules is missing; run scripts/build-frontend.sh first" >&2
  exit 1
fi
[ -x /usr/bin/chromium ] || { echo "e2e: needs Debian's chromium (/usr/bin/chromium)" >&2; exit 1; }

ninja -C "$BUILD" -j2 kestrune-launcher kestrune-standin-client
# The demo backend is a POSIX program: built natively, reusing the debug build when there is one.
NATIVE=${NATIVE_BUILD:-}
if [ -z "$NATIVE" ]; then
  NATIVE=$SRC/build/debug
  [ -f "$NATIVE/build.ninja" ] || NATIVE=$SRC/build/e2e-native
fi
if [ ! -f "$NATIVE/build.ninja" ]; then
  cmake -S "$SRC" -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_SHELL=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$NATIVE" -j2 kestrune-devserver

started=$SECONDS
status=0
# Words on the command line reach the launcher whole, also those the system's code page cannot
# spell: an unusable port is said back in its own letters.
said=$(timeout 120 wine "$BUILD/src/kestrune-launcher.exe" --port "Łódź€" 2>&1 >/dev/null </dev/null || true)
case "$said" in
  *'"Łódź€"'*) ;;
  *) echo "e2e: a non-ASCII argument came back as: $said" >&2; status=1 ;;
esac

cd "$SRC/frontend"
KESTRUNE_LAUNCHER="$BUILD/src/kestrune-launcher.exe" KESTRUNE_LAUNCHER_COMMAND=wine \
  KESTRUNE_WINDOWS_CLIENT="$BUILD/tools/standin_client/kestrune-standin-client.exe" \
  KESTRUNE_DEVSERVER="$NATIVE/tools/devserver/kestrune-devserver" \
  KESTRUNE_E2E_ARTEFACTS="$BUILD/e2e-screenshots" \
  timeout 300 node --test --test-timeout=240000 e2e/wine-launch.mjs </dev/null || status=$?
echo "e2e under wine: $((SECONDS - started)) s"
exit $status
