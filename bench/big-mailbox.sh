#!/bin/bash
# big-mailbox.sh: time of PASS (the maildrop load) on mailboxes of 1,000, 10,000 and
# 100,000 message files, and the server's memory while it loads them.
#
# Usage: bash bench/big-mailbox.sh            (SIZES="1000 10000 100000" REPEAT=5)
# Needs the built server (POP3SERVER, default build-bench/pop3server) and python3.
# The store is made once under $WORK/bigstore (default /tmp/pop3bench-own).
# For each size a fresh server is started; PASS is timed REPEAT times (each
# session ends with QUIT, so the mailbox is free again) with the directory in the
# kernel's cache after the first. Memory: VmRSS after the greeting and VmHWM (the
# peak) after all logins, from /proc; the difference is what loading cost.
set -u
. "$(dirname "$0")/lib.sh"
: "${SIZES:=1000 10000 100000}" "${REPEAT:=5}"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER (build it: cmake --build build-bench)"
store="$WORK/bigstore"
mkdir -p "$store"
for n in $SIZES; do
    box="$store/box$n"
    [ -f "$box/.done" ] && continue
    log "creating $box with $n message files"
    rm -rf "$box"
    python3 - "$box" "$n" <<'EOF'
import os, sys
box, n = sys.argv[1], int(sys.argv[2])
os.makedirs(box)
open(os.path.join(box, "password.inf"), "w").write("secret")
body = b"Subject: test\n\nline of the message\n"
for i in range(n):
    # names in no particular order on disk; the maildrop takes the 10 smallest
    with open(os.path.join(box, "m%07d.eml" % ((i * 7919) % n)), "wb") as f:
        f.write(body)
open(os.path.join(box, ".done"), "w").close()
EOF
done

printf '| files | PASS median ms | PASS min ms | PASS max ms | RSS KiB before | peak RSS KiB | reply |\n|---|---|---|---|---|---|---|\n'
for n in $SIZES; do
    start_server "$store"
    sleep 0.2
    before=$(rss_kib "$SERVER_PID")
    out=$(python3 - "$SERVER_PORT" "box$n" "$REPEAT" <<'EOF'
import socket, sys, time
port, user, repeat = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def line(f):
    s = f.readline()
    if not s: raise SystemExit("connection closed")
    return s.decode().rstrip("\r\n")
times, reply = [], ""
for _ in range(repeat):
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = c.makefile("rb")
    line(f)
    c.sendall(("USER %s\r\n" % user).encode()); line(f)
    t = time.perf_counter()
    c.sendall(b"PASS secret\r\n"); reply = line(f)
    times.append((time.perf_counter() - t) * 1000)
    c.sendall(b"QUIT\r\n"); line(f)
    c.close()
    time.sleep(0.05)
times.sort()
print("%.2f %.2f %.2f %s" % (times[len(times) // 2], times[0], times[-1], reply.replace(" ", "_")))
EOF
)
    peak=$(hwm_kib "$SERVER_PID")
    stop_server
    read -r med lo hi reply <<<"$out"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$med" "$lo" "$hi" "$before" "$peak" "${reply//_/ }"
done
