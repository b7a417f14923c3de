#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each over its corpus for a bounded time, one after another.
#   scripts/fuzz.sh          30 seconds per target (what CI runs)
#   scripts/fuzz.sh 3600     an hour per target
# Fails when a target crashes, a sanitizer reports, or one input takes longer than 10 s. Every
# target with seeds under fuzz/corpus/<name>/ runs; what it finds beyond them is kept in
# build/fuzz/corpus/<name>/ for the next run, and an input that failed in
# build/fuzz/artifacts/<name>/ (replay: build/fuzz/fuzz/<name>_fuzzer <file>).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

passed=0
failed=0
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  program=build/fuzz/fuzz/${name}_fuzzer
  if [ ! -x "$program" ]; then
    echo "fuzz: $name has seeds but no target ($program)"
    failed=$((failed + 1))
    continue
  fi
  corpus=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $name for ${seconds} s"
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -dict=fuzz/json.dict -artifact_prefix="$artifacts/" \
       "$corpus" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $name passed (${runs:-?} inputs)"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED; the end of $log:"
    tail -n 60 "$log"
    ls "$artifacts"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
