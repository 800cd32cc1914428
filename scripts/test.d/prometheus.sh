#!/usr/bin/env bash
# Debian's Prometheus on loopback scrapes the server's metrics endpoint every
# second during a load of POP3 sessions; its HTTP API must show the target up,
# every family and the logins made, and promtool must find the server's text
# clean: tests/prometheus/test_prometheus.py. Prometheus gets its own
# configuration and data directory in a temporary folder and is stopped by its
# PID, also when the test fails.
# POP3SERVER names another binary (default: build/pop3server).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh

ensure_packages prometheus python3

export POP3SERVER=${POP3SERVER:-$top/build/pop3server}
if [ ! -x "$POP3SERVER" ]; then
  echo "prometheus: no server binary at $POP3SERVER (build it first)" >&2
  exit 1
fi
export PYTHONDONTWRITEBYTECODE=1 PROMETHEUS=${PROMETHEUS:-/usr/bin/prometheus} PROMTOOL=${PROMTOOL:-/usr/bin/promtool}
# The run itself takes some fifteen seconds.
timeout 120 python3 -m unittest -v tests/prometheus/test_prometheus.py
