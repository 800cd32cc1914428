#!/bin/bash
# third-party.sh: load tools that nobody here wrote, against this server and tuned
# Dovecot ("dovecot-hp" of the shared harness ../shared/bench), run after run in turn
# (case -> run -> target), the store checked after every run.
#
#   rabid-tN        Debian's postal `rabid -p N`: N threads log in to random mailboxes of
#                   MAILBOXES (2,000) holding 20 messages of 1-100 KB each, download
#                   and delete every message. rabid prints no figures, so the servers'
#                   logs are counted (the project's console with detailed_log = on:
#                   "Session ended: ... N retrieved (M octets), D deleted"; Dovecot's
#                   "Disconnected: ... retr=N/M, del=D/..."). A run lasts until RABID_MSGS
#                   messages were retrieved; then rabid is stopped (its open sessions
#                   end without QUIT: nothing of theirs is deleted).
#   lmtp-1k, lmtp-100k
#                   Postfix's `smtp-source -L -d -s 16`: 16 LMTP connections, one
#                   recipient, a 1 KB or 100 KB body, all into one mailbox ("hot")
#   lmtp-100k-after the 100 KB case again, after the 1 KB case (same server process)
#   lmtp-100k-spread the same with every message to another mailbox (-N: 1hot, 2hot, ...)
#   lmtp-100k-rcpt3 three recipients per message (hot, 2hot, 3hot)
#
# Targets: project (transcript = on, the server's default), project-notr
# (transcript = off; rabid cases only), dovecot-hp. The LMTP cases run project and
# dovecot-hp. The shared harness's target files prepare, start and stop both servers
# (their stores under BENCH_TMP); this script adds its own mailboxes to both stores.
#
# Store check, after every run:
#   rabid: every mailbox is either whole (20 messages, and no session of it deleted
#          anything) or empty (and its sessions retrieved each of its messages, the
#          project exactly once: retrieved = 20, deleted = 20); a mailbox with some of
#          its messages left, or a gone message no session deleted, is an error.
#          Dovecot lets two sessions open one mailbox at once, so both may retrieve it:
#          reported as "twice", no error; the project refuses the second login.
#   lmtp:  smtp-source stops at the first reply other than 250; the mailboxes then hold
#          exactly one new file per recipient and message sent. Every run starts
#          with the LMTP mailboxes empty (Dovecot's: without index and uid list).
#
# Usage: bash bench/third-party.sh                  (about 8 minutes)
#   quick: RUNS=1 CASES="rabid-t16 lmtp-100k" bash bench/third-party.sh
#   another build: POP3SERVER=/path/to/pop3server bash bench/third-party.sh
# Settings (environment):
#   POP3SERVER    the server (default: build-release/pop3server of this tree, else build-bench's)
#   RUNS=3 CASES TARGETS (see above)   MAILBOXES=2000
#   RABID_MSGS=16000 (of the 40,000 in the store)   RABID_TIMEOUT=60 (seconds a run at most)
#   RABID_RATE=1000000  rabid's -r (connections per minute; its own default, 24000,
#                       caps a run at 400 sessions/s whatever the server does)
#   LMTP_MSGS_1K=10000 LMTP_MSGS_100K=5000 LMTP_MSGS_SPREAD=4000 LMTP_MSGS_RCPT3=2000
#   PORT_WAIT=900 seconds to wait for the harness's fixed ports when another run holds them
#   BENCH_TMP=/tmp/pop3bench-3p (stores; removed at the end unless KEEP=1)
#   OUT=/tmp/pop3bench-3p-results/DATE  raw figures (results.tsv, logs, machine.txt)
# Needs: postal and postfix (installed from Debian when missing; no service is
# started), dovecot (installed by the shared harness's target). Root (Dovecot's
# mail user).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
# the shared harness lies beside the main checkout (a worktree elsewhere finds it through git)
if [ -z "${SHARED_BENCH:-}" ]; then
    SHARED_BENCH=$top/../shared/bench
    [ -d "$SHARED_BENCH" ] || SHARED_BENCH=$(dirname "$(git -C "$top" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)")/../shared/bench
fi
if [ -z "${POP3SERVER:-}" ]; then
    POP3SERVER=$top/build-release/pop3server
    [ -x "$POP3SERVER" ] || POP3SERVER=$top/build-bench/pop3server
