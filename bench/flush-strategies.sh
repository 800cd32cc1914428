#!/bin/bash
# flush-strategies.sh: every strategy of flush-strategies.cpp at 1 KB and 100 KB,
# ROUNDS times in turn (the disk is shared: compare within a round), on a store
# under $WORK/flush (default /tmp/pop3bench-own/flush), made afresh for each run.
# Linux only; needs g++. About ROUNDS x 45 s.
set -u
. "$(dirname "$0")/lib.sh"
: "${ROUNDS:=3}" "${SECONDS_EACH:=4}" "${THREADS:=16}"
tool="$WORK/flush-strategies"
g++ -O2 -std=c++20 -pthread "$(dirname "$0")/flush-strategies.cpp" -o "$tool" || die "building flush-strategies failed"
store="$WORK/flush"
for ((round = 1; round <= ROUNDS; round++)); do
    for size in 1024 102400; do
        for strategy in per-message syncfs-group range-group tmpfile-link data-journal; do
            rm -rf "$store" && mkdir -p "$store"
            printf 'round %d: ' "$round"
            "$tool" "$store" "$strategy" "$size" "$THREADS" "$SECONDS_EACH"
        done
    done
done
rm -rf "$store"
