#!/bin/bash
# ab-sessions.sh: sessions/s of two server builds, run after run in turn (A B, then
# B A, ...), so that both see the same machine noise. For a change whose gain is
# small: medians with the spread of each side.
#
# Usage: A=build-x/pop3server B=build-y/pop3server bash bench/ab-sessions.sh
#   RUNS=5               runs of each build at each thread count
#   THREADS="16 64"      client threads (pop3bench sessions --threads)
#   SECONDS_PER_RUN=5    length of each run
#   NUSERS=2000          mailboxes u0.. the sessions go round
#   POP3BENCH            the load generator (default build-bench/bench/pop3bench)
#   WORK                 data (default /tmp/pop3bench-own): store $WORK/abstore,
#                        every run in $WORK/ab-results.tsv
# A fresh server is started for every run.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
: "${RUNS:=5}" "${THREADS:=16 64}" "${SECONDS_PER_RUN:=5}" "${NUSERS:=2000}"
[ -n "${A:-}" ] && [ -n "${B:-}" ] || die "name the two builds: A=... B=..."
[ -x "$A" ] || die "no server at A=$A"
[ -x "$B" ] || die "no server at B=$B"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH"

password=secret
store="$WORK/abstore"
results="$WORK/ab-results.tsv"
mkdir -p "$store"
ulimit -n "$(ulimit -Hn)" 2>/dev/null
make_small_store "$store" "$NUSERS" "$password"
trap 'stop_server' EXIT
failed=0
printf 'build\tthreads\trun\tsessions_per_s\tp50_ms\tp99_ms\tfailures\tserver_cores\n' >"$results"

# one SIDE THREADS RUN: a run of build SIDE (A or B) against a fresh server
one() {
    local side=$1 threads=$2 run=$3 out rc before cpu
    POP3SERVER=${!side} start_server "$store"
    before=$(cpu_seconds "$SERVER_PID")
    out=$("$POP3BENCH" sessions --port "$SERVER_PORT" --threads "$threads" --seconds "$SECONDS_PER_RUN" \
        --users "$NUSERS" --password "$password" 2>"$WORK/pop3bench.err")
    rc=$?
    cpu=$(awk -v a="$(cpu_seconds "$SERVER_PID")" -v b="$before" -v s="$SECONDS_PER_RUN" 'BEGIN { printf "%.2f", (a - b) / s }')
    stop_server
    if [ "$rc" -ne 0 ]; then
        failed=1
        head -3 "$WORK/pop3bench.err" >&2
    fi
    log "$side t$threads #$run: $out server_cores=$cpu"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$side" "$threads" "$run" "$(pop3bench_value sessions_per_s "$out")" \
        "$(pop3bench_value p50_ms "$out")" "$(pop3bench_value p99_ms "$out")" \
        "$(pop3bench_value failures "$out")" "$cpu" >>"$results"
}

log "A=$A B=$B; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((run = 1; run <= RUNS; run++)); do
    for threads in $THREADS; do
        if ((run % 2)); then one A "$threads" "$run"; one B "$threads" "$run"
        else one B "$threads" "$run"; one A "$threads" "$run"; fi
    done
done
log "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

printf '\n| threads | build | sessions/s median | min | max | p50 ms | server cores | failures |\n|---|---|---|---|---|---|---|---|\n'
for threads in $THREADS; do
    for side in A B; do
        awk -F'\t' -v s="$side" -v t="$threads" '
            BEGIN { n = 0 }
            NR > 1 && $1 == s && $2 == t { r[n] = $4 + 0; p[n] = $5 + 0; c[n] = $8 + 0; n++; f += $7 }
            function med(a,   i, j, x, m) { for (i = 0; i < n; i++) for (j = i + 1; j < n; j++)
                    if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
                return n % 2 ? a[(n - 1) / 2] : (a[n / 2 - 1] + a[n / 2]) / 2 }
            END { if (!n) exit; printf "| %s | %s | %.0f | %.0f | %.0f | %.3f | %.2f | %d |\n", t, s, med(r),
                      r[0], r[n - 1], med(p), med(c), f }' "$results"
    done
done
[ "$failed" -eq 0 ] || die "some runs had errors (see $results)"
