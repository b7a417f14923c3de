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

# Nothing to do when no input of the page changed since the last build made frontend/out.
sources_stamp=node_modules/.kestrune-sources-stamp
sources_hash=$(find src public index.html package.json package-lock.json tsconfig.json vite.config.ts \
  -type f -print0 | sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1)
if [ -d out ] && [ -f "$sources_stamp" ] && [ "$(cat "$sources_stamp")" = "$sources_hash" ]; then
  echo "build-frontend: frontend/out is up to date (no page source changed)"
  exit 0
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
echo "$sources_hash" >"$sources_stamp"
echo "build-frontend: frontend/out is up to date"
