#!/usr/bin/env python3
"""Kelmot Server Setup under Wine, as a family's computer meets it.

One silent install of the built installer; a reinstall that ends what a crash left running and
a copy that no longer answers; a reinstall with a file held busy, silent and with its pages;
the program started as the finish page starts it and set up through its console; an upgrade
while it runs, with a failing netsh and an older version's leftovers; the stop from outside
through the program's stop window; an uninstall while it runs; and the signatures of every
program it ships. At each step the files, the registry, the Start-menu entry, the firewall
commands, the running processes and Setup's own log are checked.

Run it through tests/windows/installer/installer.sh, which prepares a Wine prefix of its own (a
display driver, so that windows exist; a recording netsh.exe) and puts the run in a network
namespace holding only loopback. It borrows the end-to-end run's helpers
(tests/windows/e2e/e2e.py): the requests, the setup's input and the processes of a prefix; the
steps, checks and waits are the shared runner's (tests/windows/steps.py).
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

# The step runner both Wine runs share lies one folder up (tests/windows/steps.py), the
# end-to-end run's helpers in the folder beside this one (tests/windows/e2e/).
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(HERE), "e2e")]
import e2e  # noqa: E402  (after the path is set)
from steps import check, run_steps, wait_for  # noqa: E402

APP_WIN = "C:\\Program Files\\Kelmot Server"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelmot Server"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
APPROVED_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"
PENDING_KEY = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"
SHORTCUT_WIN = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kelmot Server.lnk"
SETUP_LOG = "Kelmot Server Setup.log"
RECORD = "installed.txt"
# The exit code of a silent install whose firewall rule could not be added (README).
EXIT_NO_FIREWALL_RULE = 4
# What the log says when the rule is in place, and what it must never say otherwise.
RULE_ADDED = "Windows Firewall lets the phones reach caddy.exe on private and domain networks"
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

    def install(self, env=None, want=0):
        r = self.wine(self.args.setup, "/S", env=env)
        # Wine passes on the exit code's low byte.
        check(r.returncode == want & 0xFF,
              f"the silent install ended with {r.returncode}, not {want}: {r.stderr!r}; "
              f"its log: {self.setup_log()}")

    def setup_log(self, folder=None):
        """The lines of Setup's log (UTF-16, as Notepad reads it) in the installation folder,
        or in `folder`."""
        path = os.path.join(folder or self.app, SETUP_LOG)
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read()
        check(data[:2] == b"\xff\xfe", f"{path} does not begin with the UTF-16 byte-order mark")
        return data.decode("utf-16").replace("\r", "").splitlines()

    def pending_renames(self):
        pending = self.reg_values(PENDING_KEY) or {}
        return pending.get("PendingFileRenameOperations", ("", ""))[1]

    def restart_windows(self):
        """What Windows does with the renames queued for its restart, here for files of the
        installation folder: each .new file takes the place of the file it names."""
        for folder, _, files in os.walk(self.app):
            for name in files:
                if name.endswith(".new"):
                    os.replace(os.path.join(folder, name), os.path.join(folder, name[:-4]))
        r = self.wine("reg", "delete", PENDING_KEY, "/v", "PendingFileRenameOperations", "/f",
                      timeout=120)
        check(r.returncode == 0, "reg delete PendingFileRenameOperations failed")

    def new_files(self):
        return [os.path.join(folder, name) for folder, _, files in os.walk(self.app)
                for name in files if name.endswith(".new")]

    def check_files(self):
        found = set()
        for folder, _, files in os.walk(self.app):
            for name in files:
                found.add(os.path.relpath(os.path.join(folder, name), self.app))
        found.discard(os.path.join("python", "calls.jsonl"))  # the stand-in's own record
        want = set(self.sources) | {"uninstall.exe", RECORD, SETUP_LOG}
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
        log_size = os.path.getsize(os.path.join(self.app, SETUP_LOG))
        size = sum(os.path.getsize(os.path.join(folder, name))
                   for folder, _, files in os.walk(self.app) for name in files) - log_size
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
        # The log grows after the size is taken.
        check(abs(kib - size / 1024) <= len(self.sources) + 2 + log_size / 1024,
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
        lines = self.setup_log()
        check(lines and lines[0].startswith(f"Kelmot Server Setup {e2e.VERSION}: install, "),
              f"the log does not begin with the install: {lines[:3]}")
        for line in (f"Folder: {APP_WIN}; run silent", "No program of Kelmot Server runs any more",
                     f"The files of Kelmot Server {e2e.VERSION} are in place", RULE_ADDED,
                     "Done"):
            check(line in lines, f"the log lacks {line!r}: {lines}")

    def reinstall_ends_what_runs(self):
        """What a crash leaves running, the family server and Caddy without their copy, and a
        copy whose stop window no longer answers are all ended by a silent reinstall, which
        then replaces every file at once and starts the person's copy again."""
        caddy = subprocess.Popen(["wine", f"{APP_WIN}\\caddy.exe", "run"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started.append(caddy)
        box_data = "C:\\orphaned-box"
        os.makedirs(self.prefix.linux(box_data), exist_ok=True)
        box = subprocess.Popen(["wine", f"{APP_WIN}\\python\\python.exe", "-I",
                                f"{APP_WIN}\\box.py"],
                               env=dict(os.environ, BOX_DATA=box_data, BOX_PORT=e2e.BOX_PORT,
                                        BOX_HOST="127.0.0.1"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started.append(box)
        # A copy that hangs: the stop-window tool in the program's place, never answering.
        shutil.copyfile(self.args.stop_window, os.path.join(self.app, "kelmot-server.exe"))
        hung = subprocess.Popen(["wine", f"{APP_WIN}\\kelmot-server.exe", "hang"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started.append(hung)
        wait_for(lambda: all(self.running("caddy.exe", "python.exe", "kelmot-server.exe")
                             .values()), 60, "caddy.exe, python.exe and the hung copy run")
        wait_for(lambda: self.stop_window("list")[0] == 0, 60, "the hung copy has its window")
        self.install()
        check(not self.new_files(), f"files were left for the restart: {self.new_files()}")
        check("Kelmot Server" not in self.pending_renames(),
              f"renames were queued for the restart: {self.pending_renames()!r}")
        for p in (caddy, box, hung):
            p.wait(timeout=60)
        self.check_files()
        lines = self.setup_log()
        # Wine's process ids are not the host's: the log is matched by the program's path.
        for name in ("caddy.exe", "python\\python.exe", "kelmot-server.exe"):
            ended = re.compile(rf"ended {re.escape(APP_WIN + chr(92) + name)} \(process \d+\)")
            check(any(ended.fullmatch(line) for line in lines),
                  f"the log does not say that {name} was ended: {lines}")
        check(any(re.fullmatch(r"Kelmot Server \(process \d+\) did not stop in time", line)
                  for line in lines), f"the log does not say the copy did not stop: {lines}")
        check("No program of Kelmot Server runs any more" in lines, f"the log: {lines}")
        # The copy of the person's own session was running, so it runs again, quietly.
        new = wait_for(lambda: [p for p, argv in self.prefix.processes()
                                if argv[0].lower().endswith("\\kelmot-server.exe")], 60,
                       "kelmot-server.exe runs again after the reinstall")
        args = [[a for a in argv[1:] if a] for p, argv in self.prefix.processes() if p in new]
        check(args == [["--background"]], f"the program was started again with {args}")
        code, lines = self.stop_window("close", "60")
        check(code == 0, f"stop-window close: {code} {lines}")
        self.wait_nothing_runs("after the reinstall's copy was stopped")

    def reinstall_with_a_busy_file(self):
        """A reinstall while a program outside the folder holds caddy.exe open without
        sharing it: the other files are replaced, caddy.exe waits for Windows' restart, the
        silent install ends with 3010 and the finish page offers the restart for later."""
        holder = subprocess.Popen(["wine", self.args.hold_file, f"{APP_WIN}\\caddy.exe"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.started.append(holder)
        check(holder.stdout.readline().strip() == b"held", "hold-file could not hold caddy.exe")
        with open(os.path.join(self.app, "box.py"), "a", encoding="utf-8") as f:
            f.write("# an older version\n")
        # ERROR_SUCCESS_REBOOT_REQUIRED.
        self.install(want=3010)
        renames = self.pending_renames()
        check(f"{APP_WIN}\\caddy.exe.new" in renames and "caddy.exe" in renames,
              f"no replacement of caddy.exe at the restart: {renames!r}")
        check(self.new_files() == [os.path.join(self.app, "caddy.exe.new")],
              f"the files left for the restart: {self.new_files()}")
        lines = self.setup_log()
        for line in ("caddy.exe is in use: it is replaced when Windows restarts",
                     "Done; Windows must restart to finish (exit code 3010)"):
            check(line in lines, f"the log lacks {line!r}: {lines}")
        check(not any(self.running("kelmot-server.exe", "python.exe").values()),
              "the reinstall started the program")
        check(digest(os.path.join(self.app, "box.py")) == digest(self.sources["box.py"]),
              "box.py was not replaced")

        # With its pages: the finish page offers the restart, and later is the choice made.
        setup = subprocess.Popen(["wine", self.args.setup], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.started.append(setup)
        r = self.wine(self.args.setup_driver, "120", timeout=180)
        out = r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
        check(r.returncode == 0 and "finish page: restart later is chosen" in out,
              f"the finish page: {r.returncode} {out}")
        check(setup.wait(timeout=120) == 3010 & 0xFF,
              f"Setup with its pages ended with {setup.returncode}, not 3010")

        holder.stdin.close()
        holder.wait(timeout=30)
        self.restart_windows()
        self.check_files()

    def start_passes_arguments_whole(self):
        """start-unelevated hands each argument to the desktop's shell and on to the program
        whole, quoted by the rule the program itself starts its children with: blanks, quotes
        and backslashes before a quote included. The interpreter stand-in records what it got
        (and then finds no script to run)."""
        record = os.path.join(self.app, "python", "calls.jsonl")
        before = len(e2e.read(record).splitlines()) if os.path.exists(record) else 0
        args = ["-I", "C:\\Zoë's \"box\" folder\\", "two  blanks", ""]
        python = f"{APP_WIN}\\python\\python.exe"
        r = self.wine(self.args.helper, python, *args, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        check(r.returncode == 0 and "started by the desktop's shell" in out,
              f"start-unelevated: {r.returncode} {out} {r.stderr!r}")
        calls = wait_for(lambda: (lambda lines: lines[before:] or None)(
            e2e.read(record).splitlines() if os.path.exists(record) else []), 60,
            "the stand-in records its start")
        got = json.loads(calls[0])["argv"]
        check(got[1:] == args, f"the program got {got[1:]}, not {args}")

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
        # What an older version left: more files in its python\\ and a file this one no longer
        # ships, named in its record.
        leftovers = [os.path.join("python", "python38.dll"),
                     os.path.join("python", "Lib", "gone.py"), "old-helper.exe"]
        for name in leftovers:
            os.makedirs(os.path.dirname(os.path.join(self.app, name)), exist_ok=True)
            with open(os.path.join(self.app, name), "w", encoding="utf-8") as f:
                f.write("of an older version\n")
        with open(os.path.join(self.app, RECORD), "a", encoding="utf-16-le") as f:
            f.write("old-helper.exe\r\n")
        # netsh fails this time: the install goes on regardless, and says so in its exit code.
        self.install(env={"KELMOT_NETSH_EXIT": "1"}, want=EXIT_NO_FIREWALL_RULE)
        lines = self.setup_log()
        check(lines and lines[0].startswith(f"Kelmot Server Setup {e2e.VERSION}: upgrade, "),
              f"the log does not begin with the upgrade: {lines[:3]}")
        check(RULE_ADDED not in lines, f"the log says the phones are let in: {lines}")
        for line in ("The firewall rule for the phones could not be added (netsh: 1): the phones "
                     f"may be blocked. Allow {APP_WIN}\\caddy.exe in Windows Security, Firewall & "
                     "network protection, Allow an app through firewall.",
                     "Done, but the phones may be blocked by Windows Firewall (exit code "
                     f"{EXIT_NO_FIREWALL_RULE})"):
            check(line in lines, f"the log lacks {line!r}: {lines}")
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
        # Its log is in %TEMP%, as the folder goes.
        temp = self.prefix.linux(self.wine("cmd", "/c", "echo %TEMP%", timeout=120)
                                 .stdout.decode("utf-8", "replace").strip())
        # That copy runs from a temporary folder named ~nsu*.tmp.
        wait_for(lambda: not os.path.exists(self.app) and
                 self.reg_values(UNINSTALL_KEY) is None and
                 not any(re.search(r"\\~nsu[^\\]*\\", argv[0].lower())
                         for _, argv in self.prefix.processes()), 120,
                 "the program files and the uninstall entry are gone, and the uninstaller ended")
        self.wait_nothing_runs("after the uninstall")
        self.check_log()
        lines = self.setup_log(temp)
        check(lines and lines[0].startswith(f"Kelmot Server Setup {e2e.VERSION}: uninstall, "),
              f"the uninstall's log: {lines[:3]}")
        for line in (f"The folder {APP_WIN} is removed", "Done"):
            check(line in lines, f"the uninstall's log lacks {line!r}: {lines}")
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

    def signatures(self):
        """Every program of ours that Setup ships, Setup itself and its uninstaller carry an
        Authenticode signature that verifies against the build's certificate."""
        if not self.args.certificate:
            print("installer: the build was given no certificate; its files are unsigned")
            return
        stage = os.path.dirname(self.args.server)
        files = [self.args.setup, os.path.join(self.app, "uninstall.exe"),
                 os.path.join(self.app, "kelmot-server.exe"), os.path.join(self.app, "caddy.exe"),
                 os.path.join(stage, "start-unelevated.exe"), os.path.join(stage, "end-running.exe")]
        for path in files:
            r = subprocess.run(["osslsigncode", "verify", "-CAfile", self.args.certificate,
                                "-in", path], capture_output=True, timeout=120)
            out = (r.stdout + r.stderr).decode("utf-8", "replace")
            check(r.returncode == 0 and "Signature verification: ok" in out,
                  f"{path} does not verify: {out[-1500:]}")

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
            ("every program shipped is signed", self.signatures),
            ("a reinstall ends what runs of the folder", self.reinstall_ends_what_runs),
            ("a reinstall while caddy.exe is held busy", self.reinstall_with_a_busy_file),
            ("start-unelevated passes arguments whole", self.start_passes_arguments_whole),
            ("started as the finish page starts it, and set up", self.first_start_and_setup),
            ("upgrade while it runs", self.upgrade_while_running),
            ("the stop from outside", self.stop_from_outside),
            ("uninstall while it runs", self.uninstall_while_running),
        ]
        return run_steps("installer", steps, self.dump, self.end_everything)

    def end_everything(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        # Whatever the run left in the prefix ends with its server.
        subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--setup", required=True, help="KelmotServerSetup-1.0.exe")
    parser.add_argument("--helper", required=True, help="start-unelevated.exe")
    parser.add_argument("--icon", required=True, help="the program's icon, kelmot-server.ico")
    parser.add_argument("--stop-window", required=True, help="stop-window.exe")
    parser.add_argument("--windows-tests", required=True, help="windows_tests.exe")
    parser.add_argument("--payload-cmake", required=True, help="installer/payload.cmake")
    parser.add_argument("--server", required=True,
                        help="the kelmot-server.exe it carries, in the build's stage folder")
    parser.add_argument("--python", required=True, help="the python.exe it carries")
    parser.add_argument("--caddy", required=True, help="the caddy.exe it carries")
    parser.add_argument("--demo", required=True, help="the folder with box.py and backup.py")
    parser.add_argument("--work", required=True, help="a folder for the run's own files")
    parser.add_argument("--hold-file", required=True, help="hold-file.exe")
    parser.add_argument("--setup-driver", required=True, help="setup-driver.exe")
    parser.add_argument("--certificate", default="",
                        help="the certificate (PEM) the build signed with; none: unsigned")
    args = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        sys.exit("installer: WINEPREFIX must be set")
    return InstallerRun(args).go()


if __name__ == "__main__":
    sys.exit(main())
