#!/usr/bin/env python3
"""Turns a home the launcher has started in once into a signed-in player's home, for tools/bench/start-loop.sh.

Usage: start-loop-seed.py HOME GATEWAY

The page's saved record ("qv.save" in the web engine's local storage of the app origin) gets a session at GATEWAY
(host:port on loopback) with its token still in the record, the form an older page wrote: the next start moves the
token into the keyring, and every later one reads it from there. The launcher must not be running.
"""
import json
import pathlib
import sqlite3
import sys


def main() -> int:
    home = pathlib.Path(sys.argv[1])
    gateway = sys.argv[2]
    stores = sorted(home.rglob("*.localstorage"))
    if not stores:
        print(f"no local storage under {home}", file=sys.stderr)
        return 1
    seeded = 0
    for store in stores:
        db = sqlite3.connect(store)
        try:
            row = db.execute("SELECT value FROM ItemTable WHERE key = ?", ("qv.save",)).fetchone()
            if row is None:
                continue
            value = row[0]
            utf16 = isinstance(value, bytes)
            record = json.loads(value.decode("utf-16-le") if utf16 else value)
            record["session"] = {"name": "Looper", "server": gateway, "token": "loop-token"}
            record.setdefault("settings", {})["server"] = gateway
            text = json.dumps(record)
            db.execute("UPDATE ItemTable SET value = ? WHERE key = ?",
                       (text.encode("utf-16-le") if utf16 else text, "qv.save"))
            db.commit()
            seeded += 1
        finally:
            db.close()
    if seeded == 0:
        print(f"no saved record in {', '.join(map(str, stores))}", file=sys.stderr)
        return 1
    print(f"seeded {seeded} record(s) for {gateway}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
