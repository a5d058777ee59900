#!/usr/bin/env bash
# `make demo`'s script against the built brindel: with its bouncer's ports
# held by another program it stops at once with the bouncer's error, and in
# a free range of 100 ports it runs its walker and prints both totals.
#
# Usage: demo_test.sh SOURCE_DIR BRINDEL. Exit 77 (skipped) without python3.
set -uo pipefail

src=${1:?usage: demo_test.sh SOURCE_DIR BRINDEL}
brindel=${2:?usage: demo_test.sh SOURCE_DIR BRINDEL}
command -v python3 >/dev/null || { echo "demo_test: skipped: python3 not found"; exit 77; }
out=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$out"' EXIT
failures=0
fail() { echo "demo_test: FAIL: $*"; failures=$((failures + 1)); }

# Holds a UDP port on 127.0.0.1 in a free range of 100 and prints the range's
# first port, then the port held, until killed.
python3 - >"$out/held" <<'PY' &
import socket, sys, time
for base in range(30000, 60000, 137):
    socks = []
    try:
        for p in range(base, base + 100):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", p))
            socks.append(s)
    except OSError:
        for s in socks: s.close()
        continue
    for s in socks[:50] + socks[51:]: s.close()
    print(base, base + 50, flush=True)
    time.sleep(120)
    sys.exit(0)
sys.exit(1)
PY
holder=$!
for _ in $(seq 100); do [ -s "$out/held" ] && break; sleep 0.1; done
read -r base held <"$out/held" || { echo "demo_test: no free range of 100 ports found"; exit 1; }

start=$SECONDS
DEMO_PORT=$base DEMO_SECONDS=2 timeout 30 bash "$src/scripts/demo" "$brindel" >"$out/held.txt" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "the demo succeeded though port $held was held"
[ "$status" -ne 124 ] || fail "the demo ran until its time ran out though its bouncer could not start"
grep -q "Failed to bind 127.0.0.1:$held: Address already in use" "$out/held.txt" ||
  fail "the bouncer's error is not shown"
grep -q "the demo stops" "$out/held.txt" || fail "the demo does not say it stops"
grep -q "Probing target" "$out/held.txt" && fail "a walker was started without a bouncer"
[ $((SECONDS - start)) -le 10 ] || fail "the demo took $((SECONDS - start)) s to stop"

kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; holder=""
DEMO_PORT=$base DEMO_SECONDS=2 timeout 60 bash "$src/scripts/demo" "$brindel" >"$out/free.txt" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the demo in a free range ended with status $status"
grep -q "^--- CTRL+C: totals since the start ---" "$out/free.txt" || fail "the demo printed no totals"
grep -q "^walker  | .*pkts_sent" "$out/free.txt" || fail "the walker printed no report line"

if [ "$failures" -gt 0 ]; then
  sed 's/^/  | /' "$out/held.txt" "$out/free.txt" | head -60
  exit 1
fi
echo "demo_test: ok"
