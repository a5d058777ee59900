#!/usr/bin/env bash
# Runs the lab's statetimeout scenario against the built brindel: a stateful
# firewall with UDP timeouts of 5 s and 12 s, which the walker's
# --state-timeout must bracket within its resolution. It takes about 40 s,
# so it is not one of the quick scenarios.
#
# Usage: state_timeout_test.sh BRINDEL. Exit 77 (skipped) without root, ip,
# nft, python3 or network namespaces.
set -uo pipefail

brindel=${1:?usage: state_timeout_test.sh BRINDEL}
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "state_timeout_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "ip (iproute2) not found"
command -v nft >/dev/null || skip "nft (nftables) not found"
command -v python3 >/dev/null || skip "python3 not found"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$here/../../lab/run" -s statetimeout -d 4 -o "$out/lab" "$brindel"
