#!/usr/bin/env python3
"""What the console's check of the connecting account costs.

Runs the look-up probe (bench/peer_lookup.cc) and then wrk against two builds of the console on
a fresh data folder: the one given (with the check) and, when given, a baseline build of the
program without it. Each path is driven over kept-alive connections and with a new connection
for every request ("Connection: close"), where the check runs once per request. Prints Markdown.
Run through bench/peer-check, inside a private network namespace holding only loopback.

  peer_check.py --build DIR [--baseline DIR] [--seconds 5] [--repeat 3]
"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.request

PORT = "47820"


def wait_serving(timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/api/status", timeout=2):
                return
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("the console never answered")


def wrk(path, connections, seconds, close):
    args = ["wrk", "-t", str(min(2, connections)), "-c", str(connections), "-d", f"{seconds}s"]
    if close:
        args += ["-H", "Connection: close"]
    out = subprocess.run(args + [f"http://127.0.0.1:{PORT}{path}"], capture_output=True,
                         text=True, timeout=seconds + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"{path}: {bad.group(1)} answers were not 2xx")
    return rate


def measure(binary, cases, seconds):
    data = tempfile.mkdtemp(prefix="kelmot-peer-bench-")
    env = dict(os.environ, KELMOT_DATA=data, KELMOT_ADMIN_PORT=PORT, KELMOT_NO_BROWSER="1",
               KELMOT_APP_DIR="/nonexistent")
    proc = subprocess.Popen([binary, "--background"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_serving()
        return {case: wrk(case[0], case[1], seconds, case[2]) for case in cases}
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(data, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"Machine: {os.cpu_count()} cores; load average at start {os.getloadavg()[0]:.2f}\n")

    probe = os.path.join(args.build, "bench", "peer_lookup")
    print(subprocess.run([probe], capture_output=True, text=True, check=True).stdout)

    cases = [(path, conns, close) for path in ("/api/status", "/") for close in (False, True)
             for conns in (1, 16)]
    builds = [("with the check", os.path.join(args.build, "src", "kelmot-server"))]
    if args.baseline:
        builds.append(("without", os.path.join(args.baseline, "src", "kelmot-server")))
    # Runs alternate between the builds, and the best of each is kept, so a passing load on the
    # shared machine weighs on both alike.
    best = {name: {} for name, _ in builds}
    for _ in range(args.repeat):
        for name, binary in builds:
            for case, rate in measure(binary, cases, args.seconds).items():
                best[name][case] = max(best[name].get(case, 0.0), rate)

    head = "| path | connections | connection per request | " + " | ".join(
        f"{name} req/s" for name, _ in builds)
    print(head + (" | ratio |" if args.baseline else " |"))
    print("|---" * (3 + len(builds) + (1 if args.baseline else 0)) + "|")
    for case in cases:
        row = f"| {case[0]} | {case[1]} | {'yes' if case[2] else 'no (keep-alive)'} | " + " | ".join(
            f"{best[name][case]:.0f}" for name, _ in builds)
        if args.baseline:
            row += f" | {best['with the check'][case] / best['without'][case]:.2f}"
        print(row + " |")


if __name__ == "__main__":
    main()
