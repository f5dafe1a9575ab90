#!/usr/bin/env python3
"""Holds every #include of the driver and the simulator to the table under "## Include
rules" in docs/architecture.md, the one place the rules are written.

A file belongs to the first row whose Files name it (a folder ending in "/", or a
pattern such as Host/Firmware/Events.*); May include names rooms, or groups of rooms
from the Group | Rooms table beside it. A quoted include is found next to the file,
then from the top of the tree, then in Include/; if it lands in a row, that row must
be one the file's row may include. Where the last column says "no", a header of that
row may not bring in, itself or through the tree's headers it includes, the JSON or
TOML library (nlohmann/json_fwd.hpp names the type and is fine).

usage: check-includes.py [SOURCE_DIR]    exit 0: every include keeps to the table;
1: each include that breaks a rule is printed as FILE:LINE: what, and the rule;
2: the table cannot be read (stderr says why).
"""

import fnmatch
import os
import re
import sys

HEADING = "## Include rules"
COLUMNS = ("Room", "Files", "May include", "JSON or TOML library in its headers")
# Names the May include column may use for several rooms at once.
GROUP_COLUMNS = ("Group", "Rooms")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LIBRARY = re.compile(r"^(nlohmann/json\.hpp|toml\+\+/.*)$")
SOURCES = (".h", ".hpp", ".cpp", ".c", ".inc")


class TableError(Exception):
    pass


def read_tables(doc_path):
    """The tables under the heading, each a list of rows of cells, header row first."""
    with open(doc_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == HEADING)
    except StopIteration:
        raise TableError(f"{doc_path}: no \"{HEADING}\" heading")
    tables, rows = [], None
    for l in lines[start + 1:] + ["## "]:
        if l.startswith("|"):
            cells = [c.strip() for c in l.strip().strip("|").split("|")]
            if rows is None:
                rows = [cells]
            elif not all(set(c) <= set("-:") for c in cells):
                rows.append(cells)
            continue
        if rows is not None:
            tables.append(rows)
            rows = None
        if l.startswith("## "):
            return tables


def read_table(doc_path):
    tables = {tuple(t[0]): t[1:] for t in read_tables(doc_path)}
    if COLUMNS not in tables:
        raise TableError(f"{doc_path}: no table under \"{HEADING}\" with the columns {' | '.join(COLUMNS)}")
    groups = {}
    for cells in tables.get(GROUP_COLUMNS, []):
        groups[cells[0]] = [r.strip() for r in cells[1].split(",")]
    rooms = []
    for cells in tables[COLUMNS]:
        if len(cells) != len(COLUMNS):
            raise TableError(f"{doc_path}: row \"{' | '.join(cells)}\" has {len(cells)} cells, not {len(COLUMNS)}")
        name, files, may, library = cells
        patterns = re.findall(r"`([^`]+)`", files)
        if not patterns:
            raise TableError(f"{doc_path}: room {name} names no files (write them in backquotes)")
        allowed = []
        for m in ([] if may in ("", "-", "nothing") else [r.strip() for r in may.split(",")]):
            allowed += groups.get(m, [m])
        if library not in ("no", "allowed"):
            raise TableError(f"{doc_path}: room {name}: the last column is \"no\" or \"allowed\", not \"{library}\"")
        rooms.append({"name": name, "patterns": patterns, "may": allowed, "rule": may, "library": library == "allowed"})
    names = {r["name"] for r in rooms}
    for r in rooms:
        for m in r["may"]:
            if m not in names:
                raise TableError(f"{doc_path}: room {r['name']} may include \"{m}\", which is no room or group of the table")
    return rooms


def room_of(rooms, rel):
    for r in rooms:
        for p in r["patterns"]:
            if (p.endswith("/") and rel.startswith(p)) or fnmatch.fnmatchcase(rel, p):
                return r
    return None


_includes = {}


def includes(root, rel):
    """(line number, '<' or '"', name, the tree file it resolves to or None)"""
    if (root, rel) in _includes:
        return _includes[(root, rel)]
    out = []
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            target = None
            if kind == '"':
                for base in (os.path.dirname(rel), "", "Include"):
                    cand = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(os.path.join(root, cand)):
                        target = cand
                        break
                else:
                    target = os.path.normpath(name)
            out.append((n, kind, name, target))
    _includes[(root, rel)] = out
    return out


def library_chain(root, rel, seen=None):
    """The first JSON or TOML library header rel brings in: [(file, line, include)...]."""
    seen = set() if seen is None else seen
    seen.add(rel)
    for n, kind, name, target in includes(root, rel):
        if kind == "<" and LIBRARY.match(name):
            return [(rel, n, f"<{name}>")]
        if kind == '"' and target not in seen and os.path.isfile(os.path.join(root, target)):
            chain = library_chain(root, target, seen)
            if chain:
                return [(rel, n, f'"{name}"')] + chain
    return None


def library_breaches(root, rooms, rel, room):
    """Where the header rel brings in the library. A header it includes that is held to
    the same rule answers for itself, so that one breach is reported once."""
    out = []
    for n, kind, name, target in includes(root, rel):
        if kind == "<":
            chain = [(rel, n, f"<{name}>")] if LIBRARY.match(name) else None
        else:
            to = room_of(rooms, target)
            held = to is not None and not to["library"] and target.endswith((".h", ".hpp"))
            inner = None if held or not os.path.isfile(os.path.join(root, target)) else library_chain(root, target)
            chain = [(rel, n, f'"{name}"')] + inner if inner else None
        if chain:
            via = "".join(f", which brings in {c[2]} ({c[0]}:{c[1]})" for c in chain[1:])
            out.append(f"{rel}:{n}: includes {chain[0][2]}{via}; rule: a header of {room['name']} "
                       "includes no JSON or TOML library (nlohmann/json_fwd.hpp is fine)")
    return out


def check(root):
    rooms = read_table(os.path.join(root, "docs", "architecture.md"))
    problems = []
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        for fn in sorted(files):
            if not fn.endswith(SOURCES):
                continue
            rel = os.path.relpath(os.path.join(top, fn), root)
            room = room_of(rooms, rel)
            if room is None:
                continue
            for n, kind, name, target in includes(root, rel):
                if kind != '"':
                    continue
                to = room_of(rooms, target)
                if to is not None and to["name"] not in room["may"]:
                    problems.append(f"{rel}:{n}: includes {target} ({to['name']}); "
                                    f"rule: {room['name']} may include {room['rule'] or 'no room of the table'}")
            if not room["library"] and fn.endswith((".h", ".hpp")):
                problems += library_breaches(root, rooms, rel, room)
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    try:
        problems = check(root)
    except TableError as e:
        print(e, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the rules of docs/architecture.md ({HEADING[3:]})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
