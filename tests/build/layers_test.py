#!/usr/bin/env python3
"""Checks that no include in src/ runs back up a layer.

The folders of src/ are layers, bottom up: log, runtime, wire, stats; report,
walker, bouncer; engine (with its driver folders), metrics; app. A file may
include its own folder and any folder of a lower layer, never one of its own
layer or above. Prints each include that breaks this and exits 1.

Usage: layers_test.py SOURCE_DIR
"""

import pathlib
import re
import sys

LAYERS = {
    "log": 0, "runtime": 1, "wire": 2, "stats": 3, "report": 4,
    "walker": 5, "bouncer": 5, "engine": 6, "metrics": 6, "app": 7,
}
INCLUDE = re.compile(r'^#include "([a-z_]+)/', re.M)


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print("usage: layers_test.py SOURCE_DIR (the directory that holds src/)", file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1]) / "src"
    if not src.is_dir():
        print(f"layers_test.py: {src} is not a directory", file=sys.stderr)
        return 2
    broken = []
    unknown = []
    for path in sorted(src.rglob("*.[ch]pp")):
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            unknown.append(str(path))
            continue
        for target in INCLUDE.findall(path.read_text()):
            if target == folder:
                continue
            if target not in LAYERS or LAYERS[target] >= LAYERS[folder]:
                broken.append(f"{path.relative_to(src)} includes {target}/")
    for line in unknown:
        print(f"{line}: not in a layer folder")
    for line in broken:
        print(line)
    return 1 if broken or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
