#!/bin/bash
# gluster.sh: the store on a GlusterFS volume against the store on local disk,
# in one run: sessions/s (pop3bench sessions: log in, STAT, QUIT) with one
# server and with three behind HAProxy, the transcript on and off; LMTP
# deliveries/s (pop3bench lmtp, 1 KiB messages) with one server and with three;
# and a bare write + fdatasync + rename + directory fsync loop
# (flush-strategies.cpp per-message, the server's own way) on the same two file
# systems, the floor that LMTP's figures are compared with.
#
# The volume is the one the GlusterFS test stage builds (scripts/lib/glusterfs.sh:
# replica 3, cluster.quorum-type auto, the stale-serving caches off), its three
# bricks on this machine's disk, beside the local store; each server of three
# runs on a mount of its own, one server on mount 1.
#
# Usage (as root; glusterfs-server, glusterfs-client and haproxy installed):
#   sudo bash bench/gluster.sh
#   RUNS=3 SECONDS_PER_RUN=5 THREADS=16 NUSERS=1000
#   POP3SERVER, POP3BENCH  as in own.sh (build-bench); nothing is built here
#   OUT                    where the figures go (default bench/gluster): runs.tsv
#                          (every run) and medians.tsv (the median of each point,
#                          with its ratio to the same point on local disk)
#   CASES="sessions lmtp bare"  which kinds to run; SERVER_COUNTS="1 3" and
#                          TRANSCRIPTS="on off" narrow the sessions and LMTP points
#                          (a quick look: RUNS=1 CASES=sessions SERVER_COUNTS=1 TRANSCRIPTS=off)
#   OTHER_SERVER           a second build, run after POP3SERVER at every sessions and
#                          LMTP point on the same volume, its points marked "other"
#                          (before and after a change, under the same noise)
#
# Every run gets fresh servers (and HAProxy). Client, balancer, servers and
# bricks share the machine's cores and its one disk.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/../scripts/lib/glusterfs.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
: "${RUNS:=3}" "${SECONDS_PER_RUN:=5}" "${THREADS:=16}" "${NUSERS:=1000}" "${OUT:=$here/gluster}"
: "${HAPROXY_THREADS=8}"
: "${CASES:=sessions lmtp bare}" "${SERVER_COUNTS:=1 3}" "${TRANSCRIPTS:=on off}" "${OTHER_SERVER:=}"
HAPROXY=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER (build it: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench)"
[ -z "$OTHER_SERVER" ] || [ -x "$OTHER_SERVER" ] || die "no server at OTHER_SERVER=$OTHER_SERVER"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH"
[ -x "$HAPROXY" ] || die "no haproxy at $HAPROXY (apt-get install haproxy)"
command -v glusterd >/dev/null || die "no glusterd (apt-get install glusterfs-server glusterfs-client)"
gluster_usable || exit 1

password=secret
work="$WORK/gluster"
local_store="$WORK/gluster-local"
flush_tool="$WORK/flush-strategies"
mkdir -p "$work" "$local_store" "$OUT"
ulimit -n "$(ulimit -Hn)" 2>/dev/null
g++ -O2 -std=c++20 -pthread "$here/flush-strategies.cpp" -o "$flush_tool" || die "building flush-strategies failed"

finish() {
    stop_all
    gluster_stop
}
trap finish EXIT
trap 'exit 1' INT TERM
gluster_start "$(mktemp -d /tmp/pop3-gluster-bench-XXXXXX)" pop3bench
gluster_store=("${GLUSTER_MOUNTS[0]}/store" "${GLUSTER_MOUNTS[1]}/store" "${GLUSTER_MOUNTS[2]}/store")

# make_store STORE: the sessions' mailboxes u0..., the deliveries' own d0... (so
# that the sessions' maildrops stay the same size), and one conf.inf
make_store() {
    local store=$1 i
    mkdir -p "$store"
    make_small_store "$store" "$NUSERS" "$password"
    for ((i = 0; i < NUSERS; i++)); do
        mkdir -p "$store/d$i"
        [ -f "$store/d$i/password.inf" ] || printf '%s\n' "$password" >"$store/d$i/password.inf"
    done
    printf 'localhost\n127.0.0.1\n110\n0\n' >"$store/conf.inf"
}

