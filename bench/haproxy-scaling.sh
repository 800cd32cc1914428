#!/bin/bash
# haproxy-scaling.sh: sessions/s through HAProxy (tcp mode, send-proxy-v2) to 1, 2
# and 3 servers on one store, measured with bench/pop3bench against HAProxy's
# port; one run straight to a server beside them as the reference.
#
# Usage: bash bench/haproxy-scaling.sh
#   RUNS=5               runs of every point (interleaved: every point once, then again)
#   SECONDS_PER_RUN=5    length of each sessions run
#   THREADS="16 64"      client threads (pop3bench --threads)
#   SERVERS="1 2 3"      server counts behind HAProxy
#   NUSERS=2000          mailboxes u0.. the sessions go round
#   HAPROXY_THREADS=8    HAProxy's nbthread; empty: HAProxy's own default, one thread per
#                        core, which on one machine competes with the client and the servers
#   HAPROXY              the binary (default: haproxy on PATH, else /usr/sbin/haproxy;
#                        Debian's package, apt-get install haproxy)
#   POP3SERVER, POP3BENCH  as in own.sh (build-bench); nothing is built here
#   OUT                  where the figures go (default bench/scaling): runs.tsv (every
#                        run), medians.tsv (the median of each point); plot them with
#                        bash bench/plot-scaling.sh
#
# Every run gets fresh processes: the servers (each started in the one store with
# "chport PORT" and "start" on its console, proxy_trusted_networks = 127.0.0.1) and
# HAProxy. CPU seconds of HAProxy and of the servers are read from /proc around
# each run, so the table shows where the machine's cores went. All of it runs on
# one machine: client, balancer and servers share its cores.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
: "${RUNS:=5}" "${SECONDS_PER_RUN:=5}" "${THREADS:=16 64}" "${SERVERS:=1 2 3}" "${NUSERS:=2000}"
: "${OUT:=$here/scaling}" "${HAPROXY_THREADS=8}"
HAPROXY=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER (build it: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench)"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH"
[ -x "$HAPROXY" ] || die "no haproxy at $HAPROXY (apt-get install haproxy)"

password=secret
store="$WORK/scalestore"
work="$WORK/scaling"
mkdir -p "$store" "$work" "$OUT"
ulimit -n "$(ulimit -Hn)" 2>/dev/null

# The store: the mailboxes, one conf.inf for every server (each takes its own
# port with chport) and the settings they share.
make_store() {
    make_small_store "$store" "$NUSERS" "$password"
    printf 'localhost\n127.0.0.1\n110\n0\n' >"$store/conf.inf"
}

# write_settings BEHIND: the settings the next servers read at start; with BEHIND=1
# they take 127.0.0.1 for the balancer and want its PROXY header, without it they
# serve the load generator straight
write_settings() {
    printf 'max_sessions_per_address = 100000\nmax_sessions = 100000\n' >"$store/settings.inf"
    [ "$1" = 1 ] && printf 'proxy_trusted_networks = 127.0.0.1\n' >>"$store/settings.inf"
    return 0
}

# start_servers N: N servers in the one store, each on a free port of its own
start_servers() {
    local stores=() i
    for ((i = 0; i < $1; i++)); do stores+=("$store"); done
    start_servers_in "${stores[@]}"
}

trap stop_all EXIT

