#!/usr/bin/env python3
"""Ratios velmora-smtp / Postfix per scenario, from the raw peer_bench.sh results of one sitting:
medians of messages per second, p99 final dot to reply and server CPU per 1000 messages; with a
third argument (the sitting's notes holding commit_ceiling_group.py's lines), the share of the
spool file system's group-commit ceiling that velmora-smtp reached at 1 KB x 30 sessions."""
import json
import re
import statistics
import sys


def medians(path):
    groups = {}
    with open(path) as f:
        for line in f:
            if line.startswith("{"):
                r = json.loads(line)
                groups.setdefault((r["msg_bytes"], r["sessions"], r["pipelining"]), []).append(r)
    out = {}
    for key, runs in groups.items():
        def med(k):
            vals = [r[k] for r in runs if r.get(k) is not None]
            return statistics.median(vals) if vals else None
        out[key] = {k: med(k) for k in ("msgs_per_s", "dot_p99_ms", "server_cpu_s_per_1k")}
    return out


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def main():
    ours, theirs = medians(sys.argv[1]), medians(sys.argv[2])
    print("| size | sessions | pipel. | msgs/s ratio | p99 ratio | server CPU ratio |")
    print("|---|---|---|---|---|---|")
    for key in ours:
        if key not in theirs:
            continue
        o, t = ours[key], theirs[key]
        print(f"| {key[0] // 1024} KB | {key[1]} | {key[2]} | {ratio(o['msgs_per_s'], t['msgs_per_s'])} | "
              f"{ratio(o['dot_p99_ms'], t['dot_p99_ms'])} | "
              f"{ratio(o['server_cpu_s_per_1k'], t['server_cpu_s_per_1k'])} |")
    if len(sys.argv) > 3:
        ceilings = []  # the best group's rate of each ceiling run
        best = None
        with open(sys.argv[3]) as f:
            for line in f:
                if "group-commit ceiling" in line and best is not None:
                    ceilings.append(best)
                    best = None
                m = re.search(r"syncfs batch \d+ (\d+)/s", line)
                if m:
                    best = max(best or 0, int(m.group(1)))
        if best is not None:
            ceilings.append(best)
        ours = next((v["msgs_per_s"] for k, v in ours.items() if k[0] == 1024 and k[1] == 30), None)
        if ceilings and ours:
            print(f"\n1 KB x 30 sessions: {ours:.0f} msgs/s = "
                  + " / ".join(f"{ours / c:.0%} of {c}" for c in ceilings)
                  + " (the ceiling's best syncfs group, before / after the scenarios)")


if __name__ == "__main__":
    main()