# write_settings STORE TRANSCRIPT(on/off) BEHIND: with BEHIND=1 the servers take
# 127.0.0.1 for the balancer and want its PROXY header; without, they serve the
# load generator straight
write_settings() {
    printf 'max_sessions_per_address = 100000\nmax_sessions = 100000\ntranscript = %s\n' "$2" >"$1/settings.inf"
    [ "$3" = 1 ] && printf 'proxy_trusted_networks = 127.0.0.1\n' >>"$1/settings.inf"
    return 0
}

# stores FS COUNT: the COUNT paths that COUNT servers on FS run in
stores() {
    local i
    for ((i = 0; i < $2; i++)); do
        if [ "$1" = local ]; then echo "$local_store"; else echo "${gluster_store[$i]}"; fi
    done
}

# show_errors FILE: the first lines of a load generator's complaints
show_errors() {
    [ -s "$1" ] && head -3 "$1" | sed 's/^/    /' >&2
    return 0
}

# record KIND FS SERVERS TRANSCRIPT RUN RATE P50 P99 FAILURES (KIND_MARK, when
# set, is added to the kind)
record() {
    local kind=$1${KIND_MARK:-}
    shift
    log "$kind $1 servers=$2 transcript=$3 run $4: $5/s, p50 $6 ms, p99 $7 ms, failures $8"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$@" >>"$OUT/runs.tsv"
}

# sessions FS SERVERS TRANSCRIPT RUN: one server straight, or three behind HAProxy
sessions() {
    local fs=$1 count=$2 transcript=$3 run=$4 port out
    write_settings "$(stores "$fs" 1)" "$transcript" "$((count > 1 ? 1 : 0))"
    SERVER_CONSOLE='set transcript_file s%d.txt\n'
    # shellcheck disable=SC2046
    start_servers_in $(stores "$fs" "$count")
    port=${SERVER_PORTS[0]}
    if [ "$count" -gt 1 ]; then
        start_haproxy
        port=$FRONT_PORT
    fi
    out=$("$POP3BENCH" sessions --port "$port" --threads "$THREADS" --seconds "$SECONDS_PER_RUN" \
        --users "$NUSERS" --password "$password" 2>"$work/pop3bench.err")
    stop_all
    show_errors "$work/pop3bench.err"
    record sessions "$fs" "$count" "$transcript" "$run" "$(pop3bench_value sessions_per_s "$out")" \
        "$(pop3bench_value p50_ms "$out")" "$(pop3bench_value p99_ms "$out")" "$(pop3bench_value failures "$out")"
}

# lmtp FS SERVERS RUN: THREADS connections to each server's LMTP port at once
lmtp() {
    local fs=$1 count=$2 run=$3 i pids=() total=0 p50=0 p99=0 errors=0 out
    write_settings "$(stores "$fs" 1)" off 0
    SERVER_CONSOLE='' WITH_LMTP=1
    # shellcheck disable=SC2046
    start_servers_in $(stores "$fs" "$count")
    WITH_LMTP=0
    for ((i = 0; i < count; i++)); do
        "$POP3BENCH" lmtp --port "${LMTP_PORTS[$i]}" --threads "$THREADS" --seconds "$SECONDS_PER_RUN" \
            --users "$NUSERS" --user-prefix d >"$work/lmtp$i.out" 2>"$work/lmtp$i.err" &
        pids+=($!)
    done
    wait "${pids[@]}"
    stop_all
    for ((i = 0; i < count; i++)); do
        out=$(cat "$work/lmtp$i.out")
        show_errors "$work/lmtp$i.err"
        total=$(awk -v a="$total" -v b="$(pop3bench_value deliveries_per_s "$out")" 'BEGIN { print a + b }')
        p50=$(pop3bench_value p50_ms "$out") p99=$(pop3bench_value p99_ms "$out")
        errors=$((errors + $(pop3bench_value errors "$out")))
    done
    record lmtp "$fs" "$count" off "$run" "$total" "$p50" "$p99" "$errors"
}

