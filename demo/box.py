"""A small family server for trying Kelmot Server out and for its tests.

It serves the part of the family-server interface that Kelmot Server itself uses, over HTTP on
the loopback interface only, and keeps its data in an SQLite database, box.db, in its data
folder. Its environment:

  BOX_DATA    the data folder (made when missing)
  BOX_PORT    the TCP port to listen on
  BOX_HOST    the address to listen on; only a loopback address is accepted

Requests:

  GET  /api/server    who this is (any answer tells Kelmot Server the box is up)
  POST /api/users     JSON {"email", "name", "password"}: makes an account
  POST /api/session   form email=...&password=...: signs in, sets the cookie "session"
  POST /api/groups    JSON {"name"}, with the session cookie: makes a group
  GET  /api/groups    with the session cookie: the groups the user belongs to

Failures are answered with a short plain-text reason and a 4xx status.
"""

import hashlib
import hmac
import http.cookies
import http.server
import ipaddress
import json
import os
import platform
import secrets
import socket
import sqlite3
import sys
import threading
import time
import urllib.parse

VERSION = "demo-1"
MAX_BODY = 64 * 1024
SESSION_SECONDS = 30 * 24 * 3600
# PBKDF2-HMAC-SHA256 work factor for password hashes.
HASH_ROUNDS = 200_000

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id INTEGER NOT NULL REFERENCES users(id),
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS members (
  group_id INTEGER NOT NULL REFERENCES groups(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  PRIMARY KEY (group_id, user_id)
);
"""


class Failure(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def hash_password(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, HASH_ROUNDS)


def token_hash(token):
    # Session tokens are kept only as their hash, so a copy of the database signs nobody in.
    return hashlib.sha256(token.encode("ascii")).digest()


class Store:
    """The database. Each request opens its own connection; writes are serialized."""

    def __init__(self, path):
        self.path = path
        self.write_lock = threading.Lock()
        with self.connect() as db:
            db.executescript(SCHEMA)

    def connect(self):
        db = sqlite3.connect(self.path, timeout=10)
        db.execute("PRAGMA foreign_keys = ON")
        return db

    def count_users(self):
        with self.connect() as db:
            return db.execute("SELECT COUNT(*) FROM users").fetchone()[0]

    def add_user(self, email, name, password):
        salt = secrets.token_bytes(16)
        digest = hash_password(password, salt)
        with self.write_lock, self.connect() as db:
            try:
                cur = db.execute(
                    "INSERT INTO users (email, name, salt, hash, created) VALUES (?, ?, ?, ?, ?)",
                    (email, name, salt, digest, int(time.time())),
                )
            except sqlite3.IntegrityError:
                raise Failure(409, "an account with this email already exists")
            return cur.lastrowid

    def sign_in(self, email, password):
        with self.connect() as db:
            row = db.execute("SELECT id, salt, hash FROM users WHERE email = ?", (email,)).fetchone()
        if row is None:
            # Spend the same effort as for a known email, so the answer's timing says nothing.
            hash_password(password, b"\0" * 16)
            raise Failure(401, "wrong email or password")
        user_id, salt, digest = row
        if not hmac.compare_digest(hash_password(password, salt), digest):
            raise Failure(401, "wrong email or password")
        token = secrets.token_urlsafe(32)
        with self.write_lock, self.connect() as db:
            db.execute(
                "INSERT INTO sessions (token_hash, user_id, expires) VALUES (?, ?, ?)",
                (token_hash(token), user_id, int(time.time()) + SESSION_SECONDS),
            )
        return token

    def user_for(self, token):
        if not token:
            return None
        with self.connect() as db:
            row = db.execute(
                "SELECT user_id FROM sessions WHERE token_hash = ? AND expires > ?",
                (token_hash(token), int(time.time())),
            ).fetchone()
        return row[0] if row else None

    def add_group(self, name, owner_id):
        with self.write_lock, self.connect() as db:
            cur = db.execute(
                "INSERT INTO groups (name, owner_id, created) VALUES (?, ?, ?)",
                (name, owner_id, int(time.time())),
            )
            db.execute("INSERT INTO members (group_id, user_id) VALUES (?, ?)", (cur.lastrowid, owner_id))
            return cur.lastrowid

    def groups_of(self, user_id):
        with self.connect() as db:
            rows = db.execute(
                "SELECT g.id, g.name FROM groups g JOIN members m ON m.group_id = g.id"
                " WHERE m.user_id = ? ORDER BY g.id",
                (user_id,),
            ).fetchall()
        return [{"id": r[0], "name": r[1]} for r in rows]


def text_field(obj, key, limit=500):
    value = obj.get(key)
    if not isinstance(value, str):
        raise Failure(400, f"{key} is missing")
    if len(value) > limit:
        raise Failure(400, f"{key} is too long")
    return value


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "KelmotDemoBox/" + VERSION
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stdout.write("%s %s\n" % (self.log_date_time_string(), fmt % args))
        sys.stdout.flush()

    # ---- plumbing

    def answer(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def answer_json(self, value, headers=()):
        self.answer(200, json.dumps(value), headers=headers)

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise Failure(400, "bad Content-Length")
        if length < 0:
            raise Failure(400, "bad Content-Length")
        if length > MAX_BODY:
            raise Failure(413, "request too large")
        return self.rfile.read(length)

    def json_body(self):
        if self.headers.get_content_type() != "application/json":
            raise Failure(415, "expected application/json")
        try:
            value = json.loads(self.read_body().decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Failure(400, "the body is not JSON")
        if not isinstance(value, dict):
            raise Failure(400, "the body is not a JSON object")
        return value

    def form_body(self):
        if self.headers.get_content_type() != "application/x-www-form-urlencoded":
            raise Failure(415, "expected a form")
        try:
            text = self.read_body().decode("utf-8")
        except UnicodeDecodeError:
            raise Failure(400, "the form is not UTF-8")
        return {k: v[-1] for k, v in urllib.parse.parse_qs(text, keep_blank_values=True).items()}

    def session_user(self):
        cookies = http.cookies.SimpleCookie()
        try:
            cookies.load(self.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            pass
        morsel = cookies.get("session")
        user_id = self.server.store.user_for(morsel.value if morsel else "")
        if user_id is None:
            raise Failure(401, "sign in first")
        return user_id

    def dispatch(self, routes):
        path = urllib.parse.urlsplit(self.path).path
        handler = routes.get(path)
        try:
            if handler is None:
                raise Failure(404, "not found")
            handler()
        except Failure as f:
            # The request's body may be unread; the connection cannot carry another request.
            self.close_connection = True
            self.answer(f.status, f.reason + "\n", "text/plain; charset=utf-8")

    def do_GET(self):
        self.dispatch({"/api/server": self.get_server, "/api/groups": self.get_groups})

    def do_POST(self):
        self.dispatch({
            "/api/users": self.post_users,
            "/api/session": self.post_session,
            "/api/groups": self.post_groups,
        })

    # ---- endpoints

    def get_server(self):
        self.answer_json({"name": "Kelmot family server (demo)", "version": VERSION,
                          "accounts": self.server.store.count_users()})

    def post_users(self):
        body = self.json_body()
        email = text_field(body, "email").strip().lower()
        name = text_field(body, "name").strip()
        password = text_field(body, "password", limit=1000)
        if "@" not in email:
            raise Failure(400, "email is not an email address")
        if not name:
            raise Failure(400, "name is missing")
        if len(password) < 8:
            raise Failure(400, "the password must have at least 8 characters")
        user_id = self.server.store.add_user(email, name, password)
        self.answer_json({"id": user_id, "email": email, "name": name})

    def post_session(self):
        form = self.form_body()
        email = form.get("email", "").strip().lower()
        password = form.get("password", "")
        token = self.server.store.sign_in(email, password)
        cookie = f"session={token}; Path=/; HttpOnly; SameSite=Strict; Max-Age={SESSION_SECONDS}"
        self.answer_json({"ok": True}, headers=[("Set-Cookie", cookie)])

    def post_groups(self):
        user_id = self.session_user()
        name = text_field(self.json_body(), "name", limit=200).strip()
        if not name:
            raise Failure(400, "name is missing")
        group_id = self.server.store.add_group(name, user_id)
        self.answer_json({"id": group_id, "name": name})

    def get_groups(self):
        self.answer_json(self.server.store.groups_of(self.session_user()))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # On Linux this only lets a restarted box bind over connections of its last run that
    # linger in TIME_WAIT; a second listener on the port is still refused.
    allow_reuse_address = True


def loopback_host(host):
    if host == "localhost":
        return "127.0.0.1"
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    return None


def main():
    data = os.environ.get("BOX_DATA")
    port = os.environ.get("BOX_PORT")
    host = loopback_host(os.environ.get("BOX_HOST") or "127.0.0.1")
    if not data or not port or not port.isdigit():
        print("box: BOX_DATA and BOX_PORT must be set", flush=True)
        return 2
    if host is None:
        print("box: BOX_HOST must be a loopback address", flush=True)
        return 2
    # Kelmot Server starts the interpreter with "-X utf8"; the line shows that it took effect.
    print(f"box: Python {platform.python_version()}, utf8_mode {sys.flags.utf8_mode}", flush=True)
    os.makedirs(data, mode=0o700, exist_ok=True)
    db_path = os.path.join(data, "box.db")
    if not os.path.exists(db_path):
        os.close(os.open(db_path, os.O_CREAT | os.O_WRONLY, 0o600))
    store = Store(db_path)
    if ":" in host:
        Server.address_family = socket.AF_INET6
    server = Server((host, int(port)), Handler)
    server.store = store
    print(f"box: serving on {host}:{port}, data in {data}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
