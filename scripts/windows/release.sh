#!/usr/bin/env bash
# Builds a Windows release of the launcher:
#
#   bash scripts/windows/release.sh VERSION PRIVATE-KEY-FILE
#
# VERSION is MAJOR.MINOR.PATCH; PRIVATE-KEY-FILE is the release key as `kestrune-sign keygen` made
# it (PEM Ed25519). Cross-builds the launcher (MinGW-w64, optimised) at VERSION with the key's
# public half built in, packs it with its runtime DLLs into an installer (NSIS,
# packaging/windows/installer.nsi), signs the launcher, the uninstaller and the installer with
# Authenticode when a certificate is given, signs the installer with the key and writes into
# dist/windows/:
#
#   Kestrune-Launcher-VERSION-installer.exe
#   update.json     version, download_url, checksum, size and signature of that installer
#
# Environment:
#   KESTRUNE_RELEASE_BASE_URL  where the installer will be downloaded from, without the file
#                              name (default https://cdn.kestrune.example/downloads)
#   RELEASE_CMAKE_ARGS         more configure arguments, e.g. the server's addresses
#                              (-DKESTRUNE_API_URL=... -DKESTRUNE_CDN_URL=...) or, for tests only,
#                              -DKESTRUNE_ALLOW_ENV_OVERRIDES=ON (a release ignores the
#                              KESTRUNE_* environment variables by default)
#   DIST                       the output folder (default dist/windows)
#   RELEASE_BUILD              the build folder (default build/windows-release; one folder for
#                              every version: another version compiles one file and links). Each
#                              release configures it afresh, so no setting of an earlier run
#                              (a test release's loopback addresses) comes along.
#   KESTRUNE_SIGN_PFX          the code-signing certificate with its key (PKCS#12) for
#                              Authenticode; without it the release is unsigned, and says so
#   KESTRUNE_SIGN_PASSWORD_FILE  a file holding that certificate's password
#   KESTRUNE_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp service (optional)
#   KESTRUNE_INSTALLER_TARGET  the installer's own stub (default x86-unicode, so that a 32-bit
#                              Windows shows "needs a 64-bit Windows" instead of failing to start
#                              it; amd64-unicode where only 64-bit programs run, as under a
#                              64-bit-only wine)
#   NATIVE_BUILD               where the native signing tool is built (default build/debug when
#                              configured, else build/e2e-native, as scripts/windows/e2e.sh)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
[ $# -eq 2 ] || usage
VERSION=$1
KEY=$2
[[ $VERSION =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] ||
  { echo "release: VERSION must be MAJOR.MINOR.PATCH, not \"$VERSION\"" >&2; exit 2; }
[ -r "$KEY" ] || { echo "release: cannot read the key file $KEY" >&2; exit 2; }
KEY=$(cd "$(dirname "$KEY")" && pwd)/$(basename "$KEY")

BASE_URL=${KESTRUNE_RELEASE_BASE_URL:-https://cdn.kestrune.example/downloads}
BASE_URL=${BASE_URL%/}
# It goes into update.json as it is: a plain absolute address.
[[ $BASE_URL =~ ^https?://[A-Za-z0-9.:/_~%+-]+$ ]] ||
  { echo "release: KESTRUNE_RELEASE_BASE_URL is not a plain http(s) address: $BASE_URL" >&2; exit 2; }

DIST=${DIST:-$SRC/dist/windows}
BUILD=${RELEASE_BUILD:-$SRC/build/windows-release}
NATIVE=${NATIVE_BUILD:-}
if [ -z "$NATIVE" ]; then
  NATIVE=$SRC/build/debug
  [ -f "$NATIVE/build.ninja" ] || NATIVE=$SRC/build/e2e-native
fi
export MINGW_SYSROOT=${MINGW_SYSROOT:-/var/cache/mingw-sysroot}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$SRC} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
started=$SECONDS

# The tools: the cross compiler, the installer compiler, and what the native tool needs.
source "$SRC/scripts/windows/packages.sh"
install_missing_packages g++-mingw-w64-x86-64-posix nsis osslsigncode cmake ninja-build pkg-config
bash "$SRC/scripts/windows/build-deps.sh"
bash "$SRC/scripts/build-frontend.sh"
WEBVIEW_SDK_DIR=$(bash "$SRC/scripts/windows/fetch-webview-sdk.sh")

# The signing tool runs here.
if [ ! -f "$NATIVE/build.ninja" ]; then
  cmake -S "$SRC" -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_SHELL=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$NATIVE" -j2 kestrune-sign >/dev/null
SIGN=$NATIVE/tools/signing/kestrune-sign
PUBLIC_KEY=$("$SIGN" public-key "$KEY" | sed -n 's/^public_key: //p')
[ -n "$PUBLIC_KEY" ] || { echo "release: no public key in $KEY" >&2; exit 1; }

# Authenticode: all of it or none, and an unsigned release says so where nobody misses it.
SIGNING=""
if [ -n "${KESTRUNE_SIGN_PFX:-}" ]; then
  [ -r "$KESTRUNE_SIGN_PFX" ] || { echo "release: cannot read KESTRUNE_SIGN_PFX $KESTRUNE_SIGN_PFX" >&2; exit 2; }
  [ -r "${KESTRUNE_SIGN_PASSWORD_FILE:-}" ] ||
    { echo "release: set KESTRUNE_SIGN_PASSWORD_FILE to a readable file with the certificate's password" >&2; exit 2; }
  export KESTRUNE_SIGN_PFX KESTRUNE_SIGN_PASSWORD_FILE KESTRUNE_SIGN_TIMESTAMP_URL=${KESTRUNE_SIGN_TIMESTAMP_URL:-}
  SIGNING=$SRC/scripts/windows/authenticode.sh
else
  cat >&2 <<'WARN'
release: ************************************************************************************
release: * UNSIGNED RELEASE: no KESTRUNE_SIGN_PFX. Windows will name the publisher "Unknown" *
release: * in every elevation prompt, and SmartScreen will warn about the installer.          *
release: ************************************************************************************
WARN
fi

# The launcher, at VERSION, trusting that key, from a fresh cache: every setting is this run's.
# shellcheck disable=SC2086
cmake --fresh -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-toolchain.cmake" \
  -DPKG_CONFIG_EXECUTABLE="$MINGW_SYSROOT/pkg-config" \
  -DKESTRUNE_BUILD_SHELL=OFF -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=OFF \
  -DKESTRUNE_ALLOW_ENV_OVERRIDES=OFF -DKESTRUNE_VERSION="$VERSION" \
  -DKESTRUNE_UPDATE_PUBLIC_KEY="$PUBLIC_KEY" -DKESTRUNE_WEBVIEW_SDK="$WEBVIEW_SDK_DIR" \
  ${RELEASE_CMAKE_ARGS:-} >/dev/null
ninja -C "$BUILD" -j2 kestrune-launcher
echo "release: built in:"
for name in KESTRUNE_API_URL KESTRUNE_CDN_URL KESTRUNE_PATCH_API_URL KESTRUNE_PATCH_FILES_URL \
  KESTRUNE_IMAGE_HOST KESTRUNE_ALLOW_ENV_OVERRIDES; do
  echo "release:   $name=$(sed -n "s/^$name:[A-Z]*=//p" "$BUILD/CMakeCache.txt")"
done

# What the installer carries: the program (without its symbol table), the MinGW runtime, zlib
# (which curl links against) and the web view's loader (loaded from the program's folder).
STAGE=$BUILD/stage
rm -rf "$STAGE"
mkdir -p "$STAGE"
x86_64-w64-mingw32-strip -o "$STAGE/kestrune-launcher.exe" "$BUILD/src/kestrune-launcher.exe"
[ -z "$SIGNING" ] || bash "$SIGNING" "$STAGE/kestrune-launcher.exe"
RUNTIME_DIRS=(/usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll; do
  found=""
  for dir in "${RUNTIME_DIRS[@]}"; do
    [ -f "$dir/$dll" ] && { found=$dir/$dll; break; }
  done
  [ -n "$found" ] || { echo "release: $dll not found in ${RUNTIME_DIRS[*]}" >&2; exit 1; }
  cp "$found" "$STAGE/"
done
cp "$BUILD/src/WebView2Loader.dll" "$STAGE/"
# Every DLL the program or a shipped DLL imports is either shipped or part of Windows: a library
# that became a DLL would otherwise be missing only on the players' machines.
shipped=" $(cd "$STAGE" && ls | tr 'A-Z' 'a-z' | tr '\n' ' ')"
for file in "$STAGE"/*; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z'); do
    case $dll in
      api-ms-win-*|advapi32.dll|bcrypt.dll|crypt32.dll|gdi32.dll|iphlpapi.dll|kernel32.dll|msvcrt.dll|\
      ntdll.dll|ole32.dll|oleaut32.dll|rpcrt4.dll|secur32.dll|shell32.dll|shlwapi.dll|user32.dll|\
      userenv.dll|uuid.dll|version.dll|wldap32.dll|ws2_32.dll|normaliz.dll|comdlg32.dll|\
      comctl32.dll|psapi.dll|dbghelp.dll|wintrust.dll|ncrypt.dll) ;;
      *) [[ $shipped == *" $dll "* ]] ||
           { echo "release: $(basename "$file") imports $dll, which is neither shipped nor Windows'" >&2; exit 1; } ;;
    esac
  done
done

mkdir -p "$DIST"
NAME=Kestrune-Launcher-$VERSION-installer.exe
nsis_args=(-V2 -DVERSION="$VERSION" -DLAUNCHER_DIR="$STAGE" -DICON="$SRC/src/launcher.ico"
  -DOUT_FILE="$DIST/$NAME.tmp" -DTARGET="${KESTRUNE_INSTALLER_TARGET:-x86-unicode}")
# The uninstaller is written inside the installer: makensis signs it as it is made.
[ -z "$SIGNING" ] || nsis_args+=(-DSIGN_UNINSTALLER="bash $SIGNING")
makensis "${nsis_args[@]}" "$SRC/packaging/windows/installer.nsi"
# Before the update statement, which covers the installer's final bytes.
[ -z "$SIGNING" ] || bash "$SIGNING" "$DIST/$NAME.tmp"
mv -f "$DIST/$NAME.tmp" "$DIST/$NAME"

# update.json, signed: the signature covers this version with the installer's digest and size.
signed=$("$SIGN" sign "$KEY" "$DIST/$NAME" "$VERSION")
field() { sed -n "s/^$1: //p" <<<"$signed"; }
cat >"$DIST/update.json.tmp" <<EOF
{
  "version": "$(field version)",
  "download_url": "$BASE_URL/$NAME",
  "checksum": "$(field checksum)",
  "size": $(field size),
  "signature": "$(field signature)"
}
EOF
mv -f "$DIST/update.json.tmp" "$DIST/update.json"
echo "release: $DIST/$NAME ($(field size) bytes) and $DIST/update.json for $VERSION in $((SECONDS - started)) s"
[ -n "$SIGNING" ] || echo "release: UNSIGNED (no Authenticode certificate given)" >&2
