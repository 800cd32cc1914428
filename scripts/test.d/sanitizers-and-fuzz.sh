#!/usr/bin/env bash
# Reliability stage: the whole CTest suite under ThreadSanitizer (build-tsan/),
# the load and endurance runs of tests/stress/ against the normal, the
# address/undefined and the thread-sanitizer binaries, and a short run of every
# libFuzzer target (build-fuzz/).
#   STRESS_FULL=1   2,000 held and 100,000 churned sessions instead of 500 and 5,000
#   FUZZ_SECONDS=N  seconds per fuzzer (default 30)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh
ensure_packages cmake make clang-14 libclang-rt-14-dev libgtest-dev python3
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Every sanitizer report of any process (unit tests, each server the end-to-end
# tests start) lands in its own file here; one file fails the stage.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
fail_on_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports after $1:" >&2
    cat "$reports"/* >&2
    exit 1
  fi
}

echo "-- thread sanitizer: build-tsan, whole suite"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOP3_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"
fail_on_reports "the suite under ThreadSanitizer"

echo "-- stress under ThreadSanitizer"
POP3SERVER="$top/build-tsan/pop3server" python3 tests/stress/stress.py \
  --held 100 --churn 1000 --fault-rounds 1 --good-sessions 2 --exhaustion-as 0
fail_on_reports "the stress run under ThreadSanitizer"
unset TSAN_OPTIONS

if [ -x build-asan/pop3server ]; then
  echo "-- stress under address and undefined-behaviour sanitizers"
  ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan" \
    POP3SERVER="$top/build-asan/pop3server" python3 tests/stress/stress.py \
    --held 200 --churn 2000 --fault-rounds 1 --good-sessions 2 --exhaustion-as 0
  fail_on_reports "the stress run under AddressSanitizer"
fi

echo "-- stress: held, churned and misbehaving clients"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target pop3server
full=()
[ -n "${STRESS_FULL:-}" ] && full=(--full)
POP3SERVER="$top/build/pop3server" python3 tests/stress/stress.py "${full[@]}"

echo "-- fuzzers"
for name in config message session console lmtp proxy handshake; do
  echo "fuzz $name"
  log=$(mktemp)
  if ! FUZZ_CXX=clang++-14 scripts/fuzz "$name" "${FUZZ_SECONDS:-30}" >"$log" 2>&1; then
    tail -60 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  rm -f "$log"
done
