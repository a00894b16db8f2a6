#!/usr/bin/env python3
"""kill -9 durability of the real binary: accepted mail and the state files survive any crash.

Phase 1: several clients deliver messages with unique markers while the server is SIGKILLed at
random moments and restarted. At the end every marker that got "250 Accepted" must be in exactly
one spool file, complete and byte-correct; a marker whose 250 never arrived may be missing or
duplicated, but every file under a final name must still be complete.
Phase 2: SIGTERM (which saves the state) followed by SIGKILL a few milliseconds later; each of
SMTP.RBL, SMTP.GRY and TAVELKIN.INI must then be the old file or a whole new one.

Prints one summary line; exit status 1 when anything was lost, cut or wrongly duplicated.
Run by hand: python3 tests/stress/durability.py [--seconds 60 | --kills 1000] [--clients 6]
[--save-kills 100] [--spool-sync group|file|filesystem] (VELMORA_BIN picks the binary, default
build/velmora-smtp).
"""
import argparse
import os
import random
import re
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from velmora import Server, wait_for  # noqa: E402

RBL_HEADER = b"Velmora-SMTP RBL Cache File. Do not edit.\r\n"
RBL_LINE = re.compile(rb"^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}=[+-]\d$")
MARKER = re.compile(rb"STRESS-[0-9a-f]{8}-\d+-\d+")


class Deliverer(threading.Thread):
    """Delivers message after message; remembers every marker sent and those answered 250."""

    def __init__(self, number, port, run_id, stop):
        super().__init__(daemon=True)
        self.number, self.port, self.run_id, self.stop = number, port, run_id, stop
        self.sent = {}  # marker -> body
        self.acked = set()

    def run(self):
        count = 0
        while not self.stop.is_set():
            count += 1
            marker = "STRESS-%s-%d-%d" % (self.run_id, self.number, count)
            lines = "".join("%s line %d %s\r\n" % (marker, i, "x" * random.randint(0, 200))
                            for i in range(random.randint(1, 60)))
            body = ("Subject: %s\r\n\r\n%s" % (marker, lines)).encode()
            self.sent[marker] = body
            try:
                if self.deliver(body):
                    self.acked.add(marker)
            except OSError:
                time.sleep(0.02)  # server down or killed mid-way: try the next message

    def deliver(self, body):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rb")

            def reply():
                line = f.readline()
                while line[3:4] == b"-":
                    line = f.readline()
                if not line:
                    raise ConnectionError("closed")
                return line

            if not reply().startswith(b"220"):
                return False
            for command in (b"HELO stress.example", b"MAIL FROM:<stress@example.org>",
                            b"RCPT TO:<john@example.test>", b"DATA"):
                s.sendall(command + b"\r\n")
                if reply()[:1] not in (b"2", b"3"):
                    return False
            s.sendall(body + b".\r\n")
            accepted = reply().startswith(b"250 Accepted")
            s.sendall(b"QUIT\r\n")
            return accepted


def port_bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def restart(server):
    """Starts the server again; a start-up cut short (the port still held) is tried again."""
    for attempt in range(10):
        try:
            return server.start()
        except (RuntimeError, AssertionError):
            if server.proc.poll() is None:
                server.proc.kill()
                server.proc.wait()
            wait_for(lambda: port_bindable(server.port), timeout=10)
    raise RuntimeError("server does not start again: " + server.stderr())


def kill_phase(args, server):
    stop = threading.Event()
    run_id = "%08x" % random.getrandbits(32)
    clients = [Deliverer(n, server.port, run_id, stop) for n in range(args.clients)]
    restart(server)
    for c in clients:
        c.start()
    kills = 0
    end = time.monotonic() + args.seconds
    while kills < args.kills if args.kills else time.monotonic() < end:
        time.sleep(random.uniform(0.05, args.max_interval))
        server.proc.kill()
        server.proc.wait()
        kills += 1
        restart(server)
    # The last server takes messages again before the load ends.
    acked_so_far = sum(len(c.acked) for c in clients)
    wait_for(lambda: sum(len(c.acked) for c in clients) > acked_so_far, timeout=20)
    stop.set()
    for c in clients:
        c.join(20)
    server.stop()

    sent, acked = {}, set()
    for c in clients:
        sent.update(c.sent)
        acked |= c.acked
    found = {}
    corrupt = 0
    spool = server.path("SPOOL.DIR")
    for name in os.listdir(spool):
        if name.endswith(".$$$"):
            continue  # an unfinished receipt, never acknowledged
        with open(os.path.join(spool, name), "rb") as fh:
            data = fh.read()
        match = MARKER.search(data)
        marker = match.group().decode() if match else None
        if marker not in sent or not data.endswith(sent[marker]) or \
                data.count(marker.encode()) != sent[marker].count(marker.encode()):
            corrupt += 1
            continue
        found[marker] = found.get(marker, 0) + 1
    lost = sum(1 for m in acked if m not in found)
    dup_acked = sum(1 for m in acked if found.get(m, 0) > 1)
    dup_unacked = sum(1 for m, n in found.items() if m not in acked and n > 1)
    return {"kills": kills, "acked": len(acked), "lost": lost, "corrupt": corrupt,
            "dup_acked": dup_acked, "dup_unacked": dup_unacked}


