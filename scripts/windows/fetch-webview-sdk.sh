#!/usr/bin/env bash
# Fetches the system web view's SDK (the NuGet package Microsoft.Web.WebView2, pinned) once into a
# cache, for the Windows build: its headers (WebView2.h, WebView2EnvironmentOptions.h) and its
# 64-bit loader DLL. Nothing of it is copied into the repository. Prints the package's folder.
#   WEBVIEW_SDK=dir   another cache (default /var/cache/webview2-sdk)
set -euo pipefail
CACHE=${WEBVIEW_SDK:-/var/cache/webview2-sdk}
VERSION=1.0.2903.40
PKG=$CACHE/microsoft.web.webview2/$VERSION
if [ -f "$PKG/build/native/include/WebView2.h" ] && [ -f "$PKG/runtimes/win-x64/native/WebView2Loader.dll" ]; then
  echo "$PKG"; exit 0
fi
command -v dotnet >/dev/null || { echo "fetch-webview-sdk: the .NET SDK (dotnet) is needed" >&2; exit 1; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
# A project that only names the package: restoring it brings the package into the cache.
cat >"$work/fetch.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net8.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$VERSION" /></ItemGroup>
</Project>
PROJ
mkdir -p "$CACHE"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$work/fetch.csproj" \
  --packages "$CACHE" >"$work/restore.log" 2>&1 || { cat "$work/restore.log" >&2; exit 1; }
[ -f "$PKG/build/native/include/WebView2.h" ] || { echo "fetch-webview-sdk: $PKG has no WebView2.h" >&2; exit 1; }
echo "$PKG"