fi
: "${RUNS:=3}" "${MAILBOXES:=2000}" "${RABID_MSGS:=16000}" "${RABID_RATE:=1000000}" "${RABID_TIMEOUT:=60}"
: "${CASES:=rabid-t16 rabid-t64 lmtp-100k lmtp-1k lmtp-100k-after lmtp-100k-spread lmtp-100k-rcpt3}"
: "${TARGETS:=project project-notr dovecot-hp}"
: "${LMTP_MSGS_1K:=10000}" "${LMTP_MSGS_100K:=5000}" "${LMTP_MSGS_SPREAD:=4000}" "${LMTP_MSGS_RCPT3:=2000}"
: "${BENCH_TMP:=/tmp/pop3bench-3p}" "${KEEP:=0}" "${PORT_WAIT:=900}"
: "${OUT:=/tmp/pop3bench-3p-results/$(date +%Y%m%d-%H%M%S)}"
SHARED_BENCH=$(cd "$SHARED_BENCH" && pwd) || { echo "no shared harness at $SHARED_BENCH" >&2; exit 1; }
[ -x "$POP3SERVER" ] || { echo "no server at $POP3SERVER (build it: cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release && cmake --build build-release)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (Dovecot's stores belong to its mail user)" >&2; exit 1; }
case $BENCH_TMP in /tmp/?*) ;; *) echo "BENCH_TMP must be under /tmp" >&2; exit 1 ;; esac
# the shared targets: u0, big and m100k only (this script's mailboxes are its own); LMTP on
NUSERS=1 LMTP=1 PROJECT_BIN=$(realpath "$POP3SERVER")
export BENCH_TMP NUSERS LMTP PROJECT_BIN
# shellcheck source=/dev/null
. "$SHARED_BENCH/lib/common.sh"
. "$top/scripts/lib/packages.sh"

PROJ_DIR=$BENCH_TMP/project
PROJ_STORE=$PROJ_DIR/store
DOV_DIR=$BENCH_TMP/dovecot-hp
DOV_MAIL=$DOV_DIR/mail
OWN=$BENCH_TMP/third-party  # message templates, master copies of the rabid mailboxes
LMTP_BOXES=$OWN/lmtp-boxes  # names of the LMTP mailboxes, one a line
RCPT_DOMAIN=bench.test

tgt() { bash "$SHARED_BENCH/targets/$1.sh" "${@:2}" 9>&-; }  # the servers do not inherit the lock

