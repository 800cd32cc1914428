#!/bin/bash
# run-vs-dovecot.sh: this server side by side with tuned Dovecot ("dovecot-hp") and
# the trivial sender rawpop (the ceiling of client + loopback), in one run of the
# shared harness ../shared/bench/run-peers.sh. Ratios within one run are the
# figures to trust.
#
# Usage: bash bench/run-vs-dovecot.sh
#   quicker:  CASES="retr-10m pipe-noop" RUNS=1 NUSERS=200 IDLE_CONNS=200 bash bench/run-vs-dovecot.sh
# Any setting of run-peers.sh passes through (CASES, RUNS, DUR, IDLE_CONNS, ...).
# Results: $BENCH_TMP/results/<date>/summary.md (default BENCH_TMP=/tmp/pop3bench).
# The harness installs dovecot-pop3d on first use (Debian); build the server first:
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
: "${SHARED_BENCH:=$top/../shared/bench}"
: "${PROJECT_BIN:=$top/build-bench/pop3server}"
: "${TARGETS:=rawpop dovecot-hp project}"
: "${BENCH_TMP:=/tmp/pop3bench}"
[ -x "$PROJECT_BIN" ] || { echo "no server at $PROJECT_BIN" >&2; exit 1; }
export PROJECT_BIN TARGETS BENCH_TMP
exec bash "$SHARED_BENCH/run-peers.sh"
