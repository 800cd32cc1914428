#!/usr/bin/env bash
# Debian's HAProxy on loopback in front of three servers on one store (tcp
# mode, send-proxy-v2, a POP3 health check), with stock clients and a server
# killed mid-run; then POP3S passed through HAProxy to one server, the PROXY
# header in front of the handshake: tests/haproxy/test_haproxy.py.
# POP3SERVER names another binary (default: build/pop3server).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh

ensure_packages haproxy python3 curl

export POP3SERVER=${POP3SERVER:-$top/build/pop3server}
if [ ! -x "$POP3SERVER" ]; then
  echo "haproxy: no server binary at $POP3SERVER (build it first)" >&2
  exit 1
fi
export PYTHONDONTWRITEBYTECODE=1 HAPROXY=${HAPROXY:-/usr/sbin/haproxy}
# The run itself takes seconds; this bounds the stage well under three minutes.
timeout 170 python3 -m unittest -v tests/haproxy/test_haproxy.py
