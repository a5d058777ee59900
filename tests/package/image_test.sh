#!/usr/bin/env bash
# The OCI image of packaging/container, built in an image store of the
# test's own: it holds the program, its libraries and a few files of /etc
# and nothing else, runs as user 65534 with brindel as its entry point, and a
# bouncer and walkers run from it on loopback. Containers run with podman
# where this machine can start them, else the image's exported filesystem
# runs under chroot. With podman, the engine each container chose is checked
# against its seccomp profile: podman's default one (like Docker's and
# containerd's) has no io_uring, so brindel runs on epoll there.
# Containers get no network of podman's own (--network=none: the walkers
# join the bouncer's namespace and reach it on its loopback), so that podman
# sets up no bridge and no firewall rules on the host: its NAT rules would
# turn on connection tracking for all of the host's loopback traffic.
# Usage: image_test.sh SOURCE_DIR BRINDEL_EXE
set -uo pipefail

src=$1 exe=$2
source "$src/tests/package/lib.sh"
command -v podman >/dev/null || skip "podman is not installed"
[[ $(id -u) -eq 0 ]] || skip "not root (a rootless image store needs subordinate ids)"

work=$(mktemp -d)
chmod 755 "$work"
store=(--root "$work/store" --runroot "$work/run" --storage-driver vfs)
podman=(podman "${store[@]}" --events-backend file --cgroup-manager cgroupfs)
bouncer_pid=
# The host's nftables tables before the test, to tell what podman may add.
tables_before=$(nft list tables 2>/dev/null)
added_tables() { comm -13 <(sort <<<"$tables_before") <(nft list tables 2>/dev/null | sort); }
cleanup() {
    [[ -n $bouncer_pid ]] && kill -KILL "$bouncer_pid" 2>/dev/null && wait "$bouncer_pid" 2>/dev/null
    "${podman[@]}" rm --all --force >/dev/null 2>&1
    "${podman[@]}" rmi --all --force >/dev/null 2>&1
    while read -r _ family name; do
        [[ -n $name ]] && nft delete table "$family" "$name" 2>/dev/null
    done < <(added_tables)
    rm -rf "$work"
}
trap cleanup EXIT

version=$("$exe" --version | sed -n 's/^brindel //p')
tag=localhost/brindel-test:$version
built=$("$src/packaging/container/build-image" "$exe" "$tag" "${store[@]}" 2>"$work/build.err") || {
    cat "$work/build.err"; echo "FAIL: packaging/container/build-image"; exit 1; }
expect_eq "build-image names the tag" "$tag" "$built"

inspect() { "${podman[@]}" image inspect --format "$1" "$tag" 2>&1; }
expect_eq "entry point" "[/usr/bin/brindel]" "$(inspect '{{.Config.Entrypoint}}')"
expect_eq "user" "65534:65534" "$(inspect '{{.Config.User}}')"
expect_eq "version label" "$version" "$(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}')"

# The image's files: the program, shared objects and /etc's passwd, group and nsswitch.conf.
rootfs=$work/rootfs
mkdir -p "$rootfs"
container=$("${podman[@]}" create "$tag" 2>"$work/create.err") || { cat "$work/create.err"; echo "FAIL: podman create"; exit 1; }
"${podman[@]}" export "$container" | tar -x -C "$rootfs" || fail "podman export"
"${podman[@]}" rm "$container" >/dev/null
others=$(cd "$rootfs" && find . ! -type d | sed 's|^\./||' | grep -vxE 'usr/bin/brindel|etc/(passwd|group|nsswitch\.conf)|(usr/)?lib(64)?/([a-z0-9_-]+/)?[^/]+\.so(\.[0-9]+)*' |
    grep -vxE 'etc/(hosts|hostname|resolv\.conf)|run/\.containerenv' | LC_ALL=C sort)
expect_eq "files in the image besides the program, its libraries and /etc" "" "$others"
if [[ -e $rootfs/bin/sh || -e $rootfs/usr/bin/sh ]]; then fail "the image has a shell"; else pass; fi

# How a command runs from the image: a container where one starts, else chroot.
# podman's own default limits may exceed what this machine grants (its open
# files limit, the processes limit podman sets itself), so the containers get
# this shell's open-files limit; a runtime that cannot start a container here
# (crun on hybrid cgroups) gives way to runc.
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)
mode=
for runtime in "" runc; do
    runtime_args=()
    [[ -n $runtime ]] && runtime_args=(--runtime "$runtime")
    if got=$("${podman[@]}" "${runtime_args[@]}" run --rm --network=none "${limits[@]}" "$tag" --version \
        2>"$work/run.err"); then
        mode=podman
        break
    fi
    echo "note: podman run ${runtime:-with its default runtime}: $(tail -n 1 "$work/run.err")"
done
if [[ -z $mode ]]; then
    command -v chroot >/dev/null || skip "no container starts here and chroot is missing"
    mode=chroot
    got=$(chroot --userspec=65534:65534 "$rootfs" /usr/bin/brindel --version 2>&1)
fi
echo "running the image by $mode"
expect_eq "brindel --version from the image" "brindel $version" "$got"

# from_image [ENV=VALUE | --security-opt=...]... -- ARGS...: runs brindel ARGS from the image.
from_image() {
    local env=() opts=()
    while [[ $1 != -- ]]; do
        if [[ $1 == --* ]]; then opts+=("$1"); else env+=("$1"); fi
        shift
    done
    shift
    if [[ $mode == podman ]]; then
        local e=()
        for v in "${env[@]}"; do e+=(--env "$v"); done
        "${podman[@]}" "${runtime_args[@]}" run --rm --network container:bouncer "${limits[@]}" "${opts[@]}" "${e[@]}" \
            "$tag" "$@"
    else
        env -i PATH=/usr/bin NO_COLOR=1 "${env[@]}" "$(command -v chroot)" --userspec=65534:65534 "$rootfs" /usr/bin/brindel "$@"
    fi
}

