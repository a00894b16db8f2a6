#!/usr/bin/env python3
"""Flood of the real binary: attackers holding every slot while legitimate clients deliver, with
the share of legitimate deliveries in each 10-second window.

Attacker kinds (--kind, or all four one after the other, each on a fresh server):
  line       a command line that never ends, one byte every 10 s
  data-drip  MAIL, RCPT, DATA, then one byte of the message every 10 s
  noop       a complete NOOP every 20 s, its reply read
  data-slow  MAIL, RCPT, DATA, then the message at 40 bytes a second
  classic    the earlier flood: a slowloris on every slot from 31 addresses, a storm of
             connections opened and closed, and a client that pipelines HELP without reading
Each attacker kind runs --attackers connections spread over --addresses addresses (127.0.1.n),
each reconnecting --reconnect seconds after any refusal or close. One legitimate client a second
(--legit-interval) connects from an address of its own (127.2.x.y), never used before, and
delivers one message. The server's memory (VmRSS) and open descriptors are sampled each second.

A kind passes when, in every 10-second window from --grace seconds after the flood began, at
least --goal of the legitimate clients delivered, memory grew by less than --max-growth MB, and
the descriptors came back once the attackers left. Prints the table and one summary line per
kind; exit status 1 when a kind failed.
Run by hand: python3 tests/stress/flood.py [--seconds 120] [--kind line] (VELMORA_BIN picks the
binary).
"""
import argparse
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from velmora import Server, wait_for  # noqa: E402

SLOTS = 31
KINDS = ("line", "data-drip", "noop", "data-slow")
WINDOW = 10.0


