#!/usr/bin/env bash
# Real POP3 clients (Python poplib, curl, fetchmail, getmail6, mpop, mutt,
# neomutt, fdm, s-nail, Ruby's net-pop, node-pop3 from npm) against the normal
# build's server, in the clear and over STLS and POP3S with the server's
# certificate verified (openssl makes the test certificates):
# tests/clients/test_clients.py.
# POP3SERVER names another binary (default: build/pop3server).
# node-pop3 goes into POP3_CLIENTS_CACHE (default ~/.cache/pop3server-clients),
# never into the checkout; it is installed again only when its version changes.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh

NODE_POP3_VERSION=0.11.0

ensure_packages python3 curl fetchmail getmail6 mpop mutt neomutt fdm s-nail ruby bsdutils openssl
command -v npm > /dev/null || ensure_packages nodejs npm

cache=${POP3_CLIENTS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pop3server-clients}
installed=$(NODE_POP3_PACKAGE=$cache/node_modules/node-pop3/package.json \
  node -p "require(process.env.NODE_POP3_PACKAGE).version" 2>/dev/null || true)
if [ "$installed" != "$NODE_POP3_VERSION" ]; then
  echo "installing: node-pop3@$NODE_POP3_VERSION into $cache"
  mkdir -p "$cache"
  npm install --prefix "$cache" --no-audit --no-fund --loglevel=error "node-pop3@$NODE_POP3_VERSION"
fi
export NODE_PATH=$cache/node_modules

export POP3SERVER=${POP3SERVER:-$top/build/pop3server}
if [ ! -x "$POP3SERVER" ]; then
  echo "clients: no server binary at $POP3SERVER (build it first)" >&2
  exit 1
fi
export PYTHONDONTWRITEBYTECODE=1 POP3_CLIENTS_REQUIRED=1
# Every client call has its own time-out; this bounds the whole stage.
timeout 300 python3 -m unittest -v tests/clients/test_clients.py
