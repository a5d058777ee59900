#!/usr/bin/env bash
# Runs one lab scenario that is too long for the quick set against the built
# brindel: repeat (20 walkers against one ruleset, about 6 minutes) or wide
# (5000 ports with --timeout auto; the fixed deadline's half is lab/run's
# alone, with --auto-only left out).
#
# Usage: scenario_test.sh BRINDEL SCENARIO [LAB_RUN_OPTION...]. Exit 77
# (skipped) without root, ip, nft, python3 or network namespaces.
set -uo pipefail

brindel=${1:?usage: scenario_test.sh BRINDEL SCENARIO [OPTION...]}
scenario=${2:?usage: scenario_test.sh BRINDEL SCENARIO [OPTION...]}
shift 2
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "scenario_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "ip (iproute2) not found"
command -v nft >/dev/null || skip "nft (nftables) not found"
command -v python3 >/dev/null || skip "python3 not found"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$here/../../lab/run" -s "$scenario" "$@" -o "$out/lab" "$brindel"
