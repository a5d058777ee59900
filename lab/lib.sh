# shellcheck shell=bash
# prog and usage_text come from the script that sources this file, which in
# turn reads brindel, ok and end_status.
# shellcheck disable=SC2034,SC2154
# What the lab scripts (lab/run, lab/multihost) have in common: refusing to
# run, network namespaces that a run makes and removes again, bounded waits,
# the processes a run starts and their clean-up on exit and on signals, nft
# counters, and the summary's report lines.
#
# A script sets `prog` to the name its messages start with (lab, multihost)
# and `usage_text` to its usage text, sources this file, and then calls
# catch_exit_and_signals once it is about to make namespaces. Everything here
# reports through these globals:
#   started_pid   the process start_in started last
#   end_status    the exit status of the process wait_end or stop_with waited for
#   ok            1 until a check fails (the script resets it where a run of
#                 checks begins)
#   out_dir, summary  the results directory and its summary.txt
#   broke         1 once a command failed outside any condition
# Sourcing it only sets these and PATH; it starts and changes nothing.

export PATH="$PATH:/usr/sbin:/sbin"

repo_dir=$(dirname "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)")

# Seconds between two tries of wait_until. A script whose conditions are
# costly (a Python interpreter each) may poll less often.
poll_interval=0.1

started_pids=()
lab_namespaces=()
lab_paths=()
broke=0
ok=1

usage() { printf '%s\n' "$usage_text"; }

# A wrong command line: the message, then the usage text, on standard error.
die_usage() { echo "$prog: $*" >&2; usage >&2; exit 2; }

# This machine lacks something the lab needs: not a failure of what it tests.
cannot_run() { echo "$prog: cannot run here: $*" >&2; exit 77; }

require_root_ip_nft() {
  [ "$(id -u)" -eq 0 ] || cannot_run "needs root (network namespaces and nftables)"
  command -v ip >/dev/null || cannot_run "ip (iproute2) not found"
  command -v nft >/dev/null || cannot_run "nft (nftables) not found"
}

# Makes and removes the namespace NS to see that it can be done; with the
# second argument "nft", also that nftables works inside one.
require_netns() {
  local ns=$1
  ip netns add "$ns" 2>/dev/null || cannot_run "cannot create a network namespace"
  if [ "${2:-}" = nft ] && ! ip netns exec "$ns" nft list ruleset >/dev/null 2>&1; then
    ip netns del "$ns"
    cannot_run "nftables does not work in a network namespace"
  fi
  ip netns del "$ns"
}

# The brindel executable, given as itself or as its build directory (default
# build/brindel here, else in the repository); sets brindel to its absolute path.
find_brindel() {
  local arg=$1 candidate
  candidate=${arg:-build/brindel}
  [ -e "$candidate" ] || [ -n "$arg" ] || candidate=$repo_dir/build/brindel
  [ -d "$candidate" ] && candidate=$candidate/brindel
  if ! [ -f "$candidate" ] || ! [ -x "$candidate" ]; then
    echo "$prog: brindel not found or not executable: $candidate" >&2
    exit 1
  fi
  brindel=$(cd "$(dirname "$candidate")" && pwd)/$(basename "$candidate")
}

# A pre-shared key nobody else's run uses: 48 random bits, in decimal.
random_key() { od -An -N6 -tu8 /dev/urandom | tr -d ' \n'; }

# Makes out_dir (default /tmp/brindel-PROG-<time>-<pid>) absolute and
# starts an empty summary.txt in it.
make_results_dir() {
  if [ -z "$out_dir" ]; then
    out_dir=/tmp/brindel-$prog-$(date +%Y%m%d-%H%M%S)-$$
  fi
  mkdir -p "$out_dir"
  out_dir=$(cd "$out_dir" && pwd)
  summary=$out_dir/summary.txt
  : >"$summary"
}

say() { echo "$*" | tee -a "$summary"; }

# One check line; COND 1 passes, anything else fails and clears ok.
check() {
  local text=$1 cond=$2
  if [ "$cond" -eq 1 ]; then
    say "    ok    $text"
  else
    say "    FAIL  $text"
    ok=0
  fi
}

