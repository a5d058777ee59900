#!/usr/bin/env python3
"""Runs a bouncer and a walker with -m json on loopback and checks what they
write: every report line on standard output against
docs/report-lines.schema.json, every log line on standard error against
docs/log-lines.schema.json, the order of the members, one final line per run
and that the totals of both sides add up. The run is either bounded
(--duration) or interrupted (SIGINT to the walker after its first report
line, then SIGTERM to the bouncer). The bounded run also checks that the
schemas refuse broken copies of the real lines and accept the example lines
of docs/report-lines.md. Exit 77 (skipped) when python3-jsonschema is not
installed.

usage: check_lines.py BRINDEL_EXE REPORT_SCHEMA LOG_SCHEMA {bounded|interrupted}
"""

import copy
import json
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

try:
    from jsonschema import Draft202012Validator
except ImportError:
    print("python3-jsonschema is not installed; skipping")
    sys.exit(77)

# Generous upper bounds for a loaded machine; no step waits for them unless something is wrong.
START_WAIT_S = 30
EXIT_WAIT_S = 60
# A run on loopback writes a few dozen log lines; far more means a flood.
MAX_LINES = 100_000

KEY = "7302571948"

WALKER_MEMBERS = ["timestamp", "tag", "pkts_sent", "pkts_rcvd", "pkts_lost", "send_error", "recv_error",
                  "icmp_unreachable", "local_drops", "rtt_p50_us", "rtt_p99_us", "rtt_max_us", "interval_ms",
                  "final", "sessions", "flows_attempted", "flows_answered", "flows_never_answered", "late"]
BOUNCER_MEMBERS = ["timestamp", "tag", "pkts_rcvd", "pkts_sent", "invalid_key", "decode_error", "recv_error",
                   "send_error", "loop_dropped", "local_drops", "interval_ms", "final", "held_refused",
                   "held_dropped"]
WALKER_STARTUP = "Starting client target"


class Failed(Exception):
    pass


class Child:
    """A started brindel whose two streams are read line by line on threads,
    so that every wait for a line can have a deadline."""

    def __init__(self, name, argv, env):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = {"stdout": [], "stderr": []}
        self.fresh = {"stdout": queue.Queue(), "stderr": queue.Queue()}
        self.readers = [threading.Thread(target=self._read, args=(s, getattr(self.proc, s)), daemon=True)
                        for s in ("stdout", "stderr")]
        for r in self.readers:
            r.start()

    def _read(self, stream, pipe):
        for raw in iter(pipe.readline, b""):
            # Past the limit lines are read and dropped, so that a flood
            # neither blocks the child nor fills the memory.
            if len(self.lines[stream]) < MAX_LINES:
                self.lines[stream].append(raw)
                self.fresh[stream].put(raw)
        self.fresh[stream].put(None)

    def next_line(self, stream, deadline):
        """The next line of the stream, or None once it has ended."""
        try:
            return self.fresh[stream].get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise Failed(f"{self.name}: no line on {stream} within the time allowed") from None

    def wait_exit(self, timeout):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"{self.name}: still running after {timeout} s") from None
        for r in self.readers:
            r.join(timeout=EXIT_WAIT_S)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def free_base_port(count):
    """A base port whose range is free on 127.0.0.1 right now, below the ephemeral ports."""
    for _ in range(100):
        base = random.randint(20000, 32000 - count)
        held = []
        try:
            for port in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise Failed(f"no free range of {count} UDP ports found")


def start_bouncer(exe, count, extra, env, started):
    """Starts a bouncer and waits for its first report line, by which time
    every port is bound; a range taken meanwhile is tried again elsewhere."""
    for _ in range(5):
        base = free_base_port(count)
        bouncer = Child("bouncer", [exe, "-s", "-k", KEY, "-p", str(base), "-n", str(count), "-m", "json",
                                    "-i", "200", *extra, "127.0.0.1"], env)
        started.append(bouncer)
        if bouncer.next_line("stdout", time.monotonic() + START_WAIT_S) is not None:
            return bouncer, base
        bouncer.wait_exit(EXIT_WAIT_S)
        if not any(b"Failed to bind" in line for line in bouncer.lines["stderr"]):
            raise Failed("bouncer: ended before its first report line:\n"
                         + b"".join(bouncer.lines["stderr"]).decode(errors="replace"))
    raise Failed("bouncer: could not bind a free port range in five tries")


