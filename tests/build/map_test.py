#!/usr/bin/env python3
"""Checks that README.md's map of src/ names every file stem in src/.

The map is the table under "How a datagram travels through `src/`": one
row per folder of src/ ("`walker/`"), each naming its modules in backticks
("`walker_session`"); a module in a driver folder (engine/epoll) belongs to
its top folder's row. Prints each folder with no row or more than one, and
each stem its row leaves out, and exits 1.

Usage: map_test.py SOURCE_DIR
"""

import pathlib
import re
import sys

HEADING = "## How a datagram travels through `src/`"
ROW = re.compile(r"^\| `([a-z_]+)/` \| (.*) \|$")


def rows_of(readme):
    text = readme.read_text()
    start = text.find(HEADING)
    if start < 0:
        return None
    rows = {}
    doubled = []
    for line in text[start:].splitlines()[1:]:
        if line.startswith("## "):
            break
        match = ROW.match(line)
        if not match:
            continue
        folder, holds = match.groups()
        if folder in rows:
            doubled.append(folder)
        rows[folder] = set(re.findall(r"`([a-z0-9_/.]+)`", holds))
    return rows, doubled


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    found = rows_of(root / "README.md")
    if found is None:
        print(f"README.md has no section {HEADING!r}")
        return 1
    rows, doubled = found
    faults = [f"{folder}/: more than one row" for folder in doubled]
    src = root / "src"
    stems = {}
    for path in sorted(src.rglob("*.[ch]pp")):
        folder = path.relative_to(src).parts[0]
        stems.setdefault(folder, set()).add(path.stem)
    for folder in sorted(stems):
        if folder not in rows:
            faults.append(f"{folder}/: no row")
            continue
        for stem in sorted(stems[folder] - rows[folder]):
            faults.append(f"{folder}/{stem}: not in its row")
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
