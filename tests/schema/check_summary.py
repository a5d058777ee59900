#!/usr/bin/env python3
"""Validates the summaries that the summary module writes for its fixtures
against docs/summary.schema.json, and checks that the schema refuses broken
documents. Exit 77 (skipped) when python3-jsonschema is not installed.

usage: check_summary.py SUMMARY_FIXTURE_EXE SCHEMA_JSON
"""

import copy
import json
import subprocess
import sys
import tempfile

try:
    from jsonschema import Draft202012Validator
except ImportError:
    print("python3-jsonschema is not installed; skipping")
    sys.exit(77)


def main():
    generator, schema_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)

    with tempfile.TemporaryDirectory() as out:
        subprocess.run([generator, out], check=True, timeout=30)
        docs = {}
        for role in ("walker", "walker_translated", "bouncer"):
            with open(f"{out}/{role}.json", encoding="utf-8") as f:
                docs[role] = json.load(f)

    failures = []
    for role, doc in docs.items():
        for error in validator.iter_errors(doc):
            failures.append(f"{role} fixture: {error.json_path}: {error.message}")

    walker, translated, bouncer = docs["walker"], docs["walker_translated"], docs["bouncer"]

    def broken(name, doc, change):
        doc = copy.deepcopy(doc)
        change(doc)
        if validator.is_valid(doc):
            failures.append(f"the schema accepts a broken document: {name}")

    broken("unknown verdict", walker, lambda d: d["ports"][0].update(verdict="closed"))
    broken("walker without ports", walker, lambda d: d.pop("ports"))
    broken("unknown member", walker, lambda d: d.update(extra=1))
    broken("negative count", walker, lambda d: d["totals"].update(pkts_lost=-1))
    broken("fractional count", walker, lambda d: d["totals"].update(pkts_sent=1.5))
    broken("port above 65535", walker, lambda d: d["ports"][0].update(port=65536))
    broken("time without zone", walker, lambda d: d.update(started="2025-01-31T13:05:09.042"))
    broken("icmp without kind", walker, lambda d: d["ports"][2]["icmp"].pop("kind"))
    broken("unknown icmp kind", walker, lambda d: d["ports"][2]["icmp"].update(kind="gone"))
    broken("expectations without passed", walker, lambda d: d["expectations"].pop("passed"))
    broken("setting holding an object", walker, lambda d: d["settings"].update(nested={"a": 1}))
    broken("histogram bucket without its count", walker,
           lambda d: d["rtt_histogram"]["buckets"].append([7]))
    broken("merge count that is negative", walker, lambda d: d["ports"][0].update(lost_after_first=-1))
    broken("unknown kind of change", walker, lambda d: d["baseline"]["changes"][0].update(change="moved"))
    broken("bouncer port 0", translated, lambda d: d["ports"][0].update(bouncer_port=0))
    broken("bouncer port as text", translated, lambda d: d["ports"][0].update(bouncer_port="6000"))
    broken("bouncer with round trips", bouncer, lambda d: d.update(rtt_us=walker["rtt_us"]))
    broken("unknown mapping", walker, lambda d: d["nat_check"].update(mapping="full-cone"))
    broken("observation without what was seen", walker, lambda d: d["nat_check"]["observations"][0].pop("seen"))
    broken("unknown loss direction", walker, lambda d: d["ports"][1]["direction"].update(where="sideways"))
    broken("extension version 0", walker, lambda d: d.update(extension_version=0))
    broken("unknown filtering behaviour", walker, lambda d: d["filtering"].update(behaviour="full cone"))
    broken("state bracket without its upper end", walker, lambda d: d["state_timeout"]["established"].pop("gone_s"))
    broken("negative idle time", walker, lambda d: d["state_timeout"]["unreplied"].update(kept_s=-1))
    broken("bouncer without loop_dropped", bouncer, lambda d: d["totals"].pop("loop_dropped"))
    broken("bouncer port with walker members", bouncer, lambda d: d["ports"][0].update(verdict="open"))
    broken("unknown role", bouncer, lambda d: d.update(role="relay"))

    for line in failures:
        print(line)
    if failures:
        return 1
    print("walker and bouncer summaries match the schema; 17 broken documents refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
