#!/usr/bin/env bash
# Runs the regression-gate lab (lab/gate) against the built brindel and its
# companions: the ruleset-change scenario with 10 walkers compared with one
# baseline, and the merge of 4 walker hosts' summaries against one walker of
# all their sessions. About 40 s on one engine, the one brindel chooses.
#
# Usage: gate_test.sh BRINDEL. Exit 77 (skipped) without root, ip, nft,
# python3 or network namespaces.
set -uo pipefail

brindel=${1:?usage: gate_test.sh BRINDEL}
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$here/../../lab/gate" -r 10 -d 3 -o "$out/gate" "$brindel"
