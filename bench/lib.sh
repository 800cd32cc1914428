# Helpers shared by the bench scripts (sourced). Everything runs on 127.0.0.1.
: "${POP3SERVER:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-bench/pop3server}"
: "${WORK:=/tmp/pop3bench-own}"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

# free_port: a port in 21150..21199 on which nothing listens and no connection lingers
# (the server sets no SO_REUSEADDR, so a port with TIME_WAIT entries cannot be bound)
free_port() {
    local p
    for p in $(seq 21150 21199 | shuf); do
        ss -tan "( sport = :$p or dport = :$p )" | grep -q ":$p" && continue
        echo "$p"; return 0
    done
    die "no free port in 21150..21199"
}

# start_server STORE: runs the server in STORE (conf.inf rewritten with a free port,
# settings.inf with the limits a load from one address needs, and EXTRA_SETTINGS),
# sets SERVER_PID and SERVER_PORT, waits until it listens
start_server() {
    local store=$1 i
    SERVER_PORT=$(free_port)
    printf 'localhost\n127.0.0.1\n%s\n0\n' "$SERVER_PORT" >"$store/conf.inf"
    # Every load comes from 127.0.0.1: the per-address limit must not count it.
    printf 'max_sessions_per_address = 100000\nmax_sessions = 100000\n%s' "${EXTRA_SETTINGS:-}" >"$store/settings.inf"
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
