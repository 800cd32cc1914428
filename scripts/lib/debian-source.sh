# shellcheck shell=bash disable=SC2034,SC2154  # the sourcing script sets and reads the shared names
# Sourced by the scripts that build a Debian source package for the Windows
# cross build (openssl-mingw.sh, libxcrypt-mingw.sh, libmicrohttpd-mingw.sh):
# the source comes through apt's source mode with deb-src entries made at run
# time from this machine's own apt sources, in a private apt state (the
# system's apt configuration is left as it is), is built once and kept outside
# the checkout, one folder per source version: $cache_root/$cache_name-<version without epoch>.
#
# The sourcing script sets, then calls build_cached_source:
#   source_package  Debian's source package name (openssl)
#   display_name    the library's name in messages (OpenSSL)
#   cache_name      the cache folder's stem and the prefix of progress lines
#   cache_root      where the folders are kept
#   built_files     files under the prefix that a finished build holds
#   installed_version()   the version Linux builds use, or nothing
#   prepare_build()       installs what building needs (called only to build)
#   build_static SOURCE PREFIX   builds and installs into PREFIX
#
# On success the last line of standard output is the install prefix and the exit
# code is 0. When the source cannot be had or does not build, the one line
# printed says why and the exit code is 1. Progress goes to standard error.
cross=x86_64-w64-mingw32
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
default_cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/pop3server

say() { echo "$cache_name: $*" >&2; }
give_up() { echo "$*"; exit 1; }

cached_prefix() {
    local prefix=$cache_root/$cache_name-${1#*:} file
    [ -f "$prefix/.complete" ] || return 1
    for file in "${built_files[@]}"; do
        [ -f "$prefix/$file" ] || return 1
    done
    echo "$prefix"
}

newest_cached_prefix() {
    local prefix
    for prefix in $(ls -d "$cache_root/$cache_name"-* 2>/dev/null | sort -rV); do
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

# Sets apt_options to the options that point apt at the private source list
# and state in $1.
private_apt_options() {
    local dir=$1
    apt_options=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
        -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache")
}

# apt with the private source list and state, as root or through sudo.
private_apt() {
    local dir=$1; shift
    local sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    private_apt_options "$dir"
    $sudo_cmd apt-get -q "${apt_options[@]}" -o APT::Sandbox::User=root "$@"
}

# The source versions apt offers, the installed one first, then newest first.
candidate_versions() {
    local dir=$1 wanted=$2
    [ -n "$wanted" ] && echo "$wanted"
    private_apt_options "$dir"
    apt-cache "${apt_options[@]}" showsrc "$source_package" 2>/dev/null |
        sed -nE 's/^Version:[[:space:]]*//p' | sort -rV | grep -vxF "${wanted:-}" || true
}

# Downloads and unpacks the source into $1/src/$source_package; prints its
# version. A mirror may list a version whose files it no longer has: the next
# one is tried then.
fetch_source() {
    local work=$1 wanted=$2 version
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
    write_source_entries "$work"
    private_apt "$work" update >&2 || return 1
    cd "$work/src"
    for version in $(candidate_versions "$work" "$wanted"); do
        rm -f ./"$source_package"_*
        if private_apt "$work" source --download-only "$source_package=$version" >&2 &&
            dpkg-source --no-check -x ./"$source_package"_*.dsc "$source_package" >&2; then
            echo "$version"
            return 0
        fi
        rm -rf "$source_package"
    done
    return 1
}

work=""
build_cached_source() {
    command -v "$cross-gcc" >/dev/null || give_up "the mingw-w64 C compiler ($cross-gcc) is not installed"
    local wanted found
    wanted=$(installed_version)
    if [ -n "$wanted" ] && found=$(cached_prefix "$wanted"); then echo "$found"; return 0; fi
    prepare_build
    command -v dpkg-source >/dev/null || give_up "dpkg-source (dpkg-dev) is not installed"

    local version prefix started
    work=$(mktemp -d "${TMPDIR:-/tmp}/pop3-$source_package.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    say "fetching Debian's $source_package source ${wanted:+($wanted)}"
    if ! version=$(fetch_source "$work" "$wanted"); then
        # Offline, a build of another version made before still serves.
        found=$(newest_cached_prefix) && { echo "$found"; return 0; }
        give_up "Debian's $source_package source package could not be fetched"
    fi
    [ -n "$version" ] || give_up "the $source_package source package names no version"
    if found=$(cached_prefix "$version"); then echo "$found"; return 0; fi

    prefix=$cache_root/$cache_name-${version#*:}
    rm -rf "$prefix"
    mkdir -p "$cache_root"
    started=$(date +%s)
    say "building $display_name $version for mingw-w64 into $prefix"
    (build_static "$work/src/$source_package" "$prefix") ||
        { rm -rf "$prefix"; give_up "$display_name $version did not build with mingw-w64"; }
    touch "$prefix/.complete"
    say "built $display_name $version in $(( $(date +%s) - started )) s"
    echo "$prefix"
}