def no_fraction(text):
    raise ValueError(f"the number {text} is not written as a whole number")


def parse(line):
    """The pairs of one JSON object line, in their order. Every number of
    these lines is a whole number written without fraction or exponent,
    which a schema cannot tell from 0.0."""
    try:
        pairs = json.loads(line.decode("utf-8"), object_pairs_hook=lambda p: p, parse_float=no_fraction)
    except (UnicodeDecodeError, ValueError) as e:
        raise Failed(f"not a JSON line ({e}): {line!r}") from None
    if not isinstance(pairs, list):
        raise Failed(f"not a JSON object: {line!r}")
    return pairs


class Checker:
    def __init__(self, report_schema, log_schema):
        defs = report_schema["$defs"]
        self.report = Draft202012Validator(report_schema)
        self.role = {role: Draft202012Validator({"$defs": defs, "$ref": f"#/$defs/{role}"})
                     for role in ("walker", "bouncer")}
        self.log = Draft202012Validator(log_schema)
        self.failures = []
        self.notes = set()

    def fail(self, text):
        self.failures.append(text)

    def reports(self, child, role, members, tag):
        """The report lines of one run as dicts, after checking each of them."""
        lines = child.lines["stdout"]
        if len(lines) >= MAX_LINES:
            self.fail(f"{role}: more than {MAX_LINES} lines on standard output")
        if lines and lines[-1] == b"Done\n":
            lines = lines[:-1]
        out = []
        for number, line in enumerate(lines, 1):
            where = f"{role} stdout line {number}"
            if not line.endswith(b"\n"):
                self.fail(f"{where}: no line feed at the end: {line!r}")
            try:
                pairs = parse(line)
            except Failed as e:
                self.fail(f"{where}: {e}")
                continue
            names = [name for name, _ in pairs]
            if names != members:
                self.fail(f"{where}: members {names}, expected {members}")
            doc = dict(pairs)
            for error in self.role[role].iter_errors(doc):
                self.fail(f"{where}: {error.json_path}: {error.message}")
            if doc.get("tag", tag) != tag:
                self.fail(f"{where}: tag {doc.get('tag')!r}, expected {tag!r}")
            if not self.report.is_valid(doc):
                self.fail(f"{where}: refused by the report line schema as a whole")
            out.append(doc)
        finals = [i for i, doc in enumerate(out) if doc.get("final") is True]
        if len(finals) != 1 or finals[0] != len(out) - 1:
            self.fail(f"{role}: final lines at {[i + 1 for i in finals]} of {len(out)} report lines; "
                      "expected exactly one, the last")
        return out

    def logs(self, child, role):
        """The log lines of one run as dicts, after checking each of them."""
        lines = child.lines["stderr"]
        if len(lines) >= MAX_LINES:
            self.fail(f"{role}: more than {MAX_LINES} lines on standard error")
        out = []
        for number, line in enumerate(lines, 1):
            where = f"{role} stderr line {number}"
            if b"\x1b" in line:
                self.fail(f"{where}: carries an escape sequence: {line!r}")
            if KEY.encode() in line:
                self.fail(f"{where}: shows the key: {line!r}")
            try:
                pairs = parse(line)
            except Failed as e:
                self.fail(f"{where}: {e}")
                continue
            names = [name for name, _ in pairs]
            if names[:3] != ["timestamp", "level", "message"] or names[-1:] != ["target"]:
                self.fail(f"{where}: members {names}: expected timestamp, level, message first and target last")
            doubled = sorted({n for n in names if names.count(n) > 1})
            if doubled:
                self.fail(f"{where}: members named twice: {doubled}")
            doc = dict(pairs)
            for error in self.log.iter_errors(doc):
                self.fail(f"{where}: {error.json_path}: {error.message}")
            out.append(doc)
        return out

    def totals(self, walker, bouncer, probes, sessions):
        w, b = walker[-1], bouncer[-1]
        settled = w["pkts_rcvd"] + w["pkts_lost"] + w["icmp_unreachable"] + w["send_error"]
        if w["pkts_sent"] != settled:
            self.fail(f"walker totals: pkts_sent {w['pkts_sent']} != pkts_rcvd + pkts_lost + icmp_unreachable + "
                      f"send_error = {settled}")
        answered = b["pkts_sent"] + b["invalid_key"] + b["decode_error"] + b["loop_dropped"] + b["send_error"]
        if b["pkts_rcvd"] != answered:
            self.fail(f"bouncer totals: pkts_rcvd {b['pkts_rcvd']} != pkts_sent + invalid_key + decode_error + "
                      f"loop_dropped + send_error = {answered}")
        # Failed sends never left the walker; datagrams the kernel dropped
        # never reached the bouncer. On loopback all of these are normally 0.
        arrived = w["pkts_sent"] - w["send_error"] - w["icmp_unreachable"] + probes
        if b["pkts_rcvd"] + b["local_drops"] != arrived:
            self.fail(f"bouncer pkts_rcvd {b['pkts_rcvd']} + local_drops {b['local_drops']} != walker pkts_sent "
                      f"{w['pkts_sent']} - send_error {w['send_error']} - icmp_unreachable "
                      f"{w['icmp_unreachable']} + {probes} probes = {arrived}")
        if w["pkts_sent"] == 0:
            self.fail("walker totals: no tracer sent")
        for i, doc in enumerate(walker, 1):
            if doc["sessions"] > sessions:
                self.fail(f"walker report line {i}: {doc['sessions']} sessions running of {sessions}")
            if doc["flows_attempted"] != doc["flows_answered"] + doc["flows_never_answered"]:
                self.fail(f"walker report line {i}: flows_attempted {doc['flows_attempted']} != flows_answered + "
                          f"flows_never_answered")
            if i > 1 and doc["flows_answered"] < walker[i - 2]["flows_answered"]:
                self.fail(f"walker report line {i}: flows_answered went down")
        # On loopback every flow gets through.
        if w["flows_attempted"] == 0 or w["flows_never_answered"] != 0:
            self.fail(f"walker totals: {w['flows_attempted']} flows attempted, {w['flows_never_answered']} never "
                      f"answered")

    def refuses_broken_lines(self, walker_line, walker_final, bouncer_line, startup, other_log):
        def broken(name, validator, doc, change):
            doc = copy.deepcopy(doc)
            change(doc)
            if validator.is_valid(doc):
                self.fail(f"a schema accepts a broken line: {name}")

        walker, bouncer, log = self.role["walker"], self.role["bouncer"], self.log
        cases = [
            ("walker line as a bouncer line", bouncer, walker_line, lambda d: None),
            ("bouncer line as a walker line", walker, bouncer_line, lambda d: None),
            ("walker line without pkts_lost", walker, walker_line, lambda d: d.pop("pkts_lost")),
            ("walker line without tag", walker, walker_line, lambda d: d.pop("tag")),
            ("unknown member", walker, walker_line, lambda d: d.update(extra=1)),
            ("negative count", walker, walker_line, lambda d: d.update(pkts_rcvd=-1)),
            ("fractional count", walker, walker_line, lambda d: d.update(pkts_sent=1.5)),
            ("count as text", bouncer, bouncer_line, lambda d: d.update(pkts_rcvd="12")),
            ("count beyond 64 bits", bouncer, bouncer_line, lambda d: d.update(pkts_sent=2**64)),
            ("tag as a number", walker, walker_line, lambda d: d.update(tag=1)),
            ("final line with an interval", walker, walker_final, lambda d: d.update(interval_ms=1000)),
            ("final as a number", bouncer, bouncer_line, lambda d: d.update(final=0)),
            ("sessions beyond 65535", walker, walker_line, lambda d: d.update(sessions=65536)),
            ("report time without zone", walker, walker_line,
             lambda d: d.update(timestamp="2025-01-31T13:05:09.042")),
            ("report time with a zero fraction", walker, walker_line,
             lambda d: d.update(timestamp="2025-01-31T13:05:09.000Z")),
            ("report time with trailing zeros", walker, walker_line,
             lambda d: d.update(timestamp="2025-01-31T13:05:09.042000Z")),
            ("bouncer line without loop_dropped", bouncer, bouncer_line, lambda d: d.pop("loop_dropped")),
            ("log level not in the list", log, other_log, lambda d: d.update(level="NOTICE")),
            ("log time with milliseconds", log, other_log,
             lambda d: d.update(timestamp="2025-01-31T09:15:02.123Z")),
            ("log line without message", log, other_log, lambda d: d.pop("message")),
            ("unknown log target", log, other_log, lambda d: d.update(target="brindel::relay")),
            ("log field holding an object", log, other_log, lambda d: d.update(extra={"a": 1})),
            ("log line showing the key", log, other_log, lambda d: d.update(key=7)),
            ("start-up line without destination", log, startup, lambda d: d.pop("destination")),
            ("start-up line with port 65536", log, startup, lambda d: d.update(base_port=65536)),
            ("start-up line with an unknown client mode", log, startup, lambda d: d.update(client_mode="fast")),
        ]
        for name, validator, doc, change in cases:
            broken(name, validator, doc, change)
        return len(cases)


