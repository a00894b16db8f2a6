#!/usr/bin/env python3
"""Ratios velmora-smtp / Postfix per scenario, from the raw peer_bench.sh results of one sitting:
medians of messages per second, p99 final dot to reply and server CPU per 1000 messages."""
import json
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


if __name__ == "__main__":
    main()
