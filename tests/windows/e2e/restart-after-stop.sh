#!/usr/bin/env bash
# Under Wine: a start of kelmot-server.exe right after Stop, while a browser kept a connection
# to the console open, must serve the console instead of taking itself for a second copy.
# The console port is claimed exclusively (SO_EXCLUSIVEADDRUSE), which fails while the last
# run's side of a connection waits out TIME_WAIT; the stop therefore resets its connections.
#
#   tests/windows/e2e/restart-after-stop.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build-win and needs kelmot-server.exe built.
#
# Uses WINEPREFIX as set (default ~/.wine-kelmot). Exits non-zero when the check fails.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build-win}
exe=$build/src/kelmot-server.exe
[[ -f $exe ]] || { echo "no $exe: build the Windows program first" >&2; exit 2; }

export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-kelmot}
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

data=$(mktemp -d /tmp/kelmot-restart.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
url="http://127.0.0.1:$port"
windata=$(winepath -w "$data")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$data"
}
trap cleanup EXIT

start() {
  KELMOT_DATA="$windata" KELMOT_NO_BROWSER=1 KELMOT_ADMIN_PORT=$port \
    wine "$exe" >>"$data/wine-out.txt" 2>&1 &
  pids+=($!)
}

start
first=${pids[-1]}
page=$(curl -s --fail --retry 60 --retry-delay 1 --retry-connrefused --max-time 10 "$url/")
token=$(sed -n 's/.*const T = "\([0-9a-f]*\)".*/\1/p' <<<"$page" | head -1)
[[ ${#token} == 32 ]] || { echo "restart: no token in the page"; exit 1; }

# The browser: one kept-alive request, then the connection stays open (python holds it until
# the program resets it or 30 s pass).
PORT=$port python3 - >"$data/browser.txt" 2>&1 <<'PY' &
import os, socket, time
port = int(os.environ["PORT"])
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
got = b""
while b"</html>" not in got:
    got += s.recv(65536)
print("kept", flush=True)
s.settimeout(30)
try:
    print("closed by the server" if s.recv(1) == b"" else "data", flush=True)
except ConnectionResetError:
    print("reset by the server", flush=True)
except socket.timeout:
    print("still open", flush=True)
PY
browser=$!
for _ in $(seq 100); do grep -q kept "$data/browser.txt" && break; sleep 0.1; done
grep -q kept "$data/browser.txt" || { echo "restart: the browser connection was not served"; exit 1; }

answer=$(curl -sS --fail --max-time 10 -X POST -H "X-Kelmot-Token: $token" \
  -H 'Content-Type: application/json' --data '{}' "$url/api/quit")
grep -q '"ok":true' <<<"$answer" || { echo "restart: quit answered $answer"; exit 1; }
rc=0
timeout 60 tail --pid="$first" -f /dev/null || rc=$?
wait "$first" || rc=$?
[[ $rc == 0 ]] || { echo "restart: the first run did not end with status 0 (got $rc)"; exit 1; }
echo "restart: the first run ended with status 0"
wait "$browser" || true
echo "restart: the browser's connection: $(tail -1 "$data/browser.txt")"
lingering=$(awk -v p="$(printf '%04X' "$port")" 'NR > 1 { split($2, a, ":"); if (a[2] == p) print $4 }' /proc/net/tcp | sort | uniq -c | tr '\n' ' ')
echo "restart: sockets left on the console port: ${lingering:-none}"
# Wine lets the next claim through even then, but Windows refuses an exclusive claim of a port
# with a connection of the program's side in TIME_WAIT (state 06).
if grep -qw 06 <<<"$lingering"; then
  echo "restart: the stop left the program's side of a connection in TIME_WAIT"; exit 1
fi

# At once, the next start: the first copy again, serving its console.
start
second=${pids[-1]}
if ! curl -s --fail --retry 30 --retry-delay 1 --retry-connrefused --max-time 10 -o /dev/null "$url/api/status"; then
  echo "restart: the new start did not serve the console"; cat "$data/wine-out.txt"; exit 1
fi
if ! kill -0 "$second" 2>/dev/null; then
  echo "restart: the new start exited (taken for a second copy?)"; exit 1
fi
starts=$(grep -c "starting (data" "$data/logs/kelmot-server.log" || true)
[[ $starts == 2 ]] || { echo "restart: the log shows $starts starts, not 2"; cat "$data/logs/kelmot-server.log"; exit 1; }
page=$(curl -s --fail --max-time 10 "$url/")
token=$(sed -n 's/.*const T = "\([0-9a-f]*\)".*/\1/p' <<<"$page" | head -1)
curl -sS --fail --max-time 10 -X POST -H "X-Kelmot-Token: $token" --data '{}' "$url/api/quit" >/dev/null
timeout 60 tail --pid="$second" -f /dev/null || true
echo "restart: PASSED (the console was served right after Stop)"