# The engine brindel chooses on this host, outside any container.
host_engine=$("$exe" -k 1 -p "$(free_udp_ports 1)" -n 1 --duration 0.1 127.0.0.1 2>&1 | grep -o 'Datagram engine: [a-z_]*' | head -n 1)

# The bouncer runs detached, as a service's container does, and `podman stop`
# ends it with SIGTERM; its output is then the container's log. Under chroot
# it is a child of this shell.
base=$(free_udp_ports 4)
key=$((RANDOM * 32768 + RANDOM))
bouncer_args=(-s -k "$key" -p "$base" -n 4 -m json -t image 127.0.0.1)
bouncer_logs() {
    if [[ $mode == podman ]]; then
        "${podman[@]}" logs bouncer >"$work/bouncer.out" 2>"$work/bouncer.err"
    fi
}
if [[ $mode == podman ]]; then
    "${podman[@]}" "${runtime_args[@]}" run --detach --name bouncer --network=none "${limits[@]}" "$tag" \
        "${bouncer_args[@]}" >/dev/null 2>"$work/bouncer.err"
    deadline=$((SECONDS + 60))
    until bouncer_logs; grep -q 'Starting server' "$work/bouncer.err" || ((SECONDS > deadline)); do sleep 0.2; done
else
    env -i PATH=/usr/bin NO_COLOR=1 "$(command -v chroot)" --userspec=65534:65534 "$rootfs" /usr/bin/brindel \
        "${bouncer_args[@]}" >"$work/bouncer.out" 2>"$work/bouncer.err" &
    bouncer_pid=$!
fi
if ! wait_for_line "$work/bouncer.err" 'Starting server' 60; then
    cat "$work/bouncer.err"
    echo "FAIL: the bouncer in the image did not start"
    exit 1
fi

# Walkers: how each is run, and the start of the engine line it must print.
profile=/usr/share/containers/seccomp.json
default_engine="Datagram engine: epoll (io_uring unavailable: "
if [[ -f $profile ]] && grep -q '"io_uring_setup"' "$profile"; then default_engine=$host_engine; fi
cases=("BRINDEL_IO_ENGINE=epoll|Datagram engine: epoll (chosen by BRINDEL_IO_ENGINE)")
if [[ $mode == podman ]]; then
    cases+=("|$default_engine" "--security-opt=seccomp=unconfined|$host_engine")
else
    cases+=("|$host_engine")
fi
sent_total=0
for c in "${cases[@]}"; do
    how=${c%%|*} engine=${c#*|}
    from_image $how -- -k "$key" -p "$base" -n 4 -c parallel -m json --rate 400 --duration 1 127.0.0.1 \
        >"$work/walker.out" 2>"$work/walker.err"
    status=$?
    expect_eq "walker (${how:-defaults}) exit status" 0 "$status"
    line=$(grep -o 'Datagram engine: [^"]*' "$work/walker.err" | head -n 1)
    if [[ $line == "$engine"* ]]; then pass; else fail "walker (${how:-defaults}): expected \"$engine...\", got \"$line\""; fi
    totals=$(grep '"final":true' "$work/walker.out" | tail -n 1)
    got=$(json_field "$totals" pkts_rcvd)
    if [[ -n $got && $got -gt 0 ]]; then pass; else fail "walker (${how:-defaults}) got no answer: $totals"; cat "$work/walker.err"; fi
    sent_total=$((sent_total + $(json_field "$totals" pkts_sent)))
    echo "walker (${how:-defaults}): $line; $got answers"
done

# A pod's summary comes out on its standard output: --summary /dev/stdout is
# written as it is, not replaced (no rename into /dev), and is the last line,
# after the report lines; its totals are those of the last report line.
from_image -- -k "$key" -p "$base" -n 2 -c parallel -m json --rate 200 --duration 1 --summary /dev/stdout 127.0.0.1 \
    >"$work/pod.out" 2>"$work/pod.err"
expect_eq "walker with --summary /dev/stdout: exit status" 0 "$?"
summary_line=$(tail -n 1 "$work/pod.out")
expect_match "the summary is the last line of standard output" '^\{"role":"walker",' "$summary_line"
pod_totals=$(grep '"final":true' "$work/pod.out" | tail -n 1)
if python3 - "$summary_line" "$pod_totals" <<'PY'
import json, sys
summary, totals = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert summary["totals"]["pkts_sent"] == totals["pkts_sent"] > 0, (summary["totals"], totals)
PY
then pass; else fail "the summary on standard output does not hold the run's totals"; fi
sent_total=$((sent_total + $(json_field "$pod_totals" pkts_sent)))

if [[ $mode == podman ]]; then
    "${podman[@]}" stop --time 60 bouncer >/dev/null
    expect_eq "bouncer's exit status after podman stop" 0 "$("${podman[@]}" wait bouncer 2>&1)"
    bouncer_logs
    if grep -q 'SIGTERM, exiting' "$work/bouncer.err"; then pass; else fail "podman stop sent no SIGTERM"; fi
else
    kill -TERM "$bouncer_pid"
    wait "$bouncer_pid"
    expect_eq "bouncer's exit status after SIGTERM" 0 "$?"
    bouncer_pid=
fi
totals=$(tail -n 1 "$work/bouncer.out")
expect_match "the bouncer's last line is its totals" '"final":true' "$totals"
expect_eq "nftables tables podman added to the host" "" "$(added_tables)"
received=$(json_field "$totals" pkts_rcvd)
if [[ -n $received && $received -ge $sent_total ]]; then pass
else fail "the bouncer received $received, the walkers sent $sent_total"; fi

finish