# Packages: postal (rabid) and postfix (smtp-source). Postfix's package asks how to
# configure the machine's mail ("No configuration" writes no main.cf), and a
# policy-rc.d that refuses keeps every package script from starting a daemon.
install_tools() {
    command -v rabid >/dev/null && command -v smtp-source >/dev/null && return 0
    local made_policy=""
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    ensure_packages postal postfix
    [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
    command -v rabid >/dev/null && command -v smtp-source >/dev/null
}

# ---------------------------------------------------------------- stores

# The 20 messages of a rabid mailbox: 1 KB to 100 KB in even steps, LF line ends
# (both servers read them as text). Every mailbox holds hard links to the same 20
# files, so filling a store anew is a matter of seconds and nothing new reaches the
# disk; removing a message then frees no blocks either, for both servers alike.
make_messages() {
    [ -f "$OWN/msgs/.done" ] && return 0
    rm -rf "$OWN/msgs"
    mkdir -p "$OWN/msgs"
    local k
    for ((k = 0; k < 20; k++)); do
        "$TOOLS/mkmsg" --size $((1024 + k * (101376 / 19))) --seed $((500 + k)) --to rabid \
            >"$OWN/msgs/m$(printf %02d $((k + 1))).eml"
    done
    touch "$OWN/msgs/.done"
}

# master copies of the rabid mailboxes r0..r(MAILBOXES-1), in each server's layout
make_masters() {
    [ -f "$OWN/master.done.$MAILBOXES" ] && return 0
    log "making $MAILBOXES master mailboxes of 20 messages for each server"
    rm -rf "$OWN/master-project" "$OWN/master-dovecot"
    local tp=$OWN/tpl-project tdv=$OWN/tpl-dovecot/Maildir f k=0 i
    rm -rf "$tp" "$OWN/tpl-dovecot"
    mkdir -p "$tp" "$tdv/cur" "$tdv/new" "$tdv/tmp" "$OWN/master-project" "$OWN/master-dovecot"
    printf 'secret' >"$tp/password.inf"
    for f in "$OWN/msgs"/m*.eml; do
        k=$((k + 1))
        ln "$f" "$tp/$(basename "$f")"
        ln "$f" "$tdv/cur/$((1700000000 + k)).M${k}P1.rabid,S=$(stat -c %s "$f"):2,S"
    done
    chown -R p3bench:p3bench "$OWN/tpl-dovecot" "$OWN/msgs"
    for ((i = 0; i < MAILBOXES; i++)); do
        cp -al "$tp" "$OWN/master-project/r$i"
        cp -al "$OWN/tpl-dovecot" "$OWN/master-dovecot/r$i"
    done
    : >"$OWN/users.txt"
    for ((i = 0; i < MAILBOXES; i++)); do echo "r$i@$RCPT_DOMAIN secret"; done >"$OWN/users.txt"
    touch "$OWN/master.done.$MAILBOXES"
}

# the LMTP mailboxes: hot (one recipient), 2hot and 3hot (three), 1hot..Nhot (spread)
lmtp_box_names() {
    local i
    echo hot
    for ((i = 1; i <= (LMTP_MSGS_SPREAD > 3 ? LMTP_MSGS_SPREAD : 3); i++)); do echo "${i}hot"; done
}

# This script's mailboxes in the stores the targets prepared: passwords for Dovecot's
# passwd-file (its prepare writes the file anew only with a new NUSERS), empty LMTP
# mailboxes in both stores
add_own_mailboxes() {
    lmtp_box_names >"$LMTP_BOXES"
    local u
    if [[ " $TARGETS " == *" dovecot-hp "* ]]; then
        grep -v -e '^r[0-9]*:' -e 'hot:' "$DOV_DIR/passwd" >"$DOV_DIR/passwd.new"
        {
            sed 's/@.*//; s/$/:{PLAIN}secret::::::/' "$OWN/users.txt"
            sed 's/$/:{PLAIN}secret::::::/' "$LMTP_BOXES"
        } >>"$DOV_DIR/passwd.new"
        chown root:dovecot "$DOV_DIR/passwd.new"
        chmod 0640 "$DOV_DIR/passwd.new"
        mv "$DOV_DIR/passwd.new" "$DOV_DIR/passwd"
        while read -r u; do mkdir -p "$DOV_MAIL/$u/Maildir/cur" "$DOV_MAIL/$u/Maildir/new" "$DOV_MAIL/$u/Maildir/tmp"; done <"$LMTP_BOXES"
        chown -R p3bench:p3bench "$DOV_MAIL"
    fi
    while read -r u; do
        mkdir -p "$PROJ_STORE/$u"
        printf 'secret' >"$PROJ_STORE/$u/password.inf"
    done <"$LMTP_BOXES"
}

# refill SERVER: the rabid mailboxes as the masters hold them (what a run left removed)
refill() {
    local src dst
    case $1 in
        project) src=$OWN/master-project dst=$PROJ_STORE ;;
        dovecot-hp) src=$OWN/master-dovecot dst=$DOV_MAIL ;;
    esac
    find "$dst" -mindepth 1 -maxdepth 1 -name 'r[0-9]*' -exec rm -rf {} +
    cp -al "$src/." "$dst/"
}

# remaining SERVER: "MAILBOX COUNT" for every rabid mailbox, the messages left in it
remaining() {
    case $1 in
        project) find "$PROJ_STORE" -mindepth 2 -maxdepth 2 -path "$PROJ_STORE/r[0-9]*/*" -name 'm*.eml' -printf '%h\n' ;;
        dovecot-hp) find "$DOV_MAIL" -mindepth 4 -maxdepth 4 -path "$DOV_MAIL/r[0-9]*/Maildir/cur/*" -printf '%h\n' ;;
    esac | awk -F/ -v n="$MAILBOXES" '
        { c[$(NF - (NF > 0 && $NF == "cur" ? 2 : 0))]++ }
        END { for (i = 0; i < n; i++) print "r" i, c["r" i] + 0 }'
}

