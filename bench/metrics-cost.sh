#!/bin/bash
# metrics-cost.sh: what the metrics cost. One build, metrics off and on (on:
# metrics_port set and the endpoint scraped every second, as Prometheus
# would), run after run in turn (off on, then on off, ...) on sess-t16,
# sess-t64 and pipe-noop; medians with min and max. Then the server CPU of one
# scrape while it holds NUSERS logged-in sessions.
#
# Usage: bash bench/metrics-cost.sh
#   RUNS=5               runs of each side in each case
#   SECONDS_PER_RUN=5    length of each sessions run
#   NUSERS=2000          mailboxes u0.. (and the sessions held for the scrape)
#   SCRAPES=500          scrapes whose CPU is measured
#   POP3SERVER, POP3BENCH  the binaries (default build-bench/pop3server and
#                          build-bench/bench/pop3bench)
#   WORK                 data (default /tmp/pop3bench-own): store $WORK/abstore,
#                        every run in $WORK/metrics-cost.tsv
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
: "${RUNS:=5}" "${SECONDS_PER_RUN:=5}" "${NUSERS:=2000}" "${SCRAPES:=500}"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH"
command -v curl >/dev/null || die "curl is needed"

password=secret
store="$WORK/abstore"
results="$WORK/metrics-cost.tsv"
mkdir -p "$store"
ulimit -n "$(ulimit -Hn)" 2>/dev/null
make_small_store "$store" "$NUSERS" "$password"
SCRAPER_PID=
finish() {
    [ -n "$SCRAPER_PID" ] && kill "$SCRAPER_PID" 2>/dev/null && wait "$SCRAPER_PID" 2>/dev/null
    SCRAPER_PID=
    stop_server
}
trap finish EXIT
printf 'case\tmetrics\trun\tvalue\tserver_us_per_unit\n' >"$results"
failed=0

# serve SIDE: a fresh server, with metrics on and scraped every second for "on"
serve() {
    if [ "$1" = on ]; then
        METRICS=1 start_server "$store"
        (while sleep 1; do curl -sf -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics"; done) &
        SCRAPER_PID=$!
    else
        METRICS= start_server "$store"
    fi
}

# one CASE SIDE RUN: one run of the case against a fresh server; beside the
# rate, the server's CPU per session or command, which a loaded machine moves less
one() {
    local name=$1 side=$2 run=$3 out key units before cpu
    serve "$side"
    before=$(cpu_seconds "$SERVER_PID")
    case $name in
        sess-t16 | sess-t64)
            out=$("$POP3BENCH" sessions --port "$SERVER_PORT" --threads "${name#sess-t}" --seconds "$SECONDS_PER_RUN" \
                --users "$NUSERS" --password "$password" 2>"$WORK/pop3bench.err")
            key=sessions_per_s units=sessions ;;
        pipe-noop)
            out=$("$POP3BENCH" pipeline --port "$SERVER_PORT" --user u0 --password "$password" --cmd NOOP --n 1000 \
                --repeat 20 2>"$WORK/pop3bench.err")
            key=commands_per_s units=commands ;;
    esac
    [ $? -eq 0 ] || { failed=1; head -3 "$WORK/pop3bench.err" >&2; }
    cpu=$(awk -v a="$(cpu_seconds "$SERVER_PID")" -v b="$before" -v n="$(pop3bench_value "$units" "$out")" \
        'BEGIN { printf "%.3f", (n > 0 ? (a - b) * 1e6 / n : 0) }')
    finish
    log "$name metrics $side #$run: $out server_us_per_unit=$cpu"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$side" "$run" "$(pop3bench_value "$key" "$out")" "$cpu" >>"$results"
}

log "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((run = 1; run <= RUNS; run++)); do
    for name in sess-t16 sess-t64 pipe-noop; do
        if ((run % 2)); then one "$name" off "$run"; one "$name" on "$run"
        else one "$name" on "$run"; one "$name" off "$run"; fi
    done
done
log "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" <<'EOF'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])][1:]
print("\n| case | metrics off median (min-max) | metrics on median (min-max) | on / off "
      "| server CPU us per session or command, off / on |\n|---|---|---|---|---|")
for case in ("sess-t16", "sess-t64", "pipe-noop"):
    side = {s: sorted(float(r[3]) for r in rows if r[0] == case and r[1] == s and r[3]) for s in ("off", "on")}
    cpu = {s: statistics.median([float(r[4]) for r in rows if r[0] == case and r[1] == s] or [0]) for s in ("off", "on")}
    if not side["off"] or not side["on"]:
        continue
    off, on = statistics.median(side["off"]), statistics.median(side["on"])
    print("| %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.3f | %.3f / %.3f |" % (
        case, off, side["off"][0], side["off"][-1], on, side["on"][0], side["on"][-1], on / off, cpu["off"], cpu["on"]))
EOF

# The CPU of a scrape: the server's CPU over SCRAPES scrapes while it holds the
# sessions, less its CPU over an equal time without them.
METRICS=1 start_server "$store"
port=$METRICS_PORT
"$POP3BENCH" idle --port "$SERVER_PORT" --conns "$NUSERS" --password "$password" --server-pid "$SERVER_PID" \
    --settle-ms 60000 >"$WORK/idle.out" 2>&1 &
idle_pid=$!
for ((i = 0; i < 100; i++)); do
    held=$(curl -sf "http://127.0.0.1:$port/metrics" | sed -n 's/^pop3server_sessions{service="pop3"} //p')
    [ "${held:-0}" -ge "$NUSERS" ] && break
    sleep 0.2
done
[ "${held:-0}" -ge "$NUSERS" ] || die "the sessions were not all held (${held:-0})"
quiet_start=$(cpu_seconds "$SERVER_PID")
t0=$(date +%s.%N)
for ((i = 0; i < SCRAPES; i++)); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics"; done
t1=$(date +%s.%N)
busy=$(cpu_seconds "$SERVER_PID")
sleep "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
quiet=$(cpu_seconds "$SERVER_PID")
bytes=$(curl -sf "http://127.0.0.1:$port/metrics" | wc -c)
kill "$idle_pid" 2>/dev/null
wait "$idle_pid" 2>/dev/null
awk -v s="$quiet_start" -v b="$busy" -v q="$quiet" -v n="$SCRAPES" -v held="$held" -v bytes="$bytes" 'BEGIN {
    printf "\nscrape with %d sessions held: %.3f ms server CPU per scrape (%d scrapes; idle CPU over the same time %.0f ms); %d bytes\n",
        held, ((b - s) - (q - b)) * 1000 / n, n, (q - b) * 1000, bytes }'
[ "$failed" -eq 0 ] || die "some runs had errors (see $results)"
