#!/usr/bin/env bash
# The final metrics file (--metrics-file) as the real servers take it: a
# walker of a plain --duration run writes it whole; node_exporter's textfile
# collector serves it without an error, with the summary's totals; and the
# same file pushed as it is to a Pushgateway is served there under the job
# and instance it was pushed to. Each server is skipped when not installed
# (Debian: prometheus-node-exporter, prometheus-pushgateway).
# Usage: metrics_file_test.sh SOURCE_DIR BRINDEL_EXE
set -uo pipefail

src=$1 exe=$2
source "$src/tests/package/lib.sh"
node_exporter=$(command -v prometheus-node-exporter || command -v node_exporter || true)
pushgateway=$(command -v prometheus-pushgateway || command -v pushgateway || true)
[[ -n $node_exporter || -n $pushgateway ]] || skip "neither prometheus-node-exporter nor prometheus-pushgateway is installed"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
free_tcp_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# GET (or PUT with a body from a file) at a URL: the body, or nothing.
http() {
    python3 - "$@" <<'PY'
import sys, urllib.request
url = sys.argv[1]
data = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else None
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(url, data=data, method="PUT" if data is not None else "GET")
try:
    print(opener.open(req, timeout=5).read().decode(), end="")
except OSError as e:
    sys.exit(str(e))
PY
}
# The value of the sample NAME{LABELS...} on a page: LABELS is a regex of the labels' text.
value_of() {
    if [[ -z $3 ]]; then grep -E "^$2 " <<<"$1"; else grep -E "^$2\\{$3\\} " <<<"$1"; fi | awk '{ print $2 }' | head -n1
}

base=$(free_udp_ports 2)
key=$((RANDOM * 32768 + RANDOM))
"$exe" -s -k "$key" -p "$base" -n 2 127.0.0.1 >/dev/null 2>"$work/bouncer.err" &
pids+=($!)
wait_for_line "$work/bouncer.err" 'Starting server' 60 || fail "the bouncer did not start"
mkdir -p "$work/textfile"
"$exe" -k "$key" -p "$base" -n 2 -c parallel --rate 200 --duration 1 -t textfile \
    --metrics-file "$work/textfile/brindel-walker.prom" --summary "$work/summary.json" 127.0.0.1 \
    >/dev/null 2>"$work/walker.err"
expect_eq "walker exit status" 0 "$?"
expect_eq "only the file in its directory, no temporary one" "brindel-walker.prom" "$(ls -A "$work/textfile")"
sent=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["totals"]["pkts_sent"])' "$work/summary.json")
received=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["totals"]["pkts_rcvd"])' "$work/summary.json")
labels='role="walker",tag="textfile"'
expect_eq "the file's tracers sent = the summary's" "$sent" \
    "$(value_of "$(cat "$work/textfile/brindel-walker.prom")" brindel_walker_tracers_sent_total "$labels")"

if [[ -n $node_exporter ]]; then
    port=$(free_tcp_port)
    "$node_exporter" --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$work/textfile" >"$work/node.out" 2>"$work/node.err" &
    pids+=($!)
    page=
    for _ in $(seq 100); do page=$(http "http://127.0.0.1:$port/metrics" 2>/dev/null) && [[ -n $page ]] && break; sleep 0.1; done
    expect_eq "node_exporter: no textfile scrape error" 0 "$(value_of "$page" node_textfile_scrape_error '')"
    expect_eq "node_exporter: tracers sent = the summary's" "$sent" \
        "$(value_of "$page" brindel_walker_tracers_sent_total "$labels")"
    expect_eq "node_exporter: tracers received = the summary's" "$received" \
        "$(value_of "$page" brindel_walker_tracers_received_total "$labels")"
    expect_match "node_exporter: the round-trip histogram" '^brindel_walker_rtt_seconds_count\{role="walker",tag="textfile"\} [1-9]' \
        "$(grep '^brindel_walker_rtt_seconds_count' <<<"$page")"
else
    echo "note: prometheus-node-exporter is not installed; its part is skipped"
fi

if [[ -n $pushgateway ]]; then
    port=$(free_tcp_port)
    "$pushgateway" --web.listen-address="127.0.0.1:$port" >"$work/push.out" 2>"$work/push.err" &
    pids+=($!)
    for _ in $(seq 100); do http "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 && break; sleep 0.1; done
    if http "http://127.0.0.1:$port/metrics/job/brindel/instance/walker-1" "$work/textfile/brindel-walker.prom" \
        >"$work/push.answer" 2>&1; then pass; else fail "the Pushgateway refused the file: $(cat "$work/push.answer")"; fi
    page=$(http "http://127.0.0.1:$port/metrics")
    expect_eq "Pushgateway: tracers sent = the summary's" "$sent" \
        "$(value_of "$page" brindel_walker_tracers_sent_total 'instance="walker-1",job="brindel",role="walker",tag="textfile"')"
else
    echo "note: prometheus-pushgateway is not installed; its part is skipped"
fi
finish
