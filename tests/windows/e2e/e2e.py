#!/usr/bin/env python3
"""The Windows program's whole job under Wine, driven from the Linux side as a family would.

Lays out an application folder as it is installed on Windows for one user (kelmot-server.exe,
box.py, backup.py, caddy.exe, python\\python.exe) inside the Wine prefix, under a path holding
blanks and non-ASCII letters, with the data folder under another such path, and goes through:
a fresh start whose environment already holds the children's names in other letter cases, a
second copy that opens the browser, a setup that the box fails and its retry, the phones' port
through the real Windows Caddy, a backup on demand, the file manager, reports off and on, start
at sign-in off and on over a mark that switched it off, Caddy and the family server ended from
outside, the program itself ended from outside and started again, the stop from the console,
then two starts of the set-up installation copied to C:\\Program Files (so the ASCII folder's
case is covered too) with a slow family server: one within the time it is given, one past it.

The interpreter is a stand-in (python_standin.cc) that records how it was started in
calls.jsonl beside itself; caddy.exe in the application folder is a recording shim
(recording_shim.cc) in front of the real caddy.exe, which lies outside it; a second shim is the
prefix's handler of http addresses, in place of the browser. While the run goes on, every
console host of the prefix is watched: all of them must run headless. Run it through
tests/windows/e2e/e2e.sh, which builds what it needs and puts it in a network namespace holding
only loopback: Caddy listens on every interface and on the fixed ports 8082 and 8096, and the
console and the box use their default ports.

Needs WINEPREFIX (and the other Wine settings) in the environment. Everything it starts is
ended at the end, also on failure: its own processes by id, then its prefix's wineserver.
"""

import argparse
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# The step runner both Wine runs share lies one folder up (tests/windows/steps.py).
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from steps import Failed, check, run_steps, wait_for  # noqa: E402  (after the path is set)

ADMIN_PORT = "47820"
BOX_PORT = "47882"
HTTP_PORT = "8082"
VERSION = "1.0"
PASSWORD = "correct horse battery"
SETUP = {"name": "Zoë Müller", "email": " Zoe.Mueller@Example.com ", "password": PASSWORD,
         "mode": "home", "reports": False}
ORGANIZER = "zoe.mueller@example.com"
FRONT_PAGE = ("This is a Kelmot family server. In the Kelmot app, choose My own server and "
              "type this address.")
