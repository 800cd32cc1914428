#!/usr/bin/env bash
# The Windows build: cross-compiles a statically linked pop3server.exe with
# mingw-w64 into build-mingw/, then runs the end-to-end suite against it under
# Wine in a throw-away prefix. Without Wine (not installable here) the .exe is
# still built and checked, and the Wine part is skipped with a note. TLS comes
# from a static OpenSSL built from Debian's source once and cached
# (scripts/lib/openssl-mingw.sh); without it the .exe is built without TLS.
# Password hashes likewise come from a static libxcrypt
# (scripts/lib/libxcrypt-mingw.sh); without it the .exe verifies plain
# passwords only and the hashed-password tests are skipped. The metrics
# endpoint's libmicrohttpd too (scripts/lib/libmicrohttpd-mingw.sh); without it
# the .exe refuses metrics_port.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib/packages.sh
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}

ensure_packages cmake make python3 libgtest-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  gcc-mingw-w64-x86-64-posix dpkg-dev openssl

# Runs a library builder of scripts/lib; prints the prefix it built, or the
# one line saying why there is none and fails.
mingw_library() {
  local out
  out=$(bash "scripts/lib/$1") || { echo "$out"; return 1; }
  tail -n 1 <<<"$out"
}

# have_mingw_library SCRIPT NAME WITHOUT: sets library_root to the prefix that
# SCRIPT gives and says how long it took; when the library cannot be had, says
# what the build goes without (and why) and fails.
have_mingw_library() {
  local started
  started=$(date +%s)
  if library_root=$(mingw_library "$1"); then
    echo "$2 for Windows: $library_root ($(( $(date +%s) - started )) s)"
    return 0
  fi
  echo "pop3server.exe is built $3: $library_root"
  return 1
}
if have_mingw_library openssl-mingw.sh OpenSSL "without TLS"; then
  tls_options=(-DPOP3_TLS=ON -DPOP3_OPENSSL_ROOT="$library_root")
else
  tls_options=(-DPOP3_TLS=OFF -DPOP3_OPENSSL_ROOT=)
fi
if have_mingw_library libxcrypt-mingw.sh libxcrypt "without password hashes (plain passwords only)"; then
  hash_options=(-DPOP3_XCRYPT_ROOT="$library_root")
else
  hash_options=(-DPOP3_XCRYPT_ROOT=)
fi
if have_mingw_library libmicrohttpd-mingw.sh libmicrohttpd "without the metrics endpoint"; then
  metrics_options=(-DPOP3_MHD_ROOT="$library_root")
else
  metrics_options=(-DPOP3_MHD_ROOT=)
fi

# The server, and the platform tests as pop3_platform_tests.exe (GoogleTest
# built from the sources that libgtest-dev brings).
cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOP3_TESTS=OFF -DPOP3_PLATFORM_TESTS=ON "${tls_options[@]}" \
  "${hash_options[@]}" "${metrics_options[@]}" >/dev/null
cmake --build build-mingw -j "$jobs"
exe=$top/build-mingw/pop3server.exe
platform_tests=$top/build-mingw/tests/platform/pop3_platform_tests.exe
# The service test's way to send the paramchange control (Wine's sc.exe has none).
service_control=$top/build-mingw/service_control.exe
x86_64-w64-mingw32-gcc -O2 -Wall -Werror -o "$service_control" tests/e2e/win32/service_control.c

# Statically linked: the program may import system DLLs only.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll|msvcrt.dll|ws2_32.dll|user32.dll|advapi32.dll|ucrtbase.dll|api-ms-win-*) ;;
    crypt32.dll|bcrypt.dll|gdi32.dll) ;;  # system DLLs that OpenSSL may call
    *) echo "pop3server.exe needs $dll: not statically linked" >&2; exit 1 ;;
  esac
done
echo "built $exe (imports: $(echo $imports))"

if ! ensure_packages wine64; then
  echo "wine could not be installed: the end-to-end tests of the Windows build are skipped"
  exit 0
fi
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || command -v wineserver64 || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver64
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  echo "wine is installed but its loader was not found: the end-to-end tests of the Windows build are skipped"
  exit 0
fi

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/pop3-wine.XXXXXX")
export WINEPREFIX WINELOADER="$wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The TLS tests' certificates, made here: the test program cannot run the
# openssl command from inside Wine. Wine's drive Z: is the Unix root.
tls_certs=$(mktemp -d "${TMPDIR:-/tmp}/pop3-tls-certs.XXXXXX")
sh tests/platform/make_tls_certs.sh "$tls_certs"
export POP3_TLS_CERTS="Z:${tls_certs//\//\\}"
# The wineserver of a prefix keeps its socket in a folder named after the
# prefix's device and inode, below a folder of the user's in /tmp.
wine_server_folder="server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$tls_certs"
  local parent
  for parent in /tmp/.wine-"$(id -u)" /tmp/wine-*; do
    [ -d "$parent/$wine_server_folder" ] && [ -O "$parent" ] || continue
    rm -rf "${parent:?}/$wine_server_folder"
    rmdir "$parent" 2>/dev/null || true
  done
}
trap cleanup EXIT

echo "preparing a wine prefix in $WINEPREFIX"
"$wine" wineboot.exe -i >/dev/null 2>&1
"$wineserver" -w
# One wineserver for the whole run, kept alive between the tests' servers.
"$wineserver" -p

echo "platform tests of the Windows build under Wine"
(cd "$WINEPREFIX" && "$wine" "$platform_tests")

# One test at a time: the sockets of every Windows process of the prefix are
# held by its one wineserver (see pop3fixture.ServerProcess). The persistent
# wineserver also keeps Wine's service manager alive between the sc.exe calls of
# the service test (test_command_line.WindowsService: install, start, a POP3
# dialogue, stop, remove); without it the service would end with the first sc.exe.
echo "end-to-end tests against pop3server.exe under $("$wine" --version 2>/dev/null || echo wine)"
cd tests/e2e
POP3SERVER_CMD="$wine $exe" POP3_SERVICE_CONTROL="$service_control" PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest discover -s . -p 'test_*.py' -v
