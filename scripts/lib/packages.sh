# Sourced by the test scripts: installs missing Debian packages (and nothing else).
ensure_packages() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "installing: ${need[*]}"
  local sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  if [ -z "${PACKAGES_UPDATED:-}" ]; then
    $sudo_cmd apt-get update -qq
    export PACKAGES_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}"
}

# For packages whose scripts would start a daemon (where no init system runs, or
# one that a test starts by hand): a policy-rc.d that refuses, made for the
# install and removed again unless one was there before.
ensure_packages_without_daemons() {
  local sudo_cmd="" made_policy=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_cmd chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  local status=0
  ensure_packages "$@" || status=$?
  [ -n "$made_policy" ] && $sudo_cmd rm -f /usr/sbin/policy-rc.d
  return $status
}
