#!/usr/bin/python3
"""Runs scripts/plot as a user would and checks the pictures it writes.

Usage: plot_test.py PLOT_SCRIPT FIXTURE_DIR. Exits 77 (skipped) when
matplotlib is not installed.
"""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

try:
    import matplotlib  # noqa: F401
except ImportError:
    print("python3-matplotlib is not installed; skipping")
    sys.exit(77)

PLOT = FIXTURES = None
SVG = "{http://www.w3.org/2000/svg}"


def run_plot(*args):
    return subprocess.run([sys.executable, PLOT, *args], capture_output=True, text=True, timeout=120)


def png_chunks(path):
    """The chunk types of a PNG file, after checking its signature and every CRC."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in chunk {kind!r}"
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
            chunks.append((kind, width, height))
        else:
            chunks.append((kind,))
        at += 12 + length
    assert at == len(data), "bytes after the last chunk"
    return chunks


def svg_texts(path):
    """Every text of an SVG file, after checking that it is a well-formed SVG document."""
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg", f"root element is {root.tag}"
    return ["".join(t.itertext()) for t in root.iter(SVG + "text")]


def svg_layout(path):
    """The size of an SVG picture, the frame of each panel and its texts other
    than tick labels, in document order: which panels, legends and titles it
    has and where, none of which hangs on the fonts installed."""
    root = ET.parse(path).getroot()
    frames, texts = [], []

    def visit(element):
        name = element.get("id", "")
        if name.startswith(("xtick_", "ytick_")):
            return
        if name.startswith("axes_"):
            # A panel's background comes first; an axis drawn over another's (a twin) has none.
            first = element.find(f"{SVG}g")
            background = first.find(f"{SVG}path") if first is not None and first.get("id", "").startswith(
                "patch_") else None
            if background is not None:
                numbers = [float(n) for n in re.findall(r"-?[0-9.]+", background.get("d"))]
                xs, ys = numbers[0::2], numbers[1::2]
                frames.append(tuple(round(v, 1) for v in (min(xs), min(ys), max(xs), max(ys))))
        if element.tag == SVG + "text":
            texts.append("".join(element.itertext()))
            return
        for child in element:
            visit(child)

    visit(root)
    return root.get("width"), root.get("height"), frames, texts


def report(**members):
    line = {"timestamp": None, "tag": None}
    line.update(members)
    if line["timestamp"] is None:
        del line["timestamp"]
    return json.dumps(line, separators=(",", ":"))


def walker_line(second, sent, rcvd, lost=0, unreachable=0, **more):
    return report(timestamp=f"2026-03-01T10:00:{second:02d}.250Z", pkts_sent=sent, pkts_rcvd=rcvd,
                  pkts_lost=lost, send_error=0, recv_error=0, icmp_unreachable=unreachable, **more)


def bouncer_line(second, rcvd, sent, invalid=0, **more):
    return report(timestamp=f"2026-03-01T10:00:{second:02d}.000Z", pkts_rcvd=rcvd, pkts_sent=sent,
                  invalid_key=invalid, decode_error=0, recv_error=0, send_error=0, **more)


def step_line(step, flows, answered, new, new_answered, failure="none", offered=None, achieved=None, **more):
    """A capacity step line; with `offered` one of the setup-rate search."""
    line = {"timestamp": f"2026-03-01T10:00:{2 * step:02d}Z", "tag": None, "step": step,
            "search": "flows" if offered is None else "setup_rate", "sessions": 10 * step}
    if offered is not None:
        line["offered_rate"] = offered
    never = new - new_answered if isinstance(new_answered, int) else 0
    line.update(duration_ms=2000, flows_attempted=flows, flows_answered=answered, new_attempted=new,
                new_answered=new_answered, new_never_answered=never, established_settled=1000, established_lost=0)
    if offered is not None:
        line["achieved_rate"] = achieved
    line.update(rtt_p50_us=60, rtt_p99_us=200, failure=failure)
    line.update(more)
    return json.dumps(line, separators=(",", ":"))


def step_lines_of(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if '"step":' in line]


def other_lines_of(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if '"step":' not in line]


# What the capacity fixtures draw without their step lines, as brindel-plot
# drew them before it knew of steps.
WALKER_PANELS = ["tracers / s", "Tracers per second", "sent", "received", "sessions running", "sessions",
                 "% of sent", "Lost per interval, as a share of the tracers sent in it", "lost",
                 "time since start (s)", "round trip", "Round-trip time per interval", "max", "p99", "p50"]
# Left, top, right and bottom of each panel, in points from the top left.
TIME_PANELS = [(63.4, 72.0, 728.6, 272.4), (63.4, 336.5, 728.6, 470.1), (63.4, 534.2, 728.6, 681.1)]
TIME_PANELS_AND_RAMP = [(63.4, 72.0, 728.6, 266.1), (63.4, 330.8, 728.6, 460.1), (63.4, 524.8, 728.6, 667.1),
                        (63.4, 731.8, 728.6, 913.0)]
CAPACITY_FIXTURES = [
    ("capacity-flows.jsonl",
     ["brindel walker  ·  tag ct900  ·  10.0 s", "sent 120,000  ·  received 113,988  ·  lost 6,012 (5.01 %)"],
     ["flows attempted by the step's end", "answered",
      "The flows search, 5 steps: new flows answered and round trip at each step",
      "new flows answered", "tracers answered on flows that worked before",
      "knee at step 5: new flows failed; held 900 flows, between 800 and 1,000",
      "round trip p99", "round trip p50", "round trip"],
     "flows search  ·  flows attempted 1,000  ·  answered 900  ·  knee at step 5"),
    ("capacity-setup-rate.jsonl",
     ["brindel walker  ·  tag rate80  ·  8.0 s", "sent 4,478  ·  received 4,296  ·  lost 182 (4.06 %)"],
     ["new flows a second", "answered",
      "The setup-rate search, 4 steps: new flows answered and round trip at each step",
      "new flows answered, at the rate offered", "rate achieved", "tracers answered on flows that worked before",
      "knee at step 4: established flows failed; held 95.0 new flows a second, between 78.1 and 97.7 offered",
      "round trip p99", "round trip p50", "round trip"],
     "setup-rate search  ·  offered up to 97.7 new flows a second  ·  achieved up to 95.0  ·  knee at step 4"),
]


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, lines):
        with open(self.path(name), "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.path(name)

    def plot_ok(self, *args):
        result = run_plot(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return result

    def test_fixture_run_renders_as_png(self):
        out = self.path("run.png")
        self.plot_ok("--summary", os.path.join(FIXTURES, "walker-summary.json"), "-o", out,
                     os.path.join(FIXTURES, "walker.jsonl"))
        chunks = png_chunks(out)
        self.assertEqual(chunks[0][0], b"IHDR")
        self.assertEqual(chunks[-1], (b"IEND",))
        self.assertIn((b"IDAT",), chunks)
        _, width, height = chunks[0]
        self.assertEqual(width, 1210)  # 11 inches at 110 dots per inch
        self.assertGreater(height, 600)

    def test_fixture_run_renders_as_svg_with_its_tag_totals_and_verdicts(self):
        out = self.path("run.svg")
        self.plot_ok("--summary", os.path.join(FIXTURES, "walker-summary.json"), "-o", out,
                     os.path.join(FIXTURES, "walker.jsonl"))
        texts = svg_texts(out)
        self.assertIn("brindel walker  ·  tag fixture  ·  6.0 s", texts)
        self.assertIn("sent 2,293,399  ·  received 2,293,354  ·  lost 0 (0.00 %)  ·  "
                      "round trip p50 39 µs, p99 121 µs", texts)
        self.assertIn("Verdict of each port (20 ports)", texts)
        self.assertIn("open (20)", texts)
        self.assertIn("nothing lost", texts)

    def test_a_state_timeout_in_the_summary_draws_its_brackets(self):
        with open(os.path.join(FIXTURES, "walker-summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        summary["state_timeout"] = {
            "unreplied": {"kept_s": 4.986, "gone_s": 5.013, "resolution_s": 0.1, "flows": 48, "contradicted": 0},
            "established": {"kept_s": 16.0, "gone_s": None, "resolution_s": None, "flows": 24, "contradicted": 0},
            "longest_s": 16.0, "rounds": 2, "round_trip_us": 120.0, "void_flows": 0, "cut_short": False}
        with open(self.path("state.json"), "w", encoding="utf-8") as f:
            json.dump(summary, f)
        out = self.path("state.svg")
        self.plot_ok("--summary", self.path("state.json"), "-o", out, os.path.join(FIXTURES, "walker.jsonl"))
        texts = svg_texts(out)
        self.assertIn("How long the firewall kept the state of an idle flow", texts)
        self.assertIn("kept for ≥ 4.99 s, gone by 5.01 s", texts)
        self.assertIn("kept for ≥ 16.00 s, not gone by then", texts)
        self.assertIn("unreplied", texts)
        self.assertIn("established", texts)
        # Without the measurement there is no such panel.
        self.plot_ok("--summary", os.path.join(FIXTURES, "walker-summary.json"), "-o", self.path("plain.svg"),
                     os.path.join(FIXTURES, "walker.jsonl"))
        self.assertNotIn("How long the firewall kept the state of an idle flow", svg_texts(self.path("plain.svg")))

    def test_fixture_run_without_summary_takes_its_totals_line(self):
        out = self.path("lines.svg")
        self.plot_ok("-o", out, os.path.join(FIXTURES, "walker.jsonl"))
        texts = svg_texts(out)
        self.assertIn("brindel walker  ·  tag fixture  ·  6.0 s", texts)
        self.assertIn("sent 2,293,399  ·  received 2,293,354  ·  lost 0 (0.00 %)", texts)
        self.assertNotIn("Verdict of each port (20 ports)", texts)

    def test_totals_line_is_told_apart_from_interval_lines(self):
        # Without a summary the title's totals come from the lines alone.
        cases = [
            # Older lines: the last one holds the sum of all before it and more.
            ("unmarked totals line",
             [walker_line(1, 100, 100), walker_line(2, 100, 90, lost=10), walker_line(3, 100, 100),
              walker_line(3, 330, 315, lost=15), "Done"],
             "sent 330  ·  received 315  ·  lost 15 (4.55 %)"),
            # A killed run has no totals line: the lines are summed.
            ("no totals line",
             [walker_line(1, 100, 100), walker_line(2, 100, 90, lost=10), walker_line(3, 100, 100)],
             "sent 300  ·  received 290  ·  lost 10 (3.33 %)"),
            # Newer lines mark the totals line, which need not be the last.
            ("marked totals line",
             [walker_line(1, 100, 100, interval_ms=1000, final=False),
              walker_line(2, 100, 95, lost=5, interval_ms=1000, final=False),
              walker_line(2, 250, 240, lost=5, unreachable=5, interval_ms=0, final=True), "Done"],
             "sent 250  ·  received 240  ·  lost 5 (2.00 %)  ·  unreachable 5"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                out = self.path("t.svg")
                self.plot_ok("-o", out, self.write("lines.jsonl", lines))
                self.assertIn(expected, svg_texts(out))

    def test_newer_members_draw_sessions_and_round_trips(self):
        lines = [walker_line(s, 1000 * s, 1000 * s - 10, lost=10, interval_ms=1000, final=False,
                             sessions=10 * s, rtt_p50_us=80, rtt_p99_us=310, rtt_max_us=2500, local_drops=0)
                 for s in range(1, 6)]
        lines.append(walker_line(6, 15000, 14950, lost=50, interval_ms=0, final=True, sessions=50,
                                 rtt_p50_us=80, rtt_p99_us=310, rtt_max_us=2500, local_drops=0))
        summary = {"role": "walker", "duration_s": 5.4, "settings": {"tag": "from summary"},
                   "rtt_us": {"p50": 80, "p90": 150, "p99": 310, "p999": 900, "max": 2500, "count": 14950},
                   "ports": [{"port": 7000 + i, "sent": 10, "rcvd": 10, "lost": 0, "unreachable": 0,
                              "verdict": v} for i, v in
                             enumerate(["open", "open", "dropped", "rejected", "lossy", "unused"])]}
        with open(self.path("s.json"), "w") as f:
            json.dump(summary, f)
        out = self.path("new.svg")
        self.plot_ok("--summary", self.path("s.json"), "-o", out, self.write("new.jsonl", lines))
        texts = svg_texts(out)
        self.assertIn("brindel walker  ·  tag from summary  ·  5.4 s", texts)
        self.assertIn("Round-trip time per interval", texts)
        self.assertIn("sessions running", texts)
        for label in ("open (2)", "dropped (1)", "rejected (1)", "lossy (1)", "unused (1)"):
            self.assertIn(label, texts)

    def test_bouncer_lines_draw_requests_and_refusals(self):
        lines = [bouncer_line(1, 500, 500), bouncer_line(2, 500, 480, invalid=20),
                 bouncer_line(3, 500, 500), bouncer_line(3, 1600, 1580, invalid=20), "Done"]
        summary = {"role": "bouncer", "ports": [{"port": 6000, "rcvd": 800}, {"port": 6001, "rcvd": 0}]}
        with open(self.path("b.json"), "w") as f:
            json.dump(summary, f)
        out = self.path("b.svg")
        self.plot_ok("--summary", self.path("b.json"), "-o", out, self.write("b.jsonl", lines))
        texts = svg_texts(out)
        self.assertIn("requests 1,600  ·  replies 1,580  ·  refused 20", texts)
        self.assertIn("invalid key", texts)
        self.assertIn("Requests received on each port (2 ports; grey: none)", texts)

    def test_refused_inputs_exit_2_with_a_clear_message(self):
        only_logs = self.write("logs.jsonl", [
            '{"timestamp":"2026-03-01T10:00:00.000001Z","level":"INFO","message":"A main task closed",'
            '"target":"brindel"}', "Done", '{"pkts_sent":1,"pkts_rc'])
        lines = self.write("w.jsonl", [walker_line(1, 10, 10)])
        mixed = self.write("mixed.jsonl", [walker_line(1, 10, 10), bouncer_line(1, 10, 10)])
        not_json = self.write("bad.json", ["{role: walker"])
        bouncer_summary = self.write("bs.json", ['{"role":"bouncer"}'])
        missing = self.path("missing.jsonl")
        two_searches = self.write("two.jsonl", [walker_line(1, 10, 10), step_line(1, 200, 200, 200, 200),
                                                step_line(2, 50, 50, 50, 50, offered=50.0, achieved=25.0)])
        step_twice = self.write("twice.jsonl", [step_line(1, 200, 200, 200, 200),
                                                step_line(2, 400, 400, 200, 200),
                                                step_line(2, 400, 400, 200, 200)])
        bouncer_steps = self.write("bs.jsonl", [bouncer_line(1, 10, 10), step_line(1, 200, 200, 200, 200)])
        cases = [
            ([missing], f"brindel-plot: cannot read {missing}: No such file or directory"),
            ([only_logs], f"brindel-plot: {only_logs} holds no report lines (brindel writes them with -m json)"),
            ([mixed], f"brindel-plot: {mixed} holds report lines of a walker and of a bouncer; "
                      "give one run at a time"),
            (["--summary", missing, lines], f"brindel-plot: cannot read {missing}: No such file or directory"),
            (["--summary", not_json, lines], f"brindel-plot: {not_json} is not a JSON document: "
                                             "Expecting property name enclosed in double quotes: "
                                             "line 1 column 2 (char 1)"),
            (["--summary", bouncer_summary, lines], f"brindel-plot: {bouncer_summary} is the summary of a "
                                                    f"bouncer, but {lines} holds walker report lines"),
            (["-o", self.path("run.pdf"), lines], f"brindel-plot: cannot write {self.path('run.pdf')}: "
                                                  "the picture's name must end in .png or .svg"),
            (["-o", self.path("no/such/dir.png"), lines],
             f"brindel-plot: cannot write {self.path('no/such/dir.png')}: No such file or directory"),
            ([two_searches], f"brindel-plot: {two_searches} holds the steps of a flows search and of a "
                             "setup_rate search; give one run at a time"),
            ([step_twice], f"brindel-plot: {step_twice} holds step 2 of a capacity search more than once; "
                           "give one run at a time"),
            ([bouncer_steps], f"brindel-plot: {bouncer_steps} holds report lines of a walker and of a bouncer; "
                              "give one run at a time"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_plot(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, message + "\n")
                self.assertEqual(result.stdout, "")

    def test_a_long_run_is_drawn_with_merged_intervals(self):
        # 3001 one-second lines are more columns than a picture has dots.
        lines = [report(timestamp=f"2026-03-01T{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}Z", pkts_sent=10,
                        pkts_rcvd=9, pkts_lost=1, send_error=0, recv_error=0, icmp_unreachable=0,
                        interval_ms=1000, final=False, sessions=1, rtt_p50_us=50, rtt_p99_us=90, rtt_max_us=99)
                 for s in range(3001)]
        out = self.path("long.svg")
        self.plot_ok("-o", out, self.write("long.jsonl", lines))
        texts = svg_texts(out)
        self.assertIn("time since start (min); each step merges 3 intervals", texts)
        self.assertIn("sent 30,010  ·  received 27,009  ·  lost 3,001 (10.00 %)", texts)

    def test_members_of_the_wrong_type_are_ignored(self):
        lines = [walker_line(1, 100, 90, lost="ten", interval_ms=-5, final="yes", sessions=None,
                             rtt_p50_us="fast", rtt_p99_us=[], local_drops=True),
                 walker_line(2, 100, 100, interval_ms=1000, sessions=3.5),
                 report(timestamp="yesterday", pkts_sent=100, pkts_rcvd=100, pkts_lost=0, icmp_unreachable=0),
                 report(pkts_sent=-1, pkts_rcvd=5, pkts_lost=0), report(pkts_sent=True, pkts_rcvd=5, pkts_lost=0)]
        summary = {"role": "walker", "duration_s": "long", "totals": {"pkts_sent": "x"},
                   "rtt_us": {"p50": None, "count": 3},
                   "ports": [{"port": 6000, "verdict": ["open"]}, {"port": "6001"}, {"port": 70000}, 5]}
        with open(self.path("odd.json"), "w") as f:
            json.dump(summary, f)
        out = self.path("odd.svg")
        self.plot_ok("--summary", self.path("odd.json"), "-o", out, self.write("odd.jsonl", lines))
        texts = svg_texts(out)
        self.assertIn("sent 300  ·  received 290  ·  lost 0 (0.00 %)", texts)
        self.assertIn("Verdict of each port (1 port)", texts)
        self.assertIn("unused (1)", texts)
        self.assertIn("6000", texts)
        self.assertNotIn("sessions running", texts)
        self.assertNotIn("Round-trip time per interval", texts)

    def test_a_file_without_step_lines_draws_what_it_drew_before(self):
        cases = [
            ("walker fixture with summary",
             ["--summary", os.path.join(FIXTURES, "walker-summary.json"), os.path.join(FIXTURES, "walker.jsonl")],
             ("792pt", "565.92pt",
              [(63.4, 72.0, 728.6, 277.9), (63.4, 331.1, 728.6, 406.6), (63.4, 459.8, 728.6, 497.5)],
              ["tracers / s", "Tracers per second", "sent", "received", "time since start (s)", "% of sent",
               "nothing lost", "Lost per interval, as a share of the tracers sent in it", "port",
               "Verdict of each port (20 ports)", "open (20)", "brindel walker  ·  tag fixture  ·  6.0 s",
               "sent 2,293,399  ·  received 2,293,354  ·  lost 0 (0.00 %)  ·  "
               "round trip p50 39 µs, p99 121 µs"])),
        ] + [(f"{name} without its steps", [self.write(name, other_lines_of(os.path.join(FIXTURES, name)))],
              ("792pt", "720.72pt", TIME_PANELS, WALKER_PANELS + title))
             for name, title, _, _ in CAPACITY_FIXTURES]
        for name, args, layout in cases:
            with self.subTest(name):
                out = self.path("before.svg")
                self.plot_ok("-o", out, *args)
                self.assertEqual(svg_layout(out), layout)

    def test_capacity_steps_add_the_ramp_with_its_knee(self):
        # The time panels stay as they were; the ramp comes below them, taller by its own height.
        for name, title, ramp, _ in CAPACITY_FIXTURES:
            with self.subTest(name):
                out = self.path("ramp.svg")
                self.plot_ok("-o", out, os.path.join(FIXTURES, name))
                self.assertEqual(svg_layout(out),
                                 ("792pt", "952.56pt", TIME_PANELS_AND_RAMP, WALKER_PANELS + ramp + title))

    def test_step_lines_alone_draw_the_ramp_alone(self):
        # As `jq -c 'select(.step)'` leaves them; the title tells the search.
        for name, _, ramp, search in CAPACITY_FIXTURES:
            with self.subTest(name):
                lines = self.write("steps.jsonl", step_lines_of(os.path.join(FIXTURES, name)) + ["Done"])
                out = self.path("steps.svg")
                self.plot_ok("-o", out, lines)
                tag = "ct900  ·  10.0 s" if "flows" in name else "rate80  ·  8.0 s"
                self.assertEqual(svg_layout(out), ("792pt", "343.44pt", [(63.4, 72.0, 728.6, 303.8)],
                                                   ramp + [f"brindel walker  ·  tag {tag}", search]))

    def test_the_knee_is_the_first_step_that_failed(self):
        flows = "The flows search, {} steps: new flows answered and round trip at each step"
        cases = [
            ("no step failed",
             [step_line(1, 200, 200, 200, 200), step_line(2, 400, 400, 200, 200),
              step_line(3, 600, 600, 200, 200)],
             flows.format(3) + "; no step failed", None),
            ("the first step failed: the bracket starts at nothing",
             [step_line(1, 200, 20, 200, 20, "new flows")],
             "The flows search, 1 step: new flows answered and round trip at each step",
             "knee at step 1: new flows failed; held 20 flows, between 0 and 200"),
            ("the first step of a setup-rate search failed",
             [step_line(1, 100, 20, 100, 20, "new flows", offered=50.0, achieved=10.0)],
             "The setup-rate search, 1 step: new flows answered and round trip at each step",
             "knee at step 1: new flows failed; held 10.0 new flows a second, between 0.0 and 50.0 offered"),
            ("steps out of order, a later failure too",
             [step_line(3, 600, 500, 200, 100, "established flows"), step_line(1, 200, 200, 200, 200),
              step_line(2, 400, 380, 200, 180, "new flows")],
             flows.format(3), "knee at step 2: new flows failed; held 380 flows, between 200 and 400"),
            ("a failure this version does not name",
             [step_line(1, 200, 195, 200, 195), step_line(2, 400, 385, 200, 190, "state table full")],
             flows.format(2), "knee at step 2: state table full failed; held 385 flows, between 195 and 400"),
        ]
        for name, lines, title, knee in cases:
            with self.subTest(name):
                out = self.path("knee.svg")
                self.plot_ok("-o", out, self.write("knee.jsonl", lines))
                texts = svg_layout(out)[3]
                self.assertIn(title, texts)
                self.assertEqual([t for t in texts if t.startswith("knee at step ")], [knee] if knee else [])

    def test_step_lines_that_cannot_be_placed_are_skipped(self):
        lines = [step_line(1, 200, 200, 200, 200),
                 step_line(2, 400, 400, 200, "all"),
                 step_line(0, 400, 400, 200, 200),
                 step_line(True, 400, 400, 200, 200),
                 # A setup-rate step without its rates is skipped before it could mix the searches.
                 step_line(4, 100, 100, 100, 100, offered="fast", achieved=None),
                 step_line(5, 600, 590, 200, 190, failure=7, rtt_p50_us="quick", rtt_p99_us=-3),
                 '{"step":6,"search":"flows","flows_attempted":800', "Done"]
        out = self.path("odd.svg")
        self.plot_ok("-o", out, self.write("odd.jsonl", lines))
        texts = svg_layout(out)[3]
        self.assertIn("The flows search, 2 steps: new flows answered and round trip at each step; no step failed",
                      texts)
        self.assertIn("flows search  ·  flows attempted 600  ·  answered 590  ·  no step failed", texts)

    def test_without_matplotlib_the_message_says_what_to_install(self):
        lines = self.write("w.jsonl", [walker_line(1, 10, 10)])
        # -S leaves out site-packages and with them Debian's matplotlib.
        result = subprocess.run([sys.executable, "-S", PLOT, "-o", self.path("w.png"), lines],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "brindel-plot: drawing needs matplotlib; on Debian: "
                                        "apt-get install python3-matplotlib\n")
        self.assertFalse(os.path.exists(self.path("w.png")))

    def test_default_output_is_the_report_file_with_png(self):
        lines = self.write("run.jsonl", [walker_line(1, 10, 10), walker_line(2, 10, 10)])
        self.plot_ok(lines)
        self.assertEqual(png_chunks(self.path("run.png"))[-1], (b"IEND",))


if __name__ == "__main__":
    PLOT, FIXTURES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
