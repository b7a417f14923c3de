#!/usr/bin/env bash
# The launcher's life cycle under wine (frontend/e2e/wine-lifecycle.mjs): two releases made by
# scripts/windows/release.sh with a test key; the older one installed silently; the installed
# launcher offered the newer one by the demo backend, upgraded through its update prompt and the
# installer; then uninstalled silently. The older one is started as a portable copy (portable.txt
# beside it) and so keeps the player's data in the program folder as releases before the per-user
# folder did; the upgrade moves it. Both are signed with a throw-away self-signed certificate made
# here, and the test checks the three signatures (launcher, uninstaller, installer).
#   scripts/windows/lifecycle.sh      alone: prepares wine (through scripts/windows/test.sh with
#                                     ONLY=lifecycle), then runs the test
#   OLD_VERSION=1.1.0 NEW_VERSION=1.2.0   the two releases (defaults)
#   RELEASE_BUILD, NATIVE_BUILD           as for release.sh (one release build folder for both)
# scripts/windows/test.sh runs it after the end-to-end test, inside its prefix and wineserver.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${KESTRUNE_WINE_READY:-}" ]; then
  ONLY=lifecycle exec bash "$SRC/scripts/windows/test.sh"
fi
OLD_VERSION=${OLD_VERSION:-1.1.0}
NEW_VERSION=${NEW_VERSION:-1.2.0}

if [ ! -d "$SRC/frontend/node_modules/playwright-core" ]; then
  echo "lifecycle: frontend/node_modules is missing; run scripts/build-frontend.sh first" >&2
  exit 1
fi
[ -x /usr/bin/chromium ] || { echo "lifecycle: needs Debian's chromium (/usr/bin/chromium)" >&2; exit 1; }

NATIVE=${NATIVE_BUILD:-}
if [ -z "$NATIVE" ]; then
  NATIVE=$SRC/build/debug
  [ -f "$NATIVE/build.ninja" ] || NATIVE=$SRC/build/e2e-native
fi
export NATIVE_BUILD=$NATIVE
if [ ! -f "$NATIVE/build.ninja" ]; then
  cmake -S "$SRC" -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_SHELL=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$NATIVE" -j2 kestrune-sign kestrune-devserver

started=$SECONDS
WORK=$(mktemp -d /tmp/kestrune-lifecycle.XXXXXX)
# Set before anything is made, so that a failed release leaves nothing behind.
cleanup() {
  wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f </dev/null >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
source "$SRC/scripts/windows/packages.sh"
install_missing_packages osslsigncode openssl
# The key of these test releases only: made here, thrown away at the end.
"$NATIVE/tools/signing/kestrune-sign" keygen "$WORK/release.key" >/dev/null
# So is the code-signing certificate: self-signed, for code signing, one day.
openssl rand -hex 16 >"$WORK/sign-password"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Kestrune Test Code Signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$WORK/sign.key" -out "$WORK/sign.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$WORK/sign.key" -in "$WORK/sign.pem" -out "$WORK/sign.pfx" \
  -passout "file:$WORK/sign-password"
# The test points the installed launcher at the demo backend through the environment, which a
# real release ignores. This wine runs 64-bit programs only, so the installers get the 64-bit
# stub here.
for version in "$OLD_VERSION" "$NEW_VERSION"; do
  DIST="$WORK/$version" RELEASE_CMAKE_ARGS="-DKESTRUNE_ALLOW_ENV_OVERRIDES=ON" \
    KESTRUNE_SIGN_PFX="$WORK/sign.pfx" KESTRUNE_SIGN_PASSWORD_FILE="$WORK/sign-password" \
    KESTRUNE_INSTALLER_TARGET=amd64-unicode \
    bash "$SRC/scripts/windows/release.sh" "$version" "$WORK/release.key"
done
echo "lifecycle: both releases in $((SECONDS - started)) s"

# Windows made by the installers exist without a display (wine's null driver); only while this
# test runs.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

cd "$SRC/frontend"
tested=$SECONDS
# (The shared test helpers want KESTRUNE_LAUNCHER set; this test starts the installed launcher.)
status=0
KESTRUNE_OLD_INSTALLER="$WORK/$OLD_VERSION/Kestrune-Launcher-$OLD_VERSION-installer.exe" \
  KESTRUNE_NEW_RELEASE="$WORK/$NEW_VERSION/update.json" \
  KESTRUNE_OLD_VERSION="$OLD_VERSION" KESTRUNE_NEW_VERSION="$NEW_VERSION" \
  KESTRUNE_DEVSERVER="$NATIVE/tools/devserver/kestrune-devserver" \
  KESTRUNE_SIGN_CA="$WORK/sign.pem" \
  KESTRUNE_LAUNCHER="$WORK/$OLD_VERSION/Kestrune-Launcher-$OLD_VERSION-installer.exe" \
  KESTRUNE_E2E_ARTEFACTS="${RELEASE_BUILD:-$SRC/build/windows-release}/e2e-artefacts" \
  timeout 600 node --test --test-timeout=540000 e2e/wine-lifecycle.mjs </dev/null || status=$?
echo "lifecycle under wine: $((SECONDS - tested)) s (with the releases $((SECONDS - started)) s)"
exit $status
