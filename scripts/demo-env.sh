#!/usr/bin/env bash
# Sourced by scripts/run.sh just before it starts the launcher: starts the local demo backend
# (build/release/tools/devserver/kestrune-devserver, built by run.sh) with its state under
# run/demo-backend/, waits until it answers, and exports the settings that point the launcher at it.
# It builds nothing itself.
#
# The backend ends with the launcher: run.sh replaces its shell with the launcher (exec), which
# keeps this shell's process id, so the backend watches that process (--watch-pid $$); the EXIT
# trap stops it too when the shell ends without exec (a failed start, or this file sourced from
# another script).

if ! (return 0 2>/dev/null); then
  echo "demo-env.sh is sourced by scripts/run.sh; to run the demo backend alone see README.md" >&2
  exit 2
fi

demo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo_program="$demo_root/build/release/tools/devserver/kestrune-devserver"
demo_state="$demo_root/run/demo-backend"

if [ ! -x "$demo_program" ]; then
  echo "demo-env: $demo_program is missing (cmake --build --preset release makes it)" >&2
  return 1
fi
mkdir -p "$demo_state"
rm -f "$demo_state/env"
# KESTRUNE_DEMO_LATEST_VERSION=1.2.0 announces a newer launcher, so the update prompt shows.
# Game files come at KESTRUNE_DEMO_RATE bytes per second (default 2M: the demo game takes about five
# seconds, long enough to watch the progress and pause; 0 sends them as fast as it can).
demo_args=(--rate "${KESTRUNE_DEMO_RATE:-2M}")
# KESTRUNE_DEMO_STALL=3M: once 3 MiB of game files went out, the backend sends nothing for 30 s.
if [ -n "${KESTRUNE_DEMO_STALL:-}" ]; then
  demo_args+=(--stall-after "$KESTRUNE_DEMO_STALL")
fi
if [ -n "${KESTRUNE_DEMO_LATEST_VERSION:-}" ]; then
  demo_args+=(--latest-version "$KESTRUNE_DEMO_LATEST_VERSION")
fi
"$demo_program" --state-dir "$demo_state" --env-file "$demo_state/env" --watch-pid "$$" \
  "${demo_args[@]}" >"$demo_state/devserver.log" 2>&1 </dev/null &
demo_pid=$!
demo_stop() {
  if kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
}
trap demo_stop EXIT

# The backend writes its env file once every server answers (the first start makes the
# certificates and the game files, about a second).
for _ in $(seq 1 600); do
  [ -f "$demo_state/env" ] && break
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "demo-env: the demo backend did not start:" >&2
    cat "$demo_state/devserver.log" >&2
    return 1
  fi
  sleep 0.05
done
if [ ! -f "$demo_state/env" ]; then
  echo "demo-env: the demo backend was not ready within 30 s; see $demo_state/devserver.log" >&2
  return 1
fi

# shellcheck disable=SC1091
source "$demo_state/env"
echo "Demo backend: sign in as demo, demo2 or demo3 with the password demo" \
  "(log: run/demo-backend/devserver.log)"
