#!/usr/bin/env bash
# The whole test run, as CI does it on a fresh machine: install, build, run every test.
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   2. the thread-heavy tests (label "tsan") under ThreadSanitizer
#   3. every libFuzzer target for a short while (FUZZ_SECONDS each, default 20), one per core
#      at a time
# Needs root: the tests make mount and network namespaces and mount file systems.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "test.sh: run as root (the tests make mount and network namespaces and mount file systems)" >&2
  exit 1
fi
./scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# A test suite whose set-up fails prints "[  SKIPPED ]" for each of its tests, which ctest
# counts as skipped, not failed: treat any skip as a failure so nothing passes unrun.
run_ctest() {
  local log=$1; shift
  local rc=0
  ctest "$@" 2>&1 | tee "$log" || rc=1
  if grep -q '\*\*\*Skipped' "$log"; then
    echo "skipped tests (a failed set-up?):"; grep '\*\*\*Skipped' "$log"; rc=1
  fi
  return $rc
}

./scripts/build.sh asan
run_ctest build/asan/ctest.log --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

./scripts/build.sh tsan
run_ctest build/tsan/ctest.log --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan --timeout 900 --no-tests=ignore

./scripts/build.sh fuzz
# One target per core at a time; each reports in build/fuzz/<name>.result, read in order below.
fuzz_one() {
  local f=$1 name corpus args
  name=$(basename "$f")
  corpus="fuzz/corpus/$name"
  mkdir -p "build/fuzz/corpus/$name"
  args=("build/fuzz/corpus/$name")
  [ -d "$corpus" ] && args+=("$corpus")
  if "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="build/fuzz/$name-" \
      "${args[@]}" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -o 'Done [0-9]* runs' "build/fuzz/$name.log" | awk '{print $2}') runs)"
  else
    echo "fuzz $name: FAILED"; tail -40 "build/fuzz/$name.log"
  fi >"build/fuzz/$name.result"
}
targets=()
for f in build/fuzz/fuzzers/*; do
  [ -x "$f" ] || continue
  targets+=("$f")
  rm -f "build/fuzz/$(basename "$f").result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$f" &
done
wait
status=0
for f in "${targets[@]}"; do
  result="build/fuzz/$(basename "$f").result"
  cat "$result" 2>/dev/null || echo "fuzz $(basename "$f"): FAILED (no result)"
  grep -q ': ok (' "$result" 2>/dev/null || status=1
done
exit $status
