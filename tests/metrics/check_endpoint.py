#!/usr/bin/env python3
"""The metrics endpoint of a real bouncer and walker on loopback: both pages
pass `promtool check metrics`, carry the role's counters with their labels,
and the walker's page agrees with its own totals line once its run is over.

Usage: check_endpoint.py BRINDEL_EXE     (exit 77 when promtool is missing)
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

DEADLINE_S = 30


def free_port_range(count):
    for base in range(23000, 60000, 97):
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", p))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise SystemExit("no free port range")


class Child:
    """A started brindel whose output is read on threads, with bounded waits."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.cond = threading.Condition()
        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    def _read(self, stream, lines):
        for line in stream:
            with self.cond:
                lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate, what):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout=DEADLINE_S):
                raise SystemExit(f"timed out waiting for {what}; stderr: {self.err[-5:]}")

    def metrics_port(self):
        pattern = re.compile(r"Serving metrics on http://127\.0\.0\.1:(\d+)/metrics")
        found = []

        def seen():
            found[:] = [m.group(1) for line in self.err for m in [pattern.search(line)] if m]
            return bool(found)

        self.wait_for(seen, "the metrics address")
        return int(found[0])


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
        if reply.status != 200:
            raise SystemExit(f"scrape answered {reply.status}")
        return reply.read().decode()


def value(page, name, labels):
    for line in page.splitlines():
        if line.startswith(name + "{") and all(f'{k}="{v}"' in line for k, v in labels.items()):
            return float(line.rsplit(" ", 1)[1])
    raise SystemExit(f"{name} {labels} missing from the page")


def promtool_check(page, role):
    done = subprocess.run(["promtool", "check", "metrics"], input=page, text=True, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"promtool refused the {role}'s page: {done.stdout}{done.stderr}")


def main():
    exe = sys.argv[1]
    if shutil.which("promtool") is None:
        print("promtool is missing")
        return 77
    base = free_port_range(4)
    key = "31337"
    bouncer = Child([exe, "-s", "-k", key, "-p", str(base), "-n", "4", "-m", "json", "-i", "200", "-t", "lab b",
                     "--metrics", "127.0.0.1:0", "--metrics-per-port", "127.0.0.1"])
    walker = None
    try:
        b_port = bouncer.metrics_port()
        walker = Child([exe, "-k", key, "-p", str(base), "-n", "3", "-c", "parallel", "-m", "json", "-i", "200",
                        "-t", 'w"1', "--duration", "2", "--metrics", "127.0.0.1:0", "--metrics-linger", "0",
                        "127.0.0.1"])
        w_port = walker.metrics_port()
        walker.wait_for(lambda: len(walker.out) >= 2, "two walker report lines")

        w_page = scrape(w_port)
        promtool_check(w_page, "walker")
        labels = {"role": "walker", "tag": 'w\\"1'}
        if value(w_page, "brindel_walker_tracers_sent_total", labels) <= 0:
            raise SystemExit("the walker's page shows no tracers sent")
        if value(w_page, "brindel_walker_sessions", labels) != 3:
            raise SystemExit("the walker's page does not show its 3 sessions")
        value(w_page, "brindel_walker_rtt_seconds_bucket", {**labels, "le": "+Inf"})
        value(w_page, "brindel_build_info", {"role": "walker"})
        engine = {"epoll": "epoll", "uring": "io_uring"}.get(os.environ.get("BRINDEL_IO_ENGINE", ""))
        run = {"role": "walker", "kernel": os.uname().release, "host": os.uname().nodename}
        value(w_page, "brindel_run_info", {**run, "engine": engine} if engine else run)

        b_page = scrape(b_port)
        promtool_check(b_page, "bouncer")
        b_labels = {"role": "bouncer", "tag": "lab b"}
        value(b_page, "brindel_run_info", {**b_labels, "kernel": os.uname().release})
        if value(b_page, "brindel_bouncer_requests_received_total", b_labels) <= 0:
            raise SystemExit("the bouncer's page shows no requests")
        per_port = sum(value(b_page, "brindel_bouncer_port_requests_received_total", {**b_labels, "port": str(p)})
                       for p in range(base, base + 4))
        if per_port != value(b_page, "brindel_bouncer_requests_received_total", b_labels):
            raise SystemExit("the per-port requests do not add up to the total")

        if walker.proc.wait(timeout=DEADLINE_S) != 0:
            raise SystemExit(f"the walker ended with {walker.proc.returncode}: {walker.err[-5:]}")
        bouncer.proc.send_signal(2)
        if bouncer.proc.wait(timeout=DEADLINE_S) != 0:
            raise SystemExit(f"the bouncer ended with {bouncer.proc.returncode}")
        walker.wait_for(lambda: any('"final":true' in line for line in walker.out), "the walker's totals")
        totals = json.loads(next(line for line in walker.out if '"final":true' in line))
        if totals["pkts_sent"] < value(w_page, "brindel_walker_tracers_sent_total", labels):
            raise SystemExit("the scrape showed more tracers than the run's totals")
    finally:
        for child in (walker, bouncer):
            if child and child.proc.poll() is None:
                child.proc.kill()
    print("metrics endpoint: both pages pass promtool and agree with the runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
