#!/bin/bash
# own.sh: this server's figures measured with the project's own load generator,
# bench/pop3bench, on a store it lays out itself. Prints a Markdown table of the
# medians.
#
# Usage: bash bench/own.sh
#   RUNS=3               runs of every case (interleaved: case 1..7, case 1..7, ...)
#   CASES="..."          only these cases (default: sess-t16 sess-t64 retr-10m
#                        retr-100k pipe-noop pipe-stat idle)
#   SECONDS_PER_CASE=5   length of each sessions run
#   NUSERS=2000          mailboxes u0.. the sessions runs go round
#   IDLE_CONNS=2000      sessions held at once in the idle case
#   CASES                the cases to run, by name (default all: sess-t16 sess-t64
#                        retr-10m retr-100k pipe-noop pipe-stat idle)
#   POP3SERVER, POP3BENCH  the binaries (default build-bench/pop3server and
#                          build-bench/bench/pop3bench); nothing is built here.
#   WORK                 data directory (default /tmp/pop3bench-own): the store is
#                        $WORK/ownstore, the raw output $WORK/own-results.txt
#
# A fresh server is started for every run of every case, so that no case sees
# the memory or the transcript another one left behind. Both retrieval cases
# compare the first retrieved text with the message file (pop3bench --expect):
# a wrong text counts as an error, and any error makes the script exit non-zero.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${POP3BENCH:=$here/../build-bench/bench/pop3bench}"
: "${RUNS:=3}" "${SECONDS_PER_CASE:=5}" "${NUSERS:=2000}" "${IDLE_CONNS:=2000}"
: "${CASES:=sess-t16 sess-t64 retr-10m retr-100k pipe-noop pipe-stat idle}"
build_hint="build them: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j 8"
[ -x "$POP3SERVER" ] || die "no server at $POP3SERVER ($build_hint)"
[ -x "$POP3BENCH" ] || die "no load generator at $POP3BENCH ($build_hint)"
command -v python3 >/dev/null || die "python3 is needed to lay out the store"

password=secret
store="$WORK/ownstore"
results="$WORK/own-results.txt"
mkdir -p "$store"
# Every held session is a descriptor in the server and one in pop3bench.
ulimit -n "$(ulimit -Hn)" 2>/dev/null

# The store: u0..u(N-1) with one small message each, big with one 10 MiB message,
# m100k with ten of 100 KB. Only what is missing is written (each file under a
# temporary name first), so a second run starts at once.
mailboxes=$((NUSERS > IDLE_CONNS ? NUSERS : IDLE_CONNS))
log "store $store: checking $mailboxes small mailboxes, big, m100k"
python3 - "$store" "$mailboxes" "$password" <<'EOF' || die "could not lay out the store"
import os, random, sys

store, count, password = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def put(path, make):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(make())
    os.rename(path + ".tmp", path)

def mailbox(name, messages):
    put(os.path.join(store, name, "password.inf"), lambda: (password + "\n").encode())
    for file_name, make in messages:
        put(os.path.join(store, name, file_name), make)

WORDS = ("the of and to in is was for that with as on by at from this server mail message "
         "retrieval client session line text store queue delivery account reply octets "
         "morning evening report invoice meeting schedule weather number letter").split()

def text(size, seed, subject):
    """Headers, an empty line, then lines of 60-78 characters (each ended by LF)
    until the text has at least size bytes; every 400th line starts with a dot."""
    rnd = random.Random(seed)
    pool = " ".join(rnd.choice(WORDS) for _ in range(40000))
    head = ("From: sender%d@example.org\nTo: reader@example.org\nSubject: %s\n"
            "Date: Tue, 22 Dec 2026 04:00:00 +0000\nMessage-ID: <%d.bench@example.org>\n\n"
            % (seed, subject, seed))
    lines, total, n = [head], len(head), 0
    while total < size:
        length = rnd.randint(60, 78)
        start = rnd.randrange(len(pool) - length)
        line = pool[start:start + length]
        n += 1
        if n % 400 == 0:
            line = "." + line[1:]
        lines.append(line + "\n")
        total += length + 1
    return "".join(lines).encode()

for i in range(count):
    mailbox("u%d" % i, [("msg1.eml", lambda i=i: text(300, i, "small message %d" % i))])
mailbox("big", [("msg1.eml", lambda: text(10 * 1024 * 1024, 1, "ten mebibytes"))])
mailbox("m100k", [("m%02d.eml" % k, lambda k=k: text(100000, 100 + k, "hundred kilobytes %d" % k))
                  for k in range(1, 11)])
