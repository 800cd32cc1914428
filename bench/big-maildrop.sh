#!/bin/bash
# big-maildrop.sh: one session over a whole mailbox of 100,000 messages, with
# max_messages = 1000000: login (USER, PASS), UIDL, LIST and QUIT, timed per run;
# beside it the same on Dovecot over a Maildir of the same messages, its index
# built by a first session that is not counted.
#
# Usage: bash bench/big-maildrop.sh            (COUNT=100000 REPEAT=5 DOVECOT=auto)
# Needs the built server (POP3SERVER, default build-bench/pop3server) and python3.
# DOVECOT=1 runs the Dovecot side too (through ../shared/bench's dovecot-hp target,
# which installs Debian's dovecot-pop3d when run as root; SHARED_BENCH names that
# folder), DOVECOT=0 leaves it out, auto runs it when dovecot is installed. The
# Dovecot side listens on the harness's dovecot-hp ports: not beside a harness run.
# The store is made once under $WORK/bigdrop (default /tmp/pop3bench-own), the
# harness's tools and Dovecot's Maildir under BENCH_TMP (default $WORK/harness,
# apart from the harness's own runs). Every run is a
# new connection; the directory is in the kernel's cache after the first. Memory:
# the server's VmRSS after the greeting and VmHWM (the peak) after all runs.
set -u
. "$(dirname "$0")/lib.sh"
: "${COUNT:=100000}" "${REPEAT:=5}" "${DOVECOT:=auto}"
: "${SHARED_BENCH:=$(cd "$(dirname "$0")/../.." 2>/dev/null && pwd)/shared/bench}"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER (build it: cmake --build build-bench)"
[ "$DOVECOT" = auto ] && { command -v dovecot >/dev/null && DOVECOT=1 || DOVECOT=0; }

# make_messages DIR NAMING: COUNT message files of 120 to 2,000 bytes in DIR, each
# a small mail of its own; NAMING "project" gives delivery names (oldest first in
# byte order), "maildir" Maildir cur/ names with the size in them.
make_messages() {
    python3 - "$1" "$COUNT" "$2" <<'EOF'
import os, sys
box, n, naming = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(box, exist_ok=True)
for i in range(n):
    body = (b"Return-Path: <sender@example.org>\r\nFrom: sender@example.org\r\n"
            b"Subject: message %d\r\n\r\n" % i) + b"line of the message\r\n" * (i % 90 + 1)
    if naming == "project":
        name = "%016d.P4242Q%d.bench" % (1700000000000000 + i, i)
    else:
        name = "%d.M%dP4242.bench,S=%d:2,S" % (1700000000 + i, i, len(body))
    with open(os.path.join(box, name), "wb") as f:
        f.write(body)
EOF
}

