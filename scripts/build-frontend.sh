#!/usr/bin/env bash
# Builds the page into frontend/out, which the launcher embeds. Installs the page's packages from
# the committed lock file only when they are missing or the lock file changed. Files in
# frontend/out are replaced only when their content changed, so an unchanged page does not make
# CMake embed and link again.
set -euo pipefail
cd "$(dirname "$0")/../frontend"

stamp=node_modules/.kestrune-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi

rm -rf .out-tmp
npx tsc --noEmit
npx vite build --outDir .out-tmp --emptyOutDir --logLevel warn

mkdir -p out
# Copy new and changed files; remove what the new build no longer has.
(cd .out-tmp && find . -type f) | while read -r f; do
  if ! cmp -s ".out-tmp/$f" "out/$f"; then
    mkdir -p "out/$(dirname "$f")"
    cp ".out-tmp/$f" "out/$f"
  fi
done
(cd out && find . -type f) | while read -r f; do
  [ -f ".out-tmp/$f" ] || rm -f "out/$f"
done
find out -mindepth 1 -type d -empty -delete
rm -rf .out-tmp
echo "build-frontend: frontend/out is up to date"
