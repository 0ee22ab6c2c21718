#!/usr/bin/env bash
# The Windows program's end-to-end run under Wine (see e2e.py beside this file): lays out an
# installed application folder with a real Windows caddy.exe and the interpreter stand-in, and
# drives it in a network namespace that holds only loopback.
#
#   tests/windows/e2e/e2e.sh BUILD_DIR CADDY_EXE
#
# BUILD_DIR is a Windows build (cmake/mingw-w64.cmake) with the targets kelmot-server,
# python-standin, end-process, recording-shim, open-url and netsh-standin built; CADDY_EXE comes from
# tools/build-windows-caddy.
# WINEPREFIX defaults to ~/.wine-kelmot; the prefix's wineserver is ended before and after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?the Windows build folder}" && pwd)
caddy=${2:?caddy.exe for Windows}

export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-kelmot}
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
# The data folder's name has non-ASCII letters: Wine reads the environment as UTF-8.
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f $WINEPREFIX/system.reg ]]; then wineboot --init; fi
# A wineserver left from earlier runs would be outside the private network; start afresh.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

# netsh.exe is the recording stand-in (netsh_standin.cc), so that the console's firewall fixes
# show what they asked; Wine's own netsh does nothing.
wine reg add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native /f >/dev/null 2>&1
cp "$build/tests/netsh-standin.exe" "$WINEPREFIX/drive_c/windows/system32/netsh.exe"
rm -f "$WINEPREFIX"/drive_c/windows/system32/netsh-{calls,windows}.txt
wineserver -w

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmot-win-e2e.XXXXXX")
rc=0
timeout --kill-after=30 1200 "$repo/tests/support/in-private-network" \
  python3 "$here/e2e.py" --server "$build/src/kelmot-server.exe" \
  --python "$build/tests/python-standin.exe" --end-process "$build/tests/end-process.exe" \
  --shim "$build/tests/recording-shim.exe" --open-url "$build/tests/open-url.exe" \
  --caddy "$caddy" --demo "$repo/demo" \
  --work "$work" || rc=$?
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
rm -rf "$work"
exit "$rc"
