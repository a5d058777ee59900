#!/usr/bin/env bash
# Runs the attack lab (lab/attack) against the built brindel and the last
# release's: a forged request between the two bouncers, and hold requests
# forged in a victim's name, counted by nftables in namespaces. About 20 s.
#
# Usage: attack_test.sh BRINDEL OLD_RELEASE_DIR. Exit 77 (skipped) without
# root, ip, nft, python3 or network namespaces, or without the last release.
set -uo pipefail

brindel=${1:?usage: attack_test.sh BRINDEL OLD_RELEASE_DIR}
old_dir=${2:?usage: attack_test.sh BRINDEL OLD_RELEASE_DIR}
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "attack_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "ip (iproute2) not found"
command -v nft >/dev/null || skip "nft (nftables) not found"
command -v python3 >/dev/null || skip "python3 not found"
[ -x "$old_dir/build/brindel" ] || skip "the last release's brindel was not built (see the old_release_build test)"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$here/../../lab/attack" -o "$out/lab" --old "$old_dir/build/brindel" "$brindel"