REFUSAL = "This family's Kelmot server is set not to send bug reports to the Kelmot team."
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
COPY_NAME = re.compile(r"^box-\d{8}-\d{6}(-\d+)?\.db$")
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
APPROVED_KEY = ("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                "StartupApproved\\Run")
# The prefix's handler of http addresses, which the browser is started through.
HTTP_HANDLER_KEY = "HKCR\\http\\shell\\open\\command"
# As Task Manager marks an entry the user switched off: 03, then zeros and a time stamp.
SWITCHED_OFF = "030000000000000000000000"
# The names the program sets for its children, already in its own environment in other cases.
OVERRIDDEN = {"bOx_PoRt": "1", "Backup_Dir": "X", "PYTHONUTF8": "0"}
REFUSAL_TEXT = "accounts are refused here today"
BOX_DID_NOT_START = "Kelmot's server didn't start (see the logs folder)"
# What allow-public asks netsh, elevated, to do: add the public profile to our rule, no more.
ALLOW_PUBLIC = ('advfirewall firewall set rule name="Kelmot Server (phones)" '
                'new profile=private,domain,public')
NETSH = "C:\\windows\\system32\\netsh.exe"
# What the program logs, once per run, where the system makes no power request (Wine): the
# thread's execution state then holds the computer awake.
NO_POWER_REQUEST = (r"keep-awake: make the request that keeps the computer awake: "
                    r"Call not implemented\.")
# A home network made up inside the private namespace: a veth pair whose one end carries a
# private address, as a Wi-Fi adapter would.
HOME_LINK = "kelmot0"
HOME_ADDRESS = "192.168.77.5"
# STARTUPINFO: STARTF_USESHOWWINDOW in the flags, and SW_HIDE as the show state.
STARTF_USESHOWWINDOW = 0x1
SW_HIDE = 0


def request(port, method, path, body=None, headers=None, timeout=10):
    """One HTTP request to 127.0.0.1:port; gives (status, headers as a dict, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=timeout)
    try:
        data = body.encode("utf-8") if isinstance(body, str) else body
        conn.request(method, path, body=data, headers=headers or {})
        answer = conn.getresponse()
        text = answer.read().decode("utf-8", "replace")
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, text
    finally:
        conn.close()


def answers(port, path="/api/server"):
    try:
        request(port, "GET", path, timeout=3)
        return True
    except (OSError, http.client.HTTPException):
        return False


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", int(port)))
            return True
        except OSError:
            return False


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def log_messages(path):
    """The program log's messages, without their date and time; every line must carry them."""
    messages = []
    for line in read(path).split("\n")[:-1]:
        m = LOG_LINE.match(line)
        check(m, f"a program log line without its date and time: {line!r}")
        messages.append(m.group(1))
    return messages


def caddyfile(reports, desk):
    if reports:
        block = (f"rewrite * /cloud/desk{{path}}\n"
                 f"\t\treverse_proxy {desk} {{\n"
                 "\t\t\theader_up Host {upstream_hostport}\n"
                 "\t\t\theader_up -X-Forwarded-For\n"
                 "\t\t\theader_up -X-Forwarded-Host\n"
                 "\t\t\theader_up -X-Real-Ip\n"
                 "\t\t}")
    else:
        block = ("header Content-Type \"text/plain; charset=utf-8\"\n"
                 f"\t\trespond \"{REFUSAL}\" 403")
    return (f"# Kelmot Server {VERSION} (written by Kelmot Server; changes here are replaced)\n"
            "{\n\tadmin off\n}\n\n"
            "(kelmot) {\n"
            "\t@desk path /report /stats\n"
            "\thandle @desk {\n"
            f"\t\t{block}\n"
            "\t}\n"
            "\thandle /api/* {\n"
            f"\t\treverse_proxy 127.0.0.1:{BOX_PORT}\n"
            "\t}\n"
            "\thandle {\n"
            "\t\theader Content-Type \"text/plain; charset=utf-8\"\n"
            f"\t\trespond \"{FRONT_PAGE}\" 200\n"
            "\t}\n"
            "}\n\n"
            ":8082 {\n\timport kelmot\n}\n"
            ":8096 {\n\timport kelmot\n}\n")


class Desk:
    """A stand-in for the maker's desk that notes what reaches it."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                seen.append({"path": self.path, "headers": dict(self.headers.items()),
                             "body": self.rfile.read(length).decode("utf-8", "replace")})
                data = b"desk: noted\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Prefix:
    """The Wine prefix: Windows paths and the processes that run in it."""

    def __init__(self, path):
        self.path = os.path.realpath(path)
        self.drive_c = os.path.join(self.path, "drive_c")

    def linux(self, windows_path):
        check(windows_path[:3].upper() == "C:\\", f"not on drive C: {windows_path}")
        return os.path.join(self.drive_c, *windows_path[3:].split("\\"))

    def processes(self):
        """(pid, arguments) of every Windows process of this prefix: a process of this
        prefix's Wine whose first argument is a Windows path."""
        found = []
        want = b"WINEPREFIX=" + os.fsencode(self.path)
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read().split(b"\0")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().decode("utf-8", "replace").split("\0")
            except OSError:
                continue
            if want in env and re.match(r"^[A-Za-z]:\\", argv[0]):
                found.append((int(pid), argv))
        return found

    def running(self, exe_name):
        """pids of this prefix's processes started from a program of that file name."""
        return [pid for pid, argv in self.processes()
                if argv[0].rsplit("\\", 1)[-1].lower() == exe_name.lower()]

    def running_at(self, windows_path):
        """pids of this prefix's processes started from the program at that path."""
        return [pid for pid, argv in self.processes() if argv[0].lower() == windows_path.lower()]

    def reg(self, *args):
        """Runs Wine's reg with these arguments; gives (exit code, output)."""
        r = subprocess.run(["wine", "reg"] + list(args), capture_output=True, timeout=120)
        return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", "")

    def reg_value(self, key, name):
        """The data of a registry value, or None when there is none: a string as text, other
        types as reg export writes them ("hex:03,00,…"). The value's name "" is the key's
        default. Read from an export (UTF-16), since reg query writes in a code page."""
        export = os.path.join(self.drive_c, "kelmot-e2e-export.reg")
        if os.path.exists(export):
            os.remove(export)
        code, _ = self.reg("export", key, "C:\\kelmot-e2e-export.reg", "/y")
        if code != 0 or not os.path.exists(export):
            return None
        with open(export, "rb") as f:
            text = f.read().decode("utf-16")
        os.remove(export)
        # Values continued on the next line end with a backslash.
        text = re.sub(r"\\\r?\n\s*", "", text)
        want = "@" if name == "" else '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
        for line in text.splitlines():
            if not line.startswith(want + "="):
                continue
            data = line[len(want) + 1:]
            if data.startswith('"') and data.endswith('"'):
                return re.sub(r"\\(.)", r"\1", data[1:-1])
            return data
        return None


class ConsoleWatch:
    """Notes every console host (conhost.exe) of the prefix while the run goes on: a program
    started with a window of its own would get one that is not headless."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.seen = {}  # pid -> arguments
        self.step = ""  # the step under way, to say where a console host came up
        self.steps = {}  # pid -> the step in which it was first seen
        # The step that started programs through the shell's elevation, which cannot ask for a
        # headless console (see windows_checks_on_a_home_network), and how many it started.
        self.elevated = (None, 0)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        want = b"WINEPREFIX=" + os.fsencode(self.prefix.path)
        while not self.stopping.wait(0.1):
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) in self.seen:
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().decode("utf-8", "replace").split("\0")
                    if not argv[0].lower().endswith("\\conhost.exe"):
                        continue
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        if want not in f.read().split(b"\0"):
                            continue
                except OSError:
                    continue
                self.seen[int(pid)] = [a for a in argv if a]
                self.steps[int(pid)] = self.step

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)


class Run:
    """The whole drive; each step checks what the family sees and what is on disk."""

    def __init__(self, args):
        self.args = args
        self.prefix = Prefix(os.environ["WINEPREFIX"])
        # Installed for one user, as a per-user installer puts it (Wine names the folder of the
        # users in lower case).
        self.app_win = "C:\\users\\Zoë Müller\\AppData\\Local\\Programs\\Kelmot Server"
        # Installed for everyone: the set-up installation's last starts run from a copy here.
        self.shared_app_win = "C:\\Program Files\\Kelmot Server"
        self.data_win = "C:\\users\\Zoë Müller\\AppData\\Local\\Kelmot Server"
        # The tools of the run itself: the real Caddy behind the shim, and the browser's stand-in.
        self.tools_win = "C:\\kelmot-e2e"
        self.real_caddy_win = self.tools_win + "\\real\\caddy.exe"
        self.open_url_win = self.tools_win + "\\open-url\\open-url.exe"
        self.app = self.prefix.linux(self.app_win)
        self.data = self.prefix.linux(self.data_win)
        self.tools = self.prefix.linux(self.tools_win)
        self.work = args.work
        self.program = None  # the running kelmot-server.exe (its wine process)
        self.started = []  # every process this run started
        self.token = None
        self.desk = None
        self.outputs = 0
        self.consoles = None
        self.http_handler = None  # the prefix's http handler before the run

    # ---- paths

    def data_file(self, *parts):
        return os.path.join(self.data, *parts)

    @staticmethod
    def records(path):
        if not os.path.exists(path):
            return []
        return [json.loads(line) for line in read(path).splitlines() if line.strip()]

    def calls(self, app=None):
        return self.records(os.path.join(self.prefix.linux(app or self.app_win), "python",
                                         "calls.jsonl"))

    def script_calls(self, script, app=None):
        want = (app or self.app_win) + "\\" + script
        return [c for c in self.calls(app) if c["argv"] and c["argv"][-1] == want]

    def caddy_calls(self, app=None):
        """How the program started caddy.exe, as the shim in front of it recorded."""
        return self.records(os.path.join(self.prefix.linux(app or self.app_win),
                                         "caddy.calls.jsonl"))

    def opened_urls(self):
        return [c["argv"][1:] for c in
                self.records(self.prefix.linux(self.tools_win + "\\open-url\\"
                                               "open-url.calls.jsonl"))]

    def children_record(self):
        """The pid of each child that children.json names."""
        records = json.loads(read(self.data_file("children.json")))
        if isinstance(records, list):
            return {r.get("name"): r.get("pid") for r in records}
        return {name: r.get("pid") for name, r in records.items()}

    def real_caddies(self):
        return self.prefix.running_at(self.real_caddy_win)

    def one_caddy(self, app=None):
        """(the shim's pid, the real Caddy's pid) once exactly one of each runs."""
        shim = (app or self.app_win) + "\\caddy.exe"
        both = wait_for(lambda: (lambda s, r: (s[0], r[0]) if len(s) == 1 and len(r) == 1
                                 else None)(self.prefix.running_at(shim), self.real_caddies()),
                        30, "exactly one caddy.exe and one real Caddy")
        return both

    def check_hidden(self, call, what):
        check(call["startupFlags"] & STARTF_USESHOWWINDOW and call["showWindow"] == SW_HIDE,
              f"{what} was not started with its window hidden: flags {call['startupFlags']:#x},"
              f" show state {call['showWindow']}")

    # ---- the program

    def start_copy(self, args, extra_env, app=None):
        """Starts kelmot-server.exe from the application folder `app` (the default one when
        None); gives its wine process."""
        app = self.prefix.linux(app or self.app_win)
        env = dict(os.environ)
        env.update({"KELMOT_DATA": self.data_win, "KELMOT_DESK_UPSTREAM": self.desk.origin})
        env.update(extra_env)
        for name in ("KELMOT_ADMIN_PORT", "KELMOT_BOX_PORT", "KELMOT_HTTP_PORT",
                     "KELMOT_APP_DIR", "KELMOT_ADDRESS_IP", "KELMOT_NO_BROWSER"):
            if name not in extra_env:
                env.pop(name, None)
        self.outputs += 1
        out = open(os.path.join(self.work, f"wine-output-{self.outputs}.txt"), "wb")
        process = subprocess.Popen(
            ["wine", os.path.join(app, "kelmot-server.exe")] + args, cwd=app,
            env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.started.append(process)
        return process

    def start_program(self, args, extra_env, app=None):
        self.program = self.start_copy(args, extra_env, app)

    def page_token(self):
        status, _, page = wait_for(lambda: request(ADMIN_PORT, "GET", "/"), 120,
                                   "the console answers")
        check(status == 200 and "<html" in page, f"/ is not the page ({status})")
        m = re.search(r'const T = "([0-9a-f]{32})"', page)
        check(m, "the page carries no 32-digit token")
        return m.group(1)

    def status(self):
        code, _, body = request(ADMIN_PORT, "GET", "/api/status")
        check(code == 200, f"/api/status answered {code}: {body}")
        return json.loads(body)

    def post(self, path, body):
        code, _, text = request(ADMIN_PORT, "POST", path, json.dumps(body),
                                {"X-Kelmot-Token": self.token,
                                 "Content-Type": "application/json"}, timeout=120)
        return code, json.loads(text)

    def expect_status(self, **want):
        status = self.status()
        bad = {k: (status.get(k), v) for k, v in want.items() if status.get(k) != v}
        check(not bad, f"status differs (got, wanted): {bad}; whole status {status}")
        return status

    def config(self):
        return json.loads(read(self.data_file("config.json")))

    def messages(self):
        return log_messages(self.data_file("logs", "kelmot-server.log"))

    def wait_exit(self, seconds):
        try:
            return self.program.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failed(f"kelmot-server.exe did not end within {seconds}s")

    # ---- steps

    def lay_out(self):
        for folder in (self.app, self.prefix.linux(self.shared_app_win), self.tools,
                       os.path.join(self.prefix.drive_c, "users", "Zoë Müller")):
            shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(self.app, "python"))
        a = self.args
        for source, target in ((a.server, os.path.join(self.app, "kelmot-server.exe")),
                               (a.shim, os.path.join(self.app, "caddy.exe")),
                               (a.caddy, self.prefix.linux(self.real_caddy_win)),
                               (a.open_url, self.prefix.linux(self.open_url_win)),
                               (a.python, os.path.join(self.app, "python", "python.exe")),
                               (os.path.join(a.demo, "box.py"), os.path.join(self.app, "box.py")),
                               (os.path.join(a.demo, "backup.py"),
                                os.path.join(self.app, "backup.py"))):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
        with open(os.path.join(self.app, "caddy.target"), "w", encoding="utf-8") as f:
            f.write(self.real_caddy_win + "\n")
        self.prefix.reg("delete", RUN_KEY, "/v", "Kelmot Server", "/f")
        # Start at sign-in switched off in Task Manager by an earlier installation: setup,
        # which turns it on, must lift that.
        code, text = self.prefix.reg("add", APPROVED_KEY, "/v", "Kelmot Server", "/t",
                                     "REG_BINARY", "/d", SWITCHED_OFF, "/f")
        check(code == 0, f"reg add of the switched-off mark failed: {text}")
        # The browser's stand-in becomes the prefix's handler of http addresses.
        self.http_handler = self.prefix.reg_value(HTTP_HANDLER_KEY, "")
        code, text = self.prefix.reg("add", HTTP_HANDLER_KEY, "/ve", "/d",
                                     f"\"{self.open_url_win}\" \"%1\"", "/f")
        check(code == 0, f"reg add of the http handler failed: {text}")
        for port in (ADMIN_PORT, BOX_PORT, "8082", "8096"):
            check(port_free(port), f"port {port} is taken; run this in a private network")
        for exe in ("kelmot-server.exe", "caddy.exe", "python.exe", "conhost.exe"):
            check(not self.prefix.running(exe), f"{exe} already runs in the prefix")
        self.desk = Desk()
        self.consoles = ConsoleWatch(self.prefix)

    def fresh_start(self):
        # Names the program sets for its children, already in its own environment in other
        # letter cases: each child must see one entry per name, with the program's value.
        self.start_program([], dict(OVERRIDDEN, KELMOT_NO_BROWSER="1"))
        self.token = self.page_token()
        self.expect_status(setupDone=False, running=False, windows=True, version=VERSION,
                           problem="", backups=0, dataDir=self.data_win)
        check(os.path.isdir(self.data), f"the data folder {self.data} was not made")
        check(self.messages() == [f"Kelmot Server {VERSION} starting (data {self.data_win})"],
              f"program log after a fresh start: {self.messages()}")
        check(not os.path.exists(self.data_file("config.json")), "config.json exists before setup")
        for exe in ("caddy.exe", "python.exe"):
            check(not self.prefix.running(exe), f"{exe} runs before setup")

    def browser(self):
        # A second copy started without --background, as from the Start menu while the first
        # runs: it opens the first copy's console in the browser and ends, also when
        # KELMOT_NO_BROWSER is set.
        copy = self.start_copy([], {"KELMOT_NO_BROWSER": "1"})
        try:
            status = copy.wait(timeout=120)
        except subprocess.TimeoutExpired:
            raise Failed("the second copy did not end within 120s")
        check(status == 0, f"the second copy ended with {status}, not 0")
        want = [f"http://127.0.0.1:{ADMIN_PORT}/"]
        wait_for(lambda: self.opened_urls() == [want], 60,
                 f"the browser is opened once at {want[0]} (opened: {self.opened_urls()})")
        check(self.program.poll() is None, "the first copy ended")

    def failed_setup(self):
        # The box stores the organizer's account and then fails: setup must say so, stop the
        # box and remove what it stored, so that the retry starts on an empty folder.
        refusal = os.path.join(self.app, "python", "refuse-accounts.txt")
        with open(refusal, "w", encoding="utf-8") as f:
            f.write(REFUSAL_TEXT + "\n")
        try:
            code, answer = self.post("/api/setup", SETUP)
        finally:
            os.remove(refusal)
        want = f"The organizer's account wasn't made (/api/users: {REFUSAL_TEXT}). Try again."
        check(code == 400 and answer == {"error": want}, f"the failed setup answered {code} {answer}")
        check(not os.path.exists(self.data_file("data")),
              f"the data folder is still there after the failed setup: "
              f"{os.listdir(self.data_file('data')) if os.path.isdir(self.data_file('data')) else ''}")
        wait_for(lambda: not self.prefix.running("python.exe"), 30,
                 "the box is stopped after the failed setup")
        check(not answers(BOX_PORT), "something still serves the box's port")
        self.expect_status(setupDone=False, running=False, problem="")
        check(not os.path.exists(self.data_file("config.json")), "config.json after a failed setup")
        check(len(self.script_calls("box.py")) == 1, "the box was not started once for the setup")

    def setup(self):
        code, answer = self.post("/api/setup", SETUP)
        check(code == 200 and answer == {"ok": True}, f"setup answered {code} {answer}")
        self.expect_status(setupDone=True, running=True, organizer=ORGANIZER, problem="",
                           mode="home", reports=False)
        cfg = self.config()
        want = {"setupDone": True, "mode": "home", "reports": False, "organizer": ORGANIZER,
                "keepAwake": True, "startAtLogin": True}
        check(all(cfg.get(k) == v for k, v in want.items()), f"config.json after setup: {cfg}")
        check(read(self.data_file("Caddyfile")) == caddyfile(False, self.desk.origin),
              "the Caddyfile after setup:\n" + read(self.data_file("Caddyfile")))

        # How the interpreter was started for the family server, this time and the failed one.
        boxes = self.script_calls("box.py")
        check(len(boxes) == 2, f"the box was started {len(boxes)} times: {boxes}")
        for box in boxes:
            self.check_interpreter_call(box, "box.py", self.data_win, {
                "BOX_DATA": self.data_win + "\\data", "BOX_PORT": BOX_PORT,
                "BOX_HOST": "127.0.0.1", "PYTHONUTF8": "1"})
        # The box started on an empty folder: the half-made account of the failed setup went.
        code, _, body = request(BOX_PORT, "GET", "/api/server")
        check(code == 200 and json.loads(body)["accounts"] == 1,
              f"the box holds other than one account: {body}")
        # Setup turned start at sign-in on, and lifted the mark that had switched it off. The
        # sign-in worker writes the entry after the answer, so the mark goes soon after it.
        wait_for(lambda: self.prefix.reg_value(APPROVED_KEY, "Kelmot Server") is None, 60,
                 "the mark that switched start at sign-in off goes after setup")

        # The box keeps its data in data\box.db: the organizer and the family group, and no
        # password in the clear.
        db = read(self.data_file("data", "box.db"))
        check(ORGANIZER in db and "\tFamily\t" in db, f"box.db lacks the organizer or group: {db}")
        check("session\t" in db, "box.db holds no session: the organizer never signed in")
        serving = f"box: serving on 127.0.0.1:{BOX_PORT}, data in {self.data_win}\\data"
        box_log = read(self.data_file("logs", "box.log")).splitlines()
        check(box_log[:3] == [serving, "GET /api/server 200", "POST /api/users 500"] and
              box_log.count(serving) == 2, f"box.log after the failed setup: {box_log}")
        this = box_log[len(box_log) - 1 - box_log[::-1].index(serving):]
        check(this[:4] == [serving, "GET /api/server 200", "POST /api/users 200",
                           "POST /api/session 200"] and "POST /api/groups 200" in this,
              f"box.log after setup: {box_log}")

        # The first backup, started by the setup.
        wait_for(lambda: self.status()["backups"] == 1, 60, "the first backup is counted")
        copies = os.listdir(self.data_file("backups"))
        check(len(copies) == 1 and COPY_NAME.match(copies[0]), f"backups: {copies}")
        backups = self.script_calls("backup.py")
        check(len(backups) == 1, f"backup.py ran {len(backups)} times")
        self.check_interpreter_call(backups[0], "backup.py", self.app_win, {
            "BACKUP_DB": self.data_win + "\\data\\box.db",
            "BACKUP_DIR": self.data_win + "\\backups", "PYTHONUTF8": "1"})

    def check_interpreter_call(self, call, script, cwd, extra, app=None):
        app = app or self.app_win
        argv = call["argv"]
        check(argv[0] == app + "\\python\\python.exe" and argv[1] == "-I" and
              argv[-1] == app + "\\" + script,
              f"{script} was started as {argv}")
        self.check_hidden(call, script)
        options = argv[2:-1]
        # UTF-8 mode: PYTHONUTF8 in the environment is ignored under -I.
        check(options == ["-X", "utf8"], f"{script}: interpreter options {options}, not -X utf8")
        while options:
            check(options[0].startswith("-"), f"{script}: not an interpreter option in {argv}")
            options = options[2:] if options[0] == "-X" else options[1:]
        check(call["cwd"].rstrip("\\") == cwd, f"{script} ran in {call['cwd']}, not {cwd}")
        env = {}
        for entry in call["env"]:
            name, _, value = entry.partition("=")
            env.setdefault(name.upper(), []).append(value)
        for name, value in extra.items():
            check(env.get(name) == [value], f"{script}: {name} is {env.get(name)}, not {value}")
        # The program's own environment is passed on.
        check(env.get("KELMOT_DATA") == [self.data_win], f"{script}: KELMOT_DATA not passed on")

    def phones_port(self):
        wait_for(lambda: request("8082", "GET", "/api/server", timeout=5)[0] == 200, 90,
                 "http://127.0.0.1:8082/api/server answers through Caddy")
        for port in ("8082", "8096"):
            code, headers, body = request(port, "GET", "/api/server")
            check(code == 200 and json.loads(body)["name"] == "Kelmot family server (stand-in)",
                  f":{port}/api/server answered {code} {body}")
            code, headers, body = request(port, "GET", "/")
            check(code == 200 and body == FRONT_PAGE and
                  headers.get("content-type") == "text/plain; charset=utf-8",
                  f":{port}/ answered {code} {headers.get('content-type')} {body!r}")
        for path in ("/report", "/stats"):
            code, _, body = request("8096", "POST", path, "{}",
                                    {"Content-Type": "application/json"})
            check(code == 403 and body == REFUSAL, f":8096{path} answered {code} {body!r}")
        check(not self.desk.seen, f"reports reached the desk while off: {self.desk.seen}")
        self.one_caddy()
        # How caddy.exe was started, as the shim in front of the real one recorded it.
        calls = self.caddy_calls()
        check(len(calls) == 1, f"caddy.exe was started {len(calls)} times")
        self.check_caddy_call(calls[0])
        # Windows Caddy was given its own folder for its state.
        wait_for(lambda: os.path.exists(self.data_file("caddy", "caddy", "autosave.json")), 30,
                 "Caddy keeps its state in the data folder's caddy folder")

    def check_caddy_call(self, call, app=None):
        app = app or self.app_win
        caddyfile_win = self.data_win + "\\Caddyfile"
        want = [app + "\\caddy.exe", "run", "--config", caddyfile_win, "--adapter", "caddyfile"]
        check(call["argv"] == want, f"caddy.exe was started as {call['argv']}, not {want}")
        # Paths with blanks quoted, the rest as is: the command line Windows was given.
        line = f'"{app}\\caddy.exe" run --config "{caddyfile_win}" --adapter caddyfile'
        check(call["commandLine"] == line,
              f"caddy.exe's command line is {call['commandLine']!r}, not {line!r}")
        env = {}
        for entry in call["env"]:
            name, _, value = entry.partition("=")
            env.setdefault(name.upper(), []).append(value)
        folder = self.data_win + "\\caddy"
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"):
            check(env.get(name) == [folder], f"caddy.exe: {name} is {env.get(name)}, not {folder}")
        check(env.get("KELMOT_DATA") == [self.data_win], "caddy.exe: KELMOT_DATA not passed on")
        check(call["cwd"].rstrip("\\") == self.data_win,
              f"caddy.exe ran in {call['cwd']}, not {self.data_win}")
        self.check_hidden(call, "caddy.exe")

    def back_up_now(self, app=None):
        before = self.status()["backups"]
        code, answer = self.post("/api/backup", {})
        check(code == 200 and answer.get("ok") is True and COPY_NAME.match(answer.get("file", "")),
              f"backup answered {code} {answer}")
        check(os.path.isfile(self.data_file("backups", answer["file"])),
              f"{answer['file']} is not in backups")
        check(read(self.data_file("backups", answer["file"])) ==
              read(self.data_file("data", "box.db")), "the copy differs from box.db")
        self.expect_status(backups=before + 1)
        self.check_interpreter_call(self.script_calls("backup.py", app)[-1], "backup.py",
                                    app or self.app_win, {
                                        "BACKUP_DB": self.data_win + "\\data\\box.db",
                                        "BACKUP_DIR": self.data_win + "\\backups",
                                        "PYTHONUTF8": "1"}, app)

    def file_manager(self):
        # The data folder reaches the file manager (Wine's explorer.exe, which runs on without
        # a display) as one argument, blanks and all.
        code, answer = self.post("/api/folder", {})
        check(code == 200 and answer == {"ok": True}, f"folder answered {code} {answer}")

        def shown():
            for pid, argv in self.prefix.processes():
                args = [a for a in argv if a]
                if args[0].rsplit("\\", 1)[-1].lower() == "explorer.exe" and "/desktop" not in args:
                    return pid, args
            return None
        pid, args = wait_for(shown, 60, "explorer.exe is started with the data folder")
        check(args[1:] == [self.data_win], f"the file manager was started as {args}")
        os.kill(pid, signal.SIGKILL)

    def reports(self):
        for on in (True, False):
            old = self.one_caddy()
            code, answer = self.post("/api/set", {"reports": on})
            check(code == 200 and answer == {"ok": True}, f"set reports {on}: {code} {answer}")
            check(read(self.data_file("Caddyfile")) == caddyfile(on, self.desk.origin),
                  f"the Caddyfile with reports {on}:\n" + read(self.data_file("Caddyfile")))
            check(self.config()["reports"] is on, f"config.json reports is not {on}")
            self.expect_status(reports=on, running=True)
            seen = len(self.desk.seen)
            if on:
                def forwarded():
                    code, _, body = request("8096", "POST", "/report", '{"what":"crash"}',
                                            {"Content-Type": "application/json",
                                             "X-Forwarded-For": "10.1.2.3"})
                    return code == 200 and body == "desk: noted\n"
                wait_for(forwarded, 60, "/report on :8096 reaches the desk")
                got = self.desk.seen[seen]
                check(got["path"] == "/cloud/desk/report" and got["body"] == '{"what":"crash"}',
                      f"the desk got {got}")
                names = {k.lower() for k in got["headers"]}
                check(not names & {"x-forwarded-for", "x-forwarded-host", "x-real-ip"},
                      f"the desk saw the family's addresses: {got['headers']}")
            else:
                wait_for(lambda: request("8096", "POST", "/report", "{}",
                                         {"Content-Type": "application/json"})[:3:2] ==
                         (403, REFUSAL), 60, "/report on :8096 is refused again")
                check(len(self.desk.seen) == seen, "a report reached the desk while off")
            now = self.one_caddy()
            check(now[0] != old[0] and now[1] != old[1],
                  f"caddy.exe was not started again (pids {old} and {now})")

    def start_at_sign_in(self, app=None):
        want = f"\"{app or self.app_win}\\kelmot-server.exe\" --background"

        def value():
            return self.prefix.reg_value(RUN_KEY, "Kelmot Server")

        # Setup wrote the entry, the setting being on by default.
        if app is None:
            check(value() == want, f"after setup the Run value is {value()!r}, not {want!r}")
        for on in ((False, True) if app is None else (True,)):
            # Switched off in Task Manager meanwhile: the console's switch must lift that mark
            # when it turns start at sign-in on, and leave none behind when it turns it off.
            code, text = self.prefix.reg("add", APPROVED_KEY, "/v", "Kelmot Server", "/t",
                                         "REG_BINARY", "/d", SWITCHED_OFF, "/f")
            check(code == 0, f"reg add of the switched-off mark failed: {text}")
            code, answer = self.post("/api/set", {"startAtLogin": on})
            check(code == 200 and answer == {"ok": True}, f"set startAtLogin {on}: {answer}")
            wait_for(lambda: (value() == want) == on, 60, f"the Run value is there: {on}")
            wait_for(lambda: self.prefix.reg_value(APPROVED_KEY, "Kelmot Server") is None, 60,
                     f"the switched-off mark is removed when start at sign-in turns {on}")
            check(self.config()["startAtLogin"] is on, f"config.json startAtLogin is not {on}")
            self.expect_status(startAtLogin=on)
        check(not any(m.startswith("start at sign-in:") for m in self.messages()),
              f"a sign-in entry failure was logged: {self.messages()}")

    def health(self):
        """The health answer's checks, by id."""
        code, _, body = request(ADMIN_PORT, "GET", "/api/health", timeout=60)
        check(code == 200, f"/api/health answered {code}: {body}")
        return {c["id"]: c for c in json.loads(body)["checks"]}

    def netsh_calls(self):
        path = os.path.join(self.prefix.drive_c, "windows", "system32", "netsh-calls.txt")
        return read(path).splitlines() if os.path.exists(path) else []

    def netsh_windows(self):
        """How each netsh call was asked to show its window: "flags show-state"."""
        path = os.path.join(self.prefix.drive_c, "windows", "system32", "netsh-windows.txt")
        return read(path).splitlines() if os.path.exists(path) else []

    def windows_checks(self):
        # The checks only Windows can answer, against Wine's own answers: its network list
        # calls every network public, its firewall answers no profile question, and the
        # switched-off mark of Task Manager is Windows' registry's own.
        subprocess.run(["ip", "link", "add", HOME_LINK, "type", "veth", "peer", "name",
                        HOME_LINK + "p"], check=True, timeout=30)
        try:
            subprocess.run(["ip", "addr", "add", HOME_ADDRESS + "/24", "dev", HOME_LINK],
                           check=True, timeout=30)
            for link in (HOME_LINK, HOME_LINK + "p"):
                subprocess.run(["ip", "link", "set", link, "up"], check=True, timeout=30)
            self.windows_checks_on_a_home_network()
        finally:
            subprocess.run(["ip", "link", "del", HOME_LINK], timeout=30)

    def windows_checks_on_a_home_network(self):
        checks = wait_for(lambda: (lambda c: c if c.get("network-profile", {}).get("ok") is False
                                   else None)(self.health()), 60,
                          f"network-profile names the home network of {HOME_ADDRESS}")
        for name in ("firewall", "network-profile", "sign-in", "power"):
            check(name in checks, f"the health answer lacks {name}: {checks}")
        profile = checks["network-profile"]
        check(profile["fix"] == "allow-public" and HOME_ADDRESS in profile["text"] and
              "as public" in profile["text"], f"network-profile: {profile}")
        # Wine's firewall cannot say: that is no alarm.
        firewall = checks["firewall"]
        check(firewall["ok"] is None and firewall["fix"] == "", f"firewall: {firewall}")
        check(checks["sign-in"]["ok"] is True, f"sign-in after setup: {checks['sign-in']}")
        check(checks["power"]["ok"] is not False, f"power on this machine: {checks['power']}")
        print(f"e2e: power says {checks['power']}", flush=True)

        # allow-public reaches netsh in system32, elevated through the shell, with exactly our
        # rule's change. (Wine's shell has no consent prompt: "runas" starts it as it is.)
        before = len(self.netsh_calls())
        code, answer = self.post("/api/fix", {"id": "allow-public"})
        check(code == 200 and answer == {"ok": True}, f"allow-public answered {code} {answer}")
        calls = self.netsh_calls()[before:]
        check(len(calls) == 1, f"netsh was called {len(calls)} times: {calls}")
        program, _, rest = calls[0].partition(" ")
        check(program.strip('"').lower() == NETSH.lower() and rest.strip() == ALLOW_PUBLIC,
              f"netsh was called as {calls[0]!r}")
        # The shell starts it as asked: hidden. (There is no CREATE_NO_WINDOW for a start
        # through the shell, so Wine gives it a console host that is not headless; Windows
        # honours the hidden show state for its console window.)
        flags, show = (int(n) for n in self.netsh_windows()[before].split())
        check(flags & STARTF_USESHOWWINDOW and show == SW_HIDE,
              f"netsh was not started hidden: flags {flags:#x}, show state {show}")
        self.consoles.elevated = (self.consoles.step, 1)

        # add-rule writes no second rule where the firewall does not list its rules.
        code, answer = self.post("/api/fix", {"id": "add-rule"})
        check(code == 400 and "none was added" in answer.get("error", ""),
              f"add-rule answered {code} {answer}")
        check(len(self.netsh_calls()) == before + 1, "add-rule called netsh")

        # open-network-settings asks the shell for Windows' own page; Wine has none to open.
        code, answer = self.post("/api/fix", {"id": "open-network-settings"})
        print(f"e2e: open-network-settings under Wine answered {code} {answer}", flush=True)
        check(code == 200 or "Network & internet" in answer.get("error", ""),
              f"open-network-settings answered {code} {answer}")

        # Switched off in Task Manager: sign-in says so, and its fix lifts the mark.
        code, text = self.prefix.reg("add", APPROVED_KEY, "/v", "Kelmot Server", "/t",
                                     "REG_BINARY", "/d", SWITCHED_OFF, "/f")
        check(code == 0, f"reg add of the switched-off mark failed: {text}")
        sign_in = self.health()["sign-in"]
        check(sign_in["ok"] is False and sign_in["fix"] == "restore-sign-in" and
              "switched off" in sign_in["text"], f"sign-in with the mark: {sign_in}")
        code, answer = self.post("/api/fix", {"id": "restore-sign-in"})
        check(code == 200 and answer == {"ok": True}, f"restore-sign-in answered {code} {answer}")
        check(self.prefix.reg_value(APPROVED_KEY, "Kelmot Server") is None,
              "the switched-off mark is still there after restore-sign-in")
        want = f"\"{self.app_win}\\kelmot-server.exe\" --background"
        check(self.prefix.reg_value(RUN_KEY, "Kelmot Server") == want,
              "the Run value after restore-sign-in is "
              f"{self.prefix.reg_value(RUN_KEY, 'Kelmot Server')!r}")
        check(self.health()["sign-in"]["ok"] is True, "sign-in is not well after its fix")

    def caddy_ended(self):
        # The shim in front of Caddy ended from outside: Caddy, in the same job, must go with
        # it, and the supervisor starts both again.
        shim, real = self.one_caddy()
        calls = self.caddy_calls()
        before = len(self.messages())
        r = subprocess.run(["wine", self.args.end_process, str(calls[-1]["pid"]), "1"],
                           capture_output=True, timeout=120)
        check(r.returncode == 0, f"end-process failed: {r.stdout!r} {r.stderr!r}")
        wait_for(lambda: real not in self.real_caddies(), 30,
                 "the real Caddy ends with the shim that started it")
        line = wait_for(lambda: next((m for m in self.messages()[before:]
                                      if m.startswith("caddy stopped (")), None), 30,
                        "the restart line of caddy")
        check(line == "caddy stopped (exit status 1); starting it again in 1s",
              f"the restart line reads {line!r}")
        wait_for(lambda: len(self.caddy_calls()) == len(calls) + 1, 30, "caddy.exe started again")
        now = self.one_caddy()
        check(now[0] != shim and now[1] != real, f"no new caddy.exe: {now}")
        self.check_caddy_call(self.caddy_calls()[-1])
        wait_for(lambda: request("8082", "GET", "/api/server")[0] == 200, 60,
                 "the phones' port answers through the new Caddy")

    def box_killed(self):
        boxes = self.prefix.running("python.exe")
        check(len(boxes) == 1, f"not exactly one python.exe: {self.prefix.processes()}")
        calls = self.script_calls("box.py")
        before = len(self.messages())
        # Ended from outside by its Windows process id, which the stand-in recorded, with the
        # code of a console program whose window was closed.
        asked = time.time()
        r = subprocess.run(["wine", self.args.end_process, str(calls[-1]["pid"]), "0xC000013A"],
                           capture_output=True, timeout=120)
        check(r.returncode == 0, f"end-process failed: {r.stdout!r} {r.stderr!r}")
        line = wait_for(lambda: next((m for m in self.messages()[before:]
                                      if m.startswith("box stopped (")), None), 30,
                        "the restart line of the box")
        check(line == "box stopped (exit status 0xc000013a); starting it again in 1s",
              f"the restart line reads {line!r}")
        wait_for(lambda: len(self.script_calls("box.py")) == len(calls) + 1, 30,
                 "the box is started again")
        # Not before the backoff of 1 second had passed: the end came after `asked`. The
        # stand-in's clock is the same one, read to the millisecond.
        waited = self.script_calls("box.py")[-1]["unixMs"] / 1000 - asked
        check(waited >= 0.999, f"the box was started again {waited:.3f}s after it was ended")
        wait_for(lambda: request("8082", "GET", "/api/server")[0] == 200, 60,
                 "the phones' port reaches the box started again")
        check(len(self.prefix.running("python.exe")) == 1, "not exactly one python.exe")
        serving = f"box: serving on 127.0.0.1:{BOX_PORT}, data in {self.data_win}\\data"
        box_log = read(self.data_file("logs", "box.log")).splitlines()
        check(box_log.count(serving) == 3, f"box.log after the restart: {box_log}")
        self.expect_status(running=True, problem="")
        # The records name the box started again, which alone runs, so that a later run can
        # find it; and the Caddy that runs.
        new_box = self.script_calls("box.py")[-1]["pid"]
        wait_for(lambda: self.children_record().get("box") == new_box, 30,
                 f"children.json names the new box {new_box}")
        records = self.children_record()
        check(records.get("caddy") == self.caddy_calls()[-1]["pid"],
              f"children.json names caddy {records.get('caddy')}, "
              f"not {self.caddy_calls()[-1]['pid']}")

    def program_killed(self):
        # kelmot-server.exe ended from outside (Task Manager, a crash) while its children run:
        # the next start must end what it left, say so, and run one box and one Caddy.
        boxes = self.prefix.running("python.exe")
        shim, real = self.one_caddy()
        check(len(boxes) == 1, f"not exactly one python.exe: {boxes}")
        old_box = self.script_calls("box.py")[-1]
        old_caddy = self.caddy_calls()[-1]
        program_pid = old_box["parentPid"]
        check(program_pid and old_caddy["parentPid"] == program_pid,
              f"the box and caddy.exe have other parents: {program_pid}, {old_caddy['parentPid']}")
        before = len(self.messages())
        r = subprocess.run(["wine", self.args.end_process, str(program_pid), "1"],
                           capture_output=True, timeout=120)
        check(r.returncode == 0, f"end-process failed: {r.stdout!r} {r.stderr!r}")
        self.wait_exit(60)
        # Nothing ends them meanwhile: the service runs on without its supervisor.
        check(self.prefix.running("python.exe") == boxes and real in self.real_caddies(),
              "the children ended with the program")

        self.start_program(["--background"], {})
        self.token = self.page_token()
        self.expect_status(setupDone=True, running=True, problem="")
        later = self.messages()[before:]
        for name, pid in (("box", old_box["pid"]), ("caddy", old_caddy["pid"])):
            line = f"{name} from an earlier run ended (process {pid})"
            check(line in later, f"the log does not say {line!r}: {later}")
        check(not any(p in boxes for p in self.prefix.running("python.exe")) and
              real not in self.real_caddies() and
              shim not in self.prefix.running_at(self.app_win + "\\caddy.exe"),
              "a child of the killed run still runs")
        wait_for(lambda: len(self.prefix.running("python.exe")) == 1, 30, "one python.exe")
        self.one_caddy()
        wait_for(lambda: request("8082", "GET", "/api/server")[0] == 200, 60,
                 "the phones' port answers after the start")
        new_box = self.script_calls("box.py")[-1]["pid"]
        check(new_box != old_box["pid"], "the box was not started again")
        wait_for(lambda: self.children_record().get("box") == new_box, 30,
                 f"children.json names the new box {new_box}")

    def quit(self):
        code, answer = self.post("/api/quit", {})
        check(code == 200 and answer == {"ok": True}, f"quit answered {code} {answer}")
        status = self.wait_exit(60)
        check(status == 0, f"kelmot-server.exe ended with {status} after quit, not 0")
        wait_for(lambda: not self.prefix.running("caddy.exe") and
                 not self.prefix.running("python.exe"), 30,
                 "no caddy.exe and no python.exe left in the prefix")
        check(not answers("8082") and not answers(BOX_PORT), "something still serves")
        # The program log holds only what this run was expected to write: start lines, the
        # cleared problem line of a start, the box's restart, and Caddy's restarts, which may
        # come when a new Caddy is started before the ended one has let go of its ports.
        expected = re.compile(
            rf"Kelmot Server {re.escape(VERSION)} starting \(data {re.escape(self.data_win)}\)|"
            r"problem: |"
            rf"problem: {re.escape(BOX_DID_NOT_START)}|"
            r"box stopped \(exit status 0xc000013a\); starting it again in 1s|"
            r"(box|caddy) from an earlier run ended \(process \d+\)|"
            r"caddy stopped \(exit status \d+\); starting it again in \d+s|"
            # Wine has no settings page for the network to open.
            r"/api/fix: Windows' network settings did not open\. .* \(open "
            r"ms-settings:network-status: .*\)|"
            # Wine makes no power requests; the thread's execution state holds the computer
            # awake instead, and the log says so once per run.
            + NO_POWER_REQUEST)
        odd = [m for m in self.messages() if not expected.fullmatch(m)]
        check(not odd, f"unexpected program log lines: {odd}")

    def second_start(self):
        # The set-up installation copied to C:\Program Files, as installed for everyone, and
        # started as the sign-in entry starts it, with a family server that takes 12 s before
        # it listens: long enough that the start is seen to wait for it, and well within the 30 s
        # of tries it is given however long Wine takes to start the interpreter on a busy machine.
        app = self.shared_app_win
        shutil.copytree(self.app, self.prefix.linux(app))
        for name in ("calls.jsonl",):
            os.remove(os.path.join(self.prefix.linux(app), "python", name))
        os.remove(os.path.join(self.prefix.linux(app), "caddy.calls.jsonl"))
        delay = os.path.join(self.prefix.linux(app), "python", "listen-delay.txt")
        with open(delay, "w", encoding="utf-8") as f:
            f.write("12\n")
        before = len(self.messages())
        started = time.monotonic()
        self.start_program(["--background"], {}, app)
        self.token = self.page_token()
        # The console is served once the start has finished, so the wait shows in its first
        # answer.
        took = time.monotonic() - started
        check(took >= 12, f"the console answered {took:.1f}s after the start, before the box")
        self.expect_status(setupDone=True, running=True, organizer=ORGANIZER, problem="",
                           reports=False, startAtLogin=True)
        check(self.status()["backups"] >= 2, "the copies of the first run are not counted")
        later = self.messages()[before:]
        check(later[:2] == [f"Kelmot Server {VERSION} starting (data {self.data_win})",
                            "problem: "], f"program log of the second start: {later}")
        check(len(self.script_calls("box.py", app)) == 1, "the box was not started once")
        self.check_interpreter_call(self.script_calls("box.py", app)[0], "box.py", self.data_win,
                                    {"BOX_PORT": BOX_PORT}, app)
        wait_for(lambda: request("8082", "GET", "/api/server")[0] == 200, 90,
                 "the phones' port answers after the second start")
        # The box found its data again in the folder with the non-ASCII name.
        code, _, body = request("8082", "GET", "/api/server")
        check(json.loads(body)["accounts"] == 1, f"the box started again with {body}")
        self.one_caddy(app)
        self.check_caddy_call(self.caddy_calls(app)[-1], app)
        self.back_up_now(app)
        # The entry now names this copy.
        self.start_at_sign_in(app)
        code, answer = self.post("/api/setup", SETUP)
        check(code == 400 and answer == {"error": "Kelmot Server is already set up"},
              f"a second setup answered {code} {answer}")
        self.quit()

    def slow_box(self):
        # A family server that takes 120 s before it listens is past the probe, which gives it
        # 60 tries half a second apart (30 s, and longer when each try is slow): the start ends
        # with the problem line, and the console says so. The quit ends the box in its wait, so
        # the long delay costs the run nothing.
        app = self.shared_app_win
        with open(os.path.join(self.prefix.linux(app), "python", "listen-delay.txt"), "w",
                  encoding="utf-8") as f:
            f.write("120\n")
        before = len(self.messages())
        self.start_program(["--background"], {}, app)
        self.token = self.page_token()
        self.expect_status(setupDone=True, problem=BOX_DID_NOT_START)
        later = self.messages()[before:]
        check(f"problem: {BOX_DID_NOT_START}" in later, f"the program log: {later}")
        self.quit()

    def hidden_windows(self):
        self.consoles.stop()
        seen = self.consoles.seen
        check(seen, "no console host was seen: the watch saw nothing")
        shown = {pid: (argv, self.consoles.steps.get(pid)) for pid, argv in seen.items()
                 if "--headless" not in argv}
        # Wine's console hosts of the elevated starts, and no more than one each.
        step, count = self.consoles.elevated
        of_step = [pid for pid, (_, s) in shown.items() if s == step]
        if len(of_step) <= count:
            for pid in of_step:
                del shown[pid]
        check(not shown, f"console hosts with a window (and the step they came in): {shown}")
        print(f"e2e: {len(seen)} console hosts seen, all headless", flush=True)

    def no_secrets(self):
        for folder, _, files in os.walk(self.data):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    text = f.read()
                check(PASSWORD.encode() not in text, f"the password is in {path}")
                check(self.token.encode() not in text, f"the console token is in {path}")

    # ---- the whole run

    def end_everything(self):
        if self.consoles:
            self.consoles.stop()
        for p in self.started:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        # Whatever the program left in the prefix (Caddy, the stand-in) ends with its server.
        subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        if self.http_handler:
            self.prefix.reg("add", HTTP_HANDLER_KEY, "/ve", "/d", self.http_handler, "/f")
            subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        if self.desk:
            self.desk.close()

    def dump(self):
        for name in (("logs", "kelmot-server.log"), ("logs", "box.log"), ("logs", "caddy.log"),
                     ("Caddyfile",), ("config.json",)):
            path = self.data_file(*name)
            if os.path.exists(path):
                text = read(path)
                print(f"--- {os.path.join(*name)} (last 60 lines)")
                print("\n".join(text.splitlines()[-60:]))
        for i in range(1, self.outputs + 1):
            path = os.path.join(self.work, f"wine-output-{i}.txt")
            if os.path.exists(path):
                print(f"--- wine output {i}")
                print("\n".join(read(path).splitlines()[-30:]))
        print("--- processes in the prefix")
        for pid, argv in self.prefix.processes():
            print(pid, " ".join(argv))

    def go(self):
        steps = [
            ("lay out the application and data folders", self.lay_out),
            ("fresh start", self.fresh_start),
            ("a second copy opens the browser", self.browser),
            ("a setup the box fails", self.failed_setup),
            ("setup in home mode", self.setup),
            ("the phones' port through caddy.exe", self.phones_port),
            ("back up now", self.back_up_now),
            ("the data folder in the file manager", self.file_manager),
            ("reports on and off", self.reports),
            ("start at sign-in off and on", self.start_at_sign_in),
            ("the checks only Windows can answer, and their fixes", self.windows_checks),
            ("caddy.exe ended from outside", self.caddy_ended),
            ("the box killed from outside", self.box_killed),
            ("kelmot-server.exe killed from outside", self.program_killed),
            ("quit", self.quit),
            ("no secret on disk", self.no_secrets),
            ("second start, from Program Files, with a slow box", self.second_start),
            ("a box too slow to start", self.slow_box),
            ("every console host headless", self.hidden_windows),
        ]
        return run_steps("e2e", steps, self.dump, self.end_everything, self.starting)

    def starting(self, name):
        """Tells the console watch the step under way, so that it can say where a console
        host came up."""
        if self.consoles:
            self.consoles.step = name


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="kelmot-server.exe")
    parser.add_argument("--python", required=True, help="the interpreter stand-in's .exe")
    parser.add_argument("--end-process", required=True, help="end-process.exe")
    parser.add_argument("--shim", required=True, help="recording-shim.exe")
    parser.add_argument("--open-url", required=True, help="open-url.exe (the shim, windowed)")
    parser.add_argument("--caddy", required=True, help="caddy.exe for Windows")
    parser.add_argument("--demo", required=True, help="the folder with box.py and backup.py")
    parser.add_argument("--work", required=True, help="a folder for the run's own files")
    args = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        sys.exit("e2e: WINEPREFIX must be set")
    # A stop from outside still ends what the run started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return Run(args).go()


if __name__ == "__main__":
    sys.exit(main())
