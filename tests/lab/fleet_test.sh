#!/usr/bin/env bash
# Runs the fleet lab (lab/fleet) against the built brindel: 40 walker hosts,
# its three runs to their end, where the lab's own checks must pass, leaving
# none of its network namespaces, no brindel of its key and no Prometheus
# storage behind. It first checks that bad options are refused.
#
# Usage: fleet_test.sh BRINDEL. Exit 77 (skipped) without root, ip, nft,
# prometheus or network namespaces.
set -uo pipefail

brindel=${1:?usage: fleet_test.sh BRINDEL}
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$here/../../lab/fleet

failures=0
fail() { echo "fleet_test: FAIL: $*"; failures=$((failures + 1)); }

usage_cases=(
  "-w 1|walkers must be a whole number, 2 to 200"
  "-w forty|walkers must be a whole number, 2 to 200"
  "--linger 61|linger must be a whole number of seconds, 0 to 60"
  "-k 12ab|key must be a decimal number"
  "--colour|unknown option --colour"
  "-o|-o needs a value"
)
for c in "${usage_cases[@]}"; do
  args=${c%%|*}
  message="fleet: ${c#*|}"
  # shellcheck disable=SC2086 # the case's words are the arguments
  err=$(bash "$lab" "$brindel" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "'$args': exit status $status, expected 2"
  [ "$(head -n1 <<<"$err")" = "$message" ] || fail "'$args': first line '$(head -n1 <<<"$err")', expected '$message'"
done
[ "$failures" -eq 0 ] || { echo "fleet_test: $failures failure(s)"; exit 1; }

skip() { echo "fleet_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "ip (iproute2) not found"
command -v nft >/dev/null || skip "nft (nftables) not found"
command -v prometheus >/dev/null || skip "prometheus not found"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
key=$(od -An -N6 -tu8 /dev/urandom | tr -d ' \n')
bash "$lab" -k "$key" -o "$out/run" "$brindel" &
pid=$!
wait "$pid"
status=$?
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || fail "exit status $status, expected 0"
if ip netns list | awk '{print $1}' | grep -Eq "^brf${pid}(w[0-9]+|f|b|m|s)\$"; then
  fail "namespaces left behind: $(ip netns list | grep -c "^brf${pid}")"
fi
for f in /proc/[0-9]*/cmdline; do
  if [[ " $(tr '\0' ' ' 2>/dev/null <"$f") " == *" -k $key "* ]]; then fail "a brindel with key $key still runs"; break; fi
done
tsdb=$(sed -n 's/.*, storage \(.*\)$/\1/p' "$out/run/summary.txt" | head -n1)
[ -n "$tsdb" ] && [ ! -e "$tsdb" ] || fail "Prometheus storage '$tsdb' left behind"

if [ "$failures" -ne 0 ]; then
  echo "fleet_test: $failures failure(s); the lab's summary:"
  cat "$out/run/summary.txt" 2>/dev/null
  exit 1
fi
grep -E '^(==|    (ok|FAIL|SKIP)|fleet:)' "$out/run/summary.txt"
echo "fleet_test: passed"