def check_page_examples(page_path, check):
    """The example lines of docs/report-lines.md against the schemas, so that
    the page and the schemas do not drift apart."""
    with open(page_path, encoding="utf-8") as f:
        text = f.read()
    examples = []
    for block in text.split("```json\n")[1:]:
        examples += [line for line in block.split("```")[0].splitlines() if line.strip()]
    for line in examples:
        try:
            doc = dict(parse(line.encode("utf-8")))
        except Failed as e:
            check.fail(f"{page_path}: {e}")
            continue
        validator = check.log if "level" in doc else check.report
        for error in validator.iter_errors(doc):
            check.fail(f"{page_path}: example {line[:60]}...: {error.json_path}: {error.message}")
    if not examples:
        check.fail(f"{page_path}: no example lines found")
    return len(examples)


def env_for_children(log_filter):
    env = {k: v for k, v in os.environ.items() if k not in ("BRINDEL_LOG", "NO_COLOR")}
    if log_filter:
        env["BRINDEL_LOG"] = log_filter
    return env


def check_summaries(check, paths, reports, schema_path):
    """The summaries of a bounded run: valid against their schema, with the
    totals of the role's final report line."""
    with open(schema_path, encoding="utf-8") as f:
        validator = Draft202012Validator(json.load(f))
    for role, path in paths.items():
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            check.fail(f"{role} summary: {e}")
            continue
        for error in validator.iter_errors(doc):
            check.fail(f"{role} summary: {error.json_path}: {error.message}")
        final = reports[role][-1] if reports[role] else {}
        for name, value in doc.get("totals", {}).items():
            if final.get(name) != value:
                check.fail(f"{role} summary: totals.{name} is {value}, the final report line says {final.get(name)}")


