#!/usr/bin/env bash
# The bouncer's systemd unit as `cmake --install` writes it: systemd-analyze
# verify finds nothing to say about it, alone or with the low-ports drop-in;
# systemd-analyze security rates its exposure OK or better; the example
# settings name what ExecStart uses; and ExecStart, expanded from the example
# settings as systemd expands it and run as systemd would (another user, no
# capabilities, no new privileges, the unit's environment only), answers a
# walker and prints its totals line at SIGTERM.
# Usage: systemd_test.sh BUILD_DIR SOURCE_DIR BRINDEL_EXE
set -uo pipefail

build=$1 src=$2 exe=$3
source "$src/tests/package/lib.sh"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
command -v man >/dev/null || skip "man (man-db) is not installed; verify checks Documentation=man:brindel(1)"

work=$(mktemp -d)
# The bouncer runs as another user, who must reach the installed program.
chmod 755 "$work"
bouncer_pid=
cleanup() {
    [[ -n $bouncer_pid ]] && kill -KILL "$bouncer_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
unit=$prefix/lib/systemd/system/brindel-bouncer@.service
examples=$prefix/share/doc/brindel/examples
[[ -f $unit ]] || { echo "FAIL: no $unit"; exit 1; }
export MANPATH=$prefix/share/man

# --- systemd-analyze verify: the template, an instance, an instance with the drop-in.
units=$work/units
mkdir -p "$units/brindel-bouncer@low.service.d"
cp "$unit" "$units/brindel-bouncer@.service"
cp "$unit" "$units/brindel-bouncer@lab.service"
cp "$unit" "$units/brindel-bouncer@low.service"
cp "$examples/low-ports.conf" "$units/brindel-bouncer@low.service.d/"
for name in brindel-bouncer@.service brindel-bouncer@lab.service brindel-bouncer@low.service; do
    said=$(cd "$units" && systemd-analyze verify "./$name" 2>&1)
    status=$?
    expect_eq "systemd-analyze verify $name (status $status)" "" "$said"
    expect_eq "systemd-analyze verify $name status" 0 "$status"
done

# --- systemd-analyze security: OK (below 5.0) or better, also with the capability of the drop-in.
for name in brindel-bouncer@lab.service brindel-bouncer@low.service; do
    said=$(cd "$units" && systemd-analyze security --offline=yes --threshold=49 "./$name" 2>&1)
    status=$?
    overall=$(grep -o 'Overall exposure level for .*' <<<"$said" | sed 's/ *[^ ]*$//')
    echo "$overall"
    expect_match "exposure of $name" ': [0-9]+\.[0-9] (PERFECT|SAFE|OK)$' "$overall"
    expect_eq "systemd-analyze security --threshold=49 $name status" 0 "$status"
done

# --- The directives the bouncer's sandbox rests on, as the unit states them.
directives=(
    "DynamicUser=yes" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX" "CapabilityBoundingSet="
    "SystemCallFilter=@system-service io_uring_setup io_uring_enter io_uring_register"
    "LimitNOFILE=70000" "#MemoryMax=256M" "EnvironmentFile=/etc/brindel/bouncer-%i.conf"
    "ExecStart=$prefix/bin/brindel --server --port \${BRINDEL_BASE_PORT} --sessions \${BRINDEL_PORTS} \$BRINDEL_OPTIONS \$BRINDEL_LISTEN"
)
for d in "${directives[@]}"; do
    if grep -qxF -- "$d" "$unit"; then pass; else fail "the unit lacks the line: $d"; fi
done

# --- The example settings as shipped: their placeholder key refuses to start, saying why.
if grep -qx 'BRINDEL_KEY=CHANGE_ME' "$examples/bouncer.conf"; then pass; else fail "the example settings' key is no placeholder"; fi
said=$(env -i PATH=/usr/bin:/bin BRINDEL_KEY=CHANGE_ME "$prefix/bin/brindel" --server --port 1024 --sessions 1 2>&1)
status=$?
expect_eq "a bouncer with the placeholder key exits with status" 2 "$status"
expect_match "and says why" 'BRINDEL_KEY is CHANGE_ME, the placeholder of the example settings' "$said"

# --- ExecStart as systemd runs it.
# The settings: the example's, with this test's key, ports and options. Each
# variable is replaced where the example sets it, so a name that the unit uses
# and the example lacks fails here.
base=$(free_udp_ports 4)
[[ -n $base ]] || { echo "FAIL: no 4 free UDP ports"; exit 1; }
key=$((RANDOM * 32768 + RANDOM))
settings=$work/bouncer-test.conf
cp "$examples/bouncer.conf" "$settings"
for assignment in "BRINDEL_KEY=$key" "BRINDEL_BASE_PORT=$base" "BRINDEL_PORTS=4" "BRINDEL_LISTEN=127.0.0.1" \
    "BRINDEL_OPTIONS=--tag svc --output_mode json --interval 200"; do
    name=${assignment%%=*}
    if grep -q "^$name=" "$settings"; then
        sed -i "s|^$name=.*|$assignment|" "$settings"
        pass
    else
        fail "the example settings do not set $name"
    fi
done

# systemd's environment file: NAME=value lines, # comments; its Environment= lines.
declare -A env_of=()
while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    env_of[${line%%=*}]=${line#*=}
done <"$settings"
while IFS= read -r line; do
    line=${line#Environment=}
    env_of[${line%%=*}]=${line#*=}
done < <(grep '^Environment=' "$unit")
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
for name in "${!env_of[@]}"; do environment+=("$name=${env_of[$name]}"); done

# ${NAME} is one argument, however empty; $NAME is split at white space.
command_line=()
read -ra words <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
for word in "${words[@]}"; do
    if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
        name=${BASH_REMATCH[1]}
        [[ -v env_of[$name] ]] || fail "ExecStart uses \${$name}, which the example settings do not set"
        command_line+=("${env_of[$name]:-}")
    elif [[ $word =~ ^\$([A-Z_]+)$ ]]; then
        name=${BASH_REMATCH[1]}
        [[ -v env_of[$name] ]] || fail "ExecStart uses \$$name, which the example settings do not set"
        read -ra split <<<"${env_of[$name]:-}"
        command_line+=("${split[@]}")
    elif [[ $word == *'$'* || $word == *'%'* ]]; then
        fail "ExecStart has a word this test cannot expand: $word"
    else
        command_line+=("$word")
    fi
done
echo "ExecStart: ${command_line[*]}"

# The unit's user and limits, where this machine lets the test set them.
sandbox=()
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
    sandbox+=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs)
else
    echo "note: not root or no setpriv; the bouncer runs as $(id -un)"
fi
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
if prlimit --nofile="$limit:$limit" true 2>/dev/null; then
    sandbox=(prlimit --nofile="$limit:$limit" "${sandbox[@]}")
else
    echo "note: this machine does not allow LimitNOFILE=$limit here; the bouncer keeps $(ulimit -n)"
fi

env -i "${environment[@]}" "${sandbox[@]}" "${command_line[@]}" >"$work/bouncer.out" 2>"$work/bouncer.err" &
bouncer_pid=$!
if ! wait_for_line "$work/bouncer.err" 'Starting server' 60; then
    cat "$work/bouncer.err"
    echo "FAIL: the bouncer did not start"
    exit 1
fi
"$exe" -k "$key" -p "$base" -n 4 -c parallel -m json --rate 400 --duration 1 127.0.0.1 \
    >"$work/walker.out" 2>"$work/walker.err"
expect_eq "walker's exit status" 0 "$?"
kill -TERM "$bouncer_pid"
wait "$bouncer_pid"
expect_eq "bouncer's exit status after SIGTERM" 0 "$?"
bouncer_pid=

if grep -q 'SIGTERM, exiting' "$work/bouncer.err"; then pass; else fail "no 'SIGTERM, exiting' line"; fi
if grep -q $'\e\[' "$work/bouncer.err"; then fail "colour codes in the bouncer's log (NO_COLOR)"; else pass; fi
bouncer_totals=$(tail -n 1 "$work/bouncer.out")
walker_totals=$(grep '"final":true' "$work/walker.out" | tail -n 1)
expect_match "the bouncer's last line is its totals" '"final":true' "$bouncer_totals"
expect_match "the bouncer's totals carry the tag of BRINDEL_OPTIONS" '"tag":"svc"' "$bouncer_totals"
received=$(json_field "$bouncer_totals" pkts_rcvd)
answered=$(json_field "$bouncer_totals" pkts_sent)
sent=$(json_field "$walker_totals" pkts_sent)
got=$(json_field "$walker_totals" pkts_rcvd)
echo "walker sent $sent, got $got back; bouncer received $received, answered $answered"
if [[ -n $got && $got -gt 0 ]]; then pass; else fail "the walker got no answer: $walker_totals"; fi
# The bouncer also counts the walker's probes, which the walker's totals do not.
if [[ -n $received && -n $sent && $received -ge $sent ]]; then pass
else fail "the bouncer's totals ($received received) miss the walker's $sent tracers"; fi
if [[ -n $answered && $answered -ge $got ]]; then pass
else fail "the bouncer's totals ($answered answered) miss the walker's $got answers"; fi

finish
