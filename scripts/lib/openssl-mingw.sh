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
# Progress goes to standard error. The source comes through apt's source mode
# with deb-src entries made at run time from this machine's own apt sources, in
# a private apt state: the system's apt configuration is left as it is.
set -euo pipefail
cache_root=${POP3_OPENSSL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pop3server}
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
cross=x86_64-w64-mingw32

say() { echo "openssl-mingw: $*" >&2; }
give_up() { echo "$*"; exit 1; }

# The version Linux builds link against, so both builds share their OpenSSL.
installed_version() {
    dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || dpkg-query -W -f='${Version}' openssl 2>/dev/null || true
}

cached_prefix() {
    local prefix=$cache_root/openssl-mingw-$1
    [ -f "$prefix/lib/libssl.a" ] && [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/.complete" ] && echo "$prefix"
}

newest_cached_prefix() {
    local prefix
    for prefix in $(ls -d "$cache_root"/openssl-mingw-* 2>/dev/null | sort -rV); do
        [ -f "$prefix/.complete" ] && { echo "$prefix"; return 0; }
    done
    return 1
}

# deb-src twins of every "deb" entry of the machine's sources (deb822 files and
# one-line lists), written into the private apt folder $1.
write_source_entries() {
    local dir=$1 file
    : >"$dir/sources.list"
    mkdir -p "$dir/sources.list.d"
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        sed -E 's/^Types:.*$/Types: deb-src/' "$file" >"$dir/sources.list.d/$(basename "$file")"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$file" >>"$dir/sources.list"
    done
}

# apt with the private source list and state, as root or through sudo.
private_apt() {
    local dir=$1; shift
    local sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root "$@"
}

# The source versions apt offers, the installed one first, then newest first.
candidate_versions() {
    local dir=$1 wanted=$2
    [ -n "$wanted" ] && echo "$wanted"
    apt-cache -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" showsrc openssl 2>/dev/null |
        sed -nE 's/^Version:[[:space:]]*//p' | sort -rV | grep -vxF "${wanted:-}" || true
}

# Downloads and unpacks the source into $1/src; prints its version. A mirror
# may list a version whose files it no longer has: the next one is tried then.
fetch_source() {
    local work=$1 wanted=$2 version
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
    write_source_entries "$work"
    private_apt "$work" update >&2 || return 1
    cd "$work/src"
    for version in $(candidate_versions "$work" "$wanted"); do
        rm -f ./openssl_*
        if private_apt "$work" source --download-only "openssl=$version" >&2 &&
            dpkg-source --no-check -x ./openssl_*.dsc openssl >&2; then
            echo "$version"
            return 0
        fi
        rm -rf openssl
    done
    return 1
}

# Configures and builds the libraries only (no programs, tests or manuals).
build_static() {
    local source=$1 prefix=$2
    cd "$source"
    ./Configure mingw64 --cross-compile-prefix="$cross-" --prefix="$prefix" --libdir=lib \
        no-shared no-module no-tests no-ui-console no-legacy no-capieng >&2
    make -j "$jobs" build_libs >&2
    make install_dev >&2
}

work=""
main() {
    command -v "$cross-gcc" >/dev/null || give_up "the mingw-w64 C compiler ($cross-gcc) is not installed"
    local wanted found
    wanted=$(installed_version)
    if [ -n "$wanted" ] && found=$(cached_prefix "$wanted"); then echo "$found"; return 0; fi
    command -v dpkg-source >/dev/null || give_up "dpkg-source (dpkg-dev) is not installed"

    local version prefix started
    work=$(mktemp -d "${TMPDIR:-/tmp}/pop3-openssl.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    say "fetching Debian's openssl source ${wanted:+($wanted)}"
    if ! version=$(fetch_source "$work" "$wanted"); then
        # Offline, a build of another version made before still serves.
        found=$(newest_cached_prefix) && { echo "$found"; return 0; }
        give_up "Debian's openssl source package could not be fetched"
    fi
    [ -n "$version" ] || give_up "the openssl source package names no version"
    if found=$(cached_prefix "$version"); then echo "$found"; return 0; fi

    prefix=$cache_root/openssl-mingw-$version
    rm -rf "$prefix"
    mkdir -p "$cache_root"
    started=$(date +%s)
    say "building OpenSSL $version for mingw-w64 into $prefix"
    (build_static "$work/src/openssl" "$prefix") || { rm -rf "$prefix"; give_up "OpenSSL $version did not build with mingw-w64"; }
    touch "$prefix/.complete"
    say "built OpenSSL $version in $(( $(date +%s) - started )) s"
    echo "$prefix"
}

main "$@"
