#!/usr/bin/env python3
"""The walker's verdict block, read against the ruleset and the summary.

  verdicts.py regroup BLOCK SUMMARY SESSIONS
      BLOCK is the walker's verdict block without its round-trip line,
      SUMMARY the walker's --summary document, SESSIONS how many sessions the
      walker ran. Prints the block as it would read if every rejected port
      had had an ICMP error for every judged tracer: the share is left out of
      each `rejected` line and the ports are grouped again, so that the block
      can be compared with the one lab/run writes out for the ruleset. On
      standard error, with exit status 1, it names every rejected port whose
      share cannot follow from that port's counts in the summary.

Under the kernel's ICMP rate limit a refusing port gets an error for some of
its tracers only, and the walker shows which share did: "7003 rejected: port
unreachable from 192.0.2.1 (ICMP for 50 % of tracers; the rest unanswered, as
when ICMP is rate-limited)". How many did is the kernel's timing, not the
ruleset's, so the block cannot be written out beforehand; the share must
still agree with the counts, which lab/run checks against the firewall's.

A port whose judged tracers got no error at all is rejected by an error in
a session's first walk ("ICMP only in the first walks") or by one for the
confirmation of silent ports after the run ("ICMP only for its
confirmation").

The share is of the judged tracers: those sent after each session's first
walk, or all of them when there are none. The summary counts every tracer of
the port, so the first walks' part is not known exactly, only that each
session's first walk settled at most one tracer of the port (answered, lost
or refused). Every split the counts allow gives a share the walker may show.
"""

import json
import re
import sys

VERDICT_ORDER = ("open", "dropped", "rejected", "lossy", "unused")
LINE = re.compile(r"^  (\S+) (open|dropped|rejected|lossy|unused)(?:: (.*))?$")
SHARE = re.compile(r" \((?:ICMP for (?:<1|\d+) % of tracers|ICMP only in the first walks|ICMP only for its confirmation)"
                   r"; the rest unanswered(?:, as when ICMP is rate-limited)?\)$")
FIRST_WALKS = " (ICMP only in the first walks; the rest unanswered, as when ICMP is rate-limited)"
CONFIRMATION = " (ICMP only for its confirmation; the rest unanswered, as when ICMP is rate-limited)"
# Below this share of refused tracers the walker adds its rate-limit hint.
RATE_LIMIT_HINT_BELOW = 0.9


def expand(ranges):
    """ "7000-7002,7004" as the list of its ports."""
    ports = []
    for part in ranges.split(","):
        low, _, high = part.partition("-")
        ports += range(int(low), int(high or low) + 1)
    return ports


def fold(ports):
    """Sorted ports as the walker folds them: "7000-7002,7004"."""
    parts = []
    for port in ports:
        if parts and parts[-1][1] == port - 1:
            parts[-1][1] = port
        else:
            parts.append([port, port])
    return ",".join(str(low) if low == high else f"{low}-{high}" for low, high in parts)


def share_detail(refused, judged):
    """What the walker adds to a rejected port's line when `refused` of its
    `judged` tracers got an ICMP error; empty when all did."""
    if refused == judged:
        return ""
    percent = 100 * refused / judged
    text = "<1 %" if percent < 1 else f"{min(percent, 99):.0f} %"
    hint = ", as when ICMP is rate-limited" if refused / judged < RATE_LIMIT_HINT_BELOW else ""
    return f" (ICMP for {text} of tracers; the rest unanswered{hint})"


def label(detail):
    """A share detail in short, for a fault message: "ICMP for 50 %"."""
    if not detail:
        return "ICMP for every tracer"
    if detail in (FIRST_WALKS, CONFIRMATION):
        return detail[2:detail.index(";")]
    text = detail[len(" (ICMP for "):detail.index(" of tracers")]
    return f"ICMP for {text}" + ("" if "rate-limited" in detail else " (no hint)")


def share_order(detail):
    """Sorts share details by their share, the one without a share last."""
    if detail in (FIRST_WALKS, CONFIRMATION):
        return (False, -1)
    number = re.search(r"for <?(\d+) %", detail)
    return (not detail, int(number[1]) if number else 0)


def possible_details(port, sessions):
    """Every share detail the walker can show for a port with these counts
    that it calls rejected (none answered among the judged, some refused)."""
    rcvd, lost, refused = port["rcvd"], port["lost"], port["unreachable"]
    settled = rcvd + lost + refused
    details = set()
    if rcvd == 0 and refused == 0 and port.get("confirm", {}).get("unreachable", 0) > 0:
        details.add(CONFIRMATION)
    for first in range(min(sessions, settled) + 1):
        if first == settled:
            judged = [(rcvd, refused, settled)]
        else:
            judged = [(rcvd - a, refused - u, settled - first)
                      for a in range(min(first, rcvd) + 1)
                      for u in range(min(first - a, refused) + 1)
                      if first - a - u <= lost]
        for answered, got_icmp, total in judged:
            if answered == 0 and got_icmp > 0:
                details.add(share_detail(got_icmp, total))
            elif answered == 0 and refused > 0:
                details.add(FIRST_WALKS)
    return details


def regroup(block_file, summary_file, sessions):
    sessions = int(sessions)
    with open(summary_file) as f:
        counts = {port["port"]: port for port in json.load(f)["ports"]}
    with open(block_file) as f:
        lines = f.read().splitlines()
    out = []
    groups = {}
    faults = []
    for line in lines:
        match = LINE.match(line)
        if not match:
            out.append(line)
            continue
        ports, verdict, detail = expand(match[1]), match[2], match[3] or ""
        if verdict == "rejected":
            share = SHARE.search(detail)
            shown = share[0] if share else ""
            detail = detail[:share.start()] if share else detail
            for port in ports:
                if port not in counts:
                    faults.append(f"{port}: not in the summary")
                    continue
                allowed = possible_details(counts[port], sessions)
                if shown not in allowed:
                    c = counts[port]
                    faults.append(f"{port}: shows {label(shown)}, but its counts ({c['rcvd']} answered, {c['lost']} "
                                  f"lost, {c['unreachable']} refused; {sessions} session(s)) allow only "
                                  + (", ".join(label(d) for d in sorted(allowed, key=share_order)) or "no rejected verdict"))
        groups.setdefault((verdict, detail), []).extend(ports)
    ordered = sorted(groups.items(), key=lambda g: (VERDICT_ORDER.index(g[0][0]), min(g[1])))
    for (verdict, detail), ports in ordered:
        out.append(f"  {fold(sorted(set(ports)))} {verdict}" + (f": {detail}" if detail else ""))
    for line in out:
        print(line)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "regroup":
        try:
            return regroup(*argv[2:])
        except (OSError, ValueError, KeyError, TypeError) as error:
            print(f"verdicts.py regroup: {type(error).__name__}: {error}", file=sys.stderr)
            return 1
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
