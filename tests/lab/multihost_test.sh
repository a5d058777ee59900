#!/usr/bin/env bash
# Runs the multi-host lab (lab/multihost) against the built brindel: each of
# its two runs (tracers, --capacity) to its end, where the lab's own checks
# must pass, and the tracer run once more, interrupted with SIGINT while the
# walkers run. Each time it must leave nothing behind: none of its network
# namespaces, no process of its Prometheus server or of its brindels, no
# Prometheus storage. It first checks that bad options are refused.
#
# Usage: multihost_test.sh BRINDEL. Exit 77 (skipped) without root, ip, nft,
# prometheus or network namespaces.
set -uo pipefail

brindel=${1:?usage: multihost_test.sh BRINDEL}
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$here/../../lab/multihost

failures=0
fail() { echo "multihost_test: FAIL: $*"; failures=$((failures + 1)); }

# Refused before anything is set up, so these need no root.
usage_cases=(
  "-d 3|duration must be a whole number of seconds, 4 to 600"
  "-d nine|duration must be a whole number of seconds, 4 to 600"
  "-k 12ab|key must be a decimal number"
  "--colour|unknown option --colour"
  "-o|-o needs a value"
  "--capacity -d 9|--duration is for the tracer run; the capacity searches end by themselves"
)
for c in "${usage_cases[@]}"; do
  args=${c%%|*}
  message="multihost: ${c#*|}"
  # shellcheck disable=SC2086 # the case's words are the arguments
  err=$(bash "$lab" "$brindel" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "'$args': exit status $status, expected 2"
  [ "$(head -n1 <<<"$err")" = "$message" ] || fail "'$args': first line '$(head -n1 <<<"$err")', expected '$message'"
done

skip() { echo "multihost_test: skipped: $*"; exit 77; }
[ "$failures" -eq 0 ] || { echo "multihost_test: $failures failure(s)"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "ip (iproute2) not found"
command -v nft >/dev/null || skip "nft (nftables) not found"
command -v prometheus >/dev/null || skip "prometheus not found"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Whether any process has the given words, one after the other, on its command line.
running_with() {
  local needle=" $* " f
  for f in /proc/[0-9]*/cmdline; do
    if [[ " $(tr '\0' ' ' 2>/dev/null <"$f")" == *"$needle"* ]]; then return 0; fi
  done
  return 1
}

# What a run with PID and KEY must not leave behind; the storage directory is
# the one its summary named.
check_left_nothing() {
  local what=$1 pid=$2 key=$3 summary=$4 tsdb
  if ip netns list | awk '{print $1}' | grep -Eq "^brm${pid}(w1|w2|f|b|m)\$"; then
    fail "$what: namespaces left behind: $(ip netns list | grep "^brm${pid}" | tr '\n' ' ')"
  fi
  if running_with -k "$key"; then fail "$what: a brindel with key $key still runs"; fi
  tsdb=$(sed -n 's/.*, storage \(.*\)$/\1/p' "$summary" | head -n1)
  if [ -z "$tsdb" ]; then
    fail "$what: the summary names no Prometheus storage"
  else
    [ ! -e "$tsdb" ] || fail "$what: Prometheus storage $tsdb left behind"
    if running_with "--storage.tsdb.path=$tsdb"; then fail "$what: its Prometheus still runs"; fi
  fi
}

# One run to its end, with the lab's own arguments ARGS; its results go to
# $out/NAME.
run_to_end() {
  local name=$1 key pid status
  shift
  key=$(od -An -N6 -tu8 /dev/urandom | tr -d ' \n')
  bash "$lab" "$@" -k "$key" -o "$out/$name" "$brindel" &
  pid=$!
  wait "$pid"
  status=$?
  [ "$status" -eq 77 ] && exit 77
  [ "$status" -eq 0 ] || fail "$name run: exit status $status, expected 0"
  check_left_nothing "$name run" "$pid" "$key" "$out/$name/summary.txt"
}
run_to_end tracers
run_to_end capacity --capacity

# Interrupted while the walkers run and Prometheus scrapes them. A background
# job starts with SIGINT ignored; the lab must see it, as from CTRL+C.
key=$(od -An -N6 -tu8 /dev/urandom | tr -d ' \n')
env --default-signal=INT bash "$lab" -k "$key" -o "$out/interrupted" "$brindel" >"$out/interrupted.txt" 2>&1 &
pid=$!
running=0
for _ in $(seq 600); do
  if grep -q '^    walkers running' "$out/interrupted.txt"; then running=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$running" -eq 1 ]; then
  kill -INT "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "interrupted run: still running 30 s after SIGINT"
    kill -KILL "$pid"
  fi
  wait "$pid"
  status=$?
  [ "$status" -eq 130 ] || fail "interrupted run: exit status $status, expected 130"
  grep -q '^multihost: interrupted, tearing down$' "$out/interrupted.txt" \
    || fail "interrupted run: no line 'multihost: interrupted, tearing down'"
  check_left_nothing "interrupted run" "$pid" "$key" "$out/interrupted/summary.txt"
else
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  fail "interrupted run: the walkers were not running within 60 s"
  sed 's/^/  | /' "$out/interrupted.txt"
fi

if [ "$failures" -ne 0 ]; then
  echo "multihost_test: $failures failure(s); summaries of the runs to their end:"
  cat "$out/tracers/summary.txt" "$out/capacity/summary.txt" 2>/dev/null
  exit 1
fi
echo "multihost_test: passed"
