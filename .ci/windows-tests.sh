#!/usr/bin/env bash
# Builds the Windows program and its tests with MinGW-w64 and runs them under Wine (the
# platform layer's own tests are in tests/windows/platform/), then starts kelmot-server.exe
# under Wine and talks to its console over loopback, runs its whole job end to end under Wine
# in front of a real Windows Caddy (tests/windows/e2e/e2e.sh), with caddy.exe built from
# Debian's sources by tools/build-windows-caddy (cached outside the clone), and last builds
# Kelmot Server Setup and tests it (tests/windows/installer/installer.sh; its own prefix,
# WINEPREFIX with "-installer" added).
#
# Non-interactive: no display is needed. Settings (all optional):
#   WINEPREFIX   the Wine prefix to create or reuse (default ~/.wine-kelmot)
#   BUILD_DIR    the Windows build folder (default build-win in the repository)
#   JOBS         parallel build jobs (default 2)
#   TEST_TIMEOUT seconds one test executable may run (default 180; each takes under 2 min)
#   KELMOT_CACHE where tools/build-windows-caddy keeps caddy.exe (default /var/cache/kelmot)
# Exits non-zero when the build, any test, the smoke test or the end-to-end run fails.
# The prefix's wineserver is ended when the stage ends.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-kelmot}
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko install prompts: nothing here needs .NET or the HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Whatever happens, the stage leaves no Wine process of its prefix behind.
end_wineserver() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
trap end_wineserver EXIT
build=${BUILD_DIR:-$repo/build-win}
jobs=${JOBS:-2}
test_timeout=${TEST_TIMEOUT:-180}

failures=()
timings=()
flaky=()

# Runs a named step and records how long it took.
step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  local rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start))
  timings+=("$(printf '%-34s %4ds  %s' "$name" "$took" "$([[ $rc == 0 ]] && echo ok || echo FAILED)")")
  if [[ $rc != 0 ]]; then
    failures+=("$name")
    echo "=== $name FAILED (${took}s)"
  else
    echo "=== $name done (${took}s)"
  fi
  return 0
}

