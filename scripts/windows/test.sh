#!/usr/bin/env bash
# Cross-builds the core libraries, the launcher (browser mode; no GTK window) and the module tests for
# Windows with MinGW-w64 and runs the tests under a headless wine.
#   scripts/windows/test.sh            build and test into build/windows
#   BUILD=dir NINJA_KEEP_GOING=1 ...   another build folder; keep building past errors
#   TARGETS="platform_test pipe_test" ONLY='^(platform|pipe)$' ...   build and run only these
#   ONLY=e2e ...                       only the end-to-end test (scripts/windows/e2e.sh)
#   ONLY=lifecycle ...                 only the install, self-update and uninstall test
#                                      (scripts/windows/lifecycle.sh; release builds, no debug tree)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$SRC/build/windows}
export MINGW_SYSROOT=${MINGW_SYSROOT:-/var/cache/mingw-sysroot}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$SRC}
# The cross compiler and wine, needed even when the libraries are cached (build-deps.sh installs
# its own build tools only when it builds).
source "$SRC/scripts/windows/packages.sh"
install_missing_packages g++-mingw-w64-x86-64-posix wine wine64 cmake ninja-build pkg-config
bash "$SRC/scripts/windows/build-deps.sh"
# The system web view's SDK (headers and loader), from NuGet into its cache.
WEBVIEW_SDK_DIR=$(bash "$SRC/scripts/windows/fetch-webview-sdk.sh")

export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-wine} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The MinGW runtime DLLs (libstdc++, libgcc_s, libwinpthread) the test programs link against.
export WINEPATH='Z:\usr\x86_64-w64-mingw32\lib;Z:\usr\lib\gcc\x86_64-w64-mingw32\12-posix'
unset DISPLAY

# One prefix (made once, ~6 s), one wineserver for the whole run with no inherited output (a pipe
# reading CI output would otherwise stay open), and one start on its own before the parallel ones:
# two concurrent first starts after a wineserver start were seen to hang.
# A wineserver left running in this prefix by an earlier run would make the wait below endless.
mkdir -p "$(dirname "$WINEPREFIX")"
wineserver -k </dev/null >/dev/null 2>&1 || true
timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p 900 </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
# Windows exist without a display (wine's null driver): the web view window's tests make real ones.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

if [ "${ONLY:-}" != lifecycle ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-toolchain.cmake" \
    -DPKG_CONFIG_EXECUTABLE="$MINGW_SYSROOT/pkg-config" \
    -DKESTRUNE_BUILD_SHELL=OFF -DKESTRUNE_BUILD_BENCH=OFF -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_WEBVIEW_SDK="$WEBVIEW_SDK_DIR" \
    -DKESTRUNE_TEST_TIMEOUT=90 >/dev/null
  ninja -C "$BUILD" -j2 ${NINJA_KEEP_GOING:+-k 0} ${TARGETS:-} || [ -n "${NINJA_KEEP_GOING:-}" ]
fi
only=(); [ -z "${ONLY:-}" ] || only=(-L "$ONLY")

# Run one test at a time: the modules whose tests talk TLS (two concurrent certificate checks under
# wine sometimes fail) and the pipe's (one machine-wide pipe name). Even alone, wine's certificate
# chain check now and then reports a valid signature as invalid ("CertGetCertificateChain error
# mask: 0x00000008"), and a sign-in test was once seen to hang under a loaded wine and pass when
# run again, so a failed test there gets one more run. A test case that hangs is ended after 90 s
# (the slowest takes about 30 s under wine). Both runs go ahead; the script fails if either did.
serial='^(app|auth|autoupdate|net|news|patchlist|pipe|updater)$'
status=0
if [ "${ONLY:-}" != e2e ] && [ "${ONLY:-}" != lifecycle ]; then
  ctest --test-dir "$BUILD" -j2 "${only[@]}" -LE "$serial" -E '^frontend_' --output-on-failure --timeout 120 </dev/null || status=1
  ctest --test-dir "$BUILD" -j1 "${only[@]}" -L "$serial" -E '^frontend_' --output-on-failure --timeout 120 \
    --repeat until-pass:2 </dev/null || status=1
fi
# The system's message box needs a screen, which the run above goes without.
if [ "${ONLY:-}" != e2e ] && [ -f "$BUILD/src/platform/platform_test.exe" ]; then
  timeout 120 xvfb-run -a wine "$BUILD/src/platform/platform_test.exe" \
    --gtest_filter='NativeDialogsTest.*' </dev/null || status=1
fi
# The launcher end to end, in this prefix and wineserver, once the unit tests have run.
if [ -z "${ONLY:-}" ] || [[ e2e =~ $ONLY ]]; then
  KESTRUNE_WINE_READY=1 BUILD="$BUILD" bash "$SRC/scripts/windows/e2e.sh" || status=1
fi
# The installer's life cycle with two optimised releases (build/windows-release).
if [ -z "${ONLY:-}" ] || [[ lifecycle =~ $ONLY ]]; then
  KESTRUNE_WINE_READY=1 bash "$SRC/scripts/windows/lifecycle.sh" || status=1
fi
exit $status
