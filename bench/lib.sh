# Helpers shared by the bench scripts (sourced). Everything runs on 127.0.0.1.
: "${POP3SERVER:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-bench/pop3server}"
: "${WORK:=/tmp/pop3bench-own}"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

# free_port: a port in 22150..22199 (clear of the shared harness's 21100-21199) on which nothing listens and no connection lingers
# (the server sets no SO_REUSEADDR, so a port with TIME_WAIT entries cannot be bound).
# Many short runs in a row can leave every port in TIME_WAIT: then it waits, up to
# the 60 s those entries last.
free_port() {
    local p try
    for ((try = 0; try < 70; try++)); do
        for p in $(seq 22150 22199 | shuf); do
            ss -tan "( sport = :$p or dport = :$p )" | grep -q ":$p" && continue
            echo "$p"; return 0
        done
        sleep 1
    done
    die "no free port in 22150..22199"
}

# start_server STORE: runs the server in STORE (conf.inf rewritten with a free port,
# settings.inf with the limits a load from one address needs, and EXTRA_SETTINGS),
# sets SERVER_PID and SERVER_PORT, waits until it listens. With METRICS=1 it
# serves its metrics too, on METRICS_PORT, another free port.
start_server() {
    local store=$1 i metrics=""
    SERVER_PORT=$(free_port)
    printf 'localhost\n127.0.0.1\n%s\n0\n' "$SERVER_PORT" >"$store/conf.inf"
    if [ -n "${METRICS:-}" ]; then
        METRICS_PORT=$(free_port)
        while [ "$METRICS_PORT" = "$SERVER_PORT" ]; do METRICS_PORT=$(free_port); done
        metrics="metrics_port = $METRICS_PORT"$'\n'
    fi
    # Every load comes from 127.0.0.1: the per-address limit must not count it.
    printf 'max_sessions_per_address = 100000\nmax_sessions = 100000\n%s%s' "$metrics" "${EXTRA_SETTINGS:-}" \
        >"$store/settings.inf"
    printf 'start\n' >"$WORK/stdin.txt"
    (cd "$store" && exec "$POP3SERVER" <"$WORK/stdin.txt" >"$WORK/console.log" 2>&1) &
    SERVER_PID=$!
    for ((i = 0; i < 100; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$SERVER_PORT") 2>/dev/null && return 0
        sleep 0.1
    done
    die "server did not listen on $SERVER_PORT (see $WORK/console.log)"
}

stop_server() {
    [ -n "${SERVER_PID:-}" ] || return 0
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# make_small_store STORE COUNT PASSWORD: mailboxes u0..u(COUNT-1) in STORE, each with
# the password and one short message; only what is missing is written
make_small_store() {
    local store=$1 count=$2 password=$3 i box
    log "store $store: checking $count small mailboxes"
    for ((i = 0; i < count; i++)); do
        box="$store/u$i"
        [ -f "$box/msg1.eml" ] && continue
        mkdir -p "$box"
        printf '%s\n' "$password" >"$box/password.inf"
        printf 'From: sender%d@example.org\nTo: reader@example.org\nSubject: message %d\n\nA short text for u%d.\n' \
            "$i" "$i" "$i" >"$box/msg1.eml.tmp"
        mv "$box/msg1.eml.tmp" "$box/msg1.eml"
    done
}

# cpu_seconds PID...: user + system CPU seconds of the processes, their threads included
cpu_seconds() {
    local tick pid sum=0 fields
    tick=$(getconf CLK_TCK)
    for pid in "$@"; do
        fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
        set -- $fields
        sum=$((sum + ${12} + ${13}))
    done
    awk -v s="$sum" -v t="$tick" 'BEGIN { printf "%.2f", s / t }'
}

# pop3bench_value KEY LINE: the value of KEY=... in a pop3bench output line
pop3bench_value() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# ---- several servers behind HAProxy (haproxy-scaling.sh, gluster.sh) ----
# These use $work (a scratch folder of the script's), $HAPROXY and
# $HAPROXY_THREADS (empty: HAProxy's own default).

# listening PORT: true once something accepts on 127.0.0.1:PORT (waits up to 10 s)
listening() {
    local i
    for ((i = 0; i < 100; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

SERVER_PIDS=()
SERVER_PORTS=()
LMTP_PORTS=()
HAPROXY_PID=

# start_servers_in STORE...: one server in each STORE (names of one store, or the
# same one again), each on a free port of its own, with "chport PORT", the lines
# of SERVER_CONSOLE (printf format: %d is the server's number, 1...), with
# WITH_LMTP=1 "set lmtp_port" on a free port of its own too (kept in
# LMTP_PORTS), and "start" on its console. Each server listens before the next
# one's ports are chosen, so that no two pick the same.
start_servers_in() {
    local i=0 port pid path lmtp=
    for path in "$@"; do
        i=$((i + 1))
        port=$(free_port)
        if [ "${WITH_LMTP:-0}" = 1 ]; then
            lmtp=$(free_port)
            while [ "$lmtp" = "$port" ]; do lmtp=$(free_port); done
            LMTP_PORTS+=("$lmtp")
        fi
        {
            printf 'chport %s\n' "$port"
            printf "${SERVER_CONSOLE:-}" "$i"
            [ -n "$lmtp" ] && printf 'set lmtp_port %s\n' "$lmtp"
            printf 'start\n'
        } >"$work/stdin$i.txt"
        (cd "$path" && exec "$POP3SERVER" <"$work/stdin$i.txt" >"$work/console$i.log" 2>&1) &
        pid=$!
        listening "$port" || die "server $i did not listen on $port (see $work/console$i.log)"
        [ -z "$lmtp" ] || listening "$lmtp" || die "server $i did not take LMTP on $lmtp (see $work/console$i.log)"
        SERVER_PIDS+=("$pid")
        SERVER_PORTS+=("$port")
    done
}

# start_haproxy: HAProxy in front of the servers started, on FRONT_PORT
start_haproxy() {
    local i
    FRONT_PORT=$(free_port)
    {
        printf 'global\n    maxconn 4000\n'
        [ -n "$HAPROXY_THREADS" ] && printf '    nbthread %s\n' "$HAPROXY_THREADS"
        printf '\n'
        printf 'defaults\n    mode tcp\n    timeout connect 2s\n    timeout client 30s\n    timeout server 30s\n\n'
        printf 'frontend pop3\n    bind 127.0.0.1:%s\n    default_backend pop3servers\n\n' "$FRONT_PORT"
        printf 'backend pop3servers\n    balance roundrobin\n    option tcp-check\n    tcp-check expect string +OK\n'
        for i in "${!SERVER_PORTS[@]}"; do
            printf '    server s%d 127.0.0.1:%s send-proxy-v2 check inter 2s\n' "$((i + 1))" "${SERVER_PORTS[$i]}"
        done
    } >"$work/haproxy.cfg"
    "$HAPROXY" -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    HAPROXY_PID=$!
    listening "$FRONT_PORT" || die "haproxy did not listen on $FRONT_PORT (see $work/haproxy.log)"
    # HAProxy marks a server up at start; the first checks follow at once.
    sleep 0.5
}

stop_all() {
    local pid
    [ -n "$HAPROXY_PID" ] && { kill "$HAPROXY_PID" 2>/dev/null; wait "$HAPROXY_PID" 2>/dev/null; }
    for pid in "${SERVER_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    HAPROXY_PID=
    SERVER_PIDS=()
    SERVER_PORTS=()
    LMTP_PORTS=()
}
