#!/usr/bin/env bash
# brindel-plot on a real run: a bouncer and a walker on loopback for a bounded
# time, their JSON report lines and the walker's summary drawn as PNG and SVG,
# each checked to be a whole image; then a short capacity search, whose
# picture must have the ramp panel. Exit 77 when matplotlib is missing.
# Usage: plot_live_test.sh BRINDEL PLOT PYTHON3
set -euo pipefail
brindel=$1 plot=$2 python=$3
"$python" -c 'import matplotlib' 2>/dev/null || { echo "python3-matplotlib is missing"; exit 77; }

work=$(mktemp -d)
bouncer_pid=
cleanup() { [ -n "$bouncer_pid" ] && kill "$bouncer_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

port=$("$python" - <<'PY'
import socket
for base in range(24000, 60000, 53):
    try:
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
        for i, s in enumerate(socks):
            s.bind(("127.0.0.1", base + i))
        print(base)
        break
    except OSError:
        pass
    finally:
        for s in socks:
            s.close()
PY
)
"$brindel" -s -k 77 -p "$port" -n 4 -m json -i 200 --duration 30 127.0.0.1 >"$work/bouncer.jsonl" 2>"$work/bouncer.err" &
bouncer_pid=$!
"$brindel" -k 77 -p "$port" -n 8 -c parallel -m json -i 200 -t live --duration 2 --summary "$work/summary.json" \
  127.0.0.1 >"$work/walker.jsonl" 2>"$work/walker.err"
# At most two steps of four sessions; shorter reply deadlines keep the steps short.
"$brindel" -k 77 -p "$port" -n 8 -m json -i 200 --find-capacity --step-sessions 4 --timeout 500 \
  --step-seconds 1.5 127.0.0.1 >"$work/capacity.jsonl" 2>"$work/capacity.err"
kill -INT "$bouncer_pid"
wait "$bouncer_pid"
bouncer_pid=

"$python" "$plot" --summary "$work/summary.json" -o "$work/run.png" "$work/walker.jsonl"
"$python" "$plot" -o "$work/bouncer.svg" "$work/bouncer.jsonl"
"$python" "$plot" -o "$work/capacity.svg" "$work/capacity.jsonl"
"$python" - "$work/run.png" "$work/bouncer.svg" "$work/capacity.svg" <<'PY'
import struct, sys, zlib
import xml.etree.ElementTree as ET
png = open(sys.argv[1], "rb").read()
assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
at, kinds = 8, []
while at < len(png):
    length, kind = struct.unpack(">I4s", png[at:at + 8])
    data = png[at + 8:at + 8 + length]
    crc, = struct.unpack(">I", png[at + 8 + length:at + 12 + length])
    assert zlib.crc32(kind + data) == crc, f"bad CRC in {kind}"
    kinds.append(kind)
    at += 12 + length
assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND", kinds
root = ET.parse(sys.argv[2]).getroot()
assert root.tag.endswith("svg"), root.tag
texts = ["".join(t.itertext()) for t in ET.parse(sys.argv[3]).getroot().iter("{http://www.w3.org/2000/svg}text")]
# A loaded machine may end the search at its first step; the panel is there either way.
ramp = [t for t in texts if t.startswith("The flows search, ")]
assert ramp, f"no ramp panel among {texts}"
print("plot of a real run: PNG and SVG are whole images; the capacity search has its ramp:", ramp[0])
PY
