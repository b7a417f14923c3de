#!/usr/bin/env bash
# Builds what the demo runs (the launcher, the demo backend and the stand-in programs; no tests or
# benchmarks) and starts the launcher against the demo backend: a window where there is a display,
# browser mode otherwise. KESTRUNE_DEMO_LATEST_VERSION=1.2.0 makes the backend offer a newer
# launcher, so the launcher's update prompt shows.
#
# The first run installs what is missing and builds everything (several minutes); a later one
# rebuilds only what changed, and starts within a few seconds when nothing did.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run: $*"; }

# A demo already running here (its launcher holds run/launcher.lock): hand over to it before
# anything is installed, built or started. A second demo backend on the same folder would truncate
# the first one's log and remove its settings file. The launcher itself tells its address and
# touches nothing when another one holds the lock.
if [ -f run/launcher.lock ] && ! flock --nonblock run/launcher.lock true 2>/dev/null; then
  say "a demo is already running in run/; nothing was started or changed"
  if [ -x build/release/src/kestrune-launcher ]; then
    (cd run && ../build/release/src/kestrune-launcher --browser --no-open) || true
  fi
  exit 0
fi

if [ ! -x build/release/src/kestrune-launcher ]; then
  say "first start: this installs the Debian and npm packages that are missing, then builds the page"
  say "and a release build of the launcher, the demo backend and the stand-in programs; on two cores"
  say "that takes about 10 minutes. Later starts rebuild only what changed and take a few seconds."
fi

say "checking the Debian packages"
bash scripts/setup.sh
if [ -f frontend/package.json ]; then
  say "building the page (frontend/; skipped when no page source changed)"
  bash scripts/build-frontend.sh
fi
# The demo backend signs its stand-in installer with the demo key; this build trusts it. Once the
# build folder is configured so, ninja reconfigures by itself when a CMakeLists.txt changes.
if ! grep -qs '^KESTRUNE_DEMO_UPDATE_KEY:BOOL=ON$' build/release/CMakeCache.txt; then
  say "configuring the release build (build/release)"
  cmake --preset release -DKESTRUNE_DEMO_UPDATE_KEY=ON >/dev/null
fi
targets=(kestrune-launcher kestrune-devserver)
# Stand-in programs (the game client and its tools) once the build has them.
while read -r target; do
  targets+=("$target")
done < <(ninja -C build/release -t targets all 2>/dev/null |
  sed -n 's/^\(kestrune-[A-Za-z0-9_-]*\(stand-\?in\|fake\)[A-Za-z0-9_-]*\): phony$/\1/p' | sort -u)
say "building ${targets[*]}"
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
fi

# Browser mode: the launcher's address comes last, where a newcomer looks for it: it is held back
# until the launcher's start-up lines have stopped coming for half a second. The launcher runs as
# this shell's child, so that the demo backend (which watches this shell) ends with it.
say "starting the launcher in browser mode (no display here); Ctrl+C stops it and the demo backend"
"$launcher" --browser --no-open "$@" 2>&1 | (
  # Ctrl+C is the launcher's to answer: it shuts down in order and may still write as it does.
  trap '' INT
  address=""
  show_address() {
    [ -n "$address" ] || return 0
    echo
    echo "Open this address in your browser:"
    echo "$address"
    address=""
  }
  while :; do
    if IFS= read -r -t 0.5 line; then
      case "$line" in
        "Interface: "*) address=$line ;;
        *) echo "$line" ;;
      esac
    elif [ $? -gt 128 ]; then
      show_address # quiet for a while
    else
      break # the launcher has ended
    fi
  done
  show_address
)
