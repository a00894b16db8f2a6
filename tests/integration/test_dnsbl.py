"""The DNS block list check through the real binary, asking a small DNS responder of the test."""
import datetime
import socket
import struct
import threading
import unittest

from velmora import Server, connect_from, wait_for

ZONE = "bl.example.test"
# The test client connects from 127.0.0.1.
CLIENT_NAME = "1.0.0.127." + ZONE


class DnsResponder:
    """Answers A queries for the listed names with 127.0.0.2, NXDOMAIN for every other name;
    queries for the silent names are dropped, as a server that never answers them."""

    def __init__(self, listed=(), silent=()):
        self.listed = set(listed)
        self.silent = set(silent)
        self.names = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def address(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(1500)
            except socket.timeout:
                continue
            parsed = self._question(query)
            if parsed is None:
                continue
            name, end = parsed
            self.names.append(name)
            if name.lower() in self.silent:
                continue
            listed = name.lower() in self.listed
            header = query[:2] + struct.pack(">HHHHH", 0x8180 | (0 if listed else 3), 1,
                                             1 if listed else 0, 0, 0)
            reply = header + query[12:end]
            if listed:
                reply += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 2])
            self.sock.sendto(reply, peer)

    @staticmethod
    def _question(query):
        pos, labels = 12, []
        while pos < len(query):
            length = query[pos]
            if length == 0:
                end = pos + 5
                return (".".join(labels), end) if end <= len(query) else None
            labels.append(query[pos + 1:pos + 1 + length].decode("latin-1"))
            pos += 1 + length
        return None


def weekday_now():
    """Today's weekday, 0 = Sunday, in the server's zone (UTC)."""
    return datetime.datetime.now(datetime.timezone.utc).isoweekday() % 7


class DnsblTest(unittest.TestCase):
    def start(self, opts, listed):
        self.dns = DnsResponder(listed)
        self.addCleanup(self.dns.close)
        # 127.0.0.1 is not trusted, so the client checks run for the test client.
        ini = "[SMTP]\r\nOpts=%d,5,-,\r\nRBL=%s\r\nTrusted=192.0.2.0/24\r\n" % (opts, ZONE)
        self.server = Server(files={"TAVELKIN.INI": ini},
                             args=["--dns-server", self.dns.address()]).start()
        self.addCleanup(self.server.cleanup)

    def mail_from(self):
        c = self.server.connect()
        self.addCleanup(c.close)
        c.reply()
        c.command("EHLO client.example")
        return c, c.command("MAIL FROM:<a@example.org>")

    def cache_file_lines(self):
        self.assertEqual(self.server.stop(), 0)
        return self.server.read("SMTP.RBL").split(b"\r\n")

    def test_listed_client_is_refused_and_the_cache_answers_the_next_time(self):
        self.start(96, [CLIENT_NAME])
        before = weekday_now()
        c, reply = self.mail_from()
        self.assertEqual(reply, ["550 IP blacklisted in " + ZONE])
        self.assertEqual(self.dns.names, [CLIENT_NAME])
        c.command("QUIT")
        # Within the spacing of real queries as well: the answer comes from the cache.
        again, reply = self.mail_from()
        self.assertEqual(reply, ["550 IP blacklisted in " + ZONE])
        self.assertEqual(self.dns.names, [CLIENT_NAME])
        again.command("QUIT")
        stats = self.server.connect()
        self.addCleanup(stats.close)
        stats.reply()
        report = "\r\n".join(stats.command("X-STATS"))
        self.assertRegex(report, r"Blocked by RBL\s+2\b")
        self.assertRegex(report, r"RBL cache hits\s+1\b")
        stats.command("QUIT")
        lines = self.cache_file_lines()
        self.assertEqual(lines[0], b"Velmora-SMTP RBL Cache File. Do not edit.")
        self.assertIn(lines[1], [b"127.0.0.1=-%d" % d for d in {before, weekday_now()}])
        self.assertEqual(lines[2:], [b""])

    def test_warning_mode_accepts_and_marks_the_message(self):
        self.start(96 + 2, [CLIENT_NAME])
        c, reply = self.mail_from()
        self.assertEqual(reply, ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
        self.assertEqual(c.command("DATA")[0][:4], "354 ")
        self.assertEqual(c.command("Subject: x\r\n\r\n" + "a line of text long enough\r\n" * 5 + "."),
                         ["250 Accepted"])
        c.command("QUIT")
        self.assertEqual(self.server.spool(), ["S0000001.IN"])
        self.assertIn(b"\r\nX-RBL-Warning: " + ZONE.encode() + b"\r\n",
                      b"\r\n" + self.server.read("SPOOL.DIR/S0000001.IN"))

    def test_unlisted_client_passes_and_its_answer_is_kept(self):
        self.start(96, [])
        before = weekday_now()
        c, reply = self.mail_from()
        self.assertEqual(reply, ["250 OK"])
        self.assertEqual(self.dns.names, [CLIENT_NAME])
        c.command("QUIT")
        lines = self.cache_file_lines()
        self.assertIn(lines[1], [b"127.0.0.1=+%d" % d for d in {before, weekday_now()}])


class SilentDns:
    """Reads every query and drops it: a DNS server that never answers."""

    def __init__(self):
        self.queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._drop, daemon=True)
        self.thread.start()

    def _drop(self):
        while self.running:
            try:
                self.sock.recvfrom(1500)
                self.queries += 1
            except socket.timeout:
                continue

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class SilentDnsTest(unittest.TestCase):
    def test_other_clients_are_answered_while_a_lookup_is_out(self):
        dns = SilentDns()
        self.addCleanup(dns.close)
        ini = "[SMTP]\r\nOpts=96,5,-,\r\nRBL=%s\r\nTrusted=192.0.2.0/24\r\n" % ZONE
        server = Server(files={"TAVELKIN.INI": ini},
                        args=["--dns-server", "127.0.0.1:%d" % dns.port]).start()
        self.addCleanup(server.cleanup)

        asking = connect_from(server, "127.0.0.2")
        self.addCleanup(asking.close)
        asking.reply()
        asking.command("EHLO client.example")
        asking.send("MAIL FROM:<a@example.org>\r\nNOOP\r\n")
        self.assertTrue(wait_for(lambda: dns.queries >= 1))

        other = server.connect()
        self.addCleanup(other.close)
        other.reply()
        self.assertEqual(other.command("NOOP"), ["250 OK"])
        # Answered while the asking client still waits: its reply has not come yet. A server
        # that blocked on the lookup would have sent it before serving this NOOP.
        asking.sock.setblocking(False)
        try:
            early = asking.sock.recv(1024)
        except BlockingIOError:
            early = b""
        asking.sock.settimeout(10)
        self.assertEqual(early, b"")
        # The time bound passes: not listed, and the pipelined NOOP follows in order.
        self.assertEqual(asking.reply(), ["250 OK"])
        self.assertEqual(asking.reply(), ["250 OK"])