# lmtp_files SERVER: the delivered files in the LMTP mailboxes, one path a line
lmtp_files() {
    case $1 in
        project) find "$PROJ_STORE" -mindepth 2 -maxdepth 2 -path "$PROJ_STORE/*hot/*" ! -name 'password*' ! -name '..*' ;;
        dovecot-hp) find "$DOV_MAIL" -mindepth 4 -maxdepth 4 \( -path "$DOV_MAIL/*hot/Maildir/new/*" -o -path "$DOV_MAIL/*hot/Maildir/cur/*" \) ;;
    esac
}

# lmtp_reset SERVER: the LMTP mailboxes empty, as at the first run. Dovecot's index and
# uid list go too: left behind, they grow by every message of every run (no POP3
# session ever syncs these mailboxes), and its deliveries slow down run after run.
lmtp_reset() {
    case $1 in
        project) lmtp_files project | xargs -r -d '\n' rm -f -- ;;
        dovecot-hp)
            find "$DOV_MAIL" -mindepth 3 -maxdepth 3 -path "$DOV_MAIL/*hot/Maildir/*" \
                ! -name cur ! -name new ! -name tmp -exec rm -rf {} +
            find "$DOV_MAIL" -mindepth 4 -maxdepth 4 -path "$DOV_MAIL/*hot/Maildir/*/*" -delete
            ;;
    esac
}

# ---------------------------------------------------------------- servers

server_of() { case $1 in project*) echo project ;; *) echo "$1" ;; esac; }

# the names the project's `settings` command lists
known_settings() {
    local tmp
    tmp=$(mktemp -d)
    (cd "$tmp" && printf 'settings\nexit\n' | timeout 10 "$PROJECT_BIN" 2>/dev/null) |
        grep -oE '[a-z][a-z0-9_]* = ' | sed 's/ = $//' | sort -u
    rm -rf "$tmp"
}

# project_settings VARIANT: the harness's settings.inf, and what rabid's mailboxes need
# (all 20 messages in a session), the per-session log lines counted, the transcript
project_settings() {
    cp "$PROJ_DIR/settings.base" "$PROJ_STORE/settings.inf"
    {
        echo "max_messages = 1000"
        echo "detailed_log = on"
        if grep -qx transcript <<<"$KNOWN"; then
            [ "$1" = project-notr ] && echo "transcript = off" || echo "transcript = on"
        fi
    } >>"$PROJ_STORE/settings.inf"
}

PROJECT_RUNNING=""  # the variant running now
STARTED=()
# ports SERVER: every port it listens on
ports() { tgt "$1" port; tgt "$1" tlsport; tgt "$1" lmtpport; }
# Other bench runs on this machine use the same fixed ports (the shared harness) or take
# free ones in the same range (bench/lib.sh): a server is started only when all its ports
# are free, and counted only when the listener is its own process.
start_server() {
    local t=$1 s p pid i try
    s=$(server_of "$t")
    [ "$s" = project ] && project_settings "$t"
    for ((try = 1; ; try++)); do
        for p in $(ports "$s"); do wait_port_free "$s" "$p"; done
        tgt "$s" start || die "$t: start failed"
        pid=$(tgt "$s" pid)
        for ((i = 0; i < 300; i++)); do
            ss -Htlnp "sport = :$(tgt "$s" port)" | grep -q "pid=$pid," && break 2
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        tgt "$s" stop
        cp "$(log_file "$s")" "$OUT/log/start-failed.$t.$try.txt" 2>/dev/null
        # another run may have taken one of the ports in between
        [ "$try" -lt 5 ] || die "$t: it does not listen on 127.0.0.1:$(tgt "$s" port) (see $OUT/log/start-failed.$t.*)"
        log "$t: it did not start (try $try; see $OUT/log/start-failed.$t.$try.txt), again in 5 s"
        sleep 5
    done
    [[ " ${STARTED[*]} " == *" $s "* ]] || STARTED+=("$s")
    [ "$s" = project ] && PROJECT_RUNNING=$t
    return 0
}
stop_server() {
    tgt "$1" stop
    [ "$1" = project ] && PROJECT_RUNNING=""
    return 0
}
# use TARGET: the project runs as that variant (restarted when another one runs)
use() {
    [ "$(server_of "$1")" = project ] || return 0
    [ "$PROJECT_RUNNING" = "$1" ] && return 0
    [ -n "$PROJECT_RUNNING" ] && stop_server project
    start_server "$1"
}
restart() {
    local s
    s=$(server_of "$1")
    stop_server "$s"
    start_server "$1"
}

