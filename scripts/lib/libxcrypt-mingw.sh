#!/usr/bin/env bash
# Static libxcrypt for the Windows cross build: Debian's own `libxcrypt` source
# package, built with mingw-w64 once and kept outside the checkout, one folder
# per source version:
#
#   prefix=$(bash scripts/lib/libxcrypt-mingw.sh) || echo "no hashes: $prefix"
#
# On success the last line of standard output is the install prefix
# (include/crypt.h, lib/libcrypt.a) and the exit code is 0. When the source
# cannot be had or does not build, the one line printed says why and the exit
# code is 1. Progress goes to standard error. Fetching and caching:
# debian-source.sh.
set -euo pipefail
here=$(dirname "$0")
. "$here/debian-source.sh"
. "$here/packages.sh"
source_package=libxcrypt
display_name=libxcrypt
cache_name=libxcrypt-mingw
cache_root=${POP3_XCRYPT_CACHE:-$default_cache_root}
built_files=(lib/libcrypt.a include/crypt.h)

# The version Linux builds link against, so both builds know the same hashes.
installed_version() {
    dpkg-query -W -f='${source:Version}' libcrypt-dev 2>/dev/null ||
        dpkg-query -W -f='${source:Version}' libcrypt1 2>/dev/null || true
}

# Debian's source is the upstream tree without a generated configure.
prepare_build() {
    ensure_packages autoconf automake libtool dpkg-dev >&2 ||
        give_up "the tools that build libxcrypt (autoconf, automake, libtool) could not be installed"
}

# The strong methods and glibc's (SHA-512/256 crypt) only, the library alone:
# no shared library, symbol versions, old API or compatibility files.
build_static() {
    local source=$1 prefix=$2
    cd "$source"
    ./autogen.sh >&2
    ./configure --host="$cross" --prefix="$prefix" --disable-shared --disable-symvers --disable-obsolete-api \
        --disable-xcrypt-compat-files --enable-hashes=strong,glibc --disable-werror >&2
    make -j "$jobs" >&2
    make install >&2
}

build_cached_source
