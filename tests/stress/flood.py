#!/usr/bin/env python3
"""Flood of the real binary: slow clients, a connection storm and a client that never reads its
replies, while a legitimate client from another loopback address (127.0.0.2) keeps delivering.

Attackers: a slowloris on every slot, each connection from its own address 127.0.1.n (one byte
of a never-ending line every --drip seconds, reconnecting when dropped), and from 127.0.0.1 a
storm of connections opened and closed and a client that pipelines HELP lines without ever
reading a reply. Memory (VmRSS) and open
descriptors of the server are sampled each second.

Passes when every legitimate delivery got "250 Accepted", memory grew by less than --max-growth
MB, and the descriptors came back to their start value once the attackers left. Prints one
summary line; exit status 1 on failure.
Run by hand: python3 tests/stress/flood.py [--seconds 60] (VELMORA_BIN picks the binary).
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from velmora import Server  # noqa: E402

SLOTS = 31


def connect(port, source="127.0.0.1", timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def slowloris(port, drip, stop, held):
    """Holds every slot it can get, each from its own address (127.0.1.n), as a spread botnet
    would; the per-address session limit does not apply to it."""
    socks = {}
    next_drip = 0.0
    while not stop.is_set():
        for n in range(1, SLOTS + 1):
            if n in socks or stop.is_set():
                continue
            try:
                s = connect(port, "127.0.1.%d" % n, timeout=5)
                if s.recv(512).startswith(b"220"):
                    s.sendall(b"H")  # the start of a line that never ends
                    socks[n] = s
                else:
                    s.close()
            except OSError:
                pass
        if time.monotonic() >= next_drip:
            next_drip = time.monotonic() + drip
            for n, s in list(socks.items()):
                try:
                    s.sendall(b"E")
                except OSError:
                    del socks[n]
                    s.close()
        held[0] = len(socks)
        stop.wait(0.5)
    for s in socks.values():
        s.close()


def storm(port, rate, stop, counts):
    while not stop.is_set():
        start = time.monotonic()
        try:
            s = connect(port, timeout=2)
            s.close()
            counts["storm"] += 1
        except OSError:
            counts["storm_failed"] += 1
        stop.wait(max(0.0, 1.0 / rate - (time.monotonic() - start)))


def non_reader(port, stop, counts):
    """Pipelines HELP lines and never reads; reconnects when the server closes it."""
    chunk = b"HELP\r\n" * 2000
    while not stop.is_set():
        try:
            s = connect(port, timeout=2)
            s.setblocking(False)
            while not stop.is_set():
                try:
                    counts["help_bytes"] += s.send(chunk)
                except BlockingIOError:
                    stop.wait(0.05)
        except OSError:
            stop.wait(0.2)
        finally:
            try:
                s.close()
            except (OSError, UnboundLocalError):
                pass


def legit_delivery(port, number, timeout):
    """Returns (outcome, seconds to the greeting or None)."""
    start = time.monotonic()
    try:
        with connect(port, "127.0.0.2", timeout=timeout) as s:
            f = s.makefile("rb")

            def reply():
                line = f.readline()
                while line[3:4] == b"-":
                    line = f.readline()
                return line

            greeting = reply()
            waited = time.monotonic() - start
            if not greeting.startswith(b"220"):
                return ("refused " + greeting[:40].decode("latin-1").strip(), waited)
            for command in (b"HELO legit.example", b"MAIL FROM:<legit@example.org>",
                            b"RCPT TO:<john@example.test>", b"DATA"):
                s.sendall(command + b"\r\n")
                line = reply()
                if line[:1] not in (b"2", b"3"):
                    return ("refused " + line[:40].decode("latin-1").strip(), waited)
            s.sendall(b"Subject: legit %d\r\n\r\n%s.\r\n" % (number, b"A legitimate message.\r\n" * 8))
            line = reply()
            s.sendall(b"QUIT\r\n")
            return ("delivered" if line.startswith(b"250 Accepted") else
                    "refused " + line[:40].decode("latin-1").strip(), waited)
    except socket.timeout:
        return ("timeout", None)
    except OSError as e:
        return ("error " + e.__class__.__name__, None)


def legit(port, interval, timeout, stop, results):
    number = 0
    while not stop.is_set():
        number += 1
        results.append(legit_delivery(port, number, timeout))
        stop.wait(interval)


def sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss / 1024.0, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60, help="length of the flood")
    parser.add_argument("--drip", type=float, default=10, help="slowloris: seconds between bytes")
    parser.add_argument("--storm-rate", type=float, default=100, help="storm connections a second")
    parser.add_argument("--legit-interval", type=float, default=5)
    parser.add_argument("--legit-timeout", type=float, default=30)
    parser.add_argument("--max-growth", type=float, default=64, help="allowed RSS growth, MB")
    parser.add_argument("--rss-cap", type=float, default=2048,
                        help="ends the flood early when the server's RSS passes this many MB, "
                             "to spare a shared machine")
    args = parser.parse_args()

    server = Server(demo=True).start()
    pid = server.proc.pid
    try:
        time.sleep(1)
        rss0, fds0 = sample(pid)
        stop = threading.Event()
        held = [0]
        counts = {"storm": 0, "storm_failed": 0, "help_bytes": 0}
        results = []
        threads = [threading.Thread(target=slowloris, args=(server.port, args.drip, stop, held)),
                   threading.Thread(target=storm, args=(server.port, args.storm_rate, stop, counts)),
                   threading.Thread(target=non_reader, args=(server.port, stop, counts)),
                   threading.Thread(target=legit, args=(server.port, args.legit_interval,
                                                        args.legit_timeout, stop, results))]
        for t in threads:
            t.daemon = True
            t.start()
        rss_peak, fds_peak = rss0, fds0
        capped = False
        started = time.monotonic()
        end = time.monotonic() + args.seconds
        while time.monotonic() < end and server.proc.poll() is None:
            time.sleep(1)
            s = sample(pid)
            if s:
                rss_peak, fds_peak = max(rss_peak, s[0]), max(fds_peak, s[1])
                if s[0] > args.rss_cap:
                    capped = True
                    break
        flooded = time.monotonic() - started
        stop.set()
        for t in threads:
            t.join(args.legit_timeout + 5)
        # Once the attackers are gone the server must recover: descriptors back, a delivery served.
        time.sleep(3)
        after = legit_delivery(server.port, 0, args.legit_timeout)
        time.sleep(2)
        crashed = server.proc.poll() is not None
        rss1, fds1 = sample(pid) or (0.0, 0)
    finally:
        server.cleanup()

    delivered = sum(1 for outcome, _ in results if outcome == "delivered")
    failures = {}
    for outcome, _ in results:
        if outcome != "delivered":
            failures[outcome] = failures.get(outcome, 0) + 1
    waits = [w for _, w in results if w is not None]
    reasons = []
    if crashed:
        reasons.append("server ended")
    if delivered < len(results) or not results:
        reasons.append("legitimate deliveries failed")
    if after[0] != "delivered":
        reasons.append("no delivery after the flood")
    if capped:
        reasons.append("RSS cap reached, flood ended early")
    if rss_peak - rss0 > args.max_growth:
        reasons.append("memory grew %.0f MB" % (rss_peak - rss0))
    if fds1 > fds0:
        reasons.append("descriptors not back")
    print("flood: %s%s %.0fs | legit delivered=%d/%d %s greeting median=%s max=%s, after=%s | "
          "rss MB start=%.1f peak=%.1f end=%.1f | fds start=%d peak=%d end=%d | slowloris held=%d "
          "of %d, storm=%d (failed %d), unread HELP=%.1f MB"
          % ("PASS" if not reasons else "FAIL", "" if not reasons else " (" + "; ".join(reasons) + ")",
             flooded, delivered, len(results),
             ", ".join("%s=%d" % kv for kv in sorted(failures.items())) or "-",
             "%.2fs" % statistics.median(waits) if waits else "-",
             "%.2fs" % max(waits) if waits else "-", after[0], rss0, rss_peak, rss1, fds0,
             fds_peak, fds1, held[0], SLOTS, counts["storm"], counts["storm_failed"],
             counts["help_bytes"] / 1e6))
    return 0 if not reasons else 1


if __name__ == "__main__":
    sys.exit(main())