cleanup() {
    local s
    [ -n "${LOCKED:-}" ] || return 0
    [ -n "${RABID_PID:-}" ] && kill -TERM "$RABID_PID" 2>/dev/null
    for s in "${STARTED[@]}"; do tgt "$s" stop; done
    STARTED=()
    if [ "$KEEP" != 1 ]; then
        bash "$SHARED_BENCH/cleanup.sh" --all >/dev/null 2>&1  # users/files the targets made, then BENCH_TMP
        rm -rf "$BENCH_TMP"
    fi
    rm -f "$BENCH_TMP.lock"
}
trap 'cleanup; exit 130' INT TERM
trap cleanup EXIT

log_file() { case $1 in project) echo "$PROJ_DIR/console.log" ;; dovecot-hp) echo "$DOV_DIR/log/dovecot.info.log" ;; esac; }
log_size() { stat -c %s "$(log_file "$1")" 2>/dev/null || echo 0; }
# sessions SERVER OFFSET: "MAILBOX RETRIEVED OCTETS DELETED" for every session that logged
# in and ended since OFFSET bytes of its log
sessions() {
    tail -c +$(($2 + 1)) "$(log_file "$1")" 2>/dev/null | case $1 in
        project) sed -n 's/^Session ended: user "\([^"]*\)" .*: \([0-9]*\) retrieved (\([0-9]*\) octets), \([0-9]*\) deleted.*/\1 \2 \3 \4/p' ;;
        dovecot-hp) sed -n 's/.*pop3(\([^)]*\)).* Disconnected: .*retr=\([0-9]*\)\/\([0-9]*\), del=\([0-9]*\)\/.*/\1 \2 \3 \4/p' ;;
    esac
}
retrieved_since() { sessions "$1" "$2" | awk '{ n += $2 } END { print n + 0 }'; }
cpu_of() { kv cpu_s "$(tree_stat "$(tgt "$1" pid)")"; }
now() { date +%s.%N; }
# wait_quiet SERVER: until its log has not grown for a second (at most 20 s)
wait_quiet() {
    local last=-1 n i
    for ((i = 0; i < 40; i++)); do
        n=$(log_size "$1")
        [ "$n" = "$last" ] && return 0
        last=$n
        sleep 0.5
    done
}

# wait_port_free SERVER PORT: the harness's ports are fixed, and another bench run may hold
# them for a while: wait (at most PORT_WAIT seconds) rather than measure beside it
wait_port_free() {
    local i
    for ((i = 0; i < PORT_WAIT; i++)); do
        port_free "$2" && return 0
        [ "$i" = 0 ] && log "$1: port $2 is in use (another bench run?): waiting up to $PORT_WAIT s"
        sleep 1
    done
    die "$1: port $2 is still in use"
}

# ---------------------------------------------------------------- cases

record() { printf 'case=%s\ttarget=%s\trun=%s\t%s\n' "$1" "$2" "$3" "$4" >>"$OUT/results.tsv"; }

# rabid_check SERVER OFFSET: the store against the sessions logged since OFFSET (see the
# header); prints "boxes_empty=.. boxes_whole=.. twice=.. cut=.. check_errors=.."
rabid_check() {
    local s=$1
    awk -v strict="$([ "$s" = project ] && echo 1 || echo 0)" '
        FILENAME == ARGV[1] { left[$1] = $2; next }
        { retr[$1] += $2; del[$1] += $4; if ($4 == 0 && $2 > 0) cut += $2 }
        END {
            for (b in left) {
                if (left[b] == 20) { whole++; if (del[b] > 0) { bad++; why = why " " b ":deleted-but-whole" } }
                else if (left[b] == 0) {
                    empty++
                    if (retr[b] < 20 || del[b] < 20) { bad++; why = why " " b ":gone-unretrieved" }
                    else if (retr[b] > 20) { twice += retr[b] - 20; if (strict) { bad++; why = why " " b ":retrieved-twice" } }
                } else { bad++; why = why " " b ":partly-left=" left[b] }
            }
            printf "boxes_empty=%d boxes_whole=%d twice=%d cut=%d check_errors=%d", empty, whole, twice, cut, bad
            if (bad) printf " check_first=%s", substr(why, 2, 200)
        }' <(remaining "$s") <(sessions "$s" "$2")
}

