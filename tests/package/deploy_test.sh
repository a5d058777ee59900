#!/usr/bin/env bash
# The deployment examples of packaging/: the Kubernetes Indexed Job
# (kubernetes/brindel-walkers-job.yaml) is YAML with the fields a run of many walkers
# needs, and the Ansible playbook (ansible/brindel-walkers.yml) passes
# `ansible-playbook --syntax-check`; every option either gives brindel is one
# that brindel --help lists. Then the playbook runs for real on this machine,
# two "hosts" with a local connection against a bouncer on loopback: both
# walkers start at the time it chose, their summaries come back named by host,
# and brindel-merge (when it is built beside brindel) merges them.
# Usage: deploy_test.sh SOURCE_DIR BRINDEL_EXE
set -uo pipefail

src=$1 exe=$2
source "$src/tests/package/lib.sh"
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed"
command -v ansible-playbook >/dev/null || skip "ansible-playbook (Debian: ansible) is not installed"

work=$(mktemp -d)
bouncer_pid=
cleanup() {
    [[ -n $bouncer_pid ]] && kill -KILL "$bouncer_pid" 2>/dev/null
    rm -rf "$work" /tmp/brindel-deploy-test-*.json
}
trap cleanup EXIT
help=$("$exe" --help)

# The Job: one walker per index, all at one start time, named by the index.
job_check=$(python3 - "$src/packaging/kubernetes/brindel-walkers-job.yaml" <<'PY'
import sys, yaml
docs = list(yaml.safe_load_all(open(sys.argv[1])))
problems = []
def need(cond, what):
    if not cond: problems.append(what)
need(len(docs) == 1, f"one document, not {len(docs)}")
job = docs[0]
need(job.get("apiVersion") == "batch/v1" and job.get("kind") == "Job", "a batch/v1 Job")
spec = job.get("spec", {})
need(spec.get("completionMode") == "Indexed", "spec.completionMode Indexed")
need(isinstance(spec.get("completions"), int) and spec.get("completions") == spec.get("parallelism"),
     "completions = parallelism, so that every walker runs at once")
pod = spec.get("template", {}).get("spec", {})
need(pod.get("restartPolicy") == "Never", "restartPolicy Never: a walker's verdict is not retried")
containers = pod.get("containers", [])
need(len(containers) == 1, "one container")
c = containers[0] if containers else {}
args = [str(a) for a in c.get("args", [])]
env = {e["name"]: e for e in c.get("env", [])}
def value_of(opt):
    return args[args.index(opt) + 1] if opt in args and args.index(opt) + 1 < len(args) else None
need(value_of("--start-at") == "$(START_AT)" and "START_AT" in env, "--start-at from the variable START_AT")
need(value_of("--host-id") is not None and "$(INDEX)" in value_of("--host-id"), "--host-id from the index")
index = env.get("INDEX", {}).get("valueFrom", {}).get("fieldRef", {}).get("fieldPath", "")
need(index == "metadata.annotations['batch.kubernetes.io/job-completion-index']",
     "INDEX from the annotation batch.kubernetes.io/job-completion-index")
need(value_of("--summary") == "/dev/stdout", "--summary /dev/stdout")
metrics = value_of("--metrics")
ports = [p.get("containerPort") for p in c.get("ports", [])]
need(metrics is not None and int(metrics.rsplit(":", 1)[1]) in ports, "the metrics port among the container's ports")
need(c.get("image"), "an image")
for a in args:
    if a.startswith("--"): print("option", a)
for p in problems: print("problem", p)
PY
)
while read -r kind what; do
    case $kind in
        problem) fail "brindel-walkers-job.yaml: $what" ;;
        option) if grep -qE -- "(^|[ ,])$what([ =<]|$)" <<<"$help"; then pass; else fail "brindel-walkers-job.yaml: brindel --help has no $what"; fi ;;
    esac
done <<<"$job_check"
grep -q '^problem' <<<"$job_check" || pass

# The playbook.
cd "$src/packaging/ansible" || exit 1
if said=$(ANSIBLE_LOCAL_TEMP=$work/ansible ansible-playbook -i brindel-inventory.ini --syntax-check brindel-walkers.yml 2>&1); then
    pass
else
    fail "ansible-playbook --syntax-check brindel-walkers.yml"$'\n'"$said"
fi
for option in $(grep -oE '^ *- "--[a-z-]+"' brindel-walkers.yml | grep -oE -- '--[a-z-]+'); do
    if grep -qE -- "(^|[ ,])$option([ =<]|$)" <<<"$help"; then pass; else fail "brindel-walkers.yml: brindel --help has no $option"; fi
done

# A real run: two hosts that are this machine.
base=$(free_udp_ports 2)
key=$((RANDOM * 32768 + RANDOM))
"$exe" -s -k "$key" -p "$base" -n 2 127.0.0.1 >/dev/null 2>"$work/bouncer.err" &
bouncer_pid=$!
wait_for_line "$work/bouncer.err" 'Starting server' 60 || fail "the bouncer did not start"
merge=$(dirname "$exe")/brindel-merge
[[ -x $merge ]] || { echo "note: $merge is not built; the merge step runs true instead"; merge=true; }
cp -r "$src/packaging/ansible" "$work/play"
printf '[walkers]\nw1 ansible_connection=local\nw2 ansible_connection=local\n' >"$work/play/local.ini"
tag=deploy-test-$$
if ! (cd "$work/play" && ANSIBLE_LOCAL_TEMP=$work/ansible ANSIBLE_NOCOLOR=1 ansible-playbook -i local.ini brindel-walkers.yml \
        -e "brindel=$exe" -e "brindel_merge=$merge" -e "brindel_key=$key" -e bouncer=127.0.0.1 -e "base_port=$base" \
        -e sessions=2 -e duration=2 -e start_lead=4 -e metrics=127.0.0.1:0 -e "tag=$tag" \
        -e ansible_python_interpreter=/usr/bin/python3) >"$work/play.out" 2>&1; then
    fail "the playbook failed on this machine"$'\n'"$(tail -n 30 "$work/play.out")"
fi
for host in w1 w2; do
    summary=$work/play/summaries/$tag/$host.json
    if [[ -s $summary ]] && python3 - "$summary" "$host" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
assert s["role"] == "walker", s["role"]
assert s["totals"]["pkts_sent"] > 0, s["totals"]
PY
    then pass; else fail "no summary of $host came back ($summary)"; fi
done
if [[ $merge != true ]]; then
    if [[ -s $work/play/summaries/$tag/merged.json ]]; then pass; else fail "brindel-merge wrote no merged.json"; fi
fi
finish
