#!/bin/bash
# selfcheck.sh: pop3bench reports a wrong server as wrong. Runs it against the
# real server on a two-message store and wants exit 0 where the server's answer
# is what pop3bench expects and exit 1 where it is not: retrieved texts compared
# with expected files that match (LF or CR LF line ends) and files that differ
# by one byte, a line or dot-stuffing; a refused password; a missing message; a
# port nobody listens on.
#
# Usage: bash bench/selfcheck.sh   (POP3SERVER, POP3BENCH as for own.sh; about 2 s)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH"

store="$WORK/selfcheck"
files="$WORK/selfcheck-files"
rm -rf "$store" "$files"
mkdir -p "$store/box" "$files"
printf 'secret\n' >"$store/box/password.inf"
# The framing cases in one message: dot-led lines, a line that is only a dot,
# a line longer than the server's 127-byte pieces, an empty body line, a line
# with CR LF in the file, a CR inside a line, a last line without a line end.
long=$(printf 'x%.0s' $(seq 300))
printf 'Subject: check\n\nfirst line\n.dot-led line\n.\n..two dots\n%s\n\nline with CR LF\r\na CR\rinside\nlast line, no line end' \
    "$long" >"$store/box/msg1.eml"
msg="$store/box/msg1.eml"
# A second message longer than pop3bench's receive buffer (256 KiB): its text is
# received and compared in many pieces.
awk 'BEGIN { for (i = 0; i < 9000; i++)
    printf "%s%05d the quick brown fox jumps over the lazy dog, line after line\n", (i % 97 ? "" : "."), i }' \
    >"$store/box/msg2.eml"
awk '{ sub(/\r$/, ""); printf "%s\r\n", $0 }' "$msg" >"$files/crlf.txt"   # every line CR LF, the last one too
sed 's/first line/first linE/' "$msg" >"$files/byte.txt"
head -c -1 "$msg" >"$files/short-last.txt"              # last line one byte short
sed '/^first line$/d' "$msg" >"$files/no-line.txt"
{ cat "$msg"; printf '\nextra line\n'; } >"$files/extra-line.txt"
sed 's/^\./../' "$msg" >"$files/stuffed.txt"           # the wire form's dots, not the file's
printf '' >"$files/empty.txt"

trap 'stop_server' EXIT
start_server "$store"
quiet_port=$(free_port)
failures=0
# check WANTED_EXIT DESCRIPTION ARGS...
check() {
    local wanted=$1 what=$2 rc
    shift 2
    "$POP3BENCH" "$@" >"$WORK/selfcheck.out" 2>&1
    rc=$?
    if [ "$rc" -eq "$wanted" ]; then
        printf 'ok    %-40s exit %s\n' "$what" "$rc"
    else
        printf 'FAIL  %-40s exit %s, wanted %s:\n' "$what" "$rc" "$wanted"
        sed 's/^/      /' "$WORK/selfcheck.out"
        failures=$((failures + 1))
    fi
}
retr() { echo retr --port "$SERVER_PORT" --user box --password secret --msg "$1" --repeat 3; }

check 0 "the message file itself" $(retr 1) --expect "$msg"
check 0 "the same with CR LF line ends" $(retr 1) --expect "$files/crlf.txt"
check 1 "one byte changed" $(retr 1) --expect "$files/byte.txt"
check 1 "last line one byte short" $(retr 1) --expect "$files/short-last.txt"
check 1 "a line missing" $(retr 1) --expect "$files/no-line.txt"
check 1 "a line more" $(retr 1) --expect "$files/extra-line.txt"
check 1 "dots stuffed in the file" $(retr 1) --expect "$files/stuffed.txt"
check 1 "empty file" $(retr 1) --expect "$files/empty.txt"
check 0 "a message of many receive buffers" $(retr 2) --expect "$store/box/msg2.eml"
check 1 "RETR of a message not there" retr --port "$SERVER_PORT" --user box --password secret --msg 3 --repeat 1
check 1 "wrong password (pipeline)" pipeline --port "$SERVER_PORT" --user box --password wrong --n 10 --repeat 1
check 0 "pipelined NOOPs" pipeline --port "$SERVER_PORT" --user box --password secret --n 10 --repeat 2
check 1 "nobody listening" retr --port "$quiet_port" --user box --password secret --repeat 1
stop_server
[ "$failures" -eq 0 ] || die "$failures check(s) failed"
log "all checks passed"
