#!/usr/bin/env bash
# Real POP3 clients (Python poplib, curl, fetchmail, getmail6, mpop, mutt)
# against the normal build's server: tests/clients/test_clients.py.
# POP3SERVER names another binary (default: build/pop3server).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh

ensure_packages python3 curl fetchmail getmail6 mpop mutt bsdutils

export POP3SERVER=${POP3SERVER:-$top/build/pop3server}
if [ ! -x "$POP3SERVER" ]; then
  echo "clients: no server binary at $POP3SERVER (build it first)" >&2
  exit 1
fi
export PYTHONDONTWRITEBYTECODE=1 POP3_CLIENTS_REQUIRED=1
# Every client call has its own time-out; this bounds the whole stage.
timeout 300 python3 -m unittest -v tests/clients/test_clients.py
