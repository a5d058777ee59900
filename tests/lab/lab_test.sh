#!/usr/bin/env bash
# Runs the firewall lab against the built brindel: first the plumbing check
# (namespaces, forwarding, rulesets, with plain datagrams), then the quick
# scenarios (allow, drop, mix, mix-single, reject6, secondary, dnat, loop, ctcount, masquerade,
# masquerade-random, replydrop, requestdrop, filtering, dnatcheck, stateless;
# walkers of 4 s). On
# top of the lab's own checks it reads the JSON report lines that both sides
# left in the results directory: every line has the exact report layout, only
# the last one is the final totals line, and the periodic lines' counts add up
# to no more than those totals.
#
# Usage: lab_test.sh BRINDEL. Exit 77 (skipped) without root, ip, nft,
# python3 or network namespaces.
set -uo pipefail

brindel=${1:?usage: lab_test.sh BRINDEL}
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$here/../../lab/run
duration=4

skip() { echo "lab_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "ip (iproute2) not found"
command -v nft >/dev/null || skip "nft (nftables) not found"
command -v python3 >/dev/null || skip "python3 not found"
probe_ns=brlt$$
ip netns add "$probe_ns" 2>/dev/null || skip "cannot create a network namespace"
if ! ip netns exec "$probe_ns" nft list ruleset >/dev/null 2>&1; then
  ip netns del "$probe_ns"
  skip "nftables does not work in a network namespace"
fi
ip netns del "$probe_ns"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "lab_test: FAIL: $*"; failures=$((failures + 1)); }

bash "$lab" --plumbing -s allow,drop,mix,mix-single,reject6,secondary,dnat,loop,ctcount,masquerade,masquerade-random,replydrop,requestdrop,filtering,dnatcheck,stateless \
  -o "$out/plumbing"
status=$?
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || { echo "lab_test: FAIL: plumbing check (status $status)"; exit 1; }

bash "$lab" --quick -d "$duration" -o "$out/quick" "$brindel"
status=$?
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || fail "lab scenarios (status $status)"

ts='"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?Z"'
num='(0|[1-9][0-9]*)'
# The counts, which the periodic lines split between them, and the line's
# other members in their order ("final" is the one flag).
walker_keys=(pkts_sent pkts_rcvd pkts_lost send_error recv_error icmp_unreachable)
# shellcheck disable=SC2034 # read through check_side's nameref
walker_rest=(local_drops rtt_p50_us rtt_p99_us rtt_max_us interval_ms final sessions flows_attempted flows_answered
  flows_never_answered late)
bouncer_keys=(pkts_rcvd pkts_sent invalid_key decode_error recv_error send_error)
# shellcheck disable=SC2034 # read through check_side's nameref
bouncer_rest=(loop_dropped local_drops interval_ms final held_refused held_dropped)

layout() {
  local tag=$1 re key
  shift
  re="^\\{$ts,\"tag\":\"$tag\""
  for key in "$@"; do
    if [ "$key" = final ]; then re+=",\"final\":(true|false)"; else re+=",\"$key\":$num"; fi
  done
  echo "$re\\}\$"
}

field() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" <<<"$1"; }

# Checks one side's report lines: layout, number of periodic lines, and that
# the periodic deltas sum to at most the totals, field by field.
check_side() {
  local scenario=$1 side=$2 min_lines=$3 max_lines=$4 rest=$5
  shift 5
  local file=$out/quick/$scenario/$side.jsonl re lines key line total sum
  local -n others=$rest
  re=$(layout "$scenario" "$@" "${others[@]}")
  if [ ! -s "$file" ]; then fail "$scenario $side: no report lines"; return; fi
  while IFS= read -r line; do
    [[ "$line" =~ $re ]] || fail "$scenario $side: line does not have the report layout: $line"
  done <"$file"
  lines=$(($(wc -l <"$file") - 1))
  if [ "$lines" -lt "$min_lines" ] || [ "$lines" -gt "$max_lines" ]; then
    fail "$scenario $side: $lines periodic lines, expected $min_lines..$max_lines"
  fi
  local last
  last=$(tail -n1 "$file")
  [[ "$last" == *'"final":true'* ]] || fail "$scenario $side: the last line is not the totals line: $last"
  while IFS= read -r line; do
    [[ "$line" == *'"final":false'* ]] || fail "$scenario $side: a periodic line marked final: $line"
  done < <(head -n -1 "$file")
  for key in "$@"; do
    total=$(field "$last" "$key")
    sum=0
    while IFS= read -r line; do sum=$((sum + $(field "$line" "$key"))); done < <(head -n -1 "$file")
    [ "$sum" -le "$total" ] || fail "$scenario $side: periodic $key add up to $sum, more than the totals line's $total"
  done
}

for scenario in allow drop mix reject6 secondary dnat; do
  # The walker runs for the duration and then settles its last tracer, which
  # can take a reply deadline; where ports stayed silent it then confirms
  # them, a few seconds more, with no report line. The bouncer starts before
  # it and stops after it (in dnat, after two more walkers of at most 1 s).
  settle=0
  extra=0
  case "$scenario" in
    drop) extra=4 ;;
    reject6|mix) settle=1; extra=10 ;;
    dnat) extra=7 ;;
  esac
  check_side "$scenario" walker $((duration - 2)) $((duration + 1 + settle)) walker_rest "${walker_keys[@]}"
  check_side "$scenario" bouncer $((duration - 2)) $((duration + 3 + extra)) bouncer_rest "${bouncer_keys[@]}"
done

if [ "$failures" -ne 0 ]; then
  echo "lab_test: $failures failure(s); summary:"
  cat "$out/quick/summary.txt" 2>/dev/null
  exit 1
fi
echo "lab_test: passed"
