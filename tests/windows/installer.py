#!/usr/bin/env python3
"""Kelmot Server Setup under Wine, as a family's computer meets it.

One silent install of the built installer, the program started as the finish page starts it
and set up through its console, an upgrade while it runs, the stop from outside through the
program's stop window, and an uninstall while it runs; at each step the files, the registry,
the Start-menu entry, the firewall commands and the running processes are checked.

Run it through tests/windows/installer.sh, which prepares a Wine prefix of its own (a display
driver, so that windows exist; a recording netsh.exe) and puts the run in a network namespace
holding only loopback. It borrows the end-to-end run's helpers (e2e.py beside this file): the
requests, the waits, the setup's input and the processes of a prefix.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import e2e
from e2e import Failed, check, wait_for

APP_WIN = "C:\\Program Files\\Kelmot Server"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelmot Server"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
APPROVED_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"
PENDING_KEY = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"
SHORTCUT_WIN = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kelmot Server.lnk"
RULE_DELETE = 'advfirewall firewall delete rule name="Kelmot Server (phones)"'
RULE_ADD = ('advfirewall firewall add rule name="Kelmot Server (phones)" dir=in action=allow '
            f'program="{APP_WIN}\\caddy.exe" enable=yes profile=private,domain protocol=TCP')
# What the program log may hold after starts and stops from outside: as after the console's
# Stop, nothing but start lines and the cleared problem line (and Caddy's restarts, which come
# when a new Caddy is started before the ended one has let go of its ports; and, once per run,
# that Wine makes no power request, so the thread's execution state holds the computer awake).
LOG_EXPECTED = re.compile(
    rf"Kelmot Server {re.escape(e2e.VERSION)} starting \(data .*\)|problem: |"
    r"caddy stopped \(exit status \d+\); starting it again in \d+s|" + e2e.NO_POWER_REQUEST)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class InstallerRun:
    def __init__(self, args):
        self.args = args
        self.prefix = e2e.Prefix(os.environ["WINEPREFIX"])
        self.app = self.prefix.linux(APP_WIN)
        self.work = args.work
        self.data_win = None  # the user's %LOCALAPPDATA%\Kelmot Server, found by lay_out
        self.data = None
        self.token = None
        self.sources = {
            "kelmot-server.exe": args.server, "caddy.exe": args.caddy,
            "box.py": os.path.join(args.demo, "box.py"),
            "backup.py": os.path.join(args.demo, "backup.py"),
            os.path.join("python", "python.exe"): args.python}
        self.netsh_log = os.path.join(self.prefix.drive_c, "windows", "system32",
                                      "netsh-calls.txt")
        self.started = []  # what this run starts itself: the watcher, a busy caddy.exe, notepad

    # ---- the console, as the family's browser reaches it

    def data_file(self, *parts):
        return os.path.join(self.data, *parts)

    def page_token(self):
        status, _, page = wait_for(lambda: e2e.request(e2e.ADMIN_PORT, "GET", "/"), 120,
                                   "the console answers")
        check(status == 200 and "<html" in page, f"/ is not the page ({status})")
        m = re.search(r'const T = "([0-9a-f]{32})"', page)
        check(m, "the page carries no 32-digit token")
        return m.group(1)

    def status(self):
        code, _, body = e2e.request(e2e.ADMIN_PORT, "GET", "/api/status")
        check(code == 200, f"/api/status answered {code}: {body}")
        return json.loads(body)

    def expect_status(self, **want):
        status = self.status()
        bad = {k: (status.get(k), v) for k, v in want.items() if status.get(k) != v}
        check(not bad, f"status differs (got, wanted): {bad}; whole status {status}")

    def post(self, path, body):
        code, _, text = e2e.request(e2e.ADMIN_PORT, "POST", path, json.dumps(body),
                                    {"X-Kelmot-Token": self.token,
                                     "Content-Type": "application/json"}, timeout=120)
        return code, json.loads(text)

    def messages(self):
        return e2e.log_messages(self.data_file("logs", "kelmot-server.log"))

    def phones_port(self):
        """The phones' ports reach the family server through caddy.exe."""
        for port in ("8082", "8096"):
            wait_for(lambda: e2e.request(port, "GET", "/api/server", timeout=5)[0] == 200, 90,
                     f"http://127.0.0.1:{port}/api/server answers through caddy.exe")
            code, _, body = e2e.request(port, "GET", "/api/server")
            check(code == 200 and json.loads(body)["accounts"] == 1,
                  f":{port}/api/server answered {code} {body}")
            code, _, body = e2e.request(port, "GET", "/")
            check(code == 200 and body == e2e.FRONT_PAGE, f":{port}/ answered {code} {body!r}")

    def dump(self):
        if self.data:
            for name in (("logs", "kelmot-server.log"), ("logs", "box.log"),
                         ("logs", "caddy.log"), ("config.json",)):
                path = self.data_file(*name)
                if os.path.exists(path):
                    print(f"--- {os.path.join(*name)} (last 40 lines)")
                    print("\n".join(e2e.read(path).splitlines()[-40:]))
        print("--- processes in the prefix")
        for pid, argv in self.prefix.processes():
            print(pid, " ".join(argv))
        if os.path.exists(self.netsh_log):
            print("--- netsh calls", self.netsh_calls())

    # ---- Wine

    def wine(self, *argv, env=None, timeout=300, cwd=None):
        """Runs a Windows program to its end. Its output goes through files, not pipes: a
        service that Wine starts on its behalf (rpcss, the desktop) inherits them and would
        hold a pipe open for as long as it lives."""
        full = dict(os.environ)
        full.update(env or {})
        with tempfile.TemporaryFile(dir=self.work) as out, \
                tempfile.TemporaryFile(dir=self.work) as err:
            r = subprocess.run(["wine", *argv], stdout=out, stderr=err, env=full,
                               timeout=timeout, cwd=cwd)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    def reg_values(self, key):
        """The values of a registry key as {name: (type, data)}; None when it is missing."""
        r = self.wine("reg", "query", key, timeout=120)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines():
            m = re.match(r"^    (.*?)    (REG_\w+)    (.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def netsh_calls(self):
        """The arguments of each netsh call since the prefix was made, after the program."""
        if not os.path.exists(self.netsh_log):
            return []
        calls = []
        for line in e2e.read(self.netsh_log).splitlines():
            m = re.match(r'^("[^"]*"|\S+) ?(.*)$', line)
            check(m and m.group(1).strip('"').lower() == "c:\\windows\\system32\\netsh.exe",
                  f"netsh was called as {line!r}, not by its full path in system32")
            calls.append(m.group(2))
        return calls

    def stop_window(self, *args):
        r = self.wine(self.args.stop_window, *args, timeout=120)
        return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()

    def start_as_finish_page(self, *args):
        """Starts the installed program as the installer's finish page (and its restart after
        an upgrade) does."""
        r = self.wine(self.args.helper, f"{APP_WIN}\\kelmot-server.exe", *args, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        check(r.returncode == 0, f"start-unelevated failed: {out} {r.stderr!r}")
        # Under Wine the desktop's shell answers, as Explorer does on Windows.
        check("started by the desktop's shell" in out, f"start-unelevated: {out}")
        self.token = self.page_token()

    def check_started_by_the_shell(self):
        # A copy that has just started may not have made its window yet.
        lines = wait_for(lambda: (lambda code, lines: lines if code == 0 and len(lines) == 1
                                  else None)(*self.stop_window("list")), 30,
                         "exactly one copy of the program with its stop window")
        check(lines[0].endswith("started by explorer.exe"),
              f"the program was not started by the desktop's shell: {lines}")

    def install(self, env=None):
        r = self.wine(self.args.setup, "/S", env=env)
        check(r.returncode == 0, f"the silent install ended with {r.returncode}: {r.stderr!r}")

    def check_files(self):
        found = set()
        for folder, _, files in os.walk(self.app):
            for name in files:
                found.add(os.path.relpath(os.path.join(folder, name), self.app))
        found.discard(os.path.join("python", "calls.jsonl"))  # the stand-in's own record
        want = set(self.sources) | {"uninstall.exe"}
        check(found == want, f"the application folder holds {sorted(found)}, not {sorted(want)}")
        for target, source in self.sources.items():
            check(digest(os.path.join(self.app, target)) == digest(source),
                  f"{target} is not the one the installer carries")
        return found

    def running(self, *names):
        return {name: self.prefix.running(name) for name in names}

    def wait_nothing_runs(self, what):
        wait_for(lambda: not any(self.running("kelmot-server.exe", "caddy.exe",
                                              "python.exe").values()), 30,
                 f"no kelmot-server.exe, caddy.exe or python.exe left {what}")

    def check_log(self):
        odd = [m for m in self.messages() if not LOG_EXPECTED.fullmatch(m)]
        check(not odd, f"unexpected program log lines: {odd}")

    # ---- steps

    def payload_check(self):
        """A payload that lacks parts stops the build, naming each part that is missing."""
        with tempfile.TemporaryDirectory(dir=self.work) as payload:
            shutil.copyfile(os.path.join(self.args.demo, "box.py"),
                            os.path.join(payload, "box.py"))
            r = subprocess.run(["cmake", f"-DPROGRAM={self.args.server}",
                                f"-DCADDY={self.args.caddy}", f"-DPAYLOAD={payload}",
                                f"-DOUTPUT={payload}/payload.nsh", "-P", self.args.payload_cmake],
                               capture_output=True, timeout=60)
            out = " ".join((r.stdout + r.stderr).decode().split())
            check(r.returncode != 0, "an incomplete payload did not stop the build")
            for part in ("lacks python\\python.exe", "lacks backup.py"):
                check(part in out, f"the build's message does not say it {part}: {out}")
            check("box.py (" not in out, f"the message names box.py, which is there: {out}")
            check(not os.path.exists(os.path.join(payload, "payload.nsh")),
                  "the list of files was written for an incomplete payload")

    def installer_file(self):
        """A 64-bit Windows program carrying its version information and the program's icon."""
        with open(self.args.setup, "rb") as f:
            data = f.read()
        check(data[:2] == b"MZ", "the installer is not a Windows program")
        pe = int.from_bytes(data[0x3C:0x40], "little")
        check(data[pe:pe + 4] == b"PE\0\0", "the installer has no PE header")
        machine = int.from_bytes(data[pe + 4:pe + 6], "little")
        check(machine == 0x8664, f"the installer is for machine {machine:#x}, not x86-64")
        for name, value in (("ProductName", "Kelmot Server"), ("ProductVersion", e2e.VERSION),
                            ("FileDescription", "Kelmot Server Setup")):
            check(name.encode("utf-16-le") in data and value.encode("utf-16-le") in data,
                  f"the installer's version information lacks {name} {value!r}")
        with open(self.args.icon, "rb") as f:
            icon = f.read()
        # The icon file's first image, as the installer's resources carry it.
        offset = int.from_bytes(icon[18:22], "little")
        size = int.from_bytes(icon[14:18], "little")
        check(icon[offset:offset + size] in data, "the installer does not carry the program's icon")

    def stop_window_tests(self):
        """The stop window's own tests, in a prefix where windows can be made."""
        r = self.wine(self.args.windows_tests, "--gtest_filter=StopWindow.*", "--gtest_color=no",
                      cwd=os.path.dirname(self.args.windows_tests))
        out = r.stdout.decode("utf-8", "replace")
        check(r.returncode == 0 and "[  PASSED  ] 3 tests" in out and "SKIPPED" not in out,
              f"the stop window's tests:\n{out[-3000:]}")

    def silent_install(self):
        check(not os.path.exists(self.app), f"{APP_WIN} exists before the install")
        self.install()
        self.check_files()
        key = self.reg_values(UNINSTALL_KEY)
        check(key is not None, f"no uninstall entry {UNINSTALL_KEY}")
        size = sum(os.path.getsize(os.path.join(folder, name))
                   for folder, _, files in os.walk(self.app) for name in files)
        want = {
            "DisplayName": ("REG_SZ", "Kelmot Server"),
            "DisplayVersion": ("REG_SZ", e2e.VERSION),
            "DisplayIcon": ("REG_SZ", f"{APP_WIN}\\kelmot-server.exe"),
            "InstallLocation": ("REG_SZ", APP_WIN),
            "UninstallString": ("REG_SZ", f'"{APP_WIN}\\uninstall.exe"'),
            "QuietUninstallString": ("REG_SZ", f'"{APP_WIN}\\uninstall.exe" /S'),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        }
        bad = {k: (key.get(k), v) for k, v in want.items() if key.get(k) != v}
        check(not bad, f"the uninstall entry differs (got, wanted): {bad}")
        estimated = key.get("EstimatedSize", ("", ""))
        check(estimated[0] == "REG_DWORD", f"EstimatedSize is {estimated}")
        # Measured in KiB: each file rounds by less than one.
        kib = int(estimated[1], 16)
        check(abs(kib - size / 1024) <= len(self.sources) + 1,
              f"EstimatedSize is {kib} KiB; the files take {size / 1024:.0f} KiB")
        shortcut = self.prefix.linux(SHORTCUT_WIN)
        check(os.path.isfile(shortcut), f"no Start-menu entry for all users at {SHORTCUT_WIN}")
        with open(shortcut, "rb") as f:
            link = f.read()
        target = f"{APP_WIN}\\kelmot-server.exe"
        check(target.encode("utf-16-le") in link or target.encode() in link,
              "the Start-menu entry does not lead to kelmot-server.exe")
        check(self.netsh_calls() == [RULE_DELETE, RULE_ADD],
              f"netsh was called with {self.netsh_calls()}")
        # A silent install starts nothing.
        check(not any(self.running("kelmot-server.exe", "caddy.exe", "python.exe").values()),
              f"the silent install started something: {self.prefix.processes()}")

    def reinstall_with_a_busy_file(self):
        """A reinstall of the same version while caddy.exe runs, as another account's copy
        would hold it: the other files are replaced, caddy.exe waits for Windows' restart."""
        caddy = subprocess.Popen(["wine", f"{APP_WIN}\\caddy.exe", "run"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started.append(caddy)
        wait_for(lambda: self.prefix.running("caddy.exe"), 60, "caddy.exe runs")
        with open(os.path.join(self.app, "box.py"), "a", encoding="utf-8") as f:
            f.write("# an older version\n")
        r = self.wine(self.args.setup, "/S")
        # ERROR_SUCCESS_REBOOT_REQUIRED, 3010, of which Wine passes on the low byte.
        check(r.returncode == 3010 & 0xFF, f"the reinstall ended with {r.returncode}, not 3010")
        pending = self.reg_values(PENDING_KEY) or {}
        renames = pending.get("PendingFileRenameOperations", ("", ""))[1]
        check(f"{APP_WIN}\\caddy.exe.new" in renames and "caddy.exe" in renames,
              f"no replacement of caddy.exe at the restart: {renames!r}")
        check(not any(self.running("kelmot-server.exe", "python.exe").values()),
              "the reinstall started the program")
        caddy.kill()
        caddy.wait(timeout=30)
        wait_for(lambda: not self.prefix.running("caddy.exe"), 30, "caddy.exe ended")
        # The restart, as Windows does it.
        os.replace(os.path.join(self.app, "caddy.exe.new"), os.path.join(self.app, "caddy.exe"))
        r = self.wine("reg", "delete", PENDING_KEY, "/v", "PendingFileRenameOperations", "/f",
                      timeout=120)
        check(r.returncode == 0, "reg delete PendingFileRenameOperations failed")
        self.check_files()

    def first_start_and_setup(self):
        self.start_as_finish_page()
        self.check_started_by_the_shell()
        self.expect_status(setupDone=False, running=False, problem="",
                               dataDir=self.data_win)
        code, answer = self.post("/api/setup", e2e.SETUP)
        check(code == 200 and answer == {"ok": True}, f"setup answered {code} {answer}")
        self.expect_status(setupDone=True, running=True, organizer=e2e.ORGANIZER)
        self.phones_port()
        # The first copy of the database, which setup makes.
        wait_for(lambda: self.status()["backups"] >= 1, 60, "setup's first backup")

    def upgrade_while_running(self):
        old = self.running("kelmot-server.exe", "caddy.exe", "python.exe")
        check(all(len(p) == 1 for p in old.values()), f"not one of each running: {old}")
        config = e2e.read(self.data_file("config.json"))
        backups = sorted(os.listdir(self.data_file("backups")))
        # The installed parts stand for an older version, which the upgrade must replace.
        for name in ("box.py", "backup.py"):
            with open(os.path.join(self.app, name), "a", encoding="utf-8") as f:
                f.write("# an older version\n")
        calls = len(self.netsh_calls())
        watched = os.path.join(self.work, "watcher.txt")
        with open(watched, "wb") as out:
            watcher = subprocess.Popen(["wine", self.args.stop_window, "watch", "60"],
                                       stdout=out, stderr=subprocess.DEVNULL)
        self.started.append(watcher)

        def watcher_lines():
            return e2e.read(watched).replace("\r", "").splitlines()
        wait_for(lambda: "ready" in watcher_lines() or watcher.poll() is not None, 60,
                 "the watcher has found the running copies")
        seen = watcher_lines()
        check(len(seen) == 2 and seen[0].endswith(" running") and seen[1] == "ready",
              f"the watcher found {seen}")
        pid = seen[0].split()[0]
        # netsh fails this time: the install goes on regardless.
        self.install(env={"KELMOT_NETSH_EXIT": "1"})
        check(watcher.wait(timeout=60) == 0, f"the watcher: {watcher_lines()}")
        check(f"{pid} ended 0" in watcher_lines(),
              f"the old copy did not end with 0: {watcher_lines()}")
        for name in ("caddy.exe", "python.exe"):
            gone = [p for p in old[name] if p in self.prefix.running(name)]
            check(not gone, f"the old {name} is still running")
        self.check_files()
        check(self.netsh_calls()[calls:] == [RULE_DELETE, RULE_ADD],
              f"netsh during the upgrade: {self.netsh_calls()[calls:]}")
        # The installer started it again, quietly, as the signed-in user.
        new = wait_for(lambda: [p for p, argv in self.prefix.processes()
                                if argv[0].lower().endswith("\\kelmot-server.exe")], 60,
                       "kelmot-server.exe runs again after the upgrade")
        check(new != old["kelmot-server.exe"], "the old kelmot-server.exe still runs")
        # Wine pads a process's command line in /proc with empty strings.
        args = [[a for a in argv[1:] if a] for p, argv in self.prefix.processes() if p in new]
        check(args == [["--background"]], f"the program was started again with {args}")
        self.check_started_by_the_shell()
        self.token = self.page_token()
        self.expect_status(setupDone=True, running=True, organizer=e2e.ORGANIZER, problem="")
        wait_for(lambda: e2e.request("8082", "GET", "/api/server")[0] == 200, 90,
                 "the phones' port answers after the upgrade")
        check(e2e.read(self.data_file("config.json")) == config, "config.json changed")
        check(sorted(os.listdir(self.data_file("backups")))[:len(backups)] == backups,
              "backups were lost")
        check(e2e.ORGANIZER in e2e.read(self.data_file("data", "box.db")),
              "the family database lost the organizer")

    def stop_from_outside(self):
        code, lines = self.stop_window("close", "60")
        check(code == 0 and len(lines) == 3 and lines[2].endswith(" ended 0"),
              f"stop-window close: {code} {lines}")
        self.wait_nothing_runs("after the stop from outside")
        check(not e2e.answers("8082") and not e2e.answers(e2e.BOX_PORT), "something still serves")
        self.check_log()

    def uninstall_while_running(self):
        self.start_as_finish_page("--background")
        self.expect_status(setupDone=True, running=True)
        wait_for(lambda: len(self.running("caddy.exe")["caddy.exe"]) == 1, 60, "caddy.exe runs")
        check(self.reg_values(RUN_KEY).get("Kelmot Server"), "setup wrote no sign-in entry")
        # Windows notes there whether the user turned the entry off in the Task Manager.
        r = self.wine("reg", "add", APPROVED_KEY, "/v", "Kelmot Server", "/t", "REG_BINARY",
                      "/d", "020000000000000000000000", "/f", timeout=120)
        check(r.returncode == 0, f"reg add {APPROVED_KEY} failed")
        calls = len(self.netsh_calls())
        quiet = self.reg_values(UNINSTALL_KEY)["QuietUninstallString"][1]
        m = re.fullmatch(r'"([^"]+)" /S', quiet)
        check(m, f"QuietUninstallString is {quiet!r}")
        # The uninstaller runs on from a copy of itself, so that it can remove its own file.
        r = self.wine(m.group(1), "/S")
        check(r.returncode == 0, f"the uninstaller ended with {r.returncode}")
        # That copy runs from a temporary folder named ~nsu*.tmp.
        wait_for(lambda: not os.path.exists(self.app) and
                 self.reg_values(UNINSTALL_KEY) is None and
                 not any(re.search(r"\\~nsu[^\\]*\\", argv[0].lower())
                         for _, argv in self.prefix.processes()), 120,
                 "the program files and the uninstall entry are gone, and the uninstaller ended")
        self.wait_nothing_runs("after the uninstall")
        self.check_log()
        check(not os.path.exists(self.prefix.linux(SHORTCUT_WIN)), "the Start-menu entry is left")
        check(self.netsh_calls()[calls:] == [RULE_DELETE],
              f"netsh during the uninstall: {self.netsh_calls()[calls:]}")
        check("Kelmot Server" not in (self.reg_values(RUN_KEY) or {}), "the Run value is left")
        check("Kelmot Server" not in (self.reg_values(APPROVED_KEY) or {}),
              "the StartupApproved value is left")
        # The family's data stays.
        check(os.path.isfile(self.data_file("config.json")), "config.json is gone")
        copies = [n for n in os.listdir(self.data_file("backups")) if e2e.COPY_NAME.match(n)]
        check(copies, "the backups are gone")
        check(os.path.isfile(self.data_file("data", "box.db")), "the family database is gone")

    # ---- the whole run

    def lay_out(self):
        check(not os.path.exists(self.app), f"{APP_WIN} exists: the prefix is not fresh")
        r = self.wine("cmd", "/c", "echo %LOCALAPPDATA%", timeout=120)
        local = r.stdout.decode("utf-8", "replace").strip()
        check(re.match(r"^C:\\", local), f"LOCALAPPDATA is {local!r}")
        self.data_win = local + "\\Kelmot Server"
        self.data = self.prefix.linux(self.data_win)
        shutil.rmtree(self.data, ignore_errors=True)
        for port in (e2e.ADMIN_PORT, e2e.BOX_PORT, "8082", "8096"):
            check(e2e.port_free(port), f"port {port} is taken; run this in a private network")
        # A signed-in user's desktop and its shell last as long as the session. Wine ends its
        # desktop, shell included, a moment after the last program with windows has gone, as
        # between the old copy's stop and the start of the new one; a program that keeps a
        # window open for the whole run keeps the desktop as Windows would.
        keeper = subprocess.Popen(["wine", "notepad.exe"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started.append(keeper)
        wait_for(lambda: self.prefix.running("explorer.exe"), 60, "the desktop's shell runs")

    def go(self):
        steps = [
            ("the prefix and the data folder", self.lay_out),
            ("a payload that lacks parts stops the build", self.payload_check),
            ("the installer: 64-bit, its version and icon", self.installer_file),
            ("the stop window's tests", self.stop_window_tests),
            ("silent install", self.silent_install),
            ("a reinstall while caddy.exe is busy", self.reinstall_with_a_busy_file),
            ("started as the finish page starts it, and set up", self.first_start_and_setup),
            ("upgrade while it runs", self.upgrade_while_running),
            ("the stop from outside", self.stop_from_outside),
            ("uninstall while it runs", self.uninstall_while_running),
        ]
        failed = None
        total = time.monotonic()
        try:
            for name, step in steps:
                t = time.monotonic()
                print(f"=== installer: {name}", flush=True)
                try:
                    step()
                except (Failed, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
                    failed = f"{name}: {type(e).__name__}: {e}"
                    print(f"=== installer: {name} FAILED ({time.monotonic() - t:.1f}s): {e}",
                          flush=True)
                    self.dump()
                    break
                print(f"=== installer: {name} ok ({time.monotonic() - t:.1f}s)", flush=True)
        finally:
            for p in self.started:
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=10)
            # Whatever the run left in the prefix ends with its server.
            subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        print(f"=== installer: {'FAILED: ' + failed if failed else 'all steps passed'} "
              f"({time.monotonic() - total:.1f}s)", flush=True)
        return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--setup", required=True, help="KelmotServerSetup-1.0.exe")
    parser.add_argument("--helper", required=True, help="start-unelevated.exe")
    parser.add_argument("--icon", required=True, help="the program's icon, kelmot-server.ico")
    parser.add_argument("--stop-window", required=True, help="stop-window.exe")
    parser.add_argument("--windows-tests", required=True, help="windows_tests.exe")
    parser.add_argument("--payload-cmake", required=True, help="installer/payload.cmake")
    parser.add_argument("--server", required=True, help="the kelmot-server.exe it carries")
    parser.add_argument("--python", required=True, help="the python.exe it carries")
    parser.add_argument("--caddy", required=True, help="the caddy.exe it carries")
    parser.add_argument("--demo", required=True, help="the folder with box.py and backup.py")
    parser.add_argument("--work", required=True, help="a folder for the run's own files")
    args = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        sys.exit("installer: WINEPREFIX must be set")
    return InstallerRun(args).go()


if __name__ == "__main__":
    sys.exit(main())
