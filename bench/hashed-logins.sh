#!/bin/bash
# hashed-logins.sh: logins against yescrypt hashes, this server side by side with tuned
# Dovecot ("dovecot-hp" of the shared harness), with the same hash words in both stores.
#
# Cases: sessions/s with 16 and 64 client threads (pop3load sessions: connect, USER,
# PASS, STAT, QUIT), each session taking the next of the mailboxes u0..u(NUSERS-1), in
# two states, each with freshly started servers:
#   warm  every mailbox logged in once before the measured runs;
#         project auth_cache_seconds = 300, Dovecot auth_cache_size = 10M,
#         auth_cache_ttl = 300 s, auth_cache_verify_password_with_worker = yes
#   cold  every login verifies its hash: project auth_cache_seconds = 0,
#         Dovecot auth_cache_size = 0 (the same warm-up, so only the cache differs)
# The project keeps hash_workers at its default (one per processor). Dovecot 2.3 verifies
# a passwd-file passdb's hashes in its one auth process (the driver does not block, so no
# auth-worker is used), and its cache holds the hash, not the result: a cache hit verifies
# the password against the cached hash again (with the worker setting, in an auth-worker).
#
# The shared harness (../shared/bench, read-only) is reused as it is: its load generator
# (built under $BENCH_TMP/bin) and its targets dovecot-hp and project prepare the stores
# and start the servers; after "prepare" this script puts the hashes into them (the
# project's password.inf files, Dovecot's passwd file) and adjusts the written
# dovecot.conf (passdb scheme CRYPT, the cache settings) and the project's settings.inf.
# Every mailbox gets its own hash (own salt) of "secret", made by the project's
# `pop3server --hash-password` at the library's default cost; Dovecot verifies the same
# words with crypt(3) ({CRYPT} scheme).
#
# Usage: bash bench/hashed-logins.sh
# Settings: NUSERS=500 RUNS=3 DUR=4 STATES="warm cold" THREADS="16 64"
#           BENCH_TMP=/tmp/pop3bench-hash (its own area: its stores hold hashes, not "secret")
#           PROJECT_BIN=build-bench/pop3server (Release build), SHARED_BENCH=../shared/bench
# Output: $OUT/results.tsv (one line per run), $OUT/summary.md (medians, ratios, targets),
#         $OUT/log/; default OUT=$BENCH_TMP/results/YYYYmmdd-HHMMSS. Everything listens on
#         127.0.0.1 only; both servers are stopped at the end, and the harness's cleanup.sh
#         removes what its targets created outside $BENCH_TMP.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
# the harness next to the checkout (../shared/bench), or next to the worktrees' folder
if [ -z "${SHARED_BENCH:-}" ]; then
    SHARED_BENCH=$top/../shared/bench
    [ -d "$SHARED_BENCH" ] || SHARED_BENCH=$top/../../shared/bench
fi
[ -f "$SHARED_BENCH/lib/common.sh" ] || { echo "no shared harness at $SHARED_BENCH (set SHARED_BENCH)" >&2; exit 1; }
: "${PROJECT_BIN:=$top/build-bench/pop3server}"
: "${BENCH_TMP:=/tmp/pop3bench-hash}"
: "${NUSERS:=500}" "${RUNS:=3}" "${DUR:=4}" "${STATES:=warm cold}" "${THREADS:=16 64}"
BENCH=$(cd "$SHARED_BENCH" && pwd)
. "$BENCH/lib/common.sh"
PROJECT_BIN=$(realpath -m "$PROJECT_BIN")
[ -x "$PROJECT_BIN" ] || die "no server at $PROJECT_BIN (build it: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPOP3_TESTS=OFF)"
export BENCH_TMP NUSERS PROJECT_BIN
TARGETS=(dovecot-hp project)
: "${OUT:=$BENCH_TMP/results/$(date +%Y%m%d-%H%M%S)}"

target() { bash "$BENCH/targets/$1.sh" "${@:2}"; }
tdir() { echo "$BENCH_TMP/$1"; }

STARTED=()
stop_all() {
    local t
    for t in "${STARTED[@]}"; do target "$t" stop; done
    STARTED=()
}
trap 'stop_all; exit 130' INT TERM
trap 'stop_all' EXIT

