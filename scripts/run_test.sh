#!/usr/bin/env bash
# scripts/run.sh beside a demo that is already running: it hands over to the running launcher
# (prints its address) and touches nothing: no install, no build, no second demo backend, the
# running demo's files as they were. Run on a copy of the script in a checkout of its own, with
# the built launcher ($1) in place of the release build, and a running demo made of a held lock,
# the address its launcher published and the demo backend's files.
set -euo pipefail
launcher=$(realpath "$1")
root=$(mktemp -d)
holder=""
# The lock's holder and its sleep (which holds no lock: --close).
stop_holder() {
  [ -n "$holder" ] || return 0
  pkill -P "$holder" 2>/dev/null || true
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
}
cleanup() {
  stop_holder
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/scripts" "$root/build/release/src" "$root/run/demo-backend"
cp "$(dirname "$0")/run.sh" "$root/scripts/run.sh"
# Anything run.sh would do before starting a demo leaves a mark.
for step in setup.sh build-frontend.sh demo-env.sh; do
  printf 'touch "%s/ran-%s"\n' "$root" "$step" >"$root/scripts/$step"
done
ln -s "$launcher" "$root/build/release/src/kestrune-launcher"
address="http://127.0.0.1:45678/#token=$(printf 'a%.0s' $(seq 64))"
echo "$address" >"$root/run/launcher-interface.url"
echo "export KESTRUNE_API_URL='https://127.0.0.1:1'" >"$root/run/demo-backend/env"
echo "the first backend's log" >"$root/run/demo-backend/devserver.log"
touch "$root/run/launcher.lock"
before=$(cd "$root" && find run -printf '%p %s %T@\n' | sort)

# The running demo's launcher holds the lock beside its configuration.
flock --close "$root/run/launcher.lock" sleep 60 &
holder=$!
for _ in $(seq 1 100); do
  flock --nonblock "$root/run/launcher.lock" true 2>/dev/null || break
  sleep 0.05
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
output=$(cd "$root" && bash scripts/run.sh 2>&1) || fail "run.sh failed: $output"
grep -qF "Interface: $address" <<<"$output" || fail "no address in: $output"
grep -q "already running" <<<"$output" || fail "not said that a demo runs: $output"
ls "$root"/ran-* 2>/dev/null && fail "run.sh went on to set up, build or start a backend"
after=$(cd "$root" && find run -printf '%p %s %T@\n' | sort)
[ "$after" = "$before" ] || fail "the running demo's files changed: $(diff <(echo "$before") <(echo "$after"))"

# Without a running demo the script goes on as usual (here: into the stand-in set-up step).
stop_holder
(cd "$root" && bash scripts/run.sh >/dev/null 2>&1) || true
[ -e "$root/ran-setup.sh" ] || fail "without a running demo run.sh did not start its set-up"
echo "1 passed, 0 failed"