run_rabid() {
    local c=$1 t=$2 r=$3 s threads f off cpu0 cpu1 ccpu t0 t1 tstop n=0 res chk tot
    s=$(server_of "$t")
    threads=${c#rabid-t}
    f="$OUT/log/$c.$t.$r"
    use "$t"
    refill "$s"
    # one session in every mailbox first, so that each server has listed (Dovecot: indexed) it
    "$P3L" sessions --port "$(tgt "$s" port)" --threads 8 --user-prefix r --users "$MAILBOXES" --count "$MAILBOXES" \
        --duration 120 --timeout-ms 30000 >"$f.warmup.txt" 2>&1 || log "$t: warm-up reported errors (see $f.warmup.txt)"
    wait_quiet "$s"
    sync -f "$(log_file "$s")"
    off=$(log_size "$s")
    cpu0=$(cpu_of "$s")
    t0=$(now)
    rabid -p "$threads" -r "$RABID_RATE" -u "[127.0.0.1]$(tgt "$s" port)" "$OWN/users.txt" >"$f.rabid.txt" 2>&1 &
    RABID_PID=$!
    while :; do
        sleep 0.1
        n=$(retrieved_since "$s" "$off")
        tstop=$(now)
        [ "$n" -ge "$RABID_MSGS" ] && break
        kill -0 "$RABID_PID" 2>/dev/null || break
        awk -v a="$t0" -v b="$tstop" -v m="$RABID_TIMEOUT" 'BEGIN { exit !(b - a > m) }' && break
    done
    ccpu=$(kv cpu_s "$(tree_stat "$RABID_PID")")
    kill -TERM "$RABID_PID" 2>/dev/null
    wait "$RABID_PID" 2>/dev/null
    RABID_PID=""
    wait_quiet "$s"
    cpu1=$(cpu_of "$s")
    t1=$(now)
    sessions "$s" "$off" >"$f.sessions.txt"
    tot=$(awk '{ m += $2; o += $3; d += $4; if ($1 != "") n++ } END { printf "retrieved=%d octets=%d deleted=%d sessions=%d", m, o, d, n }' "$f.sessions.txt")
    chk=$(rabid_check "$s" "$off")
    res=$(awk -v n="$n" -v a="$t0" -v b="$tstop" -v c0="$cpu0" -v c1="$cpu1" -v cc="${ccpu:-0}" -v tot="$tot" 'BEGIN {
        split(tot, kv, /[ =]/); m = kv[2]; o = kv[4]
        printf "msgs_at_stop=%d secs=%.2f msgs_per_s=%.1f server_cpu_s=%.2f cpu_ms_per_msg=%.3f mib_per_s=%.1f", n, b - a,
            n / (b - a), c1 - c0, m ? (c1 - c0) * 1000 / m : 0, (m ? o / m : 0) * n / (b - a) / 1048576
        printf " rabid_cpu_s=%.2f rabid_cpu_ms_per_msg=%.3f %s", cc, n ? cc * 1000 / n : 0, tot
    }')
    [ "$n" -ge "$RABID_MSGS" ] || res+=" stopped_early=1 check_errors_run=1"
    record "$c" "$t" "$r" "threads=$threads $res $chk"
    log "$c $t #$r: $(kv msgs_per_s "$res") msgs/s, server $(kv cpu_ms_per_msg "$res") CPU ms/msg, rabid $(kv rabid_cpu_ms_per_msg "$res"), $chk"
}

lmtp_args() {
    case $1 in
        lmtp-1k) echo "-l 1024 -m $LMTP_MSGS_1K -t hot@$RCPT_DOMAIN" ;;
        lmtp-100k | lmtp-100k-after) echo "-l 102400 -m $LMTP_MSGS_100K -t hot@$RCPT_DOMAIN" ;;
        lmtp-100k-spread) echo "-l 102400 -m $LMTP_MSGS_SPREAD -N -t hot@$RCPT_DOMAIN" ;;
        lmtp-100k-rcpt3) echo "-l 102400 -m $LMTP_MSGS_RCPT3 -r 3 -t hot@$RCPT_DOMAIN" ;;
    esac
}