# make_hashes: one {CRYPT}$y$ word per mailbox in $BENCH_TMP/hashes.$NUSERS ("USER WORD"),
# made once (about 30 ms each, four at a time)
make_hashes() {
    local f="$BENCH_TMP/hashes.$NUSERS"
    [ -s "$f" ] && return 0
    log "hashing the password of $((NUSERS + 2)) mailboxes (yescrypt, default cost)"
    all_users | xargs -P4 -I{} sh -c 'printf "%s %s\n" {} "$(printf "secret\n" | "$1" --hash-password)"' _ "$PROJECT_BIN" \
        >"$f.tmp" || die "--hash-password failed"
    grep -vq ' {CRYPT}\$y\$' "$f.tmp" && die "not every word is a yescrypt hash (see $f.tmp)"
    mv "$f.tmp" "$f"
}

# the hashes into both stores (the targets' prepare wrote "secret" in the clear)
install_hashes() {
    local f="$BENCH_TMP/hashes.$NUSERS" u w pw
    pw="$(tdir dovecot-hp)/passwd"
    while read -r u w; do
        printf '%s' "$w" >"$(tdir project)/store/$u/password.inf"
        echo "$u:$w::::::"
    done <"$f" >"$pw"
    chown root:dovecot "$pw" && chmod 0640 "$pw"
}

# configure STATE: the cache settings of both servers for that state
configure() {
    local state=$1 conf store
    conf="$(tdir dovecot-hp)/dovecot.conf"
    store="$(tdir project)/store"
    # fresh dovecot.conf and settings.inf (the mailboxes and their hashes stay)
    target dovecot-hp prepare >/dev/null || die "dovecot-hp: prepare failed"
    target project prepare >/dev/null || die "project: prepare failed"
    sed -i 's/scheme=PLAIN/scheme=CRYPT/' "$conf"
    grep -q 'scheme=CRYPT' "$conf" || die "dovecot.conf: the passdb line was not found"
    if [ "$state" = warm ]; then
        printf 'auth_cache_size = 10M\nauth_cache_ttl = 300 s\nauth_cache_verify_password_with_worker = yes\n' >>"$conf"
        echo "auth_cache_seconds = 300" >>"$store/settings.inf"
    else
        printf 'auth_cache_size = 0\n' >>"$conf"
        echo "auth_cache_seconds = 0" >>"$store/settings.inf"
    fi
}

# settle PID: until the server's process count has not changed for 3 s (at most 30 s), so
# that the processes one run leaves (Dovecot) do not slow down the next
settle() {
    local last="" same=0 n i
    for ((i = 0; i < 60 && same < 6; i++)); do
        n=$(kv procs "$(tree_stat "$1")")
        if [ "$n" = "$last" ]; then same=$((same + 1)); else same=0; last=$n; fi
        sleep 0.5
    done
}

# measure STATE THREADS TARGET RUN: one sessions run, with the server tree's CPU before and after
measure() {
    local state=$1 n=$2 t=$3 r=$4 pid f before after res cpu
    pid=$(target "$t" pid)
    f="$OUT/log/$state-t$n.$t.$r.txt"
    settle "$pid"
    before=$(tree_stat "$pid")
    "$P3L" sessions --port "$(target "$t" port)" --threads "$n" --duration "$DUR" --users "$NUSERS" \
        --label "$t" >"$f" 2>&1
    after=$(tree_stat "$pid")
    res=$(sed -n 's/^RESULT //p' "$f" | tail -1)
    [ -n "$res" ] || res="mode=? sessions=0 sessions_per_s=0 errors=1 error_kinds=no-result"
    cpu=$(awk -v a="$(kv cpu_s "$before")" -v b="$(kv cpu_s "$after")" 'BEGIN { printf "%.2f", b - a }')
    printf 'state=%s\tcase=sess-t%s\ttarget=%s\trun=%s\t%s server_cpu_s=%s\n' "$state" "$n" "$t" "$r" "$res" "$cpu" \
        >>"$OUT/results.tsv"
    log "$state sess-t$n $t #$r: $(sed -n 's/^# //p' "$f" | tail -1 | cut -c1-120), server CPU ${cpu}s"
}