def connect(port, source, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(f):
    line = f.readline()
    while line[3:4] == b"-":
        line = f.readline()
    return line


class Attacker(threading.Thread):
    """One connection that holds a slot as long as it can, reconnecting after a refusal."""

    def __init__(self, kind, port, source, reconnect, stop, counts):
        super().__init__(daemon=True)
        self.kind, self.port, self.source = kind, port, source
        self.reconnect, self.stop, self.counts = reconnect, stop, counts

    def run(self):
        while not self.stop.is_set():
            try:
                with connect(self.port, self.source, timeout=15) as s:
                    f = s.makefile("rb")
                    greeting = read_reply(f)
                    if not greeting.startswith(b"220"):
                        self.counts["refused"] += 1
                    else:
                        self.counts["admitted"] += 1
                        self.hold(s, f)
            except OSError:
                self.counts["errors"] += 1
            self.stop.wait(self.reconnect)

    def transaction(self, s, f):
        for command in (b"EHLO attacker.example", b"MAIL FROM:<a@attacker.example>",
                        b"RCPT TO:<john@example.test>", b"DATA"):
            s.sendall(command + b"\r\n")
            if read_reply(f)[:1] not in (b"2", b"3"):
                return False
        return True

    def hold(self, s, f):
        s.settimeout(5)
        if self.kind in ("data-drip", "data-slow") and not self.transaction(s, f):
            return
        if self.kind == "noop":
            s.sendall(b"EHLO attacker.example\r\n")
            if not read_reply(f).startswith(b"250"):
                return
        step, chunk = {"line": (10.0, b"N"), "data-drip": (10.0, b"x"),
                       "noop": (20.0, b"NOOP\r\n"), "data-slow": (1.0, b"x" * 38 + b"\r\n")}[self.kind]
        while not self.stop.is_set():
            s.sendall(chunk)
            # Until the next step, watching for the server's end so as to reconnect at once.
            deadline = time.monotonic() + step
            while time.monotonic() < deadline:
                if self.stop.is_set():
                    return
                readable, _, _ = select.select([s], [], [], min(0.2, deadline - time.monotonic()))
                if readable:
                    data = s.recv(4096)
                    if not data or b"421" in data:
                        return


def settled_sample(pid, within=5.0):
    """A sample once two in a row agree on the descriptors, or the last one at the deadline."""
    samples = [sample(pid)]

    def settled():
        samples.append(sample(pid))
        now, last = samples[-1], samples[-2]
        return bool(now and last and now[1] == last[1])

    wait_for(settled, timeout=within, step=0.1)
    return samples[-1]


def legit_delivery(port, source, number, timeout):
    """Returns the outcome: "delivered" or why not."""
    try:
        with connect(port, source, timeout=timeout) as s:
            f = s.makefile("rb")
            greeting = read_reply(f)
            if not greeting.startswith(b"220"):
                return "refused " + greeting[:40].decode("latin-1").strip()
            for command in (b"EHLO legit.example", b"MAIL FROM:<legit@example.org>",
                            b"RCPT TO:<john@example.test>", b"DATA"):
                s.sendall(command + b"\r\n")
                line = read_reply(f)
                if line[:1] not in (b"2", b"3"):
                    return "refused " + line[:40].decode("latin-1").strip()
            s.sendall(b"Subject: legit %d\r\n\r\n%s.\r\n" % (number, b"A legitimate message.\r\n" * 8))
            line = read_reply(f)
            s.sendall(b"QUIT\r\n")
            return "delivered" if line.startswith(b"250 Accepted") else \
                "refused " + line[:40].decode("latin-1").strip()
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return "error " + e.__class__.__name__


def legit_source(n):
    return "127.2.%d.%d" % (n // 250 % 250, n % 250 + 1)


def legit(port, interval, timeout, stop, started, results):
    """A client a second, each on its own thread so that a slow one does not delay the next."""
    n = 0
    threads = []
    next_start = time.monotonic()
    while not stop.is_set():
        n += 1
        at = time.monotonic() - started

        def one(number=n, at=at):
            results.append((at, legit_delivery(port, legit_source(number), number, timeout)))

        t = threading.Thread(target=one, daemon=True)
        t.start()
        threads.append(t)
        next_start += interval
        stop.wait(max(0.0, next_start - time.monotonic()))
    for t in threads:
        t.join(timeout + 5)


# The earlier flood, kept as the kind "classic".
def slowloris(port, drip, stop, counts):
    socks = {}
    next_drip = 0.0
    while not stop.is_set():
        for n in range(1, SLOTS + 1):
            if n in socks or stop.is_set():
                continue
            try:
                s = connect(port, "127.0.1.%d" % n, timeout=5)
                if s.recv(512).startswith(b"220"):
                    s.sendall(b"H")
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
        counts["held"] = len(socks)
        stop.wait(0.5)
    for s in socks.values():
        s.close()


def storm(port, rate, stop, counts):
    while not stop.is_set():
        start = time.monotonic()
        try:
            s = connect(port, "127.0.0.1", timeout=2)
            s.close()
            counts["storm"] += 1
        except OSError:
            counts["storm_failed"] += 1
        stop.wait(max(0.0, 1.0 / rate - (time.monotonic() - start)))


def non_reader(port, stop, counts):
    chunk = b"HELP\r\n" * 2000
    while not stop.is_set():
        s = None
        try:
            s = connect(port, "127.0.0.1", timeout=2)
            s.setblocking(False)
            while not stop.is_set():
                try:
                    counts["help_bytes"] += s.send(chunk)
                except BlockingIOError:
                    stop.wait(0.05)
        except OSError:
            stop.wait(0.2)
        finally:
            if s is not None:
                s.close()


def sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss / 1024.0, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return None


def run_kind(kind, args):
    server = Server(demo=True).start()
    pid = server.proc.pid
    counts = {"admitted": 0, "refused": 0, "errors": 0, "held": 0, "storm": 0,
              "storm_failed": 0, "help_bytes": 0}
    results = []
    try:
        # One delivery first: the protocol log and the spool folder stay open from then on.
        warm = legit_delivery(server.port, "127.3.0.2", 0, args.legit_timeout)
        if warm != "delivered":
            raise RuntimeError("no delivery before the flood: " + warm)
        # The baseline is taken once the warm-up's descriptors have settled.
        rss0, fds0 = settled_sample(pid)
        stop = threading.Event()
        started = time.monotonic()
        if kind == "classic":
            threads = [threading.Thread(target=slowloris, args=(server.port, 10, stop, counts)),
                       threading.Thread(target=storm, args=(server.port, 100, stop, counts)),
                       threading.Thread(target=non_reader, args=(server.port, stop, counts))]
        else:
            threads = [Attacker(kind, server.port, "127.0.1.%d" % (i % args.addresses + 1),
                                args.reconnect, stop, counts) for i in range(args.attackers)]
        threads.append(threading.Thread(target=legit, args=(server.port, args.legit_interval,
                                                            args.legit_timeout, stop, started,
                                                            results)))
        for t in threads:
            t.daemon = True
            t.start()
        rss_peak, fds_peak = rss0, fds0
        capped = False
        end = started + args.seconds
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
        deadline = time.monotonic() + 35
        deliveries = []

        def delivered():
            deliveries.append(legit_delivery(server.port, "127.3.0.1", 0, args.legit_timeout))
            return deliveries[-1] == "delivered"

        wait_for(delivered, timeout=35, step=0.2)
        after = deliveries[-1]
        fds_seen = [None]

        def descriptors_back():
            s1 = sample(pid)
            fds_seen.append(s1[1] if s1 else None)
            return fds_seen[-1] is not None and fds_seen[-1] <= fds0

        wait_for(descriptors_back, timeout=max(0.0, deadline - time.monotonic()), step=0.5)
        fds1 = fds_seen[-1]
        crashed = server.proc.poll() is not None
        rss1 = (sample(pid) or (0.0, 0))[0]
    finally:
        server.cleanup()

    windows = {}
    for at, outcome in results:
        w = windows.setdefault(int(at // WINDOW), [0, 0, {}])
        w[1] += 1
        if outcome == "delivered":
            w[0] += 1
        else:
            w[2][outcome] = w[2].get(outcome, 0) + 1
    reasons = []
    print("%s: window | legitimate delivered | failures" % kind)
    for index in sorted(windows):
        delivered, tried, failures = windows[index]
        judged = index * WINDOW >= args.grace
        low = judged and delivered < args.goal * tried
        if low:
            reasons.append("%d-%ds %d/%d" % (index * WINDOW, (index + 1) * WINDOW, delivered, tried))
        print("  %4d-%-4ds | %3d/%-3d%s | %s" % (
            index * WINDOW, (index + 1) * WINDOW, delivered, tried,
            " LOW" if low else ("" if judged else " (grace)"),
            ", ".join("%s=%d" % kv for kv in sorted(failures.items())) or "-"))
    if crashed:
        reasons.append("server ended")
    if not results:
        reasons.append("no legitimate client")
    if after != "delivered":
        reasons.append("no delivery after the flood (%s)" % after)
    if capped:
        reasons.append("RSS cap reached")
    if rss_peak - rss0 > args.max_growth:
        reasons.append("memory grew %.0f MB" % (rss_peak - rss0))
    if fds1 is None or fds1 > fds0:
        reasons.append("descriptors not back")
    delivered = sum(1 for _, o in results if o == "delivered")
    print("flood %s: %s%s %.0fs | legit delivered=%d/%d after=%s | rss MB start=%.1f peak=%.1f "
          "end=%.1f | fds start=%d peak=%d end=%s | attackers admitted=%d refused=%d errors=%d%s"
          % (kind, "PASS" if not reasons else "FAIL",
             "" if not reasons else " (" + "; ".join(reasons) + ")", flooded, delivered,
             len(results), after, rss0, rss_peak, rss1, fds0, fds_peak, fds1, counts["admitted"],
             counts["refused"], counts["errors"],
             "" if kind != "classic" else " | slowloris held=%d storm=%d unread HELP=%.1f MB" % (
                 counts["held"], counts["storm"], counts["help_bytes"] / 1e6)))
    sys.stdout.flush()
    return not reasons


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kind", choices=KINDS + ("classic", "all"), default="all")
    parser.add_argument("--seconds", type=float, default=120, help="length of each flood")
    parser.add_argument("--attackers", type=int, default=40)
    parser.add_argument("--addresses", type=int, default=8)
    parser.add_argument("--reconnect", type=float, default=0.2,
                        help="seconds an attacker waits after a refusal or close")
    parser.add_argument("--legit-interval", type=float, default=1.0)
    parser.add_argument("--legit-timeout", type=float, default=30)
    parser.add_argument("--grace", type=float, default=10,
                        help="windows starting before this many seconds are not judged")
    parser.add_argument("--goal", type=float, default=0.95,
                        help="share of legitimate deliveries every judged window needs")
    parser.add_argument("--max-growth", type=float, default=64, help="allowed RSS growth, MB")
    parser.add_argument("--rss-cap", type=float, default=2048,
                        help="ends the flood early when the server's RSS passes this many MB, "
                             "to spare a shared machine")
    args = parser.parse_args()
    kinds = KINDS if args.kind == "all" else (args.kind,)
    passed = [run_kind(kind, args) for kind in kinds]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main())
