# bash completion for brindel (installed as share/bash-completion/completions/brindel).
# Completes option names, the values of the options that take one of a fixed
# set, file names for --summary and --baseline and host names for the target;
# and for brindel-compare and brindel-merge their options and summary files. It needs
# nothing from the bash-completion package, so it also works when sourced
# by hand.

# An option's short and long forms are one entry, so that neither is offered
# again once the other is on the line.
_brindel_both_roles=(-s\|--server -k\|--key --key-file -p\|--port -m\|--output_mode\|--output-mode
    -c\|--client_mode\|--client-mode
    -n\|--sessions -i\|--interval -t\|--tag --recv-buffer --send-buffer --summary --duration --metrics
    --metrics-per-port --plain-wire -h\|--help -V\|--version)
# Ignored, with a warning, by a bouncer (--server): not offered to one.
_brindel_walker_only=(--rate --ramp --timeout --confirm-time --max-loss --max-flow-loss --expect-blocked --expect-open
    --target-ports --find-capacity --find-setup-rate --step-sessions --first-rate --step-seconds --step-threshold --max-walk-time
    --expect-flows --expect-setup-rate --nat-check --loss-direction --no-loss-direction
    --filtering-check --state-timeout --baseline --expect --host-id --metrics-linger --metrics-file --start-at)
# Ignored, with a warning, by a walker: offered to a bouncer alone.
_brindel_bouncer_only=(--max-held --max-delay)
# Options that take a value: the word after one of them is that value.
_brindel_with_value=" -k --key --key-file -p --port -m --output_mode --output-mode -c --client_mode --client-mode 
    -n --sessions -i --interval
    -t --tag --recv-buffer --send-buffer --summary --duration --metrics --rate --ramp --timeout --confirm-time
    --max-loss --max-flow-loss --expect-blocked --expect-open --target-ports --step-sessions --first-rate --step-seconds
    --step-threshold --max-walk-time --expect-flows --expect-setup-rate --state-timeout --max-held --max-delay
    --baseline --expect --host-id --metrics-linger --metrics-file --start-at "

# Values for option $1 that begin with $2, one a line.
_brindel_values() {
    local IFS=$' \t\n'
    case $1 in
    -m | --output_mode | --output-mode) compgen -W "standard verbose json" -- "$2" ;;
    -c | --client_mode | --client-mode) compgen -W "parallel safe sequential" -- "$2" ;;
    --timeout) compgen -W "auto" -- "$2" ;;
    --summary | --key-file | --baseline | --metrics-file) compgen -f -- "$2" ;;
    --expect) compgen -W "open= dropped= rejected= rejected:port-unreachable= rejected:admin-prohibited=
        rejected:host-unreachable= rejected:net-unreachable= rejected:other= lossy= partly-blocked= unused=" -- "$2" ;;
    esac
}

_brindel() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev= option= prefix= i word
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "--output_mode=js": with '=' in COMP_WORDBREAKS bash hands over
    # "--output_mode" "=" "js"; without it, one word that we split ourselves.
    if [[ $cur == = && $prev == --* ]]; then
        option=$prev cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*} prefix=$option= cur=${cur#*=}
    elif [[ ${_brindel_with_value//$'\n'/ } == *" $prev "* ]]; then
        option=$prev
    fi
    if [[ -n $option ]]; then
        [[ $option == --summary || $option == --key-file || $option == --baseline || $option == --metrics-file ]] && compopt -o filenames 2>/dev/null
        [[ $option == --expect ]] && compopt -o nospace 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(_brindel_values "$option" "$cur"))
        [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
        return 0
    fi

    local server= given=" "
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == -s || $word == --server ]] && server=1
        given+="${word%%=*} "
    done

    if [[ $cur == -* ]]; then
        local candidates=() entry forms form
        local entries=("${_brindel_both_roles[@]}")
        if [[ -n $server ]]; then
            entries+=("${_brindel_bouncer_only[@]}")
        else
            entries+=("${_brindel_walker_only[@]}")
        fi
        for entry in "${entries[@]}"; do
            IFS='|' read -ra forms <<<"$entry"
            for form in "${forms[@]}"; do
                [[ $given == *" $form "* ]] && continue 2
            done
            candidates+=("${forms[@]}")
        done
        COMPREPLY=($(compgen -W "${candidates[*]}" -- "$cur"))
        return 0
    fi

    COMPREPLY=($(compgen -A hostname -- "$cur"))
    return 0
}

complete -F _brindel brindel

# brindel-compare and brindel-merge: their options, and file names for the
# summaries they read and for --summary.
_brindel_summaries() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    [[ $prev == --max-loss ]] && return 0
    if [[ $cur == -* ]]; then
        local options="-h --help -V --version --summary"
        [[ ${COMP_WORDS[0]##*/} == brindel-compare ]] && options="-h --help -V --version --json --max-loss"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
}

complete -F _brindel_summaries brindel-compare brindel-merge
