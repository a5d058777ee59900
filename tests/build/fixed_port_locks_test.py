#!/usr/bin/env python3
"""The ctest entries of the gtest cases that take a fixed port: each case is
registered exactly once per engine and each entry holds the port's
RESOURCE_LOCK, so that the entries take turns and none of them finds the port
taken by the other and skips.

Usage: fixed_port_locks_test.py CTEST BUILD_DIR ENGINES LOCK CASE...
(ENGINES separated by ';')."""

import json
import subprocess
import sys


def main() -> int:
    ctest, build, engines, lock, *cases = sys.argv[1:]
    shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    entries = json.loads(shown.stdout)["tests"]
    failures = []
    for case in cases:
        for engine in engines.split(";"):
            name = f"{case}.{engine}"
            found = [e for e in entries if e["name"] == name]
            if len(found) != 1:
                failures.append(f"{name}: registered {len(found)} times, not once")
                continue
            locks = [v for p in found[0].get("properties", []) if p["name"] == "RESOURCE_LOCK" for v in p["value"]]
            if lock not in locks:
                failures.append(f"{name}: holds no RESOURCE_LOCK {lock} (holds {locks})")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"fixed port locks: ok ({len(cases)} case(s))")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