# measure SERVERS THREADS RUN: one run; SERVERS=0 means one server and no HAProxy
measure() {
    local count=$1 threads=$2 run=$3 port path out rc hp_before sv_before hp_cpu=0 sv_cpu
    if [ "$count" -eq 0 ]; then
        write_settings 0
        start_servers 1
        port=${SERVER_PORTS[0]}
        path=direct
    else
        write_settings 1
        start_servers "$count"
        start_haproxy
        port=$FRONT_PORT
        path=haproxy
    fi
    hp_before=$( [ -n "$HAPROXY_PID" ] && cpu_seconds "$HAPROXY_PID" || echo 0)
    sv_before=$(cpu_seconds "${SERVER_PIDS[@]}")
    out=$("$POP3BENCH" sessions --port "$port" --threads "$threads" --seconds "$SECONDS_PER_RUN" \
        --users "$NUSERS" --password "$password" 2>"$work/pop3bench.err")
    rc=$?
    [ -n "$HAPROXY_PID" ] && hp_cpu=$(awk -v a="$(cpu_seconds "$HAPROXY_PID")" -v b="$hp_before" 'BEGIN { printf "%.2f", a - b }')
    sv_cpu=$(awk -v a="$(cpu_seconds "${SERVER_PIDS[@]}")" -v b="$sv_before" 'BEGIN { printf "%.2f", a - b }')
    stop_all
    [ -s "$work/pop3bench.err" ] && head -5 "$work/pop3bench.err" | sed 's/^/    /' >&2
    local rate p50 p99 failures seconds
    rate=$(pop3bench_value sessions_per_s "$out") p50=$(pop3bench_value p50_ms "$out") p99=$(pop3bench_value p99_ms "$out")
    failures=$(pop3bench_value failures "$out") seconds=$(pop3bench_value seconds "$out")
    if [ "$rc" -ne 0 ] || [ -z "$rate" ]; then
        log "$path servers=$count threads=$threads run $run: pop3bench exited with $rc"
        failed=1
        printf '%s\t%s\t%s\t%s\t-\t-\t-\t%s\t-\t-\n' "$path" "$((count > 0 ? count : 1))" "$threads" "$run" \
            "${failures:-error}" >>"$OUT/runs.tsv"
        return
    fi
    log "$path servers=$count threads=$threads run $run: $rate sessions/s, p50 $p50 ms, p99 $p99 ms," \
        "failures $failures; CPU s: haproxy $hp_cpu, servers $sv_cpu"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$path" "$((count > 0 ? count : 1))" "$threads" "$run" \
        "$rate" "$p50" "$p99" "$failures" \
        "$(awk -v c="$hp_cpu" -v s="$seconds" 'BEGIN { printf "%.2f", c / s }')" \
        "$(awk -v c="$sv_cpu" -v s="$seconds" 'BEGIN { printf "%.2f", c / s }')" >>"$OUT/runs.tsv"
}

make_store
failed=0
{
    echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); nproc $(nproc); load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "# $("$HAPROXY" -v | head -1); nbthread ${HAPROXY_THREADS:-default}; server ${POP3SERVER#"$(cd "$here/.." && pwd)"/}; ${SECONDS_PER_RUN} s per run"
    printf 'path\tservers\tthreads\trun\tsessions_per_s\tp50_ms\tp99_ms\tfailures\thaproxy_cores\tserver_cores\n'
} >"$OUT/runs.tsv"
for ((run = 1; run <= RUNS; run++)); do
    for threads in $THREADS; do
        measure 0 "$threads" "$run"
        for count in $SERVERS; do measure "$count" "$threads" "$run"; done
    done
done
echo "# load average at end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/runs.tsv"

# The median of every point: path, servers, threads, then the medians of the
# figures (runs without a figure left out) and the failures of all runs together.
awk -F'\t' '
    /^#/ || $1 == "path" { next }
    { key = $1 "\t" $2 "\t" $3; if (!(key in seen)) { seen[key] = 1; order[n++] = key }
      fails[key] += ($8 ~ /^[0-9]+$/ ? $8 : 1)
      if ($5 != "-") { k = cnt[key]++; for (f = 5; f <= 10; f++) if (f != 8) v[key, f, k] = $f } }
    function median(key, f,   m, i, j, t, a) {
        m = cnt[key]; if (m == 0) return "-"
        for (i = 0; i < m; i++) a[i] = v[key, f, i] + 0
        for (i = 0; i < m; i++) for (j = i + 1; j < m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return m % 2 ? a[(m - 1) / 2] : (a[m / 2 - 1] + a[m / 2]) / 2 }
    END { print "path\tservers\tthreads\truns\tsessions_per_s\tp50_ms\tp99_ms\tfailures\thaproxy_cores\tserver_cores"
          for (i = 0; i < n; i++) { key = order[i]
              printf "%s\t%d\t%s\t%s\t%s\t%s\t%s\n", key, cnt[key], median(key, 5), median(key, 6), median(key, 7),
                     fails[key], median(key, 9) "\t" median(key, 10) } }' "$OUT/runs.tsv" >"$OUT/medians.tsv"
log "medians in $OUT/medians.tsv:"
column -t -s $'\t' "$OUT/medians.tsv" >&2
[ "$failed" -eq 0 ] || die "some runs had errors (see above and $OUT/runs.tsv)"
