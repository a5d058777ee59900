#!/usr/bin/env bash
# The Prometheus examples of packaging/prometheus: promtool accepts the
# configuration (with its file-based and DNS discovery and its targets file)
# and the rules; the rules sum two walkers as computed by hand
# (fixture/brindel-rules-test.yml); every metric they read is on a real
# walker's /metrics page; and the README shows the same queries.
# Usage: prometheus_test.sh SOURCE_DIR BRINDEL_EXE
set -uo pipefail

src=$1 exe=$2
source "$src/tests/package/lib.sh"
command -v promtool >/dev/null || skip "promtool (Debian: prometheus) is not installed"

work=$(mktemp -d)
bouncer_pid=
walker_pid=
cleanup() {
    for pid in $walker_pid $bouncer_pid; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
cp "$src"/packaging/prometheus/* "$src/tests/package/fixture/brindel-rules-test.yml" "$work/"

# check NAME COMMAND...: the command succeeds; its output is shown on failure.
check() {
    local name=$1 said
    shift
    if said=$(cd "$work" && "$@" 2>&1); then pass; else fail "$name"$'\n'"$said"; fi
}
check "promtool check config prometheus.yml" promtool check config prometheus.yml
check "promtool check rules brindel-rules.yml" promtool check rules brindel-rules.yml
check "promtool test rules" promtool test rules brindel-rules-test.yml
# The targets file is read, not only named: a broken one fails the check.
cp "$work/walkers.yml" "$work/walkers.yml.good"
printf -- '- targets: [192.0.2.11:9464\n' >"$work/walkers.yml"
if (cd "$work" && promtool check config prometheus.yml >/dev/null 2>&1); then
    fail "promtool check config accepts a broken walkers.yml"
else
    pass
fi
mv "$work/walkers.yml.good" "$work/walkers.yml"

# The queries as the rules write them, and the metrics they read.
exprs=$(sed -n 's/^ *expr: //p' "$work/brindel-rules.yml")
expect_eq "number of queries" 13 "$(wc -l <<<"$exprs")"
while IFS= read -r expr; do
    if grep -qxF -- "$expr" "$src/README.md"; then pass; else fail "README.md does not show the query: $expr"; fi
done <<<"$exprs"
names=$(grep -oE 'brindel_[a-z_]+' <<<"$exprs" | sort -u)

base=$(free_udp_ports 2)
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key=$((RANDOM * 32768 + RANDOM))
"$exe" -s -k "$key" -p "$base" -n 2 127.0.0.1 >/dev/null 2>"$work/bouncer.err" &
bouncer_pid=$!
wait_for_line "$work/bouncer.err" 'Starting server' 60 || fail "the bouncer did not start"
"$exe" -k "$key" -p "$base" -n 2 --rate 100 --duration 60 --metrics "127.0.0.1:$metrics_port" 127.0.0.1 \
    >/dev/null 2>"$work/walker.err" &
walker_pid=$!
# The page, once the walker has sent a tracer (bounded: 60 s).
page=
deadline=$((SECONDS + 60))
while ((SECONDS < deadline)); do
    page=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
        "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null) && grep -qE '^brindel_walker_tracers_sent_total\{.*\} [1-9]' <<<"$page" && break
    sleep 0.2
done
kill -INT "$walker_pid"
wait "$walker_pid" 2>/dev/null
# A capacity search's families are on the page of a walker that runs one.
search_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$exe" -k "$key" -p "$base" -n 2 --find-capacity --step-sessions 1 --metrics "127.0.0.1:$search_port" \
    --metrics-linger 0 127.0.0.1 >/dev/null 2>"$work/search.err" &
walker_pid=$!
search_page=
deadline=$((SECONDS + 60))
while ((SECONDS < deadline)); do
    search_page=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
        "http://127.0.0.1:$search_port/metrics" 2>/dev/null) && grep -q '^brindel_walker_capacity_flows_held' <<<"$search_page" && break
    sleep 0.2
done
for name in $names; do
    if [[ $name == *capacity* ]]; then
        if grep -qE "^$name(\\{| )" <<<"$search_page"; then pass; else fail "a searching walker's /metrics page has no $name"; fi
    elif grep -qE "^$name(\\{| )" <<<"$page"; then pass; else fail "a walker's /metrics page has no $name"; fi
done
kill -INT "$walker_pid" "$bouncer_pid"
wait "$walker_pid" "$bouncer_pid" 2>/dev/null
walker_pid= bouncer_pid=

finish