run_lmtp() {
    local c=$1 t=$2 r=$3 s args f msgs rcpts=1 cpu0 cpu1 t0 t1 rc stored want res err=0
    s=$(server_of "$t")
    args=$(lmtp_args "$c")
    f="$OUT/log/$c.$t.$r"
    use "$t"
    lmtp_reset "$s"
    msgs=$(sed 's/.*-m \([0-9]*\).*/\1/' <<<"$args")
    [[ $args == *"-r 3"* ]] && rcpts=3
    sync -f "$PROJ_STORE"
    cpu0=$(cpu_of "$s")
    t0=$(now)
    # shellcheck disable=SC2086
    timeout 300 smtp-source -L -d -s 16 $args -f "sender@$RCPT_DOMAIN" -M bench.test "127.0.0.1:$(tgt "$s" lmtpport)" \
        >"$f.smtp-source.txt" 2>&1
    rc=$?
    t1=$(now)
    cpu1=$(cpu_of "$s")
    stored=$(lmtp_files "$s" | wc -l)
    want=$((msgs * rcpts))
    [ "$rc" = 0 ] || err=1
    [ "$stored" = "$want" ] || err=$((err + 1))
    res=$(awk -v m="$msgs" -v w="$want" -v a="$t0" -v b="$t1" -v c0="$cpu0" -v c1="$cpu1" 'BEGIN {
        printf "messages=%d deliveries=%d secs=%.2f deliveries_per_s=%.1f server_cpu_s=%.2f cpu_ms_per_delivery=%.3f",
            m, w, b - a, w / (b - a), c1 - c0, (c1 - c0) * 1000 / w }')
    record "$c" "$t" "$r" "$res smtp_source_rc=$rc stored=$stored check_errors=$err"
    log "$c $t #$r: $(kv deliveries_per_s "$res") deliveries/s, stored $stored of $want, smtp-source exit $rc"
    lmtp_reset "$s"
}

# ---------------------------------------------------------------- summary

