# Sourced by the package tests: counting checks, waiting for a line, and
# finding free UDP ports. A script that sources it ends with `finish`, which
# prints the "N passed, N failed" line and gives the exit status.

failures=0
passes=0
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
pass() { passes=$((passes + 1)); }
expect_eq() { # WHAT EXPECTED GOT
    if [[ $2 == "$3" ]]; then pass; else fail "$1"$'\n'"  expected: $2"$'\n'"  got:      $3"; fi
}
expect_match() { # WHAT EXTENDED_REGEX GOT
    if [[ $3 =~ $2 ]]; then pass; else fail "$1"$'\n'"  expected to match: $2"$'\n'"  got: $3"; fi
}
finish() {
    printf '%d passed, %d failed\n' "$passes" "$failures"
    ((failures == 0))
}
skip() { echo "$*; skipping"; exit 77; }

# wait_for_line FILE EXTENDED_REGEX [SECONDS]: waits until FILE has a line
# that matches, or gives up after SECONDS (default 60); status 1 then.
wait_for_line() {
    local deadline=$((SECONDS + ${3:-60}))
    until grep -qE -- "$2" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# free_udp_ports COUNT: prints a base port from which COUNT UDP ports are free
# on 127.0.0.1 now. It starts at a random place, so that suites running side
# by side seldom reach for the same range.
free_udp_ports() {
    python3 - "$1" <<'PY'
import random, socket, sys
count = int(sys.argv[1])
start = random.randrange(20000, 50000)
for base in range(start, 60000, 37):
    socks = []
    try:
        for i in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(s)
            s.bind(("127.0.0.1", base + i))
        print(base)
        break
    except OSError:
        pass
    finally:
        for s in socks:
            s.close()
PY
}

# json_field LINE NAME: the number NAME of a JSON report line.
json_field() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" <<<"$1"; }
