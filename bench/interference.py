#!/usr/bin/env python3
"""A plain session's final-dot p99 alone and while 30 sessions do a TLS handshake per message,
per server: medians over the runs of one sitting, the factor between the two, and the rate the
handshaking sessions reached."""
import json
import statistics
import sys

runs = {}
with open(sys.argv[1]) as f:
    for line in f:
        if line.startswith("{"):
            r = json.loads(line)
            runs.setdefault(r["label"], []).append(r)


def med(label, key):
    vals = [r[key] for r in runs.get(label, []) if r.get(key) is not None]
    return statistics.median(vals) if vals else None


print("| server | plain p99 ms alone | plain p99 ms with handshakes | factor | handshakes/s (30 sessions, "
      "1 message each) | other load (cores) |")
print("|---|---|---|---|---|---|")
for server in ("velmora-smtp", "postfix"):
    alone = med(server + " plain alone", "dot_p99_ms")
    busy = med(server + " plain with handshakes", "dot_p99_ms")
    rate = med(server + " handshakes", "msgs_per_s")
    other = med(server + " plain with handshakes", "other_busy_cores")
    if alone is None:
        continue
    factor = f"{busy / alone:.2f}" if busy and alone else "-"
    print(f"| {server} | {alone:.3g} | {busy:.3g} | {factor} | {rate} | {other} |")
