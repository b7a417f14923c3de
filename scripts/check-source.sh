#!/usr/bin/env bash
# Two rules of CONTRIBUTING.md that the compiler does not keep, checked over every source of src/
# (and the headers they include) with the debug build's compile database:
#   names   clang-tidy's readability-identifier-naming with the repository's .clang-tidy
#   paths   clang-query: no std::filesystem::path made straight from a std::string or
#           std::string_view outside src/platform/ and the tests (platform::PathFromUtf8 decodes
#           UTF-8; the plain constructor does not on Windows)
#   app     clang-query: App's configuration record and services are touched only by the
#           precondition helpers (RequireConfig, UpdateConfig, RequireServices), ConfigPath and
#           the lifecycle hooks that make, publish and end them; every operation goes through
#           the helpers, which return a finished object or the "not ready" error
#   env     the environment is read only by the settings reader (src/core/settings.cpp) and
#           src/platform/, and a KESTRUNE_* variable only by the settings reader: a release build
#           runs elevated and takes no setting from the environment
# Usage: scripts/check-source.sh [names|paths|app|env]...   (all when none is given)
set -euo pipefail
cd "$(dirname "$0")/.."
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(names paths app env)
db=build/debug/compile_commands.json
[ -f "$db" ] || cmake --preset debug >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# clang 14 spells the C++23 switch -std=c++2b; its own copy of the database says so.
sed 's/-std=c++23/-std=c++2b/g' "$db" >"$work/compile_commands.json"
python3 -c '
import json, sys
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if "/src/" in f and "/build/" not in f:
        print(f)' "$db" | sort -u >"$work/files"
echo "check-source: $(wc -l <"$work/files") sources"
src=$(pwd)/src/

# Debian installs clang 14's tools with a version suffix; a missing tool must fail the check, never
# pass it by finding nothing.
find_tool() {
  local name
  for name in "$1-14" "$1" "/usr/lib/llvm-14/bin/$1"; do
    if command -v "$name" >/dev/null; then command -v "$name"; return; fi
  done
  echo "check-source: $1 not found (bash scripts/setup.sh installs it)" >&2
  exit 2
}
clang_tidy=$(find_tool clang-tidy)
clang_query=$(find_tool clang-query)

run_names() {
  # Only misnamed identifiers count: clang 14 parses a few of GCC's C++23 library corners
  # differently, which is not ours to fix.
  xargs -P "$(nproc)" -n 4 "$clang_tidy" -p "$work" --quiet <"$work/files" >"$work/names" 2>/dev/null || true
  grep -E 'error: invalid case style' "$work/names" | sort -u >"$work/names.bad" || true
  report names "$work/names.bad" "names against CONTRIBUTING.md's rule"
}

run_paths() {
  cat >"$work/paths.query" <<'QUERY'
set output diag
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasName("::std::filesystem::path")))), hasArgument(0, expr(hasType(qualType(hasCanonicalType(hasDeclaration(namedDecl(matchesName("::std::(__cxx11::)?basic_string(_view)?$")))))))))
QUERY
  # Tests make their paths from their own ASCII names; what they store goes through the code checked.
  grep -v '_test\.cpp$' "$work/files" >"$work/paths.files"
  xargs -P "$(nproc)" -n 6 "$clang_query" -p "$work" -f "$work/paths.query" <"$work/paths.files" \
    2>/dev/null >"$work/paths" || true
  grep -E "^${src}.*binds here" "$work/paths" | grep -v "^${src}platform/" | sort -u \
    >"$work/paths.bad" || true
  report paths "$work/paths.bad" "paths made from text without platform::PathFromUtf8"
}

run_app() {
  cat >"$work/app.query" <<'QUERY'
set output diag
match memberExpr(member(fieldDecl(hasAnyName("config_", "config_path_", "services_", "owned_services_"), hasParent(cxxRecordDecl(hasName("::app::App"))))), hasAncestor(functionDecl(unless(hasAnyName("RequireConfig", "UpdateConfig", "RequireServices", "ConfigPath", "startup", "shutdown", "domReady", "GiveServicesTheHost")))))
QUERY
  grep "^${src}app/" "$work/files" | grep -v '_test\.cpp$' >"$work/app.files" || true
  xargs -P "$(nproc)" -n 3 "$clang_query" -p "$work" -f "$work/app.query" <"$work/app.files" \
    2>/dev/null >"$work/app" || true
  grep -E "^${src}app/.*binds here" "$work/app" | sort -u >"$work/app.bad" || true
  report app "$work/app.bad" "raw uses of App's configuration or services outside its helpers"
}

run_env() {
  local call='(^|[^A-Za-z0-9_])(getenv|_wgetenv|secure_getenv|_dupenv_s|_wdupenv_s|GetEnvironmentVariable[AW]?)[[:space:]]*\('
  { grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' "$call" src/ |
      grep -vE '^src/(core/settings\.cpp|platform/)|_test\.cpp:' || true
    grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' "$call" src/ |
      grep -E 'KESTRUNE_' | grep -vE '^src/core/settings\.cpp:|_test\.cpp:' || true
  } | sort -u >"$work/env.bad"
  report env "$work/env.bad" "reads of the environment outside the settings reader"
}

report() {
  if [ -s "$2" ]; then
    cat "$2"
    echo "check-source: $(wc -l <"$2") $3 (above)" >&2
    failed=1
  else
    echo "check-source: $1: none found"
  fi
}

failed=0
for check in "${checks[@]}"; do
  "run_$check"
done
exit "$failed"
