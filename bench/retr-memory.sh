#!/bin/bash
# retr-memory.sh: the server's memory stays flat while a 100 MiB message is
# retrieved, and how many system calls it makes per 127 bytes sent.
#
# Usage: bash bench/retr-memory.sh          (MIB=100; STRACE=0 skips the count)
# Needs the built server (POP3SERVER, default build-bench/pop3server), python3,
# and strace for the count. Data under $WORK/retrstore (default /tmp/pop3bench-own).
# 1. RSS: VmRSS of the server sampled every 20 ms during one RETR (client reads
#    and checks the terminator, discarding the text); min/max and the peak VmHWM.
# 2. System calls: a second RETR under strace -c -f; the calls of the whole
#    session (login, RETR, QUIT) divided by the bytes sent / 127.
set -u
. "$(dirname "$0")/lib.sh"
: "${MIB:=100}" "${STRACE:=1}"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER (build it: cmake --build build-bench)"
store="$WORK/retrstore"
mkdir -p "$store/bigone"
printf 'secret' >"$store/bigone/password.inf"
msg="$store/bigone/msg.eml"
if [ "$(stat -c %s "$msg" 2>/dev/null || echo 0)" != $((MIB * 1048576)) ]; then
    log "writing a $MIB MiB message"
    python3 - "$msg" "$MIB" <<'EOF'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
size = mib * 1048576
line = b"x" * 69 + b"\n"
with open(path, "wb") as f:
    f.write(b"Subject: big\n\n")
    left = size - 14
    chunk = line * 15000
    while left >= len(chunk):
        f.write(chunk); left -= len(chunk)
    f.write((line * (left // 70 + 1))[:left])
EOF
fi

client() {  # client PORT: logs in, RETR 1, reads to the end mark, QUIT; prints bytes received
    python3 - "$1" <<'EOF'
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = c.makefile("rb", buffering=1 << 20)
f.readline()
for cmd in (b"USER bigone\r\n", b"PASS secret\r\n"):
    c.sendall(cmd); f.readline()
c.sendall(b"RETR 1\r\n")
total = len(f.readline())
while True:
    l = f.readline()
    if not l: raise SystemExit("connection closed early")
    total += len(l)
    if l == b".\r\n": break
c.sendall(b"QUIT\r\n"); total += len(f.readline())
print(total)
EOF
}

start_server "$store"
sleep 0.2
base=$(rss_kib "$SERVER_PID")
samples="$WORK/rss-samples.txt"
: >"$samples"
(while kill -0 "$SERVER_PID" 2>/dev/null; do rss_kib "$SERVER_PID" >>"$samples"; sleep 0.02; done) &
sampler=$!
t0=$(date +%s.%N)
bytes=$(client "$SERVER_PORT")
t1=$(date +%s.%N)
kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
peak=$(hwm_kib "$SERVER_PID")
read -r lo hi n <<<"$(sort -n "$samples" | awk 'NR == 1 {lo = $1} {hi = $1; n++} END {print lo, hi, n}')"
echo "## RETR of a $MIB MiB message: server memory"
echo
echo "| bytes received | seconds | RSS KiB before | RSS KiB min / max during ($n samples) | VmHWM KiB after |"
echo "|---|---|---|---|---|"
printf '| %s | %.2f | %s | %s / %s | %s |\n' "$bytes" "$(echo "$t1 - $t0" | bc)" "$base" "$lo" "$hi" "$peak"
: >"$store/pop3_report.txt"  # the transcript now holds the whole message; keep the disk free

if [ "$STRACE" = 1 ] && command -v strace >/dev/null; then
    trace="$WORK/strace.txt"
    strace -f -c -o "$trace" -p "$SERVER_PID" 2>/dev/null &
    tracer=$!
    sleep 1
    bytes=$(client "$SERVER_PORT")
    sleep 0.5
    kill -INT "$tracer"; wait "$tracer" 2>/dev/null
    echo
    echo "## System calls of the whole session (strace -c -f), $bytes bytes sent"
    echo
    echo "| call | count | per 127 bytes sent |"
    echo "|---|---|---|"
    awk -v b="$bytes" '$1 ~ /^[0-9.]+$/ && NF >= 5 { name = $NF; calls = ($4 ~ /^[0-9]+$/ && NF >= 6) ? $4 : $4;
        if (name == "total") { total = calls; next } printf "| %s | %s | %.4f |\n", name, calls, calls / (b / 127) }
        /total$/ { total = $3 } END { printf "| all | %s | %.4f |\n", total, total / (b / 127) }' "$trace"
    : >"$store/pop3_report.txt"
fi
stop_server