summary() {
  echo
  echo "=== Windows run, step times"
  printf '%s\n' "${timings[@]}"
  if ((${#flaky[@]})); then
    echo "=== flaky (failed once, passed when run again):"
    printf '  %s\n' "${flaky[@]}"
  fi
  if ((${#failures[@]})); then
    echo "=== FAILED: ${failures[*]}"
  else
    echo "=== all steps passed"
  fi
}

prepare_prefix() {
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init
  fi
  # Without a display driver, as the tests expect; a run cut short in the stop window's step
  # may have left it on (a crash would then wait on Wine's crash dialog).
  if grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null
  fi
  wineserver -w
}

# The compile commands are what tools/tidy parses the Windows sources with.
configure() {
  cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
}

# Every suite whose tests make sense on Windows. The end-to-end suite drives the native
# program with the host's Python and Caddy and runs in the native build; the smoke test
# below covers the Windows program end to end.
suites=(windows_tests base_tests platform_tests app_tests supervise_tests backup_tests health_tests console_tests)

build_all() {
  cmake --build "$build" -j"$jobs" --target kelmot-server python-standin end-process \
    recording-shim open-url netsh-standin "${suites[@]}"
}

# Tests that cannot pass here although the program is right:
# - Wine adds its own variables (WINE*, SystemRoot, SystemDrive) to every process's
#   environment, so a child never sees exactly the block it was given;
# - "*" and "?" cannot be part of a Windows file name.
excluded="-ProcessTest.GetsExactlyTheGivenEnvironment:BackupCount.FolderPathIsTakenLiterally"

# The stop window's tests need windows, which Wine makes only with a display driver; they run
# in a step of their own, with Wine's null driver (see stop_window below).
needs_display="StopWindow.*"

# Every log of a test program's run, which the skip check reads.
logs=()

run_suite() {  # run_suite NAME [FILTER [LOG]]
  local name=$1
  local filter=${2:-$excluded}
  local exe=$build/tests/$name.exe
  local log=${3:-$build/$name.wine.log}
  local rc=0
  # The tests run with the test folder as the current folder, as ctest would run them.
  (cd "$build/tests" && timeout "$test_timeout" wine "$exe" --gtest_filter="$filter" \
    --gtest_color=no) >"$log" 2>&1 || rc=$?
  grep -E '^\[( +PASSED +| +FAILED +| +SKIPPED +|==========)\]' "$log" || true
  if [[ $rc == 124 ]]; then echo "$name: timed out after ${test_timeout}s; log: $log"; fi
  if [[ $rc != 0 ]]; then
    grep -E -B3 -A12 'Failure$|^\[  FAILED  \]' "$log" | head -150 || true
  fi
  return "$rc"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Starts kelmot-server.exe on a fresh data folder, checks the page, the status, the host
# guard and a second copy, then quits it through the console and checks it ended with 0.
smoke() {
  local data port url pid rc=0 page status
  data=$(mktemp -d /tmp/kelmot-smoke.XXXXXX)
  port=$(free_port)
  url="http://127.0.0.1:$port"
  local windata
  windata=$(winepath -w "$data")
  KELMOT_DATA="$windata" KELMOT_NO_BROWSER=1 KELMOT_ADMIN_PORT=$port \
    wine "$build/src/kelmot-server.exe" >"$data/wine-out.txt" 2>&1 &
  pid=$!

  (
    set -e
    page=$(curl -s --fail --retry 60 --retry-delay 1 --retry-connrefused --max-time 10 "$url/")
    grep -q '<html' <<<"$page" || { echo "smoke: / is not the page"; exit 1; }
    token=$(sed -n 's/.*const T = "\([0-9a-f]*\)".*/\1/p' <<<"$page" | head -1)
    [[ ${#token} == 32 ]] || { echo "smoke: the page carries no 32-digit token"; exit 1; }

    status=$(curl -sS --fail --max-time 10 "$url/api/status")
    STATUS="$status" DATA="$windata" python3 - <<'EOF'
import json, os, sys
s = json.loads(os.environ["STATUS"])
want = {"setupDone": False, "running": False, "windows": True, "version": "1.0",
        "mode": "", "problem": "", "backups": 0, "dataDir": os.environ["DATA"]}
bad = {k: (s.get(k), v) for k, v in want.items() if s.get(k) != v}
if len(s) != 15 or bad:
    sys.exit(f"smoke: unexpected status {s}; differences {bad}")
print("smoke: status", json.dumps(s, sort_keys=True))
EOF

    code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Host: kelmot.example' --max-time 10 "$url/")
    [[ $code == 403 ]] || { echo "smoke: a foreign Host got $code, not 403"; exit 1; }

    # A second copy finds the port taken and exits with status 0 at once, opening nothing.
    KELMOT_DATA="$windata" KELMOT_ADMIN_PORT=$port timeout 60 wine "$build/src/kelmot-server.exe" --background
    echo "smoke: second copy exited with 0"

    grep -qF "Kelmot Server 1.0 starting (data $windata)" "$data/logs/kelmot-server.log" ||
      { echo "smoke: the program log lacks the start line"; cat "$data/logs/kelmot-server.log"; exit 1; }

    answer=$(curl -sS --fail --max-time 10 -X POST -H "X-Kelmot-Token: $token" \
      -H 'Content-Type: application/json' --data '{}' "$url/api/quit")
    grep -q '"ok":true' <<<"$answer" || { echo "smoke: quit answered $answer"; exit 1; }
  ) || rc=$?

  if [[ $rc == 0 ]]; then
    local quit_rc=0
    timeout 60 tail --pid="$pid" -f /dev/null || quit_rc=$?
    wait "$pid" || quit_rc=$?
    if [[ $quit_rc != 0 ]]; then
      echo "smoke: the program did not end with status 0 after quit (got $quit_rc)"
      rc=1
    else
      echo "smoke: quit ended the program with status 0"
    fi
  fi
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [[ $rc != 0 ]]; then
    echo "--- program log"; cat "$data/logs/kelmot-server.log" 2>/dev/null || true
    echo "--- wine output"; cat "$data/wine-out.txt" 2>/dev/null || true
  fi
  rm -rf "$data"
  return "$rc"
}

total_start=$SECONDS
step "wine prefix" prepare_prefix
step "configure" configure
step "build" build_all
if [[ " ${failures[*]} " == *" build "* ]]; then
  summary
  exit 1
fi
# The version information, manifest and icon are read back from the built program.
step "exe resources" python3 "$repo/tools/check-exe-resources" "$build/src/kelmot-server.exe" \
  "$build/src/kelmot-server.ico"
# Wine itself now and then stalls a suite inside a file-system call; a suite that fails or
# stalls gets one more run on a fresh wineserver before it counts as failed.
# Tests that failed and then passed on the second run are named as flaky in the summary
# (and in the file KELMOT_FLAKY_LIST names, when CI gives one).
run_suite_twice() {  # run_suite_twice NAME [FILTER [LOG]]
  local log=${3:-$build/$1.wine.log}
  logs+=("$log")
  run_suite "$@" && return 0
  local first
  first=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | sort -u | tr '\n' ' ')
  echo "$1: running it once more"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  run_suite "$@" || return 1
  local name="$1: ${first:-the whole suite (it stalled or crashed)}"
  flaky+=("$name")
  if [[ -n ${KELMOT_FLAKY_LIST:-} ]]; then echo "windows $name" >>"$KELMOT_FLAKY_LIST"; fi
}
for suite in "${suites[@]}"; do
  if [[ $suite == windows_tests ]]; then
    step "$suite" run_suite_twice "$suite" "$excluded:$needs_display"
  else
    step "$suite" run_suite_twice "$suite"
  fi
done
# The stop window's tests, with Wine's null display driver for this step only: with a display
# Wine shows its crash dialog, which the tests of a crash without a dialog would wait on. The
# registry is written by the wineserver as it ends, so each change is waited for.
stop_window() {
  local rc=0
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  wineserver -w
  run_suite_twice windows_tests "$needs_display" "$build/windows_tests.stop-window.wine.log" || rc=$?
  wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null
  wineserver -w
  return "$rc"
}
step "windows_tests: stop window" stop_window
# A test that skips outside tests/allowed-skips.txt fails the stage.
step "skips" "$repo/.ci/check-skips" windows "${logs[@]}"
step "smoke: kelmot-server.exe" smoke
step "restart right after Stop" "$repo/tests/windows/e2e/restart-after-stop.sh" "$build"

# The real Windows Caddy: built once per machine (about 10 minutes with its build
# dependencies), then taken from the cache.
caddy_exe=""
build_caddy() {
  local out
  out=$("$repo/tools/build-windows-caddy") || return 1
  caddy_exe=$(tail -n1 <<<"$out")
}
end_to_end() {
  [[ -n $caddy_exe ]] || { echo "no caddy.exe for Windows to run with"; return 1; }
  "$repo/tests/windows/e2e/e2e.sh" "$build" "$caddy_exe"
}
# Kelmot Server Setup, built from CI's payload (the interpreter stand-in and the demo
# scripts) and the real caddy.exe, then installed, upgraded, stopped and uninstalled under
# Wine in a prefix of its own (tests/windows/installer/installer.sh).
# The build signs what it ships with a throwaway certificate made here, so that the signing
# and each signature are checked (osslsigncode verify, against this certificate); a maker
# gives the real one the same way, through KELMOT_SIGN_PKCS12 and KELMOT_SIGN_PASSWORD.
throwaway_certificate() {  # throwaway_certificate FOLDER
  local dir=$1
  openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -keyout "$dir/key.pem" \
    -out "$dir/certificate.pem" -subj "/CN=Kelmot Server CI (throwaway)" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    2>/dev/null &&
    openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/certificate.pem" \
      -out "$dir/signing.p12" -passout env:KELMOT_SIGN_PASSWORD
}
installer() {
  [[ -n $caddy_exe ]] || { echo "no caddy.exe for Windows to install"; return 1; }
  local payload=$build/installer-payload
  rm -rf "$payload"
  mkdir -p "$payload/python"
  cp "$build/tests/python-standin.exe" "$payload/python/python.exe"
  cp "$repo/demo/box.py" "$repo/demo/backup.py" "$payload/"
  local certificate rc=0
  certificate=$(mktemp -d "${TMPDIR:-/tmp}/kelmot-signing.XXXXXX")
  chmod 700 "$certificate"
  KELMOT_SIGN_PASSWORD=$(head -c 18 /dev/urandom | base64)
  export KELMOT_SIGN_PASSWORD
  throwaway_certificate "$certificate" &&
    cmake -S "$repo" -B "$build" -DKELMOT_PAYLOAD="$payload" -DKELMOT_CADDY_EXE="$caddy_exe" \
      >/dev/null &&
    KELMOT_SIGN_PKCS12=$certificate/signing.p12 cmake --build "$build" -j"$jobs" \
      --target installer stop-window netsh-standin hold-file setup-driver &&
    INSTALLER_WINEPREFIX=$WINEPREFIX-installer \
      KELMOT_SIGN_CERTIFICATE=$certificate/certificate.pem \
      "$repo/tests/windows/installer/installer.sh" "$build" "$payload" "$caddy_exe" || rc=$?
  unset KELMOT_SIGN_PASSWORD
  rm -rf "$certificate"
  return "$rc"
}
step "caddy.exe for Windows" build_caddy
step "end to end under Wine" end_to_end
step "installer under Wine" installer
timings+=("$(printf '%-34s %4ds' total $((SECONDS - total_start)))")
summary
((${#failures[@]} == 0))
