#!/usr/bin/env python3
"""Reads what a brindel run left behind, for the firewall lab's checks.

  results.py validate SCHEMA FILE
      Checks a --summary document against docs/summary.schema.json, with the
      jsonschema package when it is installed and otherwise with the keywords
      that schema uses; prints one line per fault, exit 1 if any.

  results.py flat FILE
      Prints every scalar of a summary except settings and ports as
      "path value", for instance "totals.pkts_sent 1200" or
      "expectations.failures.0 Expected port 7003 open, measured dropped".

  results.py ports FILE
      One line per port of a summary. Walker: "7000 open", "7003 dropped",
      "7011 rejected icmp 3/3 port unreachable from 192.0.2.1". Bouncer:
      "7005 rcvd 6 sent 3".

  results.py port-counts FILE...
      One line per port of walker summaries, the counts added up over the
      files, the tracers of the confirmation of silent ports included:
      "7011 sent 41 rcvd 0 lost 19 unreachable 22".
  results.py directions FILE
      One line per port of a walker summary that was asked about its loss
      direction: "7003 reply path, bouncer received 120 of 120".

  results.py stderr FILE
      The walker's standard error as text: a log line written as JSON (output
      mode json) becomes its message, any other line stays as it is.

  results.py last-report FILE
      Of the JSON report lines in FILE, the last one's numbers as "name value".
"""

import json
import re
import sys


class SchemaError(Exception):
    pass


def resolve(root, ref):
    if not ref.startswith("#/"):
        raise SchemaError(f"cannot follow $ref {ref}")
    node = root
    for part in ref[2:].split("/"):
        node = node[part]
    return node


JSON_TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
}


def faults(root, schema, value, path):
    """Every way `value` breaks `schema`, as "path: reason" lines."""
    out = []
    if "$ref" in schema:
        out += faults(root, resolve(root, schema["$ref"]), value, path)
    if "oneOf" in schema:
        matching = [s for s in schema["oneOf"] if not faults(root, s, value, path)]
        if len(matching) != 1:
            # Show why the closest alternative failed: the one with fewest faults.
            best = min((faults(root, s, value, path) for s in schema["oneOf"]), key=len)
            out += best if best else [f"{path}: matches {len(matching)} alternatives of oneOf"]
    if "anyOf" in schema:
        if all(faults(root, s, value, path) for s in schema["anyOf"]):
            out.append(f"{path}: matches no alternative of anyOf")
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(JSON_TYPES[t](value) for t in types):
            return out + [f"{path}: {json.dumps(value)[:60]} is not of type {'/'.join(types)}"]
    if "const" in schema and value != schema["const"]:
        out.append(f"{path}: {json.dumps(value)} is not {json.dumps(schema['const'])}")
    if "enum" in schema and value not in schema["enum"]:
        out.append(f"{path}: {json.dumps(value)} is not one of {schema['enum']}")
    if JSON_TYPES["number"](value):
        if "minimum" in schema and value < schema["minimum"]:
            out.append(f"{path}: {value} is below {schema['minimum']}")
        if "maximum" in schema and value > schema["maximum"]:
            out.append(f"{path}: {value} is above {schema['maximum']}")
    if isinstance(value, str) and "pattern" in schema and not re.search(schema["pattern"], value):
        out.append(f"{path}: {value!r} does not match {schema['pattern']}")
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                out.append(f"{path}: member {name} missing")
        properties = schema.get("properties", {})
        extra = schema.get("additionalProperties", True)
        for name, member in value.items():
            if name in properties:
                out += faults(root, properties[name], member, f"{path}.{name}")
            elif extra is False:
                out.append(f"{path}: member {name} not allowed")
            elif isinstance(extra, dict):
                out += faults(root, extra, member, f"{path}.{name}")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            out += faults(root, schema["items"], item, f"{path}[{i}]")
    return out


def where(error):
    return "$" + "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in error.absolute_path)