# summary: medians per state, case and target; ratios project/Dovecot and the targets
summarize() {
    awk -F'\t' '
        function val(k,   i, n, a) { n = split($5, a, " "); for (i = 1; i <= n; i++) if (index(a[i], k "=") == 1) return substr(a[i], length(k) + 2); return "" }
        function median(s,   n, a, i, j, t) {
            n = split(s, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
        {
            k = substr($1, 7) SUBSEP substr($2, 6); t = substr($3, 8)
            s = val("sessions"); c = val("server_cpu_s")
            rate[k, t] = rate[k, t] " " val("sessions_per_s")
            ms[k, t] = ms[k, t] " " (s > 0 ? 1000 * c / s : 0)
            err[k, t] += val("errors")
            if (!(k in seen)) { seen[k] = 1; order[++nk] = k }
        }
        END {
            print "| state | case | project sess/s | Dovecot sess/s | ratio | project CPU ms/session | Dovecot CPU ms/session | ratio | target | met |"
            print "|---|---|---|---|---|---|---|---|---|---|"
            for (i = 1; i <= nk; i++) {
                k = order[i]; split(k, p, SUBSEP)
                rp = median(rate[k, "project"]); rd = median(rate[k, "dovecot-hp"])
                mp = median(ms[k, "project"]); md = median(ms[k, "dovecot-hp"])
                rr = rd > 0 ? rp / rd : 0; mr = md > 0 ? mp / md : 0
                if (p[1] == "warm") { goal = "sess/s >= 2.0x"; met = rr >= 2.0 }
                else { goal = "sess/s >= 1.0x, CPU/session <= 1.1x"; met = rr >= 1.0 && mr <= 1.1 }
                e = err[k, "project"] + err[k, "dovecot-hp"]
                printf "| %s | %s | %.0f | %.0f | %.2fx | %.2f | %.2f | %.2fx | %s | %s%s |\n", p[1], p[2], rp, rd, rr, mp, md, mr, goal,
                    met ? "yes" : "no", e ? " (" e " errors)" : ""
            }
        }' "$OUT/results.tsv"
}

make -s -C "$BENCH" BIN="$TOOLS" || die "building the harness tools failed"
ulimit -n "$(ulimit -Hn)" 2>/dev/null
mkdir -p "$OUT/log"
: >"$OUT/results.tsv"
for t in "${TARGETS[@]}"; do
    why=$(target "$t" available 2>&1) || die "$t cannot run here: $why"
    port_free "$(target "$t" port)" || die "$t: port $(target "$t" port) is already in use"
    log "preparing $t"
    target "$t" prepare || die "$t: prepare failed"
done
make_hashes
install_hashes
{
    echo "date: $(date -Is)"
    echo "nproc: $(nproc), cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo "loadavg at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "settings: NUSERS=$NUSERS RUNS=$RUNS DUR=$DUR STATES=$STATES THREADS=$THREADS"
    echo "dovecot-hp: $(target dovecot-hp version)"
    echo "project: $(target project version)"
    echo "hash: $(head -1 "$BENCH_TMP/hashes.$NUSERS" | cut -d' ' -f2 | cut -d'$' -f1-3)\$... (one per mailbox)"
} >"$OUT/machine.txt"

for state in $STATES; do
    configure "$state"
    for t in "${TARGETS[@]}"; do
        target "$t" start || die "$t: start failed"
        STARTED+=("$t")
        wait_port "$(target "$t" port)" 30 || die "$t: nothing listens on 127.0.0.1:$(target "$t" port)"
    done
    for t in "${TARGETS[@]}"; do
        log "$state: warm-up $t (every mailbox logged in once)"
        "$P3L" sessions --port "$(target "$t" port)" --threads 8 --users "$NUSERS" --count "$NUSERS" --duration 300 \
            --timeout-ms 30000 >"$OUT/log/warmup-$state.$t.txt" 2>&1 ||
            log "the warm-up of $t reported errors (see log/warmup-$state.$t.txt)"
    done
    for n in $THREADS; do
        for ((r = 1; r <= RUNS; r++)); do
            for t in "${TARGETS[@]}"; do measure "$state" "$n" "$t" "$r"; done
        done
    done
    cp "$(tdir dovecot-hp)/dovecot.conf" "$OUT/dovecot-$state.conf"
    cp "$(tdir project)/store/settings.inf" "$OUT/settings-$state.inf"
    stop_all
done

echo "loadavg at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/machine.txt"
summarize >"$OUT/summary.md"
bash "$BENCH/cleanup.sh"
log "done: $OUT/summary.md"
cat "$OUT/summary.md"
