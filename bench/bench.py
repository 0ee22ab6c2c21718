#!/usr/bin/env python3
"""Kelmot Server's benchmarks: footprint at rest, console speed, the health check, restart
accuracy, start-up.

Run through bench/run-all, which builds what is needed and runs this inside a private network
namespace holding only loopback. Prints Markdown tables; nothing passes or fails.

  bench.py --build DIR [--rest SECONDS] [--only footprint,speed,stalled,health,restarts,startup]
           [--earlier DIR --rounds N]

--earlier names the Release build folder of another version of the program (an earlier commit
built the same way): the speed part then runs it beside this one and Caddy, taking turns run by
run for --rounds rounds, so that whatever else loads the machine weighs on all three alike.
"""

import argparse
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ADMIN_PORT = "47820"
EARLIER_PORT = "47821"
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---- /proc readings ----------------------------------------------------------------------

def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def threads(pid):
    return int(proc_status(pid)["Threads"])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(rest[11]) + int(rest[12])) / CLK_TCK


def context_switches(pid):
    """Voluntary plus involuntary switches, summed over every thread of the process."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = proc_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        total += int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
    return total


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(rest[1]) == pid:
            kids.append(int(name))
    return kids


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


# ---- talking to the console ------------------------------------------------------------------

def http(method, path, body=None, token=None, port=ADMIN_PORT, timeout=60):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=body.encode() if body is not None else None)
    if token:
        req.add_header("X-Kelmot-Token", token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=timeout) as answer:
        return answer.status, answer.read().decode()


def wait_for_port(port, deadline_s=30.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", int(port)), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.002)
    return False


class Server:
    """The real kelmot-server with a data folder of its own and the demo application folder."""

    def __init__(self, build, data, port=ADMIN_PORT):
        self.build, self.data, self.port = build, data, port
        self.proc = None

    def start(self):
        env = dict(os.environ, KELMOT_DATA=self.data, KELMOT_APP_DIR=f"{self.build}/demo-app",
                   KELMOT_ADMIN_PORT=self.port, KELMOT_NO_BROWSER="1")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([f"{self.build}/src/kelmot-server", "--background"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def wait_serving(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                return json.loads(http("GET", "/api/status", port=self.port, timeout=5)[1])
            except OSError:
                time.sleep(0.002)
        raise RuntimeError("the console never answered")

    def token(self):
        return re.search(r"[0-9a-f]{32}", http("GET", "/", port=self.port)[1]).group(0)

    def setup(self):
        body = json.dumps({"name": "Ann", "email": "ann@example.org",
                           "password": "correct horse battery", "mode": "home"})
        status, text = http("POST", "/api/setup", body, self.token(), timeout=120)
        if status != 200:
            raise RuntimeError("setup failed: " + text)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                http("POST", "/api/quit", "{}", self.token(), port=self.port, timeout=5)
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        # Whatever the program left (it should leave nothing).
        for pid in children_of(self.proc.pid) if self.proc.poll() is None else []:
            os.kill(pid, signal.SIGKILL)


def at_rest(pid, seconds):
    """RSS, threads, CPU seconds and context switches over `seconds` of rest."""
    rss, nthreads = rss_kib(pid), threads(pid)
    cpu0, cs0 = cpu_seconds(pid), context_switches(pid)
    time.sleep(seconds)
    return {"rss": rss, "threads": nthreads, "cpu": cpu_seconds(pid) - cpu0,
            "switches": context_switches(pid) - cs0}


def status_requests(n, port=ADMIN_PORT):
    """n GET /api/status over one keep-alive connection."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
    for _ in range(n):
        conn.request("GET", "/api/status", headers={"Host": f"127.0.0.1:{port}"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            raise RuntimeError(f"status answered {answer.status}")
    conn.close()


# ---- footprint ------------------------------------------------------------------------------

def supervisord_config(tmp, kids, base_env):
    lines = ["[supervisord]", "nodaemon=true", f"logfile={tmp}/supervisord.log",
             f"pidfile={tmp}/supervisord.pid", f"childlogdir={tmp}", "",
             "[unix_http_server]", f"file={tmp}/supervisor.sock", ""]
    for name, argv, env, cwd in kids:
        extra = [e for e in env if e not in base_env]
        pairs = []
        for entry in extra:
            key, _, value = entry.partition("=")
            value = value.replace("%", "%%").replace('"', '\\"')
            pairs.append(f'{key}="{value}"')
        lines += [f"[program:{name}]",
                  "command=" + " ".join(shlex.quote(a) for a in argv).replace("%", "%%"),
                  f"directory={cwd}", "autorestart=true", "startsecs=1",
                  "redirect_stderr=true", f"stdout_logfile={tmp}/{name}.log"]
        if pairs:
            lines.append("environment=" + ",".join(pairs))
        lines.append("")
    return "\n".join(lines)


def footprint(build, rest):
    rows = []
    data = tempfile.mkdtemp(prefix="kelmot-bench-")
    server = Server(build, data).start()
    server.wait_serving()
    server.setup()
    pid = server.proc.pid
    time.sleep(5)  # let the first backup and the children settle
    kids = []
    for kid in children_of(pid):
        argv = cmdline(kid)
        name = "caddy" if any("caddy" in a for a in argv[:2]) else "box"
        kids.append((name, argv, environ(kid), os.readlink(f"/proc/{kid}/cwd")))
    figures = at_rest(pid, rest)
    status_requests(1000)
    figures["rss_after"] = rss_kib(pid)
    rows.append(("kelmot-server", figures))
    base_env = set(environ(pid))
    server.stop()

    # supervisord running the same two children with the same command lines and environment.
    tmp = tempfile.mkdtemp(prefix="kelmot-supervisord-")
    with open(f"{tmp}/supervisord.conf", "w") as f:
        f.write(supervisord_config(tmp, kids, base_env))
    sup = subprocess.Popen(["supervisord", "-c", f"{tmp}/supervisord.conf"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(5)
    names = {" ".join(cmdline(k)[:3]) for k in children_of(sup.pid)}
    figures = at_rest(sup.pid, rest)
    figures["rss_after"] = None
    figures["children"] = len(names)
    rows.append(("supervisord", figures))
    sup.terminate()
    sup.wait(timeout=30)
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)

    print(f"\n### Footprint at rest ({rest} s, set-up installation, no page open)\n")
    print("| supervisor | RSS | threads | CPU over the rest | context switches over the rest "
          "| RSS after 1,000 /api/status |")
    print("|---|---|---|---|---|---|")
    for name, f in rows:
        after = f"{f['rss_after'] / 1024:.2f} MiB" if f["rss_after"] else "n/a"
        print(f"| {name} | {f['rss'] / 1024:.2f} MiB | {f['threads']} | {f['cpu']:.3f} s "
              f"| {f['switches']} | {after} |")


# ---- console speed --------------------------------------------------------------------------

def wrk(url, connections, seconds):
    threads_ = min(2, connections)
    out = subprocess.run(["wrk", "-t", str(threads_), "-c", str(connections), "-d", f"{seconds}s",
                          "--latency", url], capture_output=True, text=True, timeout=seconds + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {}
    for pct in ("50", "90", "99"):
        m = re.search(rf"\s{pct}%\s+([\d.]+)(us|ms|s)", out)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
        lat[pct] = float(m.group(1)) * scale
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockerr = re.search(r"Socket errors: (.*)", out)
    return rate, lat, (errors.group(1) if errors else "0"), (sockerr.group(1) if sockerr else "")


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def speed(build, seconds, earlier=None, rounds=1):
    data = tempfile.mkdtemp(prefix="kelmot-bench-")
    server = Server(build, data).start()
    server.wait_serving()
    peers = []
    if earlier:
        earlier_data = tempfile.mkdtemp(prefix="kelmot-bench-earlier-")
        before = Server(earlier, earlier_data, EARLIER_PORT).start()
        before.wait_serving()
        peers.append(("earlier build", before.proc.pid, EARLIER_PORT))
    peers.append(("kelmot-server", server.proc.pid, ADMIN_PORT))
    root = tempfile.mkdtemp(prefix="kelmot-caddy-root-")
    with open(f"{root}/index.html", "w") as f:
        f.write(http("GET", "/")[1])
    os.makedirs(f"{root}/api")
    with open(f"{root}/api/status", "w") as f:
        f.write(http("GET", "/api/status")[1])
    caddy_port = "47830"
    caddy = subprocess.Popen(["caddy", "file-server", "--listen", f"127.0.0.1:{caddy_port}",
                              "--root", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, HOME=root, XDG_DATA_HOME=root, XDG_CONFIG_HOME=root))
    wait_for_port(caddy_port)
    peers.append(("Caddy", caddy.pid, caddy_port))
    names = [name for name, _, _ in peers]

    turns = f", {rounds} rounds taking turns, medians" if rounds > 1 else ""
    print(f"\n### Console speed (wrk, keep-alive, {seconds} s per run{turns}; load average "
          f"{os.getloadavg()[0]:.1f} at the start)\n")
    print("CPU is the server process's user and system time per answered request.\n")
    head = "| path | connections | " + " | ".join(f"{n} req/s (p50 / p99 ms, CPU µs)" for n in names)
    head += " | kelmot-server ÷ Caddy"
    if earlier:
        head += " | kelmot-server ÷ earlier | earlier ÷ Caddy"
    print(head + " |")
    print("|---" * head.count("|") + "|")
    for path in ("/", "/api/status"):
        for conns in (1, 16, 64):
            runs = {n: [] for n in names}
            for _ in range(rounds):
                for name, pid, port in peers:
                    cpu0 = cpu_seconds(pid)
                    rate, lat, errors, sockerr = wrk(f"http://127.0.0.1:{port}{path}", conns, seconds)
                    cpu = (cpu_seconds(pid) - cpu0) / max(rate * seconds, 1) * 1e6
                    runs[name].append((rate, lat, cpu, errors != "0" or bool(sockerr)))
            cells = []
            for name in names:
                r = runs[name]
                bad = " (errors)" if any(x[3] for x in r) else ""
                cells.append(f"{median([x[0] for x in r]):.0f}{bad} ({median([x[1]['50'] for x in r]):.2f} / "
                             f"{median([x[1]['99'] for x in r]):.2f}, {median([x[2] for x in r]):.0f})")

            def ratio(a, b):
                rs = [x[0] / y[0] for x, y in zip(runs[a], runs[b])]
                spread = f" ({min(rs):.2f}–{max(rs):.2f})" if len(rs) > 1 else ""
                return f"{median(rs):.2f}{spread}"
            row = f"| {path} | {conns} | " + " | ".join(cells) + " | " + ratio("kelmot-server", "Caddy")
            if earlier:
                row += " | " + ratio("kelmot-server", "earlier build") + " | " + ratio("earlier build", "Caddy")
            print(row + " |", flush=True)
    if earlier:
        # One connection's round trip, which the load disturbs less than a rate: the median
        # request of each round, the two versions taking turns.
        p50 = {"earlier build": [], "kelmot-server": []}
        for _ in range(max(rounds, 1) * 2 + 1):
            for name, port in (("earlier build", EARLIER_PORT), ("kelmot-server", ADMIN_PORT)):
                ms = latencies(port, f"127.0.0.1:{port}", "/api/status", 1500)
                p50[name].append(pct(ms, 50))
        print("\n| /api/status, one connection, 1,500 requests a round | median round trip per round, "
              "lowest to highest (ms) |")
        print("|---|---|")
        for name, xs in p50.items():
            print(f"| {name} | " + " ".join(f"{x:.3f}" for x in sorted(xs)) + " |")
    caddy.terminate()
    caddy.wait()
    server.stop()
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)
    if earlier:
        before.stop()
        shutil.rmtree(earlier_data, ignore_errors=True)
    print(f"\nLoad average at the end {os.getloadavg()[0]:.1f}.")


# ---- stalled connections --------------------------------------------------------------------

def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_stalled(port, count, opening):
    """`count` connections that send the start of a header and then nothing (bounded: one try each)."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(True)
        try:
            s.connect(("127.0.0.1", int(port)))
            s.sendall(opening)
        except OSError:
            s.close()
            continue
        held.append(s)
    return held


def still_open(sockets):
    """How many of `sockets` the server has not closed (a closed one reads as end or reset)."""
    n = 0
    for s in sockets:
        s.setblocking(False)
        try:
            n += 1 if s.recv(1, socket.MSG_PEEK) else 0
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def latencies(port, host, path, count):
    """`count` GETs one after another on one kept-alive connection opened now; ms, sorted."""
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    taken = []
    for _ in range(count):
        start = time.perf_counter()
        s.sendall(request)
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, body = buf.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(body) < length:
            body += s.recv(65536)
        taken.append((time.perf_counter() - start) * 1000)
    s.close()
    return sorted(taken)


def pct(sorted_ms, p):
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p / 100))]


def stalled(build, requests=500):
    caddy_port = "47831"
    root = tempfile.mkdtemp(prefix="kelmot-caddy-stall-")
    rows = []
    for load in (0, 100, 400, 1000):
        data = tempfile.mkdtemp(prefix="kelmot-bench-")
        server = Server(build, data).start()
        server.wait_serving()
        caddy = subprocess.Popen(["caddy", "respond", "--listen", f"127.0.0.1:{caddy_port}", "ok"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, HOME=root, XDG_DATA_HOME=root, XDG_CONFIG_HOME=root))
        wait_for_port(caddy_port)
        for name, pid, port, host, path in (
                ("kelmot-server", server.proc.pid, ADMIN_PORT, f"127.0.0.1:{ADMIN_PORT}", "/api/status"),
                ("Caddy", caddy.pid, caddy_port, f"127.0.0.1:{caddy_port}", "/")):
            latencies(port, host, path, 20)  # warm
            time.sleep(0.5)
            base = (descriptors(pid), threads(pid), rss_kib(pid))
            opening = f"GET /api/status HTTP/1.1\r\nHost: {host}\r\nUser-Agent: slow".encode()
            socks = open_stalled(port, load, opening)
            time.sleep(1.0)
            ms = latencies(port, host, path, requests)
            held = still_open(socks)
            now = (descriptors(pid), threads(pid), rss_kib(pid))
            per = (now[2] - base[2]) / held if held else None
            rows.append((name, load, held, ms, base, now, per))
            for s in socks:
                s.close()
        caddy.terminate()
        caddy.wait()
        server.stop()
        shutil.rmtree(data, ignore_errors=True)
    shutil.rmtree(root, ignore_errors=True)
    print(f"\n### Stalled connections (header started, nothing more; {requests} status requests "
          "one after another on one connection)\n")
    print("| server | stalled opened | held by the server | status p50 / p99 ms | descriptors "
          "| threads | RSS | RSS per held connection |")
    print("|---|---|---|---|---|---|---|---|")
    for name, load, held, ms, base, now, per in rows:
        per_text = f"{per:.1f} KiB" if per is not None else "n/a"
        print(f"| {name} | {load} | {held} | {pct(ms, 50):.2f} / {pct(ms, 99):.2f} | {now[0]} "
              f"(+{now[0] - base[0]}) | {now[1]} | {now[2] / 1024:.2f} MiB | {per_text} |")


# ---- the health check ------------------------------------------------------------------------

def health(build, requests=200):
    """/api/health on a healthy set-up installation: one home address on an interface with the
    default route (a veth pair made in the namespace), the demo box behind the system's Caddy."""
    subprocess.run("ip link add bench0 type veth peer name bench0p && "
                   "ip addr add 192.168.77.2/24 dev bench0 && ip link set bench0 up && "
                   "ip link set bench0p up && ip route add default via 192.168.77.1 dev bench0",
                   shell=True, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = tempfile.mkdtemp(prefix="kelmot-bench-")
    server = Server(build, data).start()
    server.wait_serving()
    before = latencies(ADMIN_PORT, f"127.0.0.1:{ADMIN_PORT}", "/api/health", requests)
    server.setup()
    end = time.monotonic() + 30
    answer = {}
    while time.monotonic() < end:
        answer = json.loads(http("GET", "/api/health")[1])
        if all(c["ok"] is True for c in answer["checks"]):
            break
        time.sleep(0.1)
    healthy = all(c["ok"] is True for c in answer["checks"])
    latencies(ADMIN_PORT, f"127.0.0.1:{ADMIN_PORT}", "/api/health", 20)  # warm
    after = latencies(ADMIN_PORT, f"127.0.0.1:{ADMIN_PORT}", "/api/health", requests)
    status = latencies(ADMIN_PORT, f"127.0.0.1:{ADMIN_PORT}", "/api/status", requests)
    server.stop()
    shutil.rmtree(data, ignore_errors=True)
    print(f"\n### The health check ({requests} GETs one after another on one connection)\n")
    print("| installation | checks | every check ok | p50 / p90 / p99 ms | worst ms |")
    print("|---|---|---|---|---|")
    print(f"| before setup | disk | yes | {pct(before, 50):.2f} / {pct(before, 90):.2f} / "
          f"{pct(before, 99):.2f} | {before[-1]:.2f} |")
    ids = ", ".join(c["id"] for c in answer["checks"])
    print(f"| set up, home mode | {ids} | {'yes' if healthy else 'no'} | {pct(after, 50):.2f} / "
          f"{pct(after, 90):.2f} / {pct(after, 99):.2f} | {after[-1]:.2f} |")
    print(f"| (/api/status beside it) | | | {pct(status, 50):.2f} / {pct(status, 90):.2f} / "
          f"{pct(status, 99):.2f} | {status[-1]:.2f} |")
    if not healthy:
        print("\n" + json.dumps(answer))


# ---- restarts --------------------------------------------------------------------------------

def restarts(build):
    out = subprocess.run([f"{build}/bench/restart_accuracy", f"{build}/tests/support/test-child"],
                         capture_output=True, text=True, timeout=120)
    print("\n### Restart accuracy (supervisor, child that exits at once with status 1)\n")
    print(out.stdout.strip())
    if out.returncode != 0:
        print(f"\n(restart_accuracy failed: {out.stderr.strip()})")


# ---- start-up --------------------------------------------------------------------------------

def startup(build):
    data = tempfile.mkdtemp(prefix="kelmot-bench-")
    fresh = []
    for _ in range(5):
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        server = Server(build, data).start()
        server.wait_serving()
        fresh.append(time.monotonic() - server.started)
        server.stop()
    # Set up once, then time restarts of the set-up installation until `running`.
    server = Server(build, data).start()
    server.wait_serving()
    server.setup()
    server.stop()
    running = []
    for _ in range(5):
        server = Server(build, data).start()
        while True:
            status = server.wait_serving()
            if status.get("running"):
                break
            time.sleep(0.002)
        running.append(time.monotonic() - server.started)
        server.stop()
    shutil.rmtree(data, ignore_errors=True)
    print("\n### Start-up (5 runs each)\n")
    print("| from exec to | best | median | worst |")
    print("|---|---|---|---|")
    for label, xs in (("console answering, fresh data folder", fresh),
                      ("`running`, set-up installation with the demo box", running)):
        xs = sorted(xs)
        print(f"| {label} | {xs[0] * 1000:.0f} ms | {xs[len(xs) // 2] * 1000:.0f} ms "
              f"| {xs[-1] * 1000:.0f} ms |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rest", type=int, default=60)
    ap.add_argument("--speed-seconds", type=int, default=5)
    ap.add_argument("--only", default="footprint,speed,stalled,health,restarts,startup")
    ap.add_argument("--earlier", help="build folder of an earlier version, for the speed part")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    # The stalled-connection runs hold a thousand sockets here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open("/proc/cpuinfo") as f:
        model = re.search(r"model name\s*:\s*(.*)", f.read()).group(1)
    print(f"Machine: {os.cpu_count()} cores, {model}; load average at start "
          f"{os.getloadavg()[0]:.2f}")
    parts = args.only.split(",")
    if "footprint" in parts:
        footprint(build, args.rest)
    if "speed" in parts:
        speed(build, args.speed_seconds,
              os.path.abspath(args.earlier) if args.earlier else None, args.rounds)
    if "stalled" in parts:
        stalled(build)
    if "health" in parts:
        health(build)
    if "restarts" in parts:
        restarts(build)
    if "startup" in parts:
        startup(build)


if __name__ == "__main__":
    main()
