# Sourced by the GlusterFS stage and benchmark: a private glusterd on loopback,
# a replica 3 volume of three bricks and three FUSE mounts of it, all under one
# run folder, and their removal. Needs root, glusterfs-server, glusterfs-client.
#
#   gluster_usable || skip        # one line on stderr says why not
#   gluster_start RUN VOLUME      # sets GLUSTER_MOUNTS (an array of three paths),
#                                 GLUSTER_MOUNT_LIST (the same, colon-separated), GLUSTER_CLI
#   gluster_stop                  # safe to call more than once, and after a failed start
#
# glusterd keeps its state in RUN (its own volfile's working-directory), but it
# and the processes it starts also write under /run/gluster, /var/lib/glusterd
# and /var/log/glusterfs: whatever they add there is removed again, and what was
# there before is left as it was.

GLUSTER_SHARED_DIRS=(/run/gluster /var/lib/glusterd /var/log/glusterfs)

gluster_cli() { gluster --glusterd-sock="$GLUSTER_RUN/glusterd.socket" --mode=script "$@"; }

# Bricks and the self-heal daemon of Gluster 10 dial glusterd on 24007 whatever
# it listens on, and a brick host must be a name (not 127.0.0.1 or localhost)
# that leads back to this machine.
gluster_usable() {
  if [ ! -c /dev/fuse ]; then
    echo "glusterfs: skipped, no FUSE on this machine (/dev/fuse missing)" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "glusterfs: skipped, glusterd and FUSE mounts need root" >&2
    return 1
  fi
  if (exec 3<>/dev/tcp/127.0.0.1/24007) 2>/dev/null; then
    echo "glusterfs: skipped, port 24007 is taken (another glusterd runs here)" >&2
    return 1
  fi
  case "$(getent hosts "$(hostname)" | awk '{print $1; exit}')" in
    127.*) ;;
    *) echo "glusterfs: skipped, the host name $(hostname) does not lead to loopback" >&2; return 1 ;;
  esac
}

# Every entry under the shared folders that exist, sorted. One may be missing
# (glusterd makes /run/gluster at its first start), and a file may vanish
# while find walks: neither is a failure.
gluster_list_shared_dirs() {
  local dir
  for dir in "${GLUSTER_SHARED_DIRS[@]}"; do
    if [ -e "$dir" ]; then find "$dir" -print 2>/dev/null || true; fi
  done | sort
}

gluster_snapshot_shared_dirs() {
  gluster_list_shared_dirs >"$GLUSTER_RUN/shared-before.list"
}

# Deepest entries first, so that a directory it made is empty when it goes.
gluster_remove_added_entries() {
  [ -f "$GLUSTER_RUN/shared-before.list" ] || return 0
  gluster_list_shared_dirs | comm -13 "$GLUSTER_RUN/shared-before.list" - |
    sort -r | while IFS= read -r entry; do
      if [ -d "$entry" ] && [ ! -L "$entry" ]; then rmdir "$entry" 2>/dev/null || rm -rf "$entry"; else rm -f "$entry"; fi
    done
}

gluster_write_volfile() {
  cat >"$GLUSTER_RUN/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $GLUSTER_RUN/state
    option transport-type socket
    option transport.socket.listen-port 24007
    option transport.socket.bind-address 127.0.0.1
    option glusterd-sockfile $GLUSTER_RUN/glusterd.socket
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
}

gluster_wait_for() {
  local what=$1 i
  shift
  for i in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "glusterfs: $what never came" >&2
  return 1
}