EOF

trap 'stop_server' EXIT
: >"$results"
failed=0

# run_case NAME ARGS...: one run of pop3bench against a fresh server (an argument
# %pid% stands for the server's process id); its output line is kept in $results
# behind case=NAME.
run_case() {
    local name=$1 out rc
    shift
    [ -z "${CASES:-}" ] || [[ " $CASES " == *" $name "* ]] || return 0
    start_server "$store"
    out=$("$POP3BENCH" "${@/#%pid%/$SERVER_PID}" --port "$SERVER_PORT" 2>"$WORK/pop3bench.err")
    rc=$?
    stop_server
    [ -s "$WORK/pop3bench.err" ] && sed 's/^/    /' "$WORK/pop3bench.err" >&2
    if [ "$rc" -ne 0 ] || [ -z "$out" ]; then
        log "$name: pop3bench exited with $rc"
        failed=1
        out="${out:-errors=1} rc=$rc"
    fi
    log "$name: $out"
    printf 'case=%s %s\n' "$name" "$out" >>"$results"
}

log "server $POP3SERVER, load generator $POP3BENCH; $RUNS run(s) of each case"
for ((run = 1; run <= RUNS; run++)); do
    log "run $run of $RUNS"
    run_case sess-t16 sessions --threads 16 --seconds "$SECONDS_PER_CASE" --users "$NUSERS" --password "$password"
    run_case sess-t64 sessions --threads 64 --seconds "$SECONDS_PER_CASE" --users "$NUSERS" --password "$password"
    run_case retr-10m retr --user big --password "$password" --msg 1 --repeat 20 --expect "$store/big/msg1.eml"
    run_case retr-100k retr --user m100k --password "$password" --msg 1 --repeat 200 --expect "$store/m100k/m01.eml"
    run_case pipe-noop pipeline --user u0 --password "$password" --cmd NOOP --n 1000 --repeat 20
    run_case pipe-stat pipeline --user u0 --password "$password" --cmd STAT --n 1000 --repeat 20
    run_case idle idle --conns "$IDLE_CONNS" --password "$password" --server-pid %pid%
done

# med CASE KEY [FORMAT]: the median of KEY over the runs of CASE ("–" if none).
med() {
    awk -v c="$1" -v k="$2" -v f="${3:-%.0f}" '
        { ok = 0; for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
          if (v["case"] == c && (k in v) && v[k] != "") x[n++] = v[k] + 0; delete v }
        END { if (n == 0) { print "–"; exit }
              for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
              m = n % 2 ? x[(n - 1) / 2] : (x[n / 2 - 1] + x[n / 2]) / 2
              printf f "\n", m }' "$results"
}
# errs CASE: errors and failures of all runs of CASE together
errs() {
    awk -v c="$1" '$0 ~ "^case=" c " " { for (i = 1; i <= NF; i++) { split($i, kv, "=");
        if (kv[1] == "errors" || kv[1] == "failures") s += kv[2] } } END { print s + 0 }' "$results"
}

printf '\n%s, %s run(s) per case, medians (raw lines: %s)\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$RUNS" "$results"
printf '| case | figure | median | p50 ms | p99 ms | errors |\n|---|---|---|---|---|---|\n'
for c in sess-t16 sess-t64; do
    printf '| %s | sessions/s | %s | %s | %s | %s |\n' "$c" "$(med $c sessions_per_s)" \
        "$(med $c p50_ms %.2f)" "$(med $c p99_ms %.2f)" "$(errs $c)"
done
for c in retr-10m retr-100k; do
    printf '| %s | MiB/s | %s | %s | – | %s |\n' "$c" "$(med $c mib_per_s)" "$(med $c p50_ms %.2f)" "$(errs $c)"
done
for c in pipe-noop pipe-stat; do
    printf '| %s | commands/s | %s | %s | – | %s |\n' "$c" "$(med $c commands_per_s)" "$(med $c p50_ms %.3f)" "$(errs $c)"
done
printf '| idle | %s logins, s | %s | – | – | %s |\n' "$IDLE_CONNS" "$(med idle login_s %.3f)" "$(errs idle)"
printf '| idle | PSS KiB per session | %s | – | – | |\n' "$(med idle pss_kib_per_session %.1f)"
printf '| idle | RSS KiB per session | %s | – | – | |\n' "$(med idle rss_kib_per_session %.1f)"
[ "$failed" -eq 0 ] || die "some runs had errors (see above and $results)"
