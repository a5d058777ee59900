#!/usr/bin/env bash
# Two bouncers with the same key, one of this version and one of the last
# release (which neither marks its replies nor looks at the mark), and one
# request with a forged source: the other bouncer's port. Each would answer
# the other's reply for ever; this version must stop at the first repeat, so
# that at most 2 datagrams reach either bouncer. Every pair: the forged
# request sent to either of them, plain or extended, with this version on the
# extended wire and on --plain-wire. On loopback, in a network namespace of
# its own, so the fixed ports are its own.
#
# Usage: old_release_loop_test.sh BRINDEL OLD_BRINDEL_DIR. Exit 77 (skipped)
# without root, unshare or python3, or without the last release's binary.
set -uo pipefail

brindel=${1:?usage: old_release_loop_test.sh BRINDEL OLD_RELEASE_DIR}
old_dir=${2:?usage: old_release_loop_test.sh BRINDEL OLD_RELEASE_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
datagram="$here/../../lab/datagram.py"
export PATH="$PATH:/usr/sbin:/sbin"

skip() { echo "old_release_loop_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a raw socket forges the source)"
command -v unshare >/dev/null || skip "unshare not found"
command -v python3 >/dev/null || skip "python3 not found"
old="$old_dir/build/brindel"
[ -x "$old" ] || skip "the last release's brindel was not built (see the old_release_build test)"

if [ -z "${BRINDEL_LOOP_TEST_NETNS:-}" ]; then
  BRINDEL_LOOP_TEST_NETNS=1 exec unshare -n bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

key=$(od -An -N6 -tu8 /dev/urandom | tr -d ' \n')
failed=0

# The member NAME of the final report line in FILE.
final() { grep '"final":true' "$2" | tail -n1 | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
# The member NAME of the last report line in FILE so far.
last() { grep '^{' "$2" | tail -n1 | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
bound() { ss -Hlun "sport = :$1" | grep -q .; }
wait_for() {
  local tries=$1 _
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}
dropped_at_least() { [ "$(last loop_dropped "$work/new.out")" -ge 1 ] 2>/dev/null; }
lines_at_least() { [ "$(grep -c '^{' "$1")" -ge "$2" ]; }

# One case: WIRE (extended or plain) of this version, the forged datagram's
# KIND (spoof, spoof-extended) and the bouncer it goes to first (new or old).
run_case() {
  local wire=$1 kind=$2 first=$3 name="$1 wire, $2, to the $3 bouncer first" target source lines
  local flags=()
  [ "$wire" = plain ] && flags=(--plain-wire)
  "$brindel" -s -k "$key" -p 6000 -n 20 -m json -i 100 "${flags[@]}" 127.0.0.1 >"$work/new.out" 2>"$work/new.log" &
  pids+=($!); local new=$!
  "$old" -s -k "$key" -p 7000 -n 20 -m json -i 100 127.0.0.1 >"$work/old.out" 2>"$work/old.log" &
  pids+=($!); local oldpid=$!
  if ! wait_for 200 bound 6019 || ! wait_for 200 bound 7019; then
    echo "FAIL  $name: the bouncers did not bind their ports"; failed=1; kill -KILL "$new" "$oldpid"; return
  fi
  if [ "$first" = new ]; then target=127.0.0.1:6000 source=127.0.0.1:7000; else target=127.0.0.1:7000 source=127.0.0.1:6000; fi
  python3 "$datagram" "$kind" "$key" "$target" "$source" >/dev/null
  # The loop ends when this version drops the repeat; then three more report
  # intervals show that nothing follows.
  wait_for 100 dropped_at_least
  lines=$(grep -c '^{' "$work/new.out")
  wait_for 100 lines_at_least "$work/new.out" $((lines + 3))
  kill -TERM "$new" "$oldpid"
  wait "$new"; wait "$oldpid"
  local n_rcvd n_loop o_rcvd
  n_rcvd=$(final pkts_rcvd "$work/new.out"); n_loop=$(final loop_dropped "$work/new.out")
  o_rcvd=$(final pkts_rcvd "$work/old.out")
  if [ "${n_rcvd:-99}" -le 2 ] && [ "${o_rcvd:-99}" -le 2 ] && [ "${n_loop:-0}" -ge 1 ]; then
    echo "ok    $name: this version received $n_rcvd (loop_dropped $n_loop), the last release $o_rcvd"
  else
    echo "FAIL  $name: this version received ${n_rcvd:-?} (loop_dropped ${n_loop:-?}), the last release ${o_rcvd:-?}; at most 2 each"
    failed=1
  fi
}

for wire in extended plain; do
  for kind in spoof spoof-extended; do
    for first in new old; do run_case "$wire" "$kind" "$first"; done
  done
done
exit "$failed"