summarize() {
    awk -F'\t' '
        function val(k,   i, n, a) { n = split($4, a, " "); for (i = 1; i <= n; i++) if (index(a[i], k "=") == 1) return substr(a[i], length(k) + 2); return "" }
        function med(list,   n, a, i, j, t) {
            n = split(list, a, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
            lo = a[1]; hi = a[n]
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        {
            c = substr($1, 6); t = substr($2, 8)
            if (!(c in seen)) { seen[c] = 1; order[++nc] = c }
            if (!((c, t) in tseen)) { tseen[c, t] = 1; tl[c] = tl[c] " " t }
            rate = (c ~ /^rabid/) ? val("msgs_per_s") : val("deliveries_per_s")
            cpu = (c ~ /^rabid/) ? val("cpu_ms_per_msg") : val("cpu_ms_per_delivery")
            e = val("check_errors") + val("check_errors_run")
            if (e > 0) { bad[c, t] += e; next }
            rates[c, t] = rates[c, t] " " rate; cpus[c, t] = cpus[c, t] " " cpu; runs[c, t]++
            if (c ~ /^rabid/) clients[c, t] = clients[c, t] " " val("rabid_cpu_ms_per_msg")
        }
        END {
            print "| case | target | runs ok | rate/s median (min-max) | server CPU ms per message | rate / dovecot-hp | CPU / dovecot-hp | rabid CPU ms per message |"
            print "|---|---|---|---|---|---|---|---|"
            for (i = 1; i <= nc; i++) {
                c = order[i]
                dr = ((c, "dovecot-hp") in runs) ? med(rates[c, "dovecot-hp"]) : 0
                dc = ((c, "dovecot-hp") in runs) ? med(cpus[c, "dovecot-hp"]) : 0
                n = split(substr(tl[c], 2), ts, " ")
                for (j = 1; j <= n; j++) {
                    t = ts[j]
                    if (!((c, t) in runs)) { printf "| %s | %s | 0 (%d failed the check) | - | - | - | - | - |\n", c, t, bad[c, t]; continue }
                    m = med(rates[c, t]); l = lo; h = hi; cm = med(cpus[c, t])
                    printf "| %s | %s | %d%s | %.0f (%.0f-%.0f) | %.3f | %s | %s | %s |\n", c, t, runs[c, t],
                        bad[c, t] ? " (+" bad[c, t] " failed)" : "", m, l, h, cm,
                        (dr > 0 && t != "dovecot-hp") ? sprintf("%.2f", m / dr) : "-",
                        (dc > 0 && t != "dovecot-hp") ? sprintf("%.2f", cm / dc) : "-",
                        ((c, t) in clients) ? sprintf("%.3f", med(clients[c, t])) : "-"
                }
            }
        }' "$OUT/results.tsv"
}

# ---------------------------------------------------------------- main

# one run at a time on a BENCH_TMP
exec 9>"$BENCH_TMP.lock"
flock -n 9 || die "another run uses $BENCH_TMP"
LOCKED=1
install_tools || die "postal and postfix are needed (rabid, smtp-source)"
mkdir -p "$OUT/log"
: >"$OUT/results.tsv"
{
    echo "date: $(date -Is)"
    echo "nproc: $(nproc)"
    echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo "mem: $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
    echo "kernel: $(uname -r)"
    echo "loadavg at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "server: $PROJECT_BIN ($(stat -c %y "$PROJECT_BIN" | cut -d. -f1))"
    echo "settings: RUNS=$RUNS MAILBOXES=$MAILBOXES RABID_MSGS=$RABID_MSGS RABID_RATE=$RABID_RATE LMTP_MSGS_1K=$LMTP_MSGS_1K LMTP_MSGS_100K=$LMTP_MSGS_100K LMTP_MSGS_SPREAD=$LMTP_MSGS_SPREAD LMTP_MSGS_RCPT3=$LMTP_MSGS_RCPT3"
    echo "cases: $CASES"
    echo "targets: $TARGETS"
    echo "stores: $(findmnt -n -o FSTYPE,SOURCE,OPTIONS -T /tmp 2>/dev/null)"
    echo "tools: postal $(dpkg-query -W -f '${Version}' postal), postfix $(dpkg-query -W -f '${Version}' postfix)"
} >"$OUT/machine.txt"

make -s -C "$SHARED_BENCH" BIN="$TOOLS" || die "building the harness's tools failed"
ulimit -n "$(ulimit -Hn)" 2>/dev/null
KNOWN=$(known_settings)
SERVERS=$(for t in $TARGETS; do server_of "$t"; done | sort -u | tr '\n' ' ')
for s in $SERVERS; do
    why=$(tgt "$s" available 2>&1) || die "$s: $why"
    log "preparing $s"
    tgt "$s" prepare || die "$s: prepare failed"
    lp=$(tgt "$s" lmtpport) || die "$s: no LMTP: $lp"
    [ "$s" = project ] && cp "$PROJ_STORE/settings.inf" "$PROJ_DIR/settings.base"
done
make_messages
make_masters
add_own_mailboxes
[[ " $SERVERS " == *" dovecot-hp "* ]] && start_server dovecot-hp
if [[ " $TARGETS " == *" project-notr "* ]] && ! grep -qx transcript <<<"$KNOWN"; then
    log "this build has no transcript setting: project-notr left out"
    TARGETS=$(tr ' ' '\n' <<<"$TARGETS" | grep -vx project-notr | tr '\n' ' ')
fi
log "server $PROJECT_BIN; targets: $TARGETS; cases: $CASES; results in $OUT"

for c in $CASES; do
    case $c in rabid-t[0-9]* | lmtp-1k | lmtp-100k | lmtp-100k-after | lmtp-100k-spread | lmtp-100k-rcpt3) ;;
        *) die "unknown case $c" ;; esac
    # the first LMTP case finds both servers freshly started
    if [[ $c == lmtp-* && -z ${LMTP_FRESH:-} ]]; then
        LMTP_FRESH=1
        for s in $SERVERS; do restart "$s"; done
    fi
    for ((r = 1; r <= RUNS; r++)); do
        for t in $TARGETS; do
            if [[ $c == rabid-* ]]; then
                run_rabid "$c" "$t" "$r"
            else
                [ "$t" = project-notr ] && continue
                run_lmtp "$c" "$t" "$r"
            fi
        done
    done
done

echo "loadavg at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/machine.txt"
summarize >"$OUT/summary.md"
cat "$OUT/machine.txt"
echo
cat "$OUT/summary.md"
log "raw figures: $OUT/results.tsv, logs in $OUT/log"