# session PORT USER REPEAT: times REPEAT sessions; prints "median min max uidl-lines list-lines"
session() {
    python3 - "$1" "$2" "$3" <<'EOF'
import socket, sys, time
port, user, repeat = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def reply(c, buf, multi):
    end = b"\r\n.\r\n" if multi else b"\r\n"
    while not buf.endswith(end):
        chunk = c.recv(1 << 20)
        if not chunk: raise SystemExit("connection closed")
        buf += chunk
    data = bytes(buf); buf.clear()
    if not data.startswith(b"+OK"): raise SystemExit("refused: %r" % data[:200])
    return data
times, lines = [], (0, 0)
for _ in range(repeat):
    buf = bytearray()
    t = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reply(c, buf, False)
    c.sendall(b"USER %s\r\n" % user.encode()); reply(c, buf, False)
    c.sendall(b"PASS secret\r\n"); reply(c, buf, False)
    c.sendall(b"UIDL\r\n"); uidl = reply(c, buf, True)
    c.sendall(b"LIST\r\n"); listing = reply(c, buf, True)
    c.sendall(b"QUIT\r\n"); reply(c, buf, False)
    c.close()
    times.append((time.perf_counter() - t) * 1000)
    lines = (uidl.count(b"\r\n") - 2, listing.count(b"\r\n") - 2)
    time.sleep(0.05)
times.sort()
print("%.1f %.1f %.1f %d %d" % (times[len(times) // 2], times[0], times[-1], lines[0], lines[1]))
EOF
}

row() {  # row NAME "median min max uidl list" RSS-BEFORE PEAK
    local med lo hi uidl list
    read -r med lo hi uidl list <<<"$2"
    [ "$uidl" = "$COUNT" ] && [ "$list" = "$COUNT" ] || log "$1: UIDL gave $uidl lines, LIST $list (expected $COUNT)"
    printf '| %s | %s | %s | %s | %s / %s | %s | %s |\n' "$1" "$med" "$lo" "$hi" "$uidl" "$list" "$3" "$4"
}

store="$WORK/bigdrop"
box="$store/drop$COUNT"
# the mark stays outside the mailbox: a hidden file in it would be a message
if [ ! -f "$store/.done$COUNT" ]; then
    log "creating $box with $COUNT messages"
    rm -rf "$box"
    make_messages "$box" project
    printf 'secret\n' >"$box/password.inf"
    : >"$store/.done$COUNT"
fi

printf '| server | session median ms (%d runs) | min | max | UIDL / LIST lines | RSS KiB before | peak RSS KiB |\n|---|---|---|---|---|---|---|\n' "$REPEAT"
EXTRA_SETTINGS=$'max_messages = 1000000\n' start_server "$store"
sleep 0.2
before=$(rss_kib "$SERVER_PID")
out=$(session "$SERVER_PORT" "drop$COUNT" "$REPEAT")
peak=$(hwm_kib "$SERVER_PID")
stop_server
row project "$out" "$before" "$peak"

[ "$DOVECOT" = 1 ] || exit 0
[ -x "$SHARED_BENCH/targets/dovecot-hp.sh" ] || die "no dovecot-hp target in $SHARED_BENCH"
export BENCH_TMP="${BENCH_TMP:-$WORK/harness}" NUSERS=1
target="$SHARED_BENCH/targets/dovecot-hp.sh"
make -s -C "$SHARED_BENCH" BIN="$BENCH_TMP/bin" >&2 || die "building the harness's tools failed"
"$target" available >&2 || die "Dovecot cannot run here"
"$target" prepare >&2 || die "dovecot-hp prepare failed"
ddir="$BENCH_TMP/dovecot-hp"
user="drop$COUNT"
if [ ! -f "$ddir/mail/.done.$user" ]; then
    log "creating the Maildir of $user with $COUNT messages"
    rm -rf "$ddir/mail/$user"
    mkdir -p "$ddir/mail/$user/Maildir/new" "$ddir/mail/$user/Maildir/tmp"
    make_messages "$ddir/mail/$user/Maildir/cur" maildir
    chown -R p3bench:p3bench "$ddir/mail/$user"
    touch "$ddir/mail/.done.$user"
fi
grep -q "^$user:" "$ddir/passwd" || echo "$user:{PLAIN}secret::::::" >>"$ddir/passwd"
"$target" start >&2
dport=$("$target" port)
for ((i = 0; i < 100; i++)); do (exec 3<>"/dev/tcp/127.0.0.1/$dport") 2>/dev/null && break; sleep 0.1; done
session "$dport" "$user" 1 >/dev/null  # builds the index and the cached sizes
dpid=$("$target" pid)
dbefore=$(ps -o rss= --ppid "$dpid" | awk '{s += $1} END {print s}')
dout=$(session "$dport" "$user" "$REPEAT")
dafter=$(ps -o rss= --ppid "$dpid" | awk '{s += $1} END {print s}')
"$target" stop >&2
row "dovecot-hp" "$dout" "$dbefore (all processes)" "$dafter (all, after)"
