#!/usr/bin/env bash
# Mail in through a real MTA: Debian's postfix, run as a private instance on
# loopback (its own config and queue directories under a temporary folder, the
# machine's own mail untouched), delivering into the normal build's server by
# LMTP and through the delivery agent: tests/mta/test_postfix.py.
# POP3SERVER names another binary (default: build/pop3server).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh

# Debian's postfix asks how to configure the machine's mail: "No configuration"
# writes no main.cf and starts nothing.
install_postfix() {
  dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q 'install ok installed' && return 0
  local sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo_cmd debconf-set-selections
  ensure_packages_without_daemons postfix
}

ensure_packages python3 fetchmail e2fsprogs util-linux debconf
install_postfix

export POP3SERVER=${POP3SERVER:-$top/build/pop3server}
if [ ! -x "$POP3SERVER" ]; then
  echo "postfix: no server binary at $POP3SERVER (build it first)" >&2
  exit 1
fi
export PYTHONDONTWRITEBYTECODE=1
# Every wait inside has its own deadline; this bounds the whole stage.
timeout 300 python3 -m unittest -v tests/mta/test_postfix.py
