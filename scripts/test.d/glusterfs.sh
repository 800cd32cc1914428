#!/usr/bin/env bash
# One store on a GlusterFS volume under three servers behind HAProxy: Debian's
# glusterd on loopback (its state in this run's folder), a replica 3 volume of
# three bricks, three FUSE mounts and a server on each, with the balanced load
# of the HAProxy stage, a brick killed and started again, deliveries by LMTP
# and by the delivery agent, and files changed through another mount:
# tests/glusterfs/test_glusterfs.py. Skips (with one line) where there is no
# FUSE. POP3SERVER names another binary (default: build/pop3server).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh
. scripts/lib/glusterfs.sh

export POP3SERVER=${POP3SERVER:-$top/build/pop3server}
if [ ! -x "$POP3SERVER" ]; then
  echo "glusterfs: no server binary at $POP3SERVER (build it first)" >&2
  exit 1
fi
gluster_usable || exit 0
ensure_packages_without_daemons glusterfs-server glusterfs-client haproxy
ensure_packages python3 curl

run=$(mktemp -d /tmp/pop3-gluster-XXXXXX)
trap gluster_stop EXIT
trap 'exit 1' INT TERM
gluster_start "$run" pop3store
export GLUSTER_MOUNT_LIST PYTHONDONTWRITEBYTECODE=1 HAPROXY=${HAPROXY:-/usr/sbin/haproxy}
# Every wait inside has its own deadline; this bounds the whole stage.
timeout 240 python3 -m unittest -v tests/glusterfs/test_glusterfs.py
