#!/usr/bin/env bash
# The walker's own host refuses its sends: in a network namespace of its own
# (loopback only), the walker walks a bouncer on ports 6400-6409 while the
# namespace's nftables output chain drops `udp dport 6407`, so that every
# send to 6407 fails with EPERM. The verdict block and the summary must say
# that the walker's own host refused them, with the error, rather than call
# the port unused without a word; the other ports stay open.
#
# Usage: own_host_refusal_test.sh BRINDEL. Exit 77 (skipped) without root,
# ip, nft or network namespaces.
set -uo pipefail

brindel=${1:?usage: own_host_refusal_test.sh BRINDEL}
prog=own_host_refusal
usage_text="usage: own_host_refusal_test.sh BRINDEL"
# shellcheck source=../../lab/lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../lab/lib.sh"
require_root_ip_nft
command -v python3 >/dev/null || cannot_run "python3 not found"
require_netns "brohr$$" nft

out_dir=$(mktemp -d)
remove_at_teardown "$out_dir"
catch_exit_and_signals
ns=brohr$$
setup_ns "$ns"
ip netns exec "$ns" nft -f - <<'NFT'
table inet own_host {
  counter refused { }
  chain output {
    type filter hook output priority 0; policy accept;
    udp dport 6407 counter name refused drop
  }
}
NFT

key=$(random_key)
start_in "$ns" 60 "$out_dir/bouncer.out" "$out_dir/bouncer.err" \
  "$brindel" -s -k "$key" -p 6400 -n 10 -m json 127.0.0.1
bouncer=$started_pid
wait_until 10 udp_bound "$ns" 6409 || { echo "$prog: FAIL: the bouncer did not bind 6400-6409"; cat "$out_dir/bouncer.err"; exit 1; }

start_in "$ns" 60 "$out_dir/walker.out" "$out_dir/walker.err" \
  env NO_COLOR=1 "$brindel" -k "$key" -p 6400 -n 10 -c parallel --duration 3 --summary "$out_dir/summary.json" 127.0.0.1
walker=$started_pid
wait_end "$walker" 40
walker_status=$end_status
stop_with "$bouncer" INT 10

failures=0
fail() { echo "$prog: FAIL: $*"; failures=$((failures + 1)); }
[ -s "$out_dir/summary.json" ] || fail "no summary (walker status $walker_status)"
refused=$(nft_counter "$ns" own_host refused)
[ "${refused:-0}" -gt 0 ] || fail "the output chain's drop saw no send to 6407"
line="  6407 unused: the walker's own host refused every send (EPERM: Operation not permitted)"
grep -qxF "$line" "$out_dir/walker.err" || fail "no verdict line '$line'"
grep -qxF "  6400-6406,6408-6409 open" "$out_dir/walker.err" || fail "the other ports are not open"
python3 - "$out_dir/summary.json" <<'PY' || fail "the summary does not say so"
import json, sys
doc = json.load(open(sys.argv[1]))
ports = {p["port"]: p for p in doc["ports"]}
refused = ports[6407]
errors = refused.get("send_errors")
assert errors is not None, refused
assert errors["errno"] == "EPERM" and errors["error"] == "Operation not permitted", errors
assert errors["by_this_host"] is True and errors["count"] == refused["sent"] > 0, errors
assert refused["rcvd"] == refused["lost"] == 0, refused
assert all("send_errors" not in p for n, p in ports.items() if n != 6407), ports
PY
if [ "$failures" -ne 0 ]; then
  echo "--- walker's standard error"
  cat "$out_dir/walker.err"
  exit 1
fi
echo "$prog: passed"