def whole_rbl(data):
    if not data.startswith(RBL_HEADER) or not data.endswith(b"\r\n"):
        return False
    return all(RBL_LINE.match(line) for line in data[len(RBL_HEADER):-2].split(b"\r\n") if line)


def ini_keys(data):
    return {line.split(b"=", 1)[0].strip().upper() for line in data.splitlines() if b"=" in line}


def save_phase(args, server):
    """Returns the kills done and the state files found missing or cut."""
    missing = cut = 0
    rbl_lines = b"".join(b"192.0.2.%d=%s%d\r\n" % (i, b"-+"[i % 2:i % 2 + 1], i % 7)
                         for i in range(1, 200))
    with open(server.path("SMTP.RBL"), "wb") as fh:
        fh.write(RBL_HEADER + rbl_lines)
    with open(server.path("SMTP.GRY"), "wb") as fh:
        fh.write(os.urandom(4 * 3000))
    with open(server.path("TAVELKIN.INI"), "wb") as fh:
        fh.write(b"[SMTP]\r\nOpts=96,5,-,\r\nRBL=bl.example.invalid\r\n")
    for _ in range(args.save_kills):
        old = {}
        for name in ("SMTP.RBL", "SMTP.GRY", "TAVELKIN.INI"):
            with open(server.path(name), "rb") as fh:
                old[name] = fh.read()
        restart(server)
        server.proc.send_signal(signal.SIGTERM)
        time.sleep(random.uniform(0, args.save_window))
        server.proc.kill()
        server.proc.wait()
        for name, before in old.items():
            try:
                with open(server.path(name), "rb") as fh:
                    now = fh.read()
            except FileNotFoundError:
                missing += 1
                print("durability: %s missing after a kill during the save" % name, file=sys.stderr)
                continue
            if now == before:
                continue
            whole = {"SMTP.RBL": lambda d: whole_rbl(d),
                     "SMTP.GRY": lambda d: d == before,  # no traffic: the keys stay the same
                     "TAVELKIN.INI": lambda d: d.endswith(b"\n") and ini_keys(before) <= ini_keys(d)}
            if not whole[name](now):
                cut += 1
                print("durability: %s cut after a kill during the save" % name, file=sys.stderr)
                # Put the old file back so that the next round starts from a whole one.
                with open(server.path(name), "wb") as fh:
                    fh.write(before)
        if not os.path.exists(server.path("SMTP.RBL")):
            with open(server.path("SMTP.RBL"), "wb") as fh:
                fh.write(old["SMTP.RBL"])
    return missing, cut


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60, help="length of the kill phase")
    parser.add_argument("--kills", type=int, default=0,
                        help="end the kill phase after this many kills instead")
    parser.add_argument("--spool-sync", choices=("group", "file", "filesystem"),
                        help="SpoolSync in TAVELKIN.INI (default: the key left out)")
    parser.add_argument("--clients", type=int, default=6)
    parser.add_argument("--max-interval", type=float, default=1.5,
                        help="longest run between two kills, seconds")
    parser.add_argument("--save-kills", type=int, default=100)
    parser.add_argument("--save-window", type=float, default=0.03,
                        help="longest wait between SIGTERM and SIGKILL, seconds")
    args = parser.parse_args()

    server = Server(demo=True)
    if args.spool_sync:
        with open(server.path("TAVELKIN.INI"), "ab") as fh:
            fh.write(b"SpoolSync=%s\r\n" % args.spool_sync.encode())
    try:
        k = kill_phase(args, server)
        missing, cut = save_phase(args, server)
    finally:
        server.cleanup()
    ok = k["lost"] == 0 and k["corrupt"] == 0 and k["dup_acked"] == 0 and missing == 0 and cut == 0
    print("durability: %s spool sync %s, kills=%d acked=%d lost=%d corrupt=%d duplicated_acked=%d "
          "duplicated_unacked=%d | save kills=%d state files missing=%d cut=%d"
          % ("PASS" if ok else "FAIL", args.spool_sync or "default", k["kills"], k["acked"],
             k["lost"], k["corrupt"],
             k["dup_acked"], k["dup_unacked"], args.save_kills, missing, cut))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
