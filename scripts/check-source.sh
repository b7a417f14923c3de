#!/usr/bin/env bash
# Rules of CONTRIBUTING.md that the GCC build does not keep, checked over every source of src/
# (and the headers they include) with the debug build's compile database:
#   names   clang-tidy's readability-identifier-naming with the repository's .clang-tidy, and
#           clang-query for the two exceptions it cannot scope: a lower-case method is an
#           accessor (returns a value; takes nothing, or is const), and PascalCase fields belong
#           to the shared records listed in kRecords below
#   paths   clang-query: no std::filesystem::path made straight from a std::string or
#           std::string_view, and none turned into text by its string(), u8string(),
#           generic_string() ..., outside src/platform/ and the tests (platform::PathFromUtf8 and
#           Utf8FromPath speak UTF-8; the plain constructor and string() use the code page on
#           Windows)
#   threads clang 14's thread-safety analysis (-Wthread-safety, syntax only): a field marked
#           GUARDED_BY touched without its lock, or a REQUIRES helper called without it
#           (core/mutex.hpp); a plain std::mutex is not checked
#   app     clang-query: App's configuration record and services are touched only by the
#           precondition helpers (RequireConfig, UpdateConfig, RequireServices), ConfigPath and
#           the lifecycle hooks that make, publish and end them; every operation goes through
#           the helpers, which return a finished object or the "not ready" error
#   env     the environment is read only by the settings reader (src/core/settings.cpp) and
#           src/platform/, and a KESTRUNE_* variable only by the settings reader: a release build
#           runs elevated and takes no setting from the environment
# Usage: scripts/check-source.sh [names|paths|threads|app|env]...   (all when none is given)
set -euo pipefail
cd "$(dirname "$0")/.."
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(names paths threads app env)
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
clang_cxx=$(find_tool clang++)

# The launcher's records that it shares with the page, its files and its peers: their fields keep
# the PascalCase of their JSON keys. The updater's run state is listed while the updater is
# reworked.
kRecords='patchlist::(Entry|Patchlist|UpdateInfo)|config::(Account|Config)|auth::(Account|AccessTokens|LoginAnswer)|autoupdate::(UpdateManifest|UpdateInfo|DownloadProgress)|news::(NewsItem|.*RawNewsItem)|pipes::(Request|Response)|app::GameFolderInfo|updater::(FileProgress|UpdateSession|SpeedSample)'

# Runs clang-query with the query file $1 over the files listed in $2, one output file per
# process (parallel runs would mix their lines), into $3.
query() {
  CLANG_QUERY=$clang_query xargs -P "$(nproc)" -n 6 bash -c \
    '"$CLANG_QUERY" -p "$0" -f "$1" "${@:2}" >"$(mktemp "$0/q.XXXXXX")" 2>/dev/null; true' \
    "$work" "$1" <"$2"
  cat "$work"/q.* >"$3" 2>/dev/null || true
  rm -f "$work"/q.*
}

run_names() {
  # Only misnamed identifiers count: clang 14 parses a few of GCC's C++23 library corners
  # differently, which is not ours to fix.
  xargs -P "$(nproc)" -n 4 "$clang_tidy" -p "$work" --quiet <"$work/files" >"$work/names" 2>/dev/null || true
  grep -E 'error: invalid case style' "$work/names" | sort -u >"$work/names.bad" || true
  # Overrides keep their base's name (a library's protocol, or checked where it is declared); the
  # shell's hooks of App keep theirs; core::fallback mirrors std::expected.
  cat >"$work/names.query" <<QUERY
set output diag
set bind-root false
match cxxMethodDecl(matchesName("::[a-z][a-z0-9_]*\$"), unless(matchesName("::(startup|shutdown)\$")), unless(isImplicit()), unless(isOverride()), unless(cxxConstructorDecl()), unless(cxxDestructorDecl()), unless(ofClass(matchesName("^::(fmt|std|core::fallback)::"))), anyOf(returns(voidType()), allOf(unless(isConst()), unless(parameterCountIs(0))))).bind("a lower-case method that is not an accessor (PascalCase it)")
match fieldDecl(matchesName("::[A-Z][A-Za-z0-9]*\$"), unless(hasParent(cxxRecordDecl(matchesName("^::($kRecords)\$"))))).bind("a PascalCase field outside the shared records (snake_case it)")
QUERY
  query "$work/names.query" "$work/files" "$work/names.query.out"
  grep -E "^${src}.* binds here" "$work/names.query.out" | sed -E 's/: note: "(.*)" binds here$/: \1/' |
    sort -u >>"$work/names.bad" || true
  report names "$work/names.bad" "names against CONTRIBUTING.md's rule"
}

