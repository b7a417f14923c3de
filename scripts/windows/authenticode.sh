#!/usr/bin/env bash
# Signs one Windows program in place with Authenticode (osslsigncode, SHA-256):
#
#   KESTRUNE_SIGN_PFX=cert.pfx KESTRUNE_SIGN_PASSWORD_FILE=pass.txt \
#     [KESTRUNE_SIGN_TIMESTAMP_URL=http://timestamp.example] bash scripts/windows/authenticode.sh FILE
#
# The certificate and its key come as a PKCS#12 file; its password is read from a file, never
# from the command line (which other users' processes can read). With a timestamp address the
# signature carries an RFC 3161 timestamp, so it stays valid after the certificate expires.
# scripts/windows/release.sh calls it for the launcher and the installer, and makensis for the
# uninstaller (!uninstfinalize).
set -euo pipefail
[ $# -eq 1 ] || { echo "authenticode: usage: authenticode.sh FILE" >&2; exit 2; }
FILE=$1
: "${KESTRUNE_SIGN_PFX:?authenticode: set KESTRUNE_SIGN_PFX}"
: "${KESTRUNE_SIGN_PASSWORD_FILE:?authenticode: set KESTRUNE_SIGN_PASSWORD_FILE}"
args=(sign -pkcs12 "$KESTRUNE_SIGN_PFX" -readpass "$KESTRUNE_SIGN_PASSWORD_FILE" -h sha256
  -n "Kestrune Launcher" -i "https://kestrune.example")
[ -z "${KESTRUNE_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$KESTRUNE_SIGN_TIMESTAMP_URL")
# A complete signed copy first, then it replaces the file.
osslsigncode "${args[@]}" -in "$FILE" -out "$FILE.signed" >/dev/null
mv -f "$FILE.signed" "$FILE"
