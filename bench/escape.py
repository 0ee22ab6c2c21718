#!/usr/bin/env python3
"""Escaped children: does any child of Kelmot Server outlive its supervision?

Kills the real program by force at random moments (during a start, a setup, a Caddy restart, a
backup), kills it the instant it has started the box or Caddy (aimed at the moment between a
child's start and its record in children.json), and stops it (SIGTERM or the console's Stop)
while two connections switch reports on and off. After each kill the next start runs and cleans
up; a child of the killed run that still runs then has escaped. After each stop, and after the
final stop, nothing of the installation may run, and children.json may name nothing that runs.
Prints what it found as Markdown; nothing passes or fails.

  bench/run-all --only escape [--random 50 --aimed 20 --stops 20 --seed N]
  tests/support/in-private-network python3 bench/escape.py --build DIR [...]

It runs DIR/src/kelmot-server with the demo application folder DIR/demo-app and the system's
caddy, and must run in a network namespace that holds only loopback (it re-runs itself through
tests/support/in-private-network when it is not in one). The processes of the installation are
found by their environment: every child inherits KELMOT_DATA, which names the bench's own data
folder. Whatever the bench started is ended by id when it finishes.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ADMIN_PORT = "47820"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# ---- /proc ----------------------------------------------------------------------------------

def stat(pid):
    """(state, parent, group, started) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    # Fields 3, 4, 5 and 22 of the whole line.
    return rest[0], int(rest[1]), int(rest[2]), rest[19]


def runs(who):
    """Whether the process (pid, started) still runs; a zombie counts as gone."""
    s = stat(who[0])
    return s is not None and s[0] not in "ZX" and s[3] == who[1]


def identity(pid):
    s = stat(pid)
    return (pid, s[3]) if s and s[0] not in "ZX" else None


