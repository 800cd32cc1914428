#!/usr/bin/env bash
# The Debian package: builds it, has lintian check it, installs it with dpkg -i,
# runs the installed server on the packaged store as the package's user the way
# the systemd unit does (console told "start", CAP_NET_BIND_SERVICE for port
# 110) for a POP3 dialogue with curl, checks --version, the manual page and the
# unit, runs the packaged fail2ban filter over the server's console, then
# removes and purges it and looks for anything left behind.
# Needs root (dpkg -i); installs, and at the end purges, the package pop3server.
# Its checks write nothing outside its own work folder: the manual page is
# found with man -w and rendered with man -l, neither of which fills man-db's
# cat cache (/var/cache/man/catN), so the system is left as it was found.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "package: dpkg -i needs root; the package stage is skipped"
  exit 0
fi

ensure_packages cmake g++ make dpkg-dev lintian systemd adduser curl man-db groff-base util-linux procps fail2ban

store=/var/lib/pop3server
unit=/usr/lib/systemd/system/pop3server.service
work=$(mktemp -d "${TMPDIR:-/tmp}/pop3-package.XXXXXX")
server_pid=
fail() { echo "package: $*" >&2; exit 1; }

cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  dpkg --purge pop3server >/dev/null 2>&1 || true
  rm -rf "$store"
  getent passwd pop3server >/dev/null && deluser --system --quiet pop3server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Every path of the system that names the package, and every name in man-db's
# caches (a cat page under any name), to compare after the purge.
package_paths() {
  find /etc /usr /var /lib -xdev -name '*pop3server*' 2>/dev/null | sort
  find /var/cache/man -xdev 2>/dev/null | sort
}

if dpkg-query -W -f='${Status}' pop3server 2>/dev/null | grep -q installed; then
  echo "package: purging the pop3server package installed before this run"
  dpkg --purge pop3server >/dev/null
fi
# Cat pages of the manual page that an earlier version of this stage had man
# format into man-db's cache; the package is not installed, so they are stray.
for cat_page in /var/cache/man/cat8/pop3server.8.gz /var/cache/man/*/cat8/pop3server.8.gz; do
  [ -e "$cat_page" ] || continue
  echo "package: removing the stray cat page $cat_page"
  rm -f "$cat_page"
done
before=$(package_paths)

# The filter on sample console lines: every failure form (IPv6, a hostile user
# name with \x22 and blanks, the journal's "HOST pop3server[PID]: ") banned at
# its own address, and no good login, echoed dialogue or other line at all.
echo "fail2ban-regex with the filter on sample lines"
samples=tests/fail2ban
banned=$(fail2ban-regex -r -v "$samples/failures.log" packaging/fail2ban/filter.d/pop3server.conf 2>&1 |
  sed -n 's/^|  *\([0-9a-fA-F:.][0-9a-fA-F:.]*\)  [A-Z][a-z][a-z] .*/\1/p')
[ "$banned" = "$(cat "$samples/failures.addresses")" ] || fail "the filter bans: $banned"
others=$(fail2ban-regex -r "$samples/others.log" packaging/fail2ban/filter.d/pop3server.conf 2>&1)
printf '%s\n' "$others" | grep -q '^Lines: 11 lines, 0 ignored, 0 matched, 11 missed' ||
  { printf '%s\n' "$others"; fail "the filter matches lines that are no failed login"; }

echo "building the package"
deb=$(packaging/build-deb.sh "$top/build-deb")
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends not computed by dpkg-shlibdeps: $(dpkg-deb -f "$deb" Depends)"