def run(exe, kind, check):
    sessions = 3 if kind == "bounded" else 4
    summaries = {}
    # Quoting, a control character and a letter beyond ASCII test the escaping.
    tag = 'lab "1"\tgrün' if kind == "bounded" else None
    started = []
    try:
        if kind == "bounded":
            # The bouncer outlives the walker by a wide margin, so that its
            # totals hold everything the walker sent.
            env = env_for_children(None)
            where = tempfile.mkdtemp(prefix="brindel-lines-")
            summaries = {"walker": os.path.join(where, "walker.json"), "bouncer": os.path.join(where, "bouncer.json")}
            bouncer, base = start_bouncer(exe, sessions, ["--duration", "7", "--summary", summaries["bouncer"]], env,
                                          started)
            walker = Child("walker", [exe, "-k", KEY, "-p", str(base), "-n", str(sessions), "-m", "json",
                                      "-i", "500", "-c", "safe", "--duration", "2", "-t", tag.encode(),
                                      "--summary", summaries["walker"], "127.0.0.1"], env)
            started.append(walker)
            walker_status = walker.wait_exit(EXIT_WAIT_S)
            if bouncer.proc.poll() is not None:
                raise Failed("bouncer: ended before the walker; the machine is too slow for a 7 s bouncer run")
            bouncer_status = bouncer.wait_exit(EXIT_WAIT_S)
        else:
            env = env_for_children("debug")
            bouncer, base = start_bouncer(exe, sessions, [], env, started)
            walker = Child("walker", [exe, "-k", KEY, "-p", str(base), "-n", str(sessions), "-m", "json",
                                      "-i", "300", "-c", "parallel", "127.0.0.1"], env)
            started.append(walker)
            if walker.next_line("stdout", time.monotonic() + START_WAIT_S) is None:
                raise Failed("walker: ended before its first report line")
            walker.proc.send_signal(signal.SIGINT)
            walker_status = walker.wait_exit(EXIT_WAIT_S)
            bouncer.proc.send_signal(signal.SIGTERM)
            bouncer_status = bouncer.wait_exit(EXIT_WAIT_S)
    finally:
        for child in started:
            child.kill()

    for name, status in (("walker", walker_status), ("bouncer", bouncer_status)):
        if status != 0:
            check.fail(f"{name}: exit status {status}")
    walker_reports = check.reports(walker, "walker", WALKER_MEMBERS, tag)
    bouncer_reports = check.reports(bouncer, "bouncer", BOUNCER_MEMBERS, None)
    walker_logs = check.logs(walker, "walker")
    bouncer_logs = check.logs(bouncer, "bouncer")
    probes = sum(1 for doc in walker_logs if str(doc.get("message", "")).startswith("Probe sent to "))
    if probes == 0:
        check.fail("walker: no \"Probe sent to\" line")
    startup = [doc for doc in walker_logs if doc.get("message") == WALKER_STARTUP]
    if len(startup) != 1:
        check.fail(f"walker: {len(startup)} start-up lines")
    if walker_reports and bouncer_reports and not check.failures:
        check.totals(walker_reports, bouncer_reports, probes, sessions)
    if summaries:
        check_summaries(check, summaries, {"walker": walker_reports, "bouncer": bouncer_reports},
                        os.path.join(os.path.dirname(os.path.abspath(sys.argv[2])), "summary.schema.json"))
    broken = 0
    if kind == "bounded" and walker_reports and bouncer_reports and startup and not check.failures:
        broken = check.refuses_broken_lines(walker_reports[0], walker_reports[-1], bouncer_reports[0], startup[0],
                                            bouncer_logs[0])
    return (f"{kind} run: {len(walker_reports)} walker and {len(bouncer_reports)} bouncer report lines, "
            f"{len(walker_logs) + len(bouncer_logs)} log lines, {probes} probes, "
            f"{walker_reports[-1]['pkts_sent'] if walker_reports else 0} tracers"
            + (f"; {broken} broken lines refused" if broken else ""))


def main():
    exe, report_path, log_path, kind = sys.argv[1:5]
    if kind not in ("bounded", "interrupted"):
        print(f"unknown run kind {kind!r}")
        return 2
    schemas = []
    for path in (report_path, log_path):
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        Draft202012Validator.check_schema(schema)
        schemas.append(schema)
    check = Checker(*schemas)
    try:
        summary = run(exe, kind, check)
        if kind == "bounded":
            page = os.path.join(os.path.dirname(report_path), "report-lines.md")
            summary += f"; {check_page_examples(page, check)} example lines of the page valid"
    except Failed as e:
        check.fail(str(e))
        summary = ""
    for note in sorted(check.notes):
        print(f"note: {note}")
    for line in check.failures:
        print(line)
    if check.failures:
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
