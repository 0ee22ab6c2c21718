#!/usr/bin/env bash
# Kelmot Server Setup under Wine (see installer.py beside this file): one silent install, the
# program started as the finish page starts it and set up, an upgrade while it runs, the stop
# from outside, and an uninstall while it runs, in a Wine prefix of its own and a network
# namespace that holds only loopback.
#
#   tests/windows/installer/installer.sh BUILD_DIR PAYLOAD_DIR CADDY_EXE
#
# BUILD_DIR is a Windows build with the targets installer, stop-window, netsh-standin,
# hold-file, setup-driver and windows_tests built, its installer made from PAYLOAD_DIR and
# CADDY_EXE (the installer carries the signed copies in BUILD_DIR/installer/stage).
# KELMOT_SIGN_CERTIFICATE, when set, is the certificate (PEM) the build signed with: every
# program shipped is then checked against it.
# INSTALLER_WINEPREFIX names the prefix (default ~/.wine-kelmot-installer); it is made afresh
# for each run, and its wineserver is ended before and after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?the Windows build folder}" && pwd)
payload=$(cd "${2:?the payload folder}" && pwd)
caddy=${3:?caddy.exe for Windows}

export WINEPREFIX=${INSTALLER_WINEPREFIX:-$HOME/.wine-kelmot-installer}
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

end_wineserver() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
# A fresh prefix: an install always meets a computer without Kelmot Server. The first one is
# made with wineboot and kept as a template, which is much faster to copy than to make.
end_wineserver
template=$WINEPREFIX.template
if [[ ! -f $template/system.reg ]]; then
  rm -rf "$template"
  WINEPREFIX=$template wineboot --init
  (
    export WINEPREFIX=$template
    # Windows need a display driver; without X, Wine's null driver serves. Without windows
    # the program has no stop window.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    # netsh.exe is the recording stand-in put into system32 below, not Wine's own.
    wine reg add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native /f
    # The program is started by the desktop's shell, so it has the shell's environment: the
    # user's own, which keeps the browser closed here.
    wine reg add 'HKCU\Environment' /v KELMOT_NO_BROWSER /d 1 /f
    wineserver -w
  ) >/dev/null
fi
rm -rf "$WINEPREFIX"
cp -a "$template" "$WINEPREFIX"
cp "$build/tests/netsh-standin.exe" "$WINEPREFIX/drive_c/windows/system32/netsh.exe"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmot-installer.XXXXXX")
rc=0
timeout --kill-after=30 1200 "$repo/tests/support/in-private-network" \
  python3 "$here/installer.py" --setup "$build/installer/KelmotServerSetup-1.0.exe" \
  --helper "$build/installer/start-unelevated.exe" --icon "$build/src/kelmot-server.ico" \
  --stop-window "$build/tests/stop-window.exe" \
  --windows-tests "$build/tests/windows_tests.exe" \
  --payload-cmake "$repo/installer/payload.cmake" \
  --server "$build/installer/stage/kelmot-server.exe" --python "$payload/python/python.exe" \
  --caddy "$build/installer/stage/caddy.exe" --demo "$payload" \
  --hold-file "$build/tests/hold-file.exe" --setup-driver "$build/tests/setup-driver.exe" \
  --certificate "${KELMOT_SIGN_CERTIFICATE:-}" --work "$work" || rc=$?
end_wineserver
rm -rf "$work"
exit "$rc"