def entries(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read().split(b"\0")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return []


def pids():
    return [int(n) for n in os.listdir("/proc") if n.isdigit()]


def describe(pid):
    return " ".join(a.decode(errors="replace") for a in entries(pid, "cmdline") if a)


class Installation:
    """The processes running with one data folder: the program and whatever it started."""

    def __init__(self, data):
        self.data = data
        self.marker = f"KELMOT_DATA={data}".encode()

    def kind(self, pid):
        env = entries(pid, "environ")
        if self.marker not in env:
            return None
        if any(e.startswith(b"BOX_DATA=") for e in env):
            return "box"
        if any(b"Caddyfile" in a for a in entries(pid, "cmdline")):
            return "caddy"
        if any(b"backup" in a for a in entries(pid, "cmdline")):
            return "backup"
        return "other"

    def processes(self, but=()):
        """(pid, started) of every running process of the installation but the pids `but`."""
        found = []
        for pid in pids():
            if pid in but:
                continue
            who = identity(pid)
            if who and self.kind(pid):
                found.append(who)
        return found

    def count(self, kind):
        """Boxes (or Caddies) running: only the topmost process of a launcher's tree counts."""
        n = 0
        for pid, _ in self.processes():
            if self.kind(pid) == kind:
                s = stat(pid)
                if s and self.kind(s[1]) != kind:
                    n += 1
        return n

    def end_all(self, but=()):
        """Ends by id whatever of the installation runs; returns what it ended."""
        ended = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            left = self.processes(but)
            if not left:
                break
            for who in left:
                if runs(who) and self.kind(who[0]):
                    try:
                        os.kill(who[0], signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    if who not in ended:
                        ended.append(who)
            time.sleep(0.01)
        return ended

    def recorded_and_running(self):
        try:
            with open(os.path.join(self.data, "children.json")) as f:
                records = json.load(f)
        except (OSError, ValueError):
            return []
        found = []
        if isinstance(records, dict):
            for name, r in records.items():
                if isinstance(r, dict) and isinstance(r.get("pid"), int) and \
                        isinstance(r.get("started"), str) and runs((r["pid"], r["started"])):
                    found.append((name, r["pid"]))
        return found


def wait_until(predicate, seconds, pause=0.005):
    end = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(pause)


# ---- The program ----------------------------------------------------------------------------

def http(method, path, body=None, token=None, timeout=60):
    req = urllib.request.Request(f"http://127.0.0.1:{ADMIN_PORT}{path}", method=method,
                                 data=body.encode() if body is not None else None)
    if token:
        req.add_header("X-Kelmot-Token", token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Program:
    def __init__(self, build, data):
        self.build, self.data = build, data
        self.proc = None
        self.token = None

    def start(self):
        env = dict(os.environ, KELMOT_DATA=self.data, KELMOT_APP_DIR=f"{self.build}/demo-app",
                   KELMOT_ADMIN_PORT=ADMIN_PORT, KELMOT_NO_BROWSER="1", KELMOT_ADDRESS_IP="")
        self.proc = subprocess.Popen([f"{self.build}/src/kelmot-server", "--background"],
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.token = None
        return self.proc.pid

    def kill(self):
        """SIGKILL to the program alone, as a crash: its children are left as they are."""
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def status(self):
        try:
            code, text = http("GET", "/api/status", timeout=5)
            return json.loads(text) if code == 200 else None
        except OSError:
            return None

    def wait_serving(self, seconds=40):
        return wait_until(lambda: self.proc.poll() is None and self.status() is not None,
                          seconds, 0.01)

    def post(self, path, body):
        if not self.token:
            self.token = re.search(r"[0-9a-f]{32}", http("GET", "/", timeout=5)[1]).group(0)
        return http("POST", path, body, self.token)

    def setup(self):
        body = json.dumps({"name": "Ann", "email": "ann@example.org",
                           "password": "correct horse battery", "mode": "home",
                           "reports": False})
        return self.post("/api/setup", body)


def in_background(fn):
    """Runs fn in a thread whose failures (the program killed under it) are expected."""
    def quiet():
        try:
            fn()
        except Exception:
            pass
    t = threading.Thread(target=quiet, daemon=True)
    t.start()
    return t


def kill_at_child(program, nth, deadline_s=30):
    """Watches /proc without pausing until the program has started its nth child, and kills
    the program that instant. Returns the children seen as (pid, started), and whether the
    last of them had not yet run its own program then."""
    pid = program.proc.pid
    known = set()
    children = []
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        for p in pids():
            if p in known or p == pid:
                continue
            s = stat(p)
            if s is None:
                continue
            known.add(p)
            if s[1] == pid:
                children.append((p, s[3]))
                if len(children) >= nth:
                    # Whether the child still was the program's copy, its own program not yet
                    # run: the kill then landed in the window between start and record.
                    try:
                        early = os.readlink(f"/proc/{p}/exe") == os.readlink(f"/proc/{pid}/exe")
                    except OSError:
                        early = False
                    program.kill()
                    return children, early
    program.kill()
    return children, False


# ---- The runs -------------------------------------------------------------------------------

class Tally:
    def __init__(self, name):
        self.name = name
        self.rounds = 0
        self.escaped = []        # (round, moment, command line) of each escaped child
        self.doubled = 0         # rounds whose next start ran other than one box and one Caddy
        self.unserved = 0        # rounds whose next start did not serve
        self.moments = {}
        self.early = 0           # aimed kills that landed before the child's own program ran

    def row(self):
        moments = ", ".join(f"{k} {v}" for k, v in sorted(self.moments.items()))
        return (f"| {self.name} | {self.rounds} | {len(self.escaped)} | "
                f"{len({r for r, _, _ in self.escaped})} | {self.doubled} | {self.unserved} | "
                f"{moments} |")


class Bench:
    def __init__(self, build, rng):
        self.build, self.rng = build, rng
        self.scratch = tempfile.mkdtemp(prefix="kelmot-escape-")
        self.installations = []
        self.program = None
        self.inst = None

    # An installation set up and serving, with its box and Caddy running.
    def fresh(self):
        data = os.path.join(self.scratch, f"data {len(self.installations)}")
        os.makedirs(data)
        self.inst = Installation(data)
        self.installations.append(self.inst)
        self.program = Program(self.build, data)
        return self.program

    def ensure_serving(self):
        p = self.program
        if p is None or p.proc.poll() is not None:
            p.start()
        if not p.wait_serving():
            raise RuntimeError("the console never answered")
        status = p.status()
        if status and not status.get("setupDone"):
            code, text = p.setup()
            if code != 200:
                raise RuntimeError("setup failed: " + text)
        self.service_up()

    def service_up(self, seconds=30):
        return wait_until(lambda: self.inst.count("box") == 1 and self.inst.count("caddy") == 1,
                          seconds, 0.02)

    def after_kill(self, tally, moment, left):
        """The next start after a kill: it cleans up; what of `left` still runs escaped."""
        p = self.program
        p.start()
        if not p.wait_serving():
            tally.unserved += 1
        else:
            status = p.status() or {}
            if status.get("setupDone") and not self.service_up():
                tally.doubled += 1
        # The clean-up comes before the console serves; a child of the killed run that has not
        # ended a few seconds later was not recognised, and is ended here by id.
        wait_until(lambda: not any(runs(who) for who in left), 5)
        for who in left:
            if runs(who):
                tally.escaped.append((tally.rounds, moment, describe(who[0])))
                try:
                    os.kill(who[0], signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def random_kills(self, n):
        tally = Tally("random kills")
        moments = ["start", "setup", "caddy restart", "backup"]
        for _ in range(n):
            moment = self.rng.choice(moments)
            tally.moments[moment] = tally.moments.get(moment, 0) + 1
            if moment == "setup":
                if self.program and self.program.proc.poll() is None:
                    self.stop_quietly()
                p = self.fresh()
                p.start()
                if not p.wait_serving():
                    raise RuntimeError("the console never answered")
                in_background(p.setup)
                time.sleep(self.rng.uniform(0, 2.5))
                p.kill()
            elif moment == "start":
                self.ensure_serving()
                self.program.kill()
                self.program.start()
                time.sleep(self.rng.uniform(0, 2.5))
                self.program.kill()
            else:
                self.ensure_serving()
                p = self.program
                if moment == "caddy restart":
                    in_background(lambda: p.post("/api/set", json.dumps(
                        {"reports": not (p.status() or {}).get("reports", False)})))
                    time.sleep(self.rng.uniform(0, 0.6))
                else:
                    in_background(lambda: p.post("/api/backup", "{}"))
                    time.sleep(self.rng.uniform(0, 1.5))
                p.kill()
            left = self.inst.processes()
            self.after_kill(tally, moment, left)
            tally.rounds += 1
        return tally

    def aimed_kills(self, n):
        tally = Tally("aimed kills")
        for i in range(n):
            self.ensure_serving()
            self.program.kill()
            # The box is a set-up installation's first child, Caddy its second.
            nth = 1 if i % 2 == 0 else 2
            moment = "box" if nth == 1 else "caddy"
            tally.moments[moment] = tally.moments.get(moment, 0) + 1
            self.program.start()
            children, early = kill_at_child(self.program, nth)
            tally.early += early
            left = set(children) | set(self.inst.processes())
            self.after_kill(tally, moment, left)
            tally.rounds += 1
        return tally

    def racing_stops(self, n):
        tally = Tally("stops racing reports toggles")
        for i in range(n):
            self.ensure_serving()
            p = self.program
            p.post("/api/set", json.dumps({"reports": False}))
            stop = "console" if i % 4 == 3 else "SIGTERM"
            tally.moments[stop] = tally.moments.get(stop, 0) + 1
            done = threading.Event()
            answered = [0]

            def toggle(on):
                while not done.is_set():
                    try:
                        p.post("/api/set", json.dumps({"reports": on}))
                    except Exception:
                        return
                    answered[0] += 1
                    on = not on
            threads = [threading.Thread(target=toggle, args=(v,), daemon=True)
                       for v in (True, False)]
            for t in threads:
                t.start()
            before = self.rng.randint(1, 8)
            wait_until(lambda: answered[0] >= before, 30)
            time.sleep(self.rng.uniform(0, 0.3))
            if stop == "console":
                try:
                    p.post("/api/quit", "{}")
                except OSError:
                    pass
            else:
                os.kill(p.proc.pid, signal.SIGTERM)
            try:
                p.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                tally.unserved += 1
            done.set()
            for t in threads:
                t.join(timeout=70)
            wait_until(lambda: not self.inst.processes(), 10)
            left = self.inst.processes()
            recorded = self.inst.recorded_and_running()
            for who in left:
                tally.escaped.append((tally.rounds, stop, describe(who[0])))
            if recorded and not left:
                tally.doubled += 1
            self.inst.end_all()
            tally.rounds += 1
        return tally

    def stop_quietly(self):
        p = self.program
        try:
            p.post("/api/quit", "{}")
            p.proc.wait(timeout=30)
        except Exception:
            p.kill()
        self.inst.end_all()

    def final_stop(self):
        """The last stop: what of any installation still runs 10 s after it."""
        if self.program and self.program.proc.poll() is None:
            try:
                self.program.post("/api/quit", "{}")
                self.program.proc.wait(timeout=30)
            except Exception:
                self.program.kill()
        left = []
        for inst in self.installations:
            wait_until(lambda: not inst.processes(), 10)
            left += [describe(w[0]) for w in inst.processes()]
            inst.end_all()
        return left

    def close(self):
        for inst in self.installations:
            inst.end_all()
        shutil.rmtree(self.scratch, ignore_errors=True)


def only_loopback():
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--random", type=int, default=50)
    ap.add_argument("--aimed", type=int, default=20)
    ap.add_argument("--stops", type=int, default=20)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    if not only_loopback():
        helper = os.path.join(ROOT, "tests", "support", "in-private-network")
        os.execv(helper, [helper, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    build = os.path.abspath(args.build)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    for tool in (f"{build}/src/kelmot-server", f"{build}/demo-app/caddy.exe"):
        if not os.path.exists(tool):
            sys.exit(f"escape.py: {tool} is missing; build the kelmot-server and demo-app targets")

    print(f"Escaped children: {args.random} random kills, {args.aimed} aimed kills, "
          f"{args.stops} stops racing reports toggles (seed {seed}; {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.2f})\n")
    bench = Bench(build, rng)
    tallies = []
    try:
        bench.fresh()
        bench.program.start()
        bench.ensure_serving()
        started = time.monotonic()
        if args.random:
            tallies.append(bench.random_kills(args.random))
        if args.aimed:
            tallies.append(bench.aimed_kills(args.aimed))
        if args.stops:
            tallies.append(bench.racing_stops(args.stops))
        left = bench.final_stop()
        took = time.monotonic() - started
    finally:
        bench.close()

    kills = [t for t in tallies if t.name != "stops racing reports toggles"]
    stops = [t for t in tallies if t.name == "stops racing reports toggles"]
    if kills:
        print("| kills | rounds | escaped children | rounds with an escape | next start without "
              "one box and one Caddy | next start not serving | moments |")
        print("|---|---|---|---|---|---|---|")
        for t in kills:
            print(t.row())
    if stops:
        print("\n| stops | rounds | children left running | rounds with one left | children.json "
              "naming a running process | no exit within 30 s | moments |")
        print("|---|---|---|---|---|---|---|")
        for t in stops:
            print(t.row())
    for t in kills:
        if t.name == "aimed kills":
            print(f"\nAimed kills that landed before the child's own program ran: {t.early} "
                  f"of {t.rounds}")
    print(f"\nLeft running after the final stop: {len(left)}")
    for line in left:
        print(f"- {line}")
    for t in tallies:
        for r, moment, line in t.escaped:
            print(f"- {t.name}, round {r} ({moment}): {line}")
    print(f"\nTook {took:.0f} s.")


if __name__ == "__main__":
    main()
