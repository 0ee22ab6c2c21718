"""Copies the demo family server's database for Kelmot Server.

Environment:

  BACKUP_DB   the database to copy (box.db)
  BACKUP_DIR  the folder for the copies (made when missing)

Makes a consistent copy with SQLite's online backup, named box-YYYYMMDD-HHMMSS.db after the
local time, keeps the newest 7 copies and deletes older ones, and prints the copy's name. On
failure it prints the reason and ends with status 1. Run outside UTF-8 mode (without "-X utf8")
it says so first.
"""

import os
import re
import sqlite3
import sys
import time

KEEP = 7
COPY_NAME = re.compile(r"^box-.*\.db$")


def fail(reason):
    print(reason, flush=True)
    return 1


def copy_name(folder):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    name = f"box-{stamp}.db"
    n = 2
    while os.path.exists(os.path.join(folder, name)):
        name = f"box-{stamp}-{n}.db"
        n += 1
    return name


def prune(folder):
    copies = []
    for entry in os.scandir(folder):
        if entry.is_file(follow_symlinks=False) and COPY_NAME.match(entry.name):
            copies.append((entry.stat().st_mtime_ns, entry.name))
    copies.sort(reverse=True)
    for _, name in copies[KEEP:]:
        os.remove(os.path.join(folder, name))


def main():
    if not sys.flags.utf8_mode:
        # Outside UTF-8 mode a folder name with letters outside the system's code page comes out
        # garbled, or stops the script, on Windows; say so where the family sees the result.
        print("backup: warning: utf8_mode 0 (start the interpreter with -X utf8)", flush=True)
    source = os.environ.get("BACKUP_DB")
    folder = os.environ.get("BACKUP_DIR")
    if not source or not folder:
        return fail("BACKUP_DB and BACKUP_DIR must be set")
    if not os.path.isfile(source):
        return fail(f"there is no database at {source} yet")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    name = copy_name(folder)
    final = os.path.join(folder, name)
    partial = final + ".part"
    try:
        # The copy is made under a name that no reader counts, and appears whole or not at all.
        os.close(os.open(partial, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600))
        src = sqlite3.connect(source)
        dst = sqlite3.connect(partial)
        try:
            with dst:
                src.backup(dst)
        finally:
            dst.close()
            src.close()
        os.replace(partial, final)
    except (OSError, sqlite3.Error) as e:
        try:
            os.remove(partial)
        except OSError:
            pass
        return fail(f"the copy failed: {e}")
    prune(folder)
    print(name, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