def closest(errors):
    """jsonschema's errors, with a failed oneOf replaced by the faults of the
    alternative that came nearest (the walker or the bouncer document)."""
    out = []
    for error in errors:
        if error.validator == "oneOf" and error.context:
            branches = {}
            for sub in error.context:
                branches.setdefault(sub.schema_path[0], []).append(sub)
            out += closest(min(branches.values(), key=len))
        else:
            out.append(error)
    return out


def validate(schema_file, file):
    with open(schema_file) as f:
        schema = json.load(f)
    with open(file) as f:
        text = f.read()
    if not text.endswith("}\n") or text.count("\n") != 1:
        print(f"{file}: not one line of JSON ending in a line feed")
        return 1
    document = json.loads(text)
    try:
        import jsonschema
    except ImportError:
        found = faults(schema, schema, document, "$")
    else:
        found = [f"{where(e)}: {e.message[:200]}" for e in closest(jsonschema.Draft202012Validator(schema)
                                                                     .iter_errors(document))]
    for line in found:
        print(f"{file}: {line}")
    return 1 if found else 0


def flat(file):
    with open(file) as f:
        document = json.load(f)

    def walk(prefix, value):
        if isinstance(value, dict):
            for name, member in value.items():
                if prefix or name not in ("settings", "ports"):
                    walk(f"{prefix}{name}.", member)
        elif isinstance(value, list):
            for i, item in enumerate(value):
                walk(f"{prefix}{i}.", item)
        else:
            text = json.dumps(value) if isinstance(value, (bool, type(None))) else str(value)
            print(f"{prefix[:-1]} {text}")

    walk("", document)
    return 0


def ports(file):
    with open(file) as f:
        document = json.load(f)
    for port in document["ports"]:
        if document["role"] == "bouncer":
            print(f"{port['port']} rcvd {port['rcvd']} sent {port['sent']}")
            continue
        line = f"{port['port']} {port['verdict']}"
        if port["verdict"] == "rejected" and "icmp" in port:
            icmp = port["icmp"]
            line += f" icmp {icmp['type']}/{icmp['code']} {icmp['kind']} from {icmp['from']}"
        print(line)
    return 0


def port_counts(*files):
    names = ("sent", "rcvd", "lost", "unreachable")
    totals = {}
    for file in files:
        with open(file) as f:
            for port in json.load(f)["ports"]:
                counts = totals.setdefault(port["port"], dict.fromkeys(names, 0))
                for name in names:
                    counts[name] += port[name] + port.get("confirm", {}).get(name, 0)
    for number in sorted(totals):
        print(f"{number} " + " ".join(f"{name} {totals[number][name]}" for name in names))


def directions(file):
    with open(file) as f:
        document = json.load(f)
    for port in document["ports"]:
        if "direction" not in port:
            continue
        direction = port["direction"]
        sent = port["sent"]
        print(f"{port['port']} {direction['where']}, bouncer received {direction['bouncer_received']} of {sent}")
    return 0


def stderr_text(file):
    with open(file, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("{"):
                try:
                    print(json.loads(line)["message"])
                    continue
                except (ValueError, KeyError, TypeError):
                    pass
            print(line)
    return 0


def last_report(file):
    last = None
    with open(file) as f:
        for line in f:
            if line.startswith("{"):
                last = line
    if last is None:
        return 1
    for name, value in json.loads(last).items():
        if isinstance(value, bool):
            value = json.dumps(value)
        print(f"{name} {value}")
    return 0


def main(argv):
    # The number of arguments each takes; None: one or more.
    commands = {"validate": (validate, 2), "flat": (flat, 1), "ports": (ports, 1), "stderr": (stderr_text, 1),
                "directions": (directions, 1),
                "last-report": (last_report, 1), "port-counts": (port_counts, None)}
    run, arity = commands.get(argv[1], (None, 0)) if len(argv) >= 2 else (None, 0)
    given = len(argv) - 2
    if run is not None and (given == arity or (arity is None and given >= 1)):
        try:
            return run(*argv[2:])
        except (OSError, ValueError, KeyError, TypeError, SchemaError) as error:
            print(f"results.py {argv[1]}: {type(error).__name__}: {error}", file=sys.stderr)
            return 1
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
