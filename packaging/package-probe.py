#!/usr/bin/env python3
"""What packaging/test-package.sh does to an installed server over the network, standard library
only: wait for the greeting, deliver a message, provoke refusals from chosen loopback addresses,
answer block list queries, hold a port. One action a run; results on standard output."""
import argparse
import socket
import struct
import sys
import time

PAD = "A line of text that makes the message long enough to be taken.\r\n"


class Client:
    def __init__(self, port, source=None, timeout=10):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""

    def reply(self):
        lines = []
        while not lines or (len(lines[-1]) > 3 and lines[-1][3] == "-"):
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise EOFError("connection closed")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line.decode("latin-1"))
        return lines

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply()

    def close(self):
        try:
            self.command("QUIT")
        except (OSError, EOFError):
            pass  # a refused client was shown the door already
        self.sock.close()


def dialogue(port, source, commands, data=None):
    """The last reply line of a dialogue from the given source address."""
    c = Client(port, source)
    last = c.reply()[-1]
    try:
        for command in commands:
            last = c.command(command)[-1]
        if data is not None:
            c.command("DATA")
            last = c.command(data + ".")[-1]
    except EOFError:
        pass  # the last reply ended the session
    c.close()
    return last


def greeting(args):
    deadline = time.monotonic() + args.timeout
    while True:
        try:
            c = Client(args.port)
            print(c.reply()[0])
            c.close()
            return 0
        except OSError:
            if time.monotonic() > deadline:
                print("no answer")
                return 1
            time.sleep(0.2)


def deliver(args):
    envelope = ["EHLO client.example", "MAIL FROM:<someone@example.org>",
                "RCPT TO:<%s>" % args.to]
    print(dialogue(args.port, args.source, envelope,
                   "Subject: %s\r\n\r\n%s" % (args.subject, PAD * 3)))
    return 0


def refuse(args):
    """Dialogues that end in a refusal fail2ban counts: unknown recipients."""
    for _ in range(args.count):
        print(dialogue(args.port, args.source, ["EHLO probe.example",
                                                "MAIL FROM:<someone@example.org>",
                                                "RCPT TO:<nobody-%d@%s>" % (time.time_ns(),
                                                                            args.domain)]))
    return 0


def provoke(args):
    """One accepted message from 127.0.0.2, then from 127.0.0.N each refusal fail2ban counts, and
    greylisting-like ones it does not: "SOURCE REPLY" a line."""
    envelope = ["EHLO mail.example.org", "MAIL FROM:<someone@example.org>"]
    body = "Subject: hello\r\n\r\n" + PAD * 3
    cases = [
        ("127.0.0.2", envelope + ["RCPT TO:<postmaster@%s>" % args.domain], body),
        ("127.0.0.3", envelope + ["RCPT TO:<postmaster@%s>" % args.domain], "Subject: x\r\n"),
        ("127.0.0.5", envelope + ["RCPT TO:<nobody@%s>" % args.domain], None),
        ("127.0.0.6", envelope + ["RCPT TO:<victim@elsewhere.example>"], None),
        ("127.0.0.7", ["EHLO probe.example", "AUTH LOGIN", "am9obg==", "d3Jvbmc="], None),
        ("127.0.0.8", ["GET / HTTP/1.0"], None),
        ("127.0.0.10", ["EHLO probe.example", "FOO", "BAR", "BAZ"], None),
        ("127.0.0.11", envelope + ["RCPT TO:<>"], None),
    ]
    for source, commands, data in cases:
        print(source, dialogue(args.port, source, commands, data))
    return 0


def mail_from(args):
    print(dialogue(args.port, args.source, ["EHLO client.example",
                                            "MAIL FROM:<someone@example.org>"]))
    return 0


def dns(args):
    """Answers A queries for the listed names with 127.0.0.2, NXDOMAIN for the rest; prints each
    name asked as it comes."""
    listed = {name.lower() for name in args.listed}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    print("ready", flush=True)
    while True:
        query, peer = sock.recvfrom(1500)
        pos, labels = 12, []
        while pos < len(query) and query[pos] != 0:
            labels.append(query[pos + 1:pos + 1 + query[pos]].decode("latin-1"))
            pos += 1 + query[pos]
        end = pos + 5
        if end > len(query):
            continue
        name = ".".join(labels)
        print(name, flush=True)
        hit = name.lower() in listed
        reply = query[:2] + struct.pack(">HHHHH", 0x8180 | (0 if hit else 3), 1,
                                        1 if hit else 0, 0, 0) + query[12:end]
        if hit:
            reply += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 2])
        sock.sendto(reply, peer)


def hold(args):
    """Listens on the port until killed, so that the server cannot open it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.address, args.port))
    s.listen(1)
    print("holding", flush=True)
    while True:
        time.sleep(60)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("greeting")
    p.add_argument("--port", type=int, default=25)
    p.add_argument("--timeout", type=float, default=30)
    p.set_defaults(run=greeting)
    p = sub.add_parser("deliver")
    p.add_argument("--port", type=int, default=25)
    p.add_argument("--source")
    p.add_argument("--subject", default="package test")
    p.add_argument("to")
    p.set_defaults(run=deliver)
    p = sub.add_parser("refuse")
    p.add_argument("--port", type=int, default=25)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("source")
    p.add_argument("domain")
    p.set_defaults(run=refuse)
    p = sub.add_parser("provoke")
    p.add_argument("--port", type=int, default=25)
    p.add_argument("domain")
    p.set_defaults(run=provoke)
    p = sub.add_parser("mail-from")
    p.add_argument("--port", type=int, default=25)
    p.add_argument("source")
    p.set_defaults(run=mail_from)
    p = sub.add_parser("dns")
    p.add_argument("--port", type=int, default=53)
    p.add_argument("listed", nargs="*")
    p.set_defaults(run=dns)
    p = sub.add_parser("hold")
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=25)
    p.set_defaults(run=hold)
    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
