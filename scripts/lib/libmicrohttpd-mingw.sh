#!/usr/bin/env bash
# Static libmicrohttpd for the Windows cross build (the metrics endpoint's HTTP
# server): Debian's own `libmicrohttpd` source package, built with mingw-w64
# once and kept outside the checkout, one folder per source version:
#
#   prefix=$(bash scripts/lib/libmicrohttpd-mingw.sh) || echo "no metrics: $prefix"
#
# On success the last line of standard output is the install prefix
# (include/microhttpd.h, lib/libmicrohttpd.a) and the exit code is 0. When the
# source cannot be had or does not build, the one line printed says why and
# the exit code is 1. Progress goes to standard error. Fetching and caching:
# debian-source.sh.
set -euo pipefail
here=$(dirname "$0")
. "$here/debian-source.sh"
. "$here/packages.sh"
source_package=libmicrohttpd
display_name=libmicrohttpd
cache_name=libmicrohttpd-mingw
cache_root=${POP3_MHD_CACHE:-$default_cache_root}
built_files=(lib/libmicrohttpd.a include/microhttpd.h)

# The version Linux builds link against.
installed_version() {
    dpkg-query -W -f='${source:Version}' libmicrohttpd-dev 2>/dev/null ||
        dpkg-query -W -f='${source:Version}' libmicrohttpd12 2>/dev/null || true
}

prepare_build() {
    ensure_packages autoconf automake libtool dpkg-dev >&2 ||
        give_up "the tools that build libmicrohttpd (autoconf, automake, libtool) could not be installed"
}

# The server alone, with the toolchain's threads and no TLS, authentication,
# form parsing or connection upgrades: what the endpoint uses and no more.
build_static() {
    local source=$1 prefix=$2
    cd "$source"
    [ -x configure ] || autoreconf -fi >&2
    ./configure --host="$cross" --prefix="$prefix" --disable-shared --enable-static --with-threads=auto \
        --disable-https --without-gnutls --disable-curl --disable-doc --disable-examples \
        --disable-postprocessor --disable-dauth --disable-bauth --disable-httpupgrade --disable-sendfile \
        --enable-asserts=no >&2
    make -C src/microhttpd -j "$jobs" >&2
    make -C src/microhttpd install >&2
    make -C src/include install >&2
}

build_cached_source
