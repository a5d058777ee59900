#!/usr/bin/env bash
# Checks what the bash completion offers for a table of command lines.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail

source "$1" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/run-1.json" "$work/run-2.json" "$work/other.txt"
HOSTFILE=$work/hosts
printf '192.0.2.1 bouncer-a\n192.0.2.2 bouncer-b\n' >"$HOSTFILE"

failures=0
passes=0
# check EXPECTED WORD... : the last word is the one being completed; words
# are given as bash splits them when = is a word break, its usual setting.
check() {
    local expected
    expected=$(printf '%s\n' $1 | LC_ALL=C sort | paste -sd ' ')
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    # The function that bash would call for the command.
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
    "$function"
    # Readline sorts what it shows; file names come in directory order.
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
    if [[ $got == "$expected" ]]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$*" "$expected" "$got"
    fi
}

all_long="--server --key --key-file --port --output_mode --output-mode --client_mode --client-mode --sessions --interval --tag --recv-buffer \
--send-buffer --summary --duration --metrics --metrics-per-port --plain-wire --help --version --rate --ramp \
--timeout --confirm-time --max-loss --max-flow-loss --expect-blocked --expect-open --target-ports --find-capacity --find-setup-rate \
--step-sessions --first-rate --step-seconds --step-threshold --max-walk-time --expect-flows --expect-setup-rate \
--nat-check --loss-direction --no-loss-direction --filtering-check --state-timeout --baseline --expect --host-id \
--metrics-linger --metrics-file --start-at"

check "$all_long" brindel --
check "--server --sessions --send-buffer --summary --step-sessions --step-seconds --step-threshold --state-timeout \
--start-at" brindel --s
# Walker-only options are not offered to a bouncer, nor options already given;
# bouncer-only ones are offered to a bouncer alone.
check "--key-file --port --output_mode --output-mode --client_mode --client-mode --sessions --interval --tag \
--recv-buffer --send-buffer --summary --duration --metrics --metrics-per-port --plain-wire --help --version --max-held --max-delay" brindel -s -k 1 --
check "" brindel -k 1 --max-h
check "--max-held" brindel -s --max-h
check "--recv-buffer" brindel --server --r
check "--metrics-per-port --metrics-linger --metrics-file" brindel --metrics 127.0.0.1:9100 --me
check "--expect --expect-blocked --expect-flows --expect-open --expect-setup-rate" brindel -k 1 --expect
check "--expect --expect-flows --expect-open --expect-setup-rate" brindel -k 1 --expect-blocked=6003 --expect
# Enumerated values, as separate words and after '='.
check "standard verbose json" brindel -m ""
check "json" brindel --output_mode j
check "json" brindel --output-mode j
check "parallel" brindel --client-mode p
check "parallel safe sequential" brindel -c ""
check "safe sequential" brindel --client_mode s
check "parallel safe sequential" brindel --client_mode =
check "parallel" brindel --client_mode = p
check "--output_mode=verbose" brindel --output_mode=v
# Free values get no suggestion.
check "" brindel -k ""
check "" brindel --duration 6
# Options whose name ends a line of the completion's list take a value too.
check "" brindel --interval 1
check "" brindel --timeout 1
check "" brindel --expect-blocked 60
check "" brindel --target-ports 80
check "" brindel --host-id w
# Verdicts, with their ICMP kinds, for --expect.
check "rejected= rejected:port-unreachable= rejected:admin-prohibited= rejected:host-unreachable= \
rejected:net-unreachable= rejected:other=" brindel --expect r
check "dropped=" brindel --expect = d
# File names for the summary.
check "$work/run-1.json $work/run-2.json" brindel --summary "$work/run-"
check "$work/run-1.json $work/run-2.json" brindel --baseline "$work/run-"
# The companions: their options, and summary files.
check "--json" brindel-compare --j
check "--summary" brindel-merge --s
check "$work/run-1.json $work/run-2.json" brindel-merge "$work/run-1.json" "$work/run-"
check "" brindel-compare --max-loss ""
# Host names for the target, also after an option's value.
check "bouncer-a bouncer-b" brindel -k 1 -n 50 bouncer-
check "bouncer-b" brindel -k 1 bouncer-b

printf '%d passed, %d failed\n' "$passes" "$failures"
((failures == 0))