echo "lintian $(basename "$deb")"
# lintian leaves a folder of its own in TMPDIR; the stage's folder takes it.
report=$(TMPDIR="$work" lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
if printf '%s\n' "$report" | grep -qE '^[EW]: '; then printf '%s\n' "$report"; fail "lintian found errors or warnings"; fi

echo "dpkg -i"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
shell=$(getent passwd pop3server | cut -d: -f7)
uid=$(id -u pop3server)
[ "$shell" = /usr/sbin/nologin ] && [ "$uid" -lt 1000 ] || fail "pop3server is not a system user (uid $uid, shell $shell)"
[ "$(stat -c '%a %U %G' "$store")" = "700 pop3server pop3server" ] || fail "$store is $(stat -c '%a %U %G' "$store")"
[ "$(readlink "$store/conf.inf")" = /etc/pop3server/conf.inf ] || fail "$store/conf.inf does not lead to the conffile"
dpkg-query -W -f='${Conffiles}\n' pop3server | grep -q '/etc/pop3server/conf.inf' || fail "conf.inf is no conffile"
[ "$(systemctl is-enabled pop3server.service 2>&1)" = enabled ] || fail "the unit is not enabled"

version=$(/usr/sbin/pop3server --version)
[[ "$version" =~ ^pop3server\ [0-9]+\.[0-9]+\.[0-9]+ ]] || fail "--version says: $version"
echo "installed: $version"

echo "manual page"
dpkg-deb -x "$deb" "$work/deb"
manual=/usr/share/man/man8/pop3server.8.gz
if [ ! -e "$manual" ]; then
  # dpkg was told to leave out manual pages (path-exclude): check the packaged one.
  manual=$work/deb/usr/share/man/man8/pop3server.8.gz
else
  # What the unit's Documentation=man:pop3server(8) needs: man finds the page.
  # (systemd-analyze verify --man=yes would run man itself, which formats
  # the page into man-db's cat cache: a file of the system's, not the package's.)
  [ "$(man -w 8 pop3server)" = "$manual" ] || fail "man 8 pop3server does not find $manual"
fi
warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >"$work/manual.txt") || fail "man -l failed: $warnings"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
grep -q 'EXIT STATUS' "$work/manual.txt" || fail "the manual page renders without its sections"
warnings=$(zcat "$manual" | groff -mandoc -ww -z 2>&1) && [ -z "$warnings" ] || fail "groff warns: $warnings"

echo "systemd unit"
out=$(systemd-analyze verify --man=no "$unit" 2>&1) && [ -z "$out" ] || { printf '%s\n' "$out"; fail "systemd-analyze verify"; }
# The offline exposure score (0-100 scale: 25 is "2.5 OK") keeps the sandboxing in place.
out=$(systemd-analyze security --offline=yes --threshold=25 "$unit" 2>&1) || { printf '%s\n' "$out" | tail -3; fail "systemd-analyze security"; }
grep -qx 'StandardInputText=start' "$unit" && grep -qx 'WorkingDirectory=/var/lib/pop3server' "$unit" || fail "the unit does not start the store"
grep -qx 'RestartPreventExitStatus=78' "$unit" && grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" ||
  fail "the unit restarts a refused start or cannot reload"

echo "a POP3 dialogue with the installed server as user pop3server on $store, port 110"
if ss -Hltn 'sport = :110' 2>/dev/null | grep -q .; then fail "port 110 is taken on this machine"; fi
message=$'Subject: packaged\n\nServed by the installed package.\n'
printf 'adduser ci\nchpswd ci s3cret\nstart\n' >"$work/console.txt"
(cd "$store" && umask 0077 &&
  exec setpriv --reuid=pop3server --regid=pop3server --clear-groups --no-new-privs \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    --bounding-set=-all,+net_bind_service /usr/sbin/pop3server) <"$work/console.txt" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "Waiting for a client's connection" "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server ended"; }
  sleep 0.1
