#!/usr/bin/env bash
# Builds the Debian package of pop3server into BUILD_DIR/package (default
# build-deb/package) and prints its path: a Release build with Debian's
# hardening flags, the /usr prefix, dependencies computed by dpkg-shlibdeps.
#   packaging/build-deb.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-deb}
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}

for tool in cmake dpkg-buildflags dpkg-shlibdeps gzip; do
  command -v "$tool" >/dev/null || { echo "build-deb.sh: $tool is missing (apt-get install cmake dpkg-dev)" >&2; exit 1; }
done

# Debian's flags (fortify, stack protector, relro) plus immediate binding.
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DPOP3_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target pop3server pop3server-docs >/dev/null
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/package/pop3server_*.deb
