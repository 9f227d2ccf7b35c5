#!/usr/bin/env python3
"""Fills the digests and sizes of the fixed entries of data/required.json from a known-good game copy.

    python3 tools/fill-required.py GAME_DIR [DOCUMENT]

The fixed entries are the executable and the engine libraries (".exe" and ".dll"); data and text files
stay presence-only. Every fixed file must be present as a regular file in GAME_DIR, otherwise nothing is
written. The order of the entries and the folder list are kept.
"""
import hashlib
import json
import os
import sys


def is_fixed(path):
    return path.lower().endswith((".exe", ".dll"))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def render(doc):
    lines = [
        "    {\"path\": %s, \"sha256\": %s, \"size\": %s}"
        % (json.dumps(e["path"]), json.dumps(e.get("sha256")), json.dumps(e.get("size")))
        for e in doc["required"]
    ]
    return (
        "{\n  \"v\": %s,\n  \"required\": [\n%s\n  ],\n  \"required_dirs\": %s\n}\n"
        % (json.dumps(doc.get("v", 2)), ",\n".join(lines), json.dumps(doc.get("required_dirs", [])))
    )


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    game = argv[1]
    target = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(__file__), "..", "data", "required.json")
    with open(target, encoding="utf-8") as f:
        doc = json.load(f)
    missing = []
    filled = 0
    for entry in doc["required"]:
        if not is_fixed(entry["path"]):
            continue
        src = os.path.join(game, *entry["path"].split("/"))
        if not os.path.isfile(src):
            missing.append(entry["path"])
            continue
        entry["sha256"] = digest(src)
        entry["size"] = os.path.getsize(src)
        filled += 1
    if missing:
        print("not in the known-good copy, nothing written: " + ", ".join(missing), file=sys.stderr)
        return 1
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(render(doc))
    os.replace(tmp, target)
    print("filled %d fixed entries in %s" % (filled, target))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