def listed_name(address):
    return ".".join(reversed(address.split("."))) + "." + ZONE


class SlowListTest(unittest.TestCase):
    def test_listed_clients_are_never_let_through_while_a_lookup_is_out(self):
        listed = ["127.0.0.%d" % n for n in range(3, 9)]
        dns = DnsResponder([listed_name(a) for a in listed], silent=[listed_name("127.0.0.2")])
        self.addCleanup(dns.close)
        ini = "[SMTP]\r\nOpts=96,5,-,\r\nRBL=%s\r\nTrusted=192.0.2.0/24\r\n" % ZONE
        server = Server(files={"TAVELKIN.INI": ini}, args=["--dns-server", dns.address()]).start()
        self.addCleanup(server.cleanup)

        def at_mail_from(address):
            c = connect_from(server, address)
            self.addCleanup(c.close)
            c.reply()
            c.command("EHLO client.example")
            c.send("MAIL FROM:<a@example.org>\r\n")
            return c

        slow = at_mail_from("127.0.0.2")
        self.assertTrue(wait_for(lambda: len(dns.names) >= 1))
        clients = []
        for n, address in enumerate(listed):
            clients.append(at_mail_from(address))
            # In order: each is queued (or turned away) before the next one asks.
            self.assertTrue(wait_for(lambda: server.stdout().count("< MAIL FROM:") >= n + 2))
        replies = [c.reply() for c in clients]
        # The first to arrive wait for their own turn after the slow lookup and are refused;
        # the others are told to come back. None is let through.
        self.assertEqual(replies[:2], [["550 IP blacklisted in " + ZONE]] * 2)
        self.assertEqual(replies[2:], [["451 RBL check busy, try again later"]] * 4)
        self.assertEqual(slow.reply(), ["250 OK"])
        # The resolver asks the silent server again within its time bound; the others once.
        self.assertEqual([n for n in dns.names if n != listed_name("127.0.0.2")],
                         [listed_name(a) for a in listed[:2]])


if __name__ == "__main__":
    unittest.main()
