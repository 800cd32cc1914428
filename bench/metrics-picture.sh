#!/bin/bash
# metrics-picture.sh: the shape of a load as Prometheus sees it. A server with
# metrics on, Debian's Prometheus scraping it every second, and pop3bench in
# phases: sessions from 4 threads, from 16, then sessions held idle, then
# retrievals of a 10 MiB message. Afterwards Prometheus's range queries give
# sessions now, logins/s and message bytes/s over the run, and gnuplot draws
# them into bench/metrics-load.png.
#
# Usage: bash bench/metrics-picture.sh
#   PHASE_SECONDS=10     length of each phase
#   NUSERS=2000          mailboxes u0.. (the idle phase holds as many sessions)
#   POP3SERVER, POP3BENCH  the binaries (default build-bench/pop3server and
#                          build-bench/bench/pop3bench)
#   WORK                 data (default /tmp/pop3bench-own): store $WORK/picstore,
#                        the queried series in $WORK/metrics-load.tsv
# Prometheus runs on loopback with its own configuration and data directory in
# a temporary folder, and is stopped by its PID with the server at the end.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
: "${PHASE_SECONDS:=10}" "${NUSERS:=2000}"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH"
command -v prometheus >/dev/null || die "prometheus is needed (apt-get install prometheus)"
command -v gnuplot >/dev/null || die "gnuplot is needed (apt-get install gnuplot-nox)"

password=secret
store="$WORK/picstore"
series="$WORK/metrics-load.tsv"
picture="$here/metrics-load.png"
mkdir -p "$store"
ulimit -n "$(ulimit -Hn)" 2>/dev/null
make_small_store "$store" "$NUSERS" "$password"
if [ ! -f "$store/big/1.eml" ]; then
    mkdir -p "$store/big"
    printf '%s\n' "$password" >"$store/big/password.inf"
    head -c 7500000 /dev/urandom | base64 -w 76 >"$store/big/1.eml.tmp" && mv "$store/big/1.eml.tmp" "$store/big/1.eml"
fi

folder=$(mktemp -d /tmp/pop3-metrics-picture.XXXXXX)
PROMETHEUS_PID=
finish() {
    [ -n "$PROMETHEUS_PID" ] && kill "$PROMETHEUS_PID" 2>/dev/null && wait "$PROMETHEUS_PID" 2>/dev/null
    stop_server
    rm -rf "$folder"
}
trap finish EXIT

METRICS=1 start_server "$store"
metrics_port=$METRICS_PORT
prometheus_port=$(free_port)
cat >"$folder/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: pop3server
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
EOF
prometheus --config.file="$folder/prometheus.yml" --storage.tsdb.path="$folder/data" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$folder/prometheus.log" 2>&1 &
PROMETHEUS_PID=$!
api="http://127.0.0.1:$prometheus_port/api/v1"
for ((i = 0; i < 60; i++)); do
    curl -sf "$api/query?query=up" | grep -q '"value":\[[0-9.]*,"1"\]' && break
    sleep 0.5
done
[ "$i" -lt 60 ] || die "Prometheus does not scrape the server (see $folder/prometheus.log)"

start=$(date +%s)
sleep 3
log "phase 1: sessions, 4 threads"
"$POP3BENCH" sessions --port "$SERVER_PORT" --threads 4 --seconds "$PHASE_SECONDS" --users "$NUSERS" --password "$password" >&2
log "phase 2: sessions, 16 threads"
"$POP3BENCH" sessions --port "$SERVER_PORT" --threads 16 --seconds "$PHASE_SECONDS" --users "$NUSERS" --password "$password" >&2
log "phase 3: $NUSERS sessions held idle"
"$POP3BENCH" idle --port "$SERVER_PORT" --conns "$NUSERS" --password "$password" --server-pid "$SERVER_PID" \
    --settle-ms $((PHASE_SECONDS * 1000)) >&2
log "phase 4: retrievals of a 10 MiB message"
end_retr=$(($(date +%s) + PHASE_SECONDS))
while [ "$(date +%s)" -lt "$end_retr" ]; do
    "$POP3BENCH" retr --port "$SERVER_PORT" --user big --password "$password" --repeat 20 >/dev/null || break
done
sleep 4
end=$(date +%s)

# The three series of the run, one line a second: sessions now, logins/s, MiB/s.
python3 - "$api" "$start" "$end" >"$series" <<'EOF' || die "the range queries failed (see $folder/prometheus.log)"
import json, sys, urllib.parse, urllib.request
api, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
queries = ['sum(pop3server_sessions)', 'sum(rate(pop3server_logins_total{result="ok"}[3s]))',
           'rate(pop3server_message_bytes_sent_total[3s]) / 1048576']
columns = []
for query in queries:
    url = api + "/query_range?" + urllib.parse.urlencode({"query": query, "start": start, "end": end, "step": 1})
    result = json.load(urllib.request.urlopen(url, timeout=10))["data"]["result"]
    columns.append({int(float(t)) - start: float(v) for t, v in (result[0]["values"] if result else [])})
print("seconds\tsessions\tlogins_per_s\tmib_per_s")
for second in range(0, end - start + 1):
    print("%d\t%s" % (second, "\t".join("%.1f" % c[second] if second in c else "NaN" for c in columns)))
EOF
[ "$(wc -l <"$series")" -gt 10 ] || die "Prometheus returned too little (see $series)"

gnuplot <<EOF
set terminal pngcairo size 900,720 font ",10"
set output "$picture"
set multiplot layout 3,1 title "pop3server under a load, as Prometheus scraped it every second"
set grid
set xrange [0:*]
set lmargin 12
set ylabel "sessions now"
plot "$series" using 1:2 every ::1 with lines lw 2 notitle
set ylabel "logins/s"
plot "$series" using 1:3 every ::1 with lines lw 2 notitle
set ylabel "MiB/s sent"
set xlabel "seconds (phases: 4 threads, 16 threads, $NUSERS idle sessions, 10 MiB RETRs)"
plot "$series" using 1:4 every ::1 with lines lw 2 notitle
unset multiplot
EOF
log "picture: $picture; series: $series"