# Deletes the namespaces matching REGEX, whose first group is the PID of the
# run that made them, when that run is gone: it was killed before it could
# clean up. What still runs inside them was started by that run.
remove_stale_ns() {
  local regex=$1 ns p
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    if [[ "$ns" =~ $regex ]] && ! kill -0 "${BASH_REMATCH[1]}" 2>/dev/null; then
      for p in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$p" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

# Makes each namespace NS with its loopback up; teardown removes it. A name is
# taken down for teardown before it exists, so that a run interrupted in the
# middle of this leaves nothing behind.
setup_ns() {
  local ns
  for ns in "$@"; do
    lab_namespaces+=("$ns")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
}

# A file or directory that teardown deletes.
remove_at_teardown() { lab_paths+=("$1"); }

# Runs COMMAND [ARG...] until it succeeds, every poll_interval seconds, for at
# most SECONDS and one last try. Its output is dropped: a condition that
# fails until something is up often says so. The bound counts tries, not
# time, so that a loaded machine, where each try takes longer, gets longer.
wait_until() {
  local seconds=$1 tries _
  shift
  tries=$(awk -v s="$seconds" -v i="$poll_interval" 'BEGIN { printf "%d", s / i + 0.5 }')
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep "$poll_interval"
  done
  "$@" >/dev/null 2>&1
}

# Reads the packet count of a named counter in an nft table of family inet.
nft_counter() {
  local ns=$1 table=$2 name=$3
  ip netns exec "$ns" nft list counter inet "$table" "$name" \
    | sed -n 's/.*packets \([0-9]*\).*/\1/p' | head -n1
}

# Whether that counter has counted at least N packets.
nft_counter_reaches() { [ "$(nft_counter "$1" "$2" "$3")" -ge "$4" ]; }

# Whether something in namespace NS listens on UDP port PORT.
udp_bound() { ip netns exec "$1" ss -Hlun "sport = :$2" | grep -q .; }

# Starts COMMAND [ARG...] in namespace NS in the background, standard output
# to OUT and standard error to ERR; sets started_pid. timeout kills it after
# LIMIT seconds, should this script never stop it, and passes on the signals
# it gets; with --foreground only to the command itself: otherwise it sends
# them to its process group as well, and brindel, which takes a second signal
# as the order to end at once, would die without its totals. Background jobs
# of a script start with SIGINT ignored, which brindel must see.
start_in() {
  local ns=$1 limit=$2 out=$3 err=$4
  shift 4
  ip netns exec "$ns" env --default-signal=INT,TERM \
    timeout --foreground -s KILL "$limit" "$@" >"$out" 2>"$err" </dev/null &
  started_pid=$!
  started_pids+=("$started_pid")
}

# PID has ended and been waited for: teardown must not kill another process
# that gets its number.
forget_pid() {
  local keep=() p
  for p in "${started_pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  started_pids=("${keep[@]+"${keep[@]}"}")
}

# Waits for a process that start_in started to end, and sets end_status. With
# SECONDS, kills it when it has not ended by then (end_status 124 or more when
# it had to be killed); without, the limit start_in gave it bounds the wait.
wait_end() {
  local pid=$1 limit=${2:-} _
  if [ -n "$limit" ]; then
    for _ in $(seq $((limit * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  end_status=0
  wait "$pid" || end_status=$?
  forget_pid "$pid"
}

# Sends SIGNAL to PID, waits at most SECONDS for it to end and sets end_status.
stop_with() {
  kill "-$2" "$1" 2>/dev/null || true
  wait_end "$1" "$3"
}

# Kills what this run started and still runs, removes its namespaces (with
# whatever runs inside them, which was started here too) and the paths given
# to remove_at_teardown. Safe to call again: each thing goes once.
teardown() {
  local p ns path
  for p in "${started_pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  started_pids=()
  for ns in "${lab_namespaces[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  lab_namespaces=()
  for path in "${lab_paths[@]}"; do rm -rf "$path"; done
  lab_paths=()
}

# At exit, whatever the way, nothing of the run stays; a run that broke on a
# failed command exits with status 1. SIGINT and SIGTERM end the run with
# status 130. Under set -E the ERR trap also fires in functions; in a
# subshell it would only repeat what the subshell's parent then reports.
on_exit() {
  teardown
  if [ "$broke" -eq 1 ]; then exit 1; fi
}
on_signal() {
  trap - INT TERM
  echo "$prog: interrupted, tearing down" >&2
  teardown
  exit 130
}
catch_exit_and_signals() {
  trap '[ "$BASH_SUBSHELL" -ne 0 ] || { broke=1; echo "$prog: failed: $BASH_COMMAND" >&2; }' ERR
  trap on_exit EXIT
  trap on_signal INT TERM
}