# bare FS RUN: the flush loop in a scratch folder of the file system
bare() {
    local fs=$1 run=$2 dir out
    dir="$(stores "$fs" 1)/bare-loop"
    rm -rf "$dir" && mkdir -p "$dir"
    out=$("$flush_tool" "$dir" per-message 1024 "$THREADS" "$SECONDS_PER_RUN")
    rm -rf "$dir"
    # It gives a rate only, no latencies.
    record bare "$fs" - - "$run" "$(sed -n 's/.* \([0-9.]*\) deliveries\/s.*/\1/p' <<<"$out")" - - 0
}

make_store "$local_store"
make_store "${gluster_store[0]}"
{
    echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); nproc $(nproc); load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "# $(glusterfs --version | head -1); server ${POP3SERVER#"$(cd "$here/.." && pwd)"/}; ${SECONDS_PER_RUN} s per run, $THREADS client threads"
    printf 'kind\tfs\tservers\ttranscript\trun\tper_s\tp50_ms\tp99_ms\tfailures\n'
} >"$OUT/runs.tsv"
wanted() { [[ " $CASES " == *" $1 "* ]]; }

# each_build COMMAND...: COMMAND with POP3SERVER, then (when set) with OTHER_SERVER,
# whose records are marked by their kind
each_build() {
    "$@"
    [ -z "$OTHER_SERVER" ] || POP3SERVER=$OTHER_SERVER KIND_MARK=-other "$@"
}

for ((run = 1; run <= RUNS; run++)); do
    for fs in local gluster; do
        for count in $SERVER_COUNTS; do
            if wanted sessions; then
                for transcript in $TRANSCRIPTS; do each_build sessions "$fs" "$count" "$transcript" "$run"; done
            fi
            if wanted lmtp; then each_build lmtp "$fs" "$count" "$run"; fi
        done
        if wanted bare; then bare "$fs" "$run"; fi
    done
done
echo "# load average at end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/runs.tsv"

# The median of every point, and for a point on the volume its ratio to the
# same point on local disk.
awk -F'\t' '
    /^#/ || $1 == "kind" { next }
    { key = $1 "\t" $2 "\t" $3 "\t" $4; if (!(key in seen)) { seen[key] = 1; order[n++] = key }
      fails[key] += $9; if ($6 != "" && $6 + 0 > 0) { k = cnt[key]++; rate[key, k] = $6 + 0; p99[key, k] = $8 + 0 } }
    function median(arr, key,   m, i, j, t, a) {
        m = cnt[key]; if (m == 0) return 0
        for (i = 0; i < m; i++) a[i] = arr[key, i]
        for (i = 0; i < m; i++) for (j = i + 1; j < m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return m % 2 ? a[(m - 1) / 2] : (a[m / 2 - 1] + a[m / 2]) / 2 }
    END { print "kind\tfs\tservers\ttranscript\truns\tper_s\tp99_ms\tfailures\tvs_local"
          for (i = 0; i < n; i++) { key = order[i]; split(key, f, "\t")
              ratio = "-"
              if (f[2] == "gluster") { other = f[1] "\tlocal\t" f[3] "\t" f[4]; base = median(rate, other)
                                       if (base > 0) ratio = sprintf("%.2f", median(rate, key) / base) }
              printf "%s\t%d\t%.0f\t%.2f\t%d\t%s\n", key, cnt[key], median(rate, key), median(p99, key), fails[key], ratio } }
' "$OUT/runs.tsv" >"$OUT/medians.tsv"
log "medians in $OUT/medians.tsv:"
column -t -s $'\t' "$OUT/medians.tsv" >&2
