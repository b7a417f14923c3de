#!/usr/bin/env bash
# Builds the Windows (MinGW-w64) libraries the launcher needs (OpenSSL, nghttp2, curl with Schannel
# and HTTP/2, googletest, RE2, fmt; cpp-httplib and nlohmann-json as headers) from Debian bookworm's own source
# packages, pinned, into $MINGW_SYSROOT. Skips everything when the sysroot's stamp matches this
# script, the toolchain file and the versions, so a warm run costs nothing.
set -euo pipefail
SYSROOT=${MINGW_SYSROOT:-/var/cache/mingw-sysroot}
WORK=${MINGW_WORK:-/tmp/mingw-deps}
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLCHAIN=$(cd "$HERE/../../cmake" && pwd)/mingw-toolchain.cmake
JOBS=${JOBS:-2}
# pinned: the security mirror's index may name versions its pool does not have yet
VERSIONS="curl=7.88.1-10+deb12u15 nghttp2=1.52.0-1+deb12u3 openssl=3.0.20-1~deb12u2 googletest=1.12.1-0.2 re2=20220601+dfsg-1 fmtlib=9.1.0+ds1-2 cpp-httplib=0.11.4+ds-1+deb12u1"
KEY=$(cat "$0" "$TOOLCHAIN" <(echo "$VERSIONS") | sha256sum | cut -c1-16)
if [ -f "$SYSROOT/.stamp" ] && [ "$(cat "$SYSROOT/.stamp")" = "$KEY" ]; then echo "mingw deps: cached ($SYSROOT)"; exit 0; fi

t() { local s=$SECONDS; "$@"; echo "mingw deps: $1 took $((SECONDS - s)) s"; }
need=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev unicode-data dpkg-dev cmake ninja-build pkg-config perl python3 python3-six)
missing=(); for p in "${need[@]}"; do dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -q '^installed$' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; fi

rm -rf "$WORK" "$SYSROOT"; mkdir -p "$WORK/apt/lists/partial" "$WORK/pkg" "$WORK/src" "$SYSROOT"
cat > "$WORK/apt/src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
A=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$WORK/apt" -o Dir::State::Lists="$WORK/apt/lists")
apt-get "${A[@]}" update -qq
(cd "$WORK/pkg" && apt-get "${A[@]}" source --download-only $VERSIONS >/dev/null 2>&1)
for d in "$WORK"/pkg/*.dsc; do n=$(basename "$d" | sed 's/_.*//'); dpkg-source -x "$d" "$WORK/src/$n" >/dev/null; done

export MINGW_SYSROOT=$SYSROOT
CM=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$SYSROOT" -DBUILD_SHARED_LIBS=OFF)
cmake_dep() { local n=$1; shift; cmake -S "$WORK/src/$n" -B "$WORK/build/$n" "${CM[@]}" "$@" >/dev/null
              cmake --build "$WORK/build/$n" -j"$JOBS" >/dev/null; cmake --install "$WORK/build/$n" >/dev/null; }
build_openssl() { cd "$WORK/src/openssl"
  ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix CXX=g++-posix \
    --prefix="$SYSROOT" --libdir=lib --openssldir="$SYSROOT/ssl" >/dev/null
  make -j"$JOBS" build_libs >/dev/null 2>&1; make install_dev >/dev/null; cd - >/dev/null; }
# clock_gettime (from winpthreads) beside GetTickCount64 leaves a helper of 1.52 undefined: the
# Windows clock is used alone
build_nghttp2() { cmake_dep nghttp2 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=0
  # a static nghttp2: its users must not look for its functions in a DLL
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DNGHTTP2_STATICLIB|' "$SYSROOT/lib/pkgconfig/libnghttp2.pc"; }
# Schannel offers ALPN (so HTTP/2 over TLS) only when told: curl assumes it for MSVC builds alone.
build_curl() { cmake_dep curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
  -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON \
  -DNGHTTP2_INCLUDE_DIR="$SYSROOT/include" -DNGHTTP2_LIBRARY="$SYSROOT/lib/libnghttp2.a" -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DHAS_ALPN=1" \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
  -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
  # static libcurl: consumers need CURL_STATICLIB; zlib as -lz, not a path pkg_check_modules puts first
  sed -i 's|^Cflags: -I${includedir} *$|Cflags: -I${includedir} -DCURL_STATICLIB|; s|/usr/x86_64-w64-mingw32/lib/libz.a|-lz|g; s|'"$SYSROOT"'/lib/libnghttp2.a|-lnghttp2|g' \
    "$SYSROOT/lib/pkgconfig/libcurl.pc"; }
build_googletest() { cmake_dep googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }
build_fmt() { cmake_dep fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_re2() { local s="$WORK/src/re2"  # the +dfsg tarball drops generated tables: make them from unicode-data as Debian does
  perl "$s/re2/make_perl_groups.pl" > "$s/re2/perl_groups.cc"
  (cd "$s" && python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc && python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
  cmake_dep re2 -DRE2_BUILD_TESTING=OFF
  printf 'prefix=%s\nName: re2\nDescription: RE2\nVersion: 9.0.0\nLibs: -L${prefix}/lib -lre2\nCflags: -I${prefix}/include\n' "$SYSROOT" \
    > "$SYSROOT/lib/pkgconfig/re2.pc"; }
install_headers() {  # header-only: httplib's full header from its source package (Debian's /usr/include one is split), nlohmann from the host
  cp "$WORK/src/cpp-httplib/httplib.h" "$SYSROOT/include/"
  printf 'prefix=%s\nName: cpp-httplib\nDescription: httplib\nVersion: 0.11.4\nRequires: openssl\nLibs: -lws2_32 -lcrypt32\nCflags: -I${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT\n' "$SYSROOT" \
    > "$SYSROOT/lib/pkgconfig/cpp-httplib.pc"
  mkdir -p "$SYSROOT/share/cmake"; cp -r /usr/include/nlohmann "$SYSROOT/include/"; cp -r /usr/share/cmake/nlohmann_json "$SYSROOT/share/cmake/"; }
t build_openssl; t build_nghttp2; t build_curl; t build_googletest; t build_re2; t build_fmt; t install_headers
cat > "$SYSROOT/pkg-config" <<PC
#!/bin/sh
PKG_CONFIG_LIBDIR=$SYSROOT/lib/pkgconfig:$SYSROOT/share/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig exec pkg-config --static "\$@"
PC
chmod +x "$SYSROOT/pkg-config"
echo "$KEY" > "$SYSROOT/.stamp"
rm -rf "$WORK"
echo "mingw deps: done, $(du -sh "$SYSROOT" | cut -f1) in $SYSROOT"