done
grep -q "Waiting for a client's connection" "$work/server.log" || { cat "$work/server.log"; fail "the server does not listen"; }
printf '%s' "$message" | install -o pop3server -g pop3server -m 0600 /dev/stdin "$store/ci/0001.eml"
got=$(curl -sS --max-time 10 pop3://ci:s3cret@127.0.0.1:110/1 | tr -d '\r')
[ "$got" = "$(printf '%s' "$message")" ] || { cat "$work/server.log"; fail "RETR gave: $got"; }
listing=$(curl -sS --max-time 10 pop3://ci:s3cret@127.0.0.1:110/ | tr -d '\r')
[ "$listing" = "1 ${#message}" ] || fail "LIST gave: $listing"
# Failed logins for the fail2ban filter (each answered after the login delay),
# then a good one again.
curl -sS --max-time 30 pop3://ci:wrong@127.0.0.1:110/ >/dev/null 2>&1 && fail "a wrong password logged in"
curl -sS --max-time 30 pop3://nosuchuser:s3cret@127.0.0.1:110/ >/dev/null 2>&1 && fail "a missing mailbox logged in"
curl -sS --max-time 10 pop3://ci:s3cret@127.0.0.1:110/ >/dev/null || fail "the right password was refused after failures"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
# The packaged settings.inf turns the transcript off; a transcript there is the user's.
[ ! -e "$store/pop3_report.txt" ] || [ "$(stat -c %U "$store/pop3_report.txt")" = pop3server ] ||
  fail "the transcript is not the user's"

# The packaged fail2ban filter over the console (detailed_log = on in the
# packaged settings.inf): every failed login matched, nothing else. Its
# verdict is given at the end, so that the removal and purge are checked too.
echo "fail2ban-regex with the packaged filter over the server's console"
filter=/usr/share/doc/pop3server/examples/fail2ban/filter.d/pop3server.conf
[ -e "$filter" ] || filter=$work/deb$filter
fail2ban_verdict=
matched_lines() { fail2ban-regex -r "$1" "$filter" 2>&1 | sed -n 's/^Lines: .*[^0-9]\([0-9][0-9]*\) matched,.*/\1/p'; }
failures=$(grep -c '^Login failed: ' "$work/server.log" || true)
good_logins=$(grep -c '^Login: ' "$work/server.log" || true)
grep -v '^Login failed: ' "$work/server.log" >"$work/server-without-failures.log" || true
matched=$(matched_lines "$work/server.log")
matched_others=$(matched_lines "$work/server-without-failures.log")
if [ "$failures" -lt 2 ] || [ "$good_logins" -lt 3 ]; then
  fail2ban_verdict="the console shows $failures failed and $good_logins good logins, not 2 and 3 (detailed_log = on)"
elif [ "$matched" != "$failures" ] || [ "$matched_others" != 0 ]; then
  fail2ban_verdict="the filter matched $matched of $failures failed logins and $matched_others other lines"
fi

echo "dpkg -r"
dpkg -r pop3server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
[ ! -e /usr/sbin/pop3server ] && [ ! -e "$unit" ] || fail "dpkg -r left the program or the unit"
[ -e /etc/pop3server/conf.inf ] && [ -d "$store/ci" ] || fail "dpkg -r took the settings or the mail"

echo "dpkg --purge with a mailbox left in the store"
dpkg --purge pop3server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
[ "$(ls -A "$store")" = ci ] || fail "the purge left in $store: $(ls -A "$store")"
getent passwd pop3server >/dev/null || fail "the purge deleted the user that owns the mailbox"
rm -rf "$store"
deluser --system --quiet pop3server >/dev/null 2>&1
after=$(package_paths)
[ "$after" = "$before" ] || { diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true; fail "the purge left files"; }

echo "dpkg -i, then --purge of an unused store"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the second dpkg -i failed"; }
uid=$(id -u pop3server)
dpkg --purge pop3server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the second purge failed"; }
! getent passwd pop3server >/dev/null && ! getent group pop3server >/dev/null || fail "the purge kept the user or group"
after=$(package_paths)
[ "$after" = "$before" ] || { diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true; fail "the purge left files"; }
[ -z "$(find /etc /var /usr -xdev -uid "$uid" 2>/dev/null | head -1)" ] || fail "files of the deleted user are left"
[ -z "$fail2ban_verdict" ] || { cat "$work/server.log"; fail "fail2ban: $fail2ban_verdict"; }
echo "package stage passed"
