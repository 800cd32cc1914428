#!/usr/bin/env bash
# Static OpenSSL for the Windows cross build: Debian's own `openssl` source
# package, built with mingw-w64 once and kept outside the checkout, one folder
# per source version:
#
#   prefix=$(bash scripts/lib/openssl-mingw.sh) || echo "no TLS: $prefix"
#
# On success the last line of standard output is the install prefix (include/,
# lib/libssl.a, lib/libcrypto.a) and the exit code is 0. When the source cannot
# be had or does not build, the one line printed says why and the exit code is 1.
# Progress goes to standard error. Fetching and caching: debian-source.sh.
set -euo pipefail
. "$(dirname "$0")/debian-source.sh"
source_package=openssl
display_name=OpenSSL
cache_name=openssl-mingw
cache_root=${POP3_OPENSSL_CACHE:-$default_cache_root}
built_files=(lib/libssl.a lib/libcrypto.a)

# The version Linux builds link against, so both builds share their OpenSSL.
installed_version() {
    dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || dpkg-query -W -f='${Version}' openssl 2>/dev/null || true
}

# Configure is Perl: nothing beyond the compiler and dpkg-dev.
prepare_build() { :; }

# Configures and builds the libraries only (no programs, tests or manuals).
build_static() {
    local source=$1 prefix=$2
    cd "$source"
    ./Configure mingw64 --cross-compile-prefix="$cross-" --prefix="$prefix" --libdir=lib \
        no-shared no-module no-tests no-ui-console no-legacy no-capieng >&2
    make -j "$jobs" build_libs >&2
    make install_dev >&2
}

build_cached_source