# The options, and why:
# - replica 3 with cluster.quorum-type auto: a write needs two of the three
#   bricks, so a brick that restarts and a second one that fails never leave a
#   lone copy that takes a lock the others do not know of (replica 2 without
#   quorum lost a held mailbox lock that way).
# - performance.stat-prefetch, quick-read and open-behind off: with them on, a
#   mount answers from what it looked up before, so a message removed through
#   another mount still opens there with its old bytes, and a replaced
#   password.inf reads its old content, for about a second.
gluster_create_volume() {
  local host
  host=$(hostname)
  mkdir -p "$GLUSTER_RUN/bricks/b1" "$GLUSTER_RUN/bricks/b2" "$GLUSTER_RUN/bricks/b3"
  # force: the bricks are on the root file system, which Gluster warns against.
  gluster_cli volume create "$GLUSTER_VOLUME" replica 3 "$host:$GLUSTER_RUN/bricks/b1" \
    "$host:$GLUSTER_RUN/bricks/b2" "$host:$GLUSTER_RUN/bricks/b3" force >/dev/null
  local option
  for option in cluster.quorum-type=auto performance.stat-prefetch=off performance.quick-read=off \
    performance.open-behind=off; do
    gluster_cli volume set "$GLUSTER_VOLUME" "${option%%=*}" "${option#*=}" >/dev/null
  done
  gluster_cli volume start "$GLUSTER_VOLUME" >/dev/null
}

gluster_mount_all() {
  local n mount
  GLUSTER_MOUNTS=()
  for n in 1 2 3; do
    mount="$GLUSTER_RUN/m$n"
    mkdir -p "$mount"
    glusterfs --volfile-server=127.0.0.1 --volfile-server-port=24007 --volfile-id="$GLUSTER_VOLUME" \
      --log-file="$GLUSTER_RUN/logs/m$n.log" -p "$GLUSTER_RUN/m$n.pid" "$mount"
    gluster_wait_for "mount $n" mountpoint -q "$mount"
    GLUSTER_MOUNTS+=("$mount")
  done
  GLUSTER_MOUNT_LIST=$(IFS=:; echo "${GLUSTER_MOUNTS[*]}")
}

gluster_start() {
  GLUSTER_RUN=$1
  GLUSTER_VOLUME=$2
  mkdir -p "$GLUSTER_RUN/state" "$GLUSTER_RUN/logs"
  gluster_snapshot_shared_dirs
  gluster_write_volfile
  glusterd -f "$GLUSTER_RUN/glusterd.vol" -l "$GLUSTER_RUN/logs/glusterd.log" -p "$GLUSTER_RUN/glusterd.pid"
  gluster_wait_for glusterd gluster_cli volume list
  gluster_create_volume
  gluster_mount_all
  GLUSTER_CLI="gluster --glusterd-sock=$GLUSTER_RUN/glusterd.socket --mode=script"
  export GLUSTER_CLI GLUSTER_VOLUME
}

# The PIDs of the volume's bricks and self-heal daemon, as their PID files name them.
gluster_volume_pids() {
  cat /run/gluster/vols/"$GLUSTER_VOLUME"/*.pid /run/gluster/shd/"$GLUSTER_VOLUME"/*.pid 2>/dev/null || true
}

gluster_kill_pids() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done
}

gluster_stop() {
  [ -n "${GLUSTER_RUN:-}" ] && [ -d "$GLUSTER_RUN" ] || return 0
  local mount n
  for n in 1 2 3; do
    mount="$GLUSTER_RUN/m$n"
    # A mount whose client lost the volume fails mountpoint's stat, yet is listed.
    if grep -qs " $mount fuse" /proc/mounts; then umount "$mount" 2>/dev/null || umount -l "$mount" || true; fi
    [ -f "$GLUSTER_RUN/m$n.pid" ] && gluster_kill_pids "$(cat "$GLUSTER_RUN/m$n.pid")"
  done
  if [ -f "$GLUSTER_RUN/glusterd.pid" ]; then
    local pids
    pids=$(gluster_volume_pids)
    local cli=(gluster --glusterd-sock="$GLUSTER_RUN/glusterd.socket" --mode=script)
    timeout 20 "${cli[@]}" volume stop "$GLUSTER_VOLUME" >/dev/null 2>&1 || true
    timeout 10 "${cli[@]}" volume delete "$GLUSTER_VOLUME" >/dev/null 2>&1 || true
    gluster_kill_pids $pids "$(cat "$GLUSTER_RUN/glusterd.pid")"
  fi
  gluster_remove_added_entries
  rm -rf "$GLUSTER_RUN"
  GLUSTER_RUN=
}