run_paths() {
  cat >"$work/paths.query" <<'QUERY'
set output diag
set bind-root false
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasName("::std::filesystem::path")))), hasArgument(0, expr(hasType(qualType(hasCanonicalType(hasDeclaration(namedDecl(matchesName("::std::(__cxx11::)?basic_string(_view)?$"))))))))).bind("a path made from text (platform::PathFromUtf8)")
match cxxMemberCallExpr(on(hasType(hasCanonicalType(hasDeclaration(cxxRecordDecl(hasName("::std::filesystem::path")))))), callee(cxxMethodDecl(hasAnyName("string", "u8string", "generic_string", "generic_u8string")))).bind("a path turned into text (platform::Utf8FromPath)")
QUERY
  # Tests make their paths from their own ASCII names; what they store goes through the code checked.
  grep -v '_test\.cpp$' "$work/files" >"$work/paths.files"
  query "$work/paths.query" "$work/paths.files" "$work/paths"
  grep -E "^${src}.* binds here" "$work/paths" | grep -v "^${src}platform/" |
    sed -E 's/: note: "(.*)" binds here$/: \1/' | sort -u >"$work/paths.bad" || true
  report paths "$work/paths.bad" "paths and text converted outside platform/"
}

run_threads() {
  # One syntax-only clang 14 compile per source, with the flags the debug build uses.
  python3 - "$work/compile_commands.json" "$work/files" "$clang_cxx" >"$work/threads.cmds" <<'PY'
import json, shlex, sys
wanted = set(open(sys.argv[2]).read().split())
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f not in wanted:
        continue
    args, drop = [], False
    for a in shlex.split(e["command"])[1:]:
        if drop:
            drop = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            drop = True
        elif a not in ("-c", "-MD", "-MMD") and a != f:
            args.append(a)
    cmd = [sys.argv[3], "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", *args, f]
    print("cd " + shlex.quote(e["directory"]) + " && " + shlex.join(cmd))
PY
  xargs -P "$(nproc)" -d '\n' -I{} sh -c '{}' <"$work/threads.cmds" >"$work/threads" 2>&1 || true
  # Only the analysis counts: clang 14 trips over a few of GCC's C++23 library corners.
  grep -E 'error: .*\[-Werror,-Wthread-safety' "$work/threads" | sort -u >"$work/threads.bad" || true
  report threads "$work/threads.bad" "lock rules broken (clang -Wthread-safety)"
}

run_app() {
  cat >"$work/app.query" <<'QUERY'
set output diag
match memberExpr(member(fieldDecl(hasAnyName("config_", "config_path_", "services_", "owned_services_"), hasParent(cxxRecordDecl(hasName("::app::App"))))), hasAncestor(functionDecl(unless(hasAnyName("RequireConfig", "UpdateConfig", "RequireServices", "ConfigPath", "startup", "shutdown", "domReady", "GiveServicesTheHost")))))
QUERY
  grep "^${src}app/" "$work/files" | grep -v '_test\.cpp$' >"$work/app.files" || true
  query "$work/app.query" "$work/app.files" "$work/app"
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
