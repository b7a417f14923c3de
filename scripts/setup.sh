#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the launcher needs. Quick when
# everything is already there: it asks dpkg first and runs apt-get only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-tools-14 clang-format-14
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev libre2-dev libcpp-httplib-dev
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nodejs npm chromium xvfb xauth openbox xdotool imagemagick x11-utils
  nginx openssl curl aria2 hyperfine ffmpeg
)

# One dpkg query for all of them: a start of the demo on a ready machine stays quick.
declare -A installed=()
while read -r name status; do
  [ "$status" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# The machine's own Node.js may come from outside Debian; keep it when it is there.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
