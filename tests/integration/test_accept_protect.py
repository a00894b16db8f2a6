"""Acceptance of the protection rules through the real binary: the trusted list and the special IP
file, the DNS block list cache, the HELO and sender checks, the content filter, the DoS policy,
the statistics report and the state kept in TAVELKIN.INI, SMTP.RBL and SMTP.GRY. Greylisting is in
test_accept_greylist.py."""
import datetime
import os
import re
import struct
import time
import unittest

from velmora import GATEWAY_INI, Server, connect_from, tick, wait_for
from test_accept_address import Dialogue, directory, user_record
from test_dnsbl import DnsResponder, weekday_now

PAD = "A line of text that makes the message long enough to be taken.\r\n"
DEFAULT_TRUSTED = "10.0.0.0/8 192.168.0.0/16 127.0.0.0/8 169.254.0.0/16 172.16.0.0/12"
STRANGER = "Trusted=10.0.0.0/8\r\n"


def smtp_ini(opts, extra=STRANGER):
    return "[SMTP]\r\nOpts=%s\r\n%s" % (opts, extra)


def stats_rows(server):
    """The X-STATS reply of a fresh session, as {label: value}, with the whole reply."""
    c = server.connect()
    c.reply()
    lines = c.command("X-STATS")
    c.command("QUIT")
    c.close()
    rows = {}
    for line in lines[1:-1]:
        label, value = line[4:].rsplit(None, 1)
        rows[label] = int(value)
    return rows, lines


def smtp_keys(server):
    text = server.read("TAVELKIN.INI").decode("latin-1")
    return dict(re.findall(r"(?m)^(\w+)=(.*?)\r?$", text))


class ServerCase(unittest.TestCase):
    def serve(self, ini, gateway="", files=None, args=(), start=True):
        all_files = {"TAVELKIN.INI": ini, "GATEWAY.INI": GATEWAY_INI + gateway}
        all_files.update(files or {})
        server = Server(files=all_files, args=list(args))
        self.addCleanup(server.cleanup)
        return server.start() if start else server

    def session(self, server, helo="client.example.org", address=None):
        c = connect_from(server, address) if address else server.connect()
        self.addCleanup(c.close)
        first = c.reply()
        if helo is not None and first[0].startswith("220 "):
            c.command("EHLO " + helo)
        return c, first


class TrustedListTest(ServerCase):
    def relay_reply(self, server, address):
        c, greeting = self.session(server, address=address)
        if not greeting[0].startswith("220 "):
            return greeting[0]
        c.command("MAIL FROM:<a@example.org>")
        return c.command("RCPT TO:<x@outside.example>")[0]

    def test_entries_and_their_order(self):
        dummies = " ".join("10.9.9.%d" % i for i in range(30))
        first24 = " ".join(dummies.split()[:24])
        first25 = " ".join(dummies.split()[:25])
        relayed, refused, blocked = "250 OK", "550 Relaying denied", "421 IP is blocked"
        cases = [
            ("abc", "127.0.0.1", relayed),
            ("-127.0.0.66 127.0.0.0/8", "127.0.0.66", blocked),
            ("-127.0.0.66 127.0.0.0/8", "127.0.0.67", relayed),
            ("127.0.0.0/8 -127.0.0.66", "127.0.0.66", relayed),
            ("100.0.0.0-200.0.0.0", "127.0.0.1", relayed),
            ("127.0.0.0/8-127.0.0.5", "127.0.0.9", relayed),
            ("127.0.0.1/0 127.0.0.1/40", "127.0.0.1", relayed),
            ("127.0.0.1/0 127.0.0.1/40", "127.0.0.2", refused),
            ("1.2.3.4/1", "127.0.0.2", relayed),
            ("10.0.0.0/8 127.0.0.0-", "127.0.0.1", refused),
            (first24 + " 127.0.0.0/8", "127.0.0.1", relayed),
            (first25 + " 127.0.0.0/8", "127.0.0.1", refused),
        ]
        for trusted, address, expected in cases:
            with self.subTest(trusted=trusted, address=address):
                server = Server(files={"TAVELKIN.INI": smtp_ini("96,5,-,", "Trusted=%s\r\n"
                                                                % trusted)}).start()
                try:
                    self.assertEqual(self.relay_reply(server, address), expected)
                finally:
                    server.cleanup()

    def test_blocked_connection_is_counted_and_closed(self):
        server = self.serve(smtp_ini("96,5,-,", "Trusted=-127.0.0.66 127.0.0.0/8\r\n"))
        c, greeting = self.session(server, helo=None, address="127.0.0.66")
        self.assertEqual(greeting, ["421 IP is blocked"])
        self.assertTrue(c.closed())
        self.assertEqual(stats_rows(server)[0], {"Blocked by IP": 1})


class SpecialIpFileTest(ServerCase):
    # Spam filter and greylisting on: a special client is not greylisted.
    INI = smtp_ini("108,5,-,")

    def test_lines_of_the_file(self):
        special, blocked, plain = "250 OK", "550 IP is blocked", "451 Try again later"
        cases = [
            ("+127.0.0.1 a comment\r\n", special),
            ("+127.0.0.1\tcomment\r\n", special),
            ("-127.0.0.1\r\n", blocked),
            ("#-127.0.0.1\r\n -127.0.0.1\r\n", plain),
            ("-127.0.0.0/24 the network\r\n+127.0.0.1\r\n", blocked),
            ("+127.0.0.1\r\n-127.0.0.0/24\r\n", special),
            ("-127.0.0.2-127.0.0.9\r\n", plain),
            ("-127.0.0.0-127.0.0.9", blocked),
        ]
        for number, (content, expected) in enumerate(cases):
            with self.subTest(content=content):
                server = self.serve(self.INI, files={"SMTP_IP.TXT": content})
                # Each case its own sender, so that no combination is known already.
                c, _ = self.session(server)
                reply = c.command("MAIL FROM:<s%d@example.org>" % number)[0]
                if reply == "250 OK":
                    reply = c.command("RCPT TO:<postmaster>")[0]
                self.assertEqual(reply, expected)

    def test_special_client_skips_the_bad_helo_and_gets_spf_pass(self):
        server = self.serve(smtp_ini("100,5,-,"), files={"SMTP_IP.TXT": "+127.0.0.1\r\n"})
        d = Dialogue(server, helo="my_host.example")
        self.addCleanup(d.client.close)
        self.assertEqual(d.deliver("a@example.org"), ["250 Accepted"])
        self.assertIn(b"\r\nReceived-SPF: pass\r\n", server.read("SPOOL.DIR/S0000001.IN"))

    def test_file_is_not_consulted_without_the_spam_filter_or_for_address_helos(self):
        files = {"SMTP_IP.TXT": "-127.0.0.1\r\n"}
        for opts, helo in (("96,5,-,", "client.example.org"), ("100,5,-,", "[127.0.0.1]"),
                           ("100,5,-,", "example.test")):
            with self.subTest(opts=opts, helo=helo):
                server = self.serve(smtp_ini(opts), files=files)
                c, _ = self.session(server, helo=helo)
                self.assertNotEqual(c.command("MAIL FROM:<a@example.org>"),
                                    ["550 IP is blocked"])

    def test_edit_between_two_helos_changes_the_verdict(self):
        server = self.serve(smtp_ini("100,5,-,"), files={"SMTP_IP.TXT": "-127.0.0.1\r\n"})
        c, _ = self.session(server)
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["550 IP is blocked"])
        path = server.path("SMTP_IP.TXT")
        with open(path, "wb") as f:
            f.write(b"-127.0.0.2\r\n")
        stamp = os.stat(path).st_mtime - 100
        os.utime(path, (stamp, stamp))
        c.command("HELO client.example.org")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        self.assertEqual(stats_rows(server)[0], {"Blocked by IP": 1})


class DnsblCacheTest(ServerCase):
    ZONE = "bl.example.test"

    def start_with(self, zone, cache_lines, listed=(), opts=96, age_days=0):
        self.dns = DnsResponder(listed)
        self.addCleanup(self.dns.close)
        ini = smtp_ini("%d,5,-," % opts, STRANGER + "RBL=%s\r\n" % zone)
        server = self.serve(ini, start=False, args=["--dns-server", self.dns.address()])
        if cache_lines is not None:
            path = server.path("SMTP.RBL")
            with open(path, "wb") as f:
                f.write(("Velmora-SMTP RBL Cache File. Do not edit.\r\n" +
                         "".join(line + "\r\n" for line in cache_lines)).encode())
            if age_days:
                stamp = time.time() - age_days * 86400
                os.utime(path, (stamp, stamp))
        return server.start()

    def mail_from(self, server, address=None):
        c, _ = self.session(server, address=address)
        return c.command("MAIL FROM:<a@example.org>")[0]

    def test_loaded_listed_entry_answers_without_a_query(self):
        yesterday = (weekday_now() + 6) % 7
        server = self.start_with(self.ZONE, ["127.0.0.1=-%d" % yesterday])
        self.assertEqual(self.mail_from(server), "550 IP blacklisted in " + self.ZONE)
        self.assertEqual(self.dns.names, [])
        self.assertEqual(stats_rows(server)[0], {"Blocked by RBL": 1, "RBL cache size": 1,
                                                 "RBL cache hits": 1})

    def test_unlisted_cached_answer_counts_a_hit(self):
        server = self.start_with(self.ZONE, ["127.0.0.1=+%d" % weekday_now()],
                                 listed=["1.0.0.127." + self.ZONE])
        self.assertEqual(self.mail_from(server), "250 OK")
        self.assertEqual(self.dns.names, [])
        self.assertEqual(stats_rows(server)[0], {"RBL cache size": 1, "RBL cache hits": 1})

    def test_keep_period_depends_on_the_zone(self):
        three_days_ago = (weekday_now() + 4) % 7
        for zone, kept in (("dul.example.test", True), ("dialups.example.test", True),
                           (self.ZONE, False)):
            with self.subTest(zone=zone):
                server = self.start_with(zone, ["127.0.0.1=-%d" % three_days_ago])
                if kept:
                    self.assertEqual(self.mail_from(server), "550 IP blacklisted in " + zone)
                    self.assertEqual(self.dns.names, [])
                else:
                    self.assertEqual(self.mail_from(server), "250 OK")
                    self.assertEqual(self.dns.names, ["1.0.0.127." + zone])

    def test_old_cache_file_is_ignored(self):
        server = self.start_with(self.ZONE, ["127.0.0.1=-%d" % weekday_now()], age_days=5)
        self.assertEqual(stats_rows(server)[0], {})
        self.assertEqual(self.mail_from(server), "250 OK")
        self.assertEqual(self.dns.names, ["1.0.0.127." + self.ZONE])

    def test_full_cache_makes_no_query(self):
        today = weekday_now()
        for sign in ("-", "+"):
            with self.subTest(sign=sign):
                lines = ["10.1.%d.%d=%s%d" % (i // 250, i % 250 + 1, sign, today)
                         for i in range(1000)]
                server = self.start_with(self.ZONE, lines, listed=["1.0.0.127." + self.ZONE])
                self.assertEqual(self.mail_from(server), "250 OK")
                self.assertEqual(self.dns.names, [])
                self.assertEqual(stats_rows(server)[0], {"RBL cache size": 1000})
                server.stop()

    def test_cache_file_lines_are_loaded_as_read(self):
        lines = ["1.2.3.4=-", "5.6.7.8=+2", "0.0.0.0=-1", "1.2=-1", "nodots=-1", "9.8.7.6=-3x"]
        server = self.start_with(self.ZONE, lines)
        self.assertEqual(stats_rows(server)[0], {"RBL cache size": 3})
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.read("SMTP.RBL"),
                         b"Velmora-SMTP RBL Cache File. Do not edit.\r\n"
                         b"1.2.3.4=-0\r\n5.6.7.8=+2\r\n9.8.7.6=-3\r\n")

    def test_no_cache_file_remains_with_the_check_off(self):
        server = self.start_with("nodot", ["1.2.3.4=-1"])
        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(server.path("SMTP.RBL")))
        self.assertEqual(smtp_keys(server)["RBL"], "")


class HeloAndSenderTest(ServerCase):
    def mail_reply(self, server, helo, sender="a@example.org", address=None):
        c, _ = self.session(server, helo=helo, address=address)
        reply = c.command("MAIL FROM:<%s>" % sender)[0]
        c.command("QUIT")
        return reply

    def test_helo_rules(self):
        gateway = "Blocked_HELO=^relay. badhost\r\n[Domains]\r\nown.example=\r\n"
        server = self.serve(smtp_ini("101,5,-,.example.net$ ^dsl"), gateway)
        cases = [
            ("a.example.net", "550 Invalid HELO"),
            ("example.net.org", "250 OK"),
            ("relay.example.org", "550 Invalid HELO"),
            ("my.relay.example.org", "250 OK"),
            ("BadHost.example.org", "550 Invalid HELO"),
            ("DSL-pool.example.org", "550 Invalid HELO"),
            ("own.example", "550 Invalid HELO"),
            ("pool-71-105-22-13.example.com", "550 Invalid HELO"),
            ("dedicated-71-105-22-13.example.com", "250 OK"),
            ("mail2.example.com", "250 OK"),
            ("h123456789.example.com", "550 Invalid HELO"),
            ("[127.0.0.1]", "250 OK"),
            ("127.0.0.1", "550 Invalid HELO"),
        ]
        for helo, expected in cases:
            with self.subTest(helo=helo):
                self.assertEqual(self.mail_reply(server, helo), expected)
        self.assertEqual(self.mail_reply(server, "[127.0.0.1]", address="127.0.0.2"),
                         "550 Invalid HELO")
        self.assertEqual(stats_rows(server)[0], {"Invalid HELO": 9})

    def test_dynamic_names_and_literals_only_by_option(self):
        server = self.serve(smtp_ini("100,5,-,"))
        self.assertEqual(self.mail_reply(server, "pool-71-105-22-13.example.com"), "250 OK")
        literal = self.serve(smtp_ini("100,5,-,"), "Spamfilter=000000000005\r\n")
        self.assertEqual(self.mail_reply(literal, "[127.0.0.1]"), "550 Invalid HELO")
        off = self.serve(smtp_ini("96,5,-,"))
        self.assertEqual(self.mail_reply(off, "1.2.3.4"), "250 OK")

    def test_sender_rules(self):
        gateway = "DosPolicyActive=Bad@Example.ORG\r\n"
        server = self.serve(smtp_ini("100,5,-,", STRANGER + "CmpHelo=a-mail.=.a-relay.\r\n"),
                            gateway)
        cases = [
            ("mx.a-relay.example", "x@a-mail.example", "250 OK"),
            ("host.example.net", "x@a-mail.example", "550 Faked sender"),
            ("host.example.net", "x@b-mail.example", "250 OK"),
            ("host.example.net", "BAD@example.org", "550 Sender blocked"),
            ("host.example.net", "Mailer-Daemon@example.org", "550 Sender blocked"),
        ]
        for helo, sender, expected in cases:
            with self.subTest(helo=helo, sender=sender):
                self.assertEqual(self.mail_reply(server, helo, sender), expected)
        self.assertEqual(stats_rows(server)[0], {"Blocked sender": 3})

    def test_commands_that_arrive_early(self):
        mail_and_rcpt = "MAIL FROM:<a@example.org>\r\nRCPT TO:<postmaster>\r\n"
        cases = [
            ("96,5,-,", "EHLO client.example.org\r\n", mail_and_rcpt, "250 OK"),
            ("96,5,-,", "HELO client.example.org\r\n", mail_and_rcpt,
             "421 Pipelining not advertised"),
            ("608,5,-,", "EHLO client.example.org\r\n", mail_and_rcpt,
             "421 Pipelining not advertised"),
            ("100,5,-,", "EHLO client.example.org\r\nMAIL FROM:<a@example.org>\r\n", "",
             "421 Pipelining not advertised"),
        ]
        for opts, first, second, expected in cases:
            with self.subTest(opts=opts, first=first, second=second):
                server = self.serve(smtp_ini(opts))
                c, _ = self.session(server, helo=None)
                c.send(first)
                self.assertEqual(c.reply()[-1][:4], "250 ")
                if second:
                    c.send(second)
                self.assertEqual(c.reply(), [expected])


    def test_empty_helo_name_and_early_talk_across_helos(self):
        server = self.serve(smtp_ini("100,5,-,"))
        c, _ = self.session(server, helo=None)
        self.assertEqual(c.command("HELO ..."), ["501 Invalid HELO"])
        self.assertEqual(c.command("ehlo ."), ["501 Invalid EHLO"])
        c.send("HELO client.example.org\r\nNOOP\r\n")
        self.assertEqual(c.reply()[0][:4], "250 ")
        self.assertEqual(c.reply()[0][:4], "250 ")
        # A new HELO keeps the mark of the early talker.
        self.assertEqual(c.command("EHLO client.example.org")[-1][:4], "250 ")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["421 Pipelining not advertised"])
        self.assertTrue(c.closed())


class BusyModeTest(ServerCase):
    def test_helo_refused_at_once_while_busy(self):
        files = {"SMTP_IP.TXT": "-127.0.0.3\r\n"}
        server = self.serve(smtp_ini("100,5,-,"), files=files)
        idle = [connect_from(server, "127.0.1.%d" % (i // 4 + 1)) for i in range(10)]
        for c in idle:
            self.addCleanup(c.close)
            c.reply()

        def refused():
            tick(server)
            c, _ = self.session(server, helo=None)
            reply = c.command("HELO 1.2.3.4")
            c.command("QUIT")
            return reply == ["550 Invalid HELO"]

        self.assertTrue(wait_for(refused, step=0.2))
        c, _ = self.session(server, helo=None)
        self.assertEqual(c.command("HELO 1.2.3.4"), ["550 Invalid HELO"])
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["503 Bad sequence"])
        self.assertEqual(c.command("HELO client.example.org")[0][:4], "250 ")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        blocked, _ = self.session(server, helo=None, address="127.0.0.3")
        self.assertEqual(blocked.command("HELO client.example.org"), ["550 IP is blocked"])


class ContentFilterTest(ServerCase):
    def deliver(self, server, header, sender="a@example.org", rcpts=("postmaster",)):
        c, _ = self.session(server)
        self.assertEqual(c.command("MAIL FROM:<%s>" % sender), ["250 OK"])
        for rcpt in rcpts:
            self.assertEqual(c.command("RCPT TO:<%s>" % rcpt), ["250 OK"])
        self.assertEqual(c.command("DATA")[0][:4], "354 ")
        reply = c.command(header + "\r\n" + PAD * 3 + ".")
        c.command("QUIT")
        return reply

    def log_has(self, server, text):
        return wait_for(lambda: text in server.read("SMTP.TXT").decode("latin-1"))

    def test_html_depends_on_the_largest_recipient_limit(self):
        files = directory([("SMALL", user_record("SMALL", flags=0x1800)),
                           ("BIG", user_record("BIG", extra=0x80))])
        server = self.serve(smtp_ini("100,5,-,"), files=files)
        cases = [
            ("Content-Type: text/html\r\n", ["small"], ["554 HTML mails are blocked"]),
            ("Content-Type: Multipart/Related\r\n", ["small"], ["554 HTML mails are blocked"]),
            ("Content-Type: text/html\r\n", ["small", "big"], ["250 Accepted"]),
            ("Content-Type: text/html\r\n", ["big"], ["250 Accepted"]),
            ("Content-Type: text/plain\r\nX-Part: text/html\r\n", ["small"], ["250 Accepted"]),
            ("Content-Type: text/html\r\nX-Clean: 1\r\n", ["small"],
             ["554 HTML mails are blocked"]),
        ]
        with open(server.path("GATEWAY.INI"), "ab") as f:
            f.write(b"[HeaderAlias]\r\nX-Clean=NOSPAM\r\n")
        for header, names, expected in cases:
            with self.subTest(header=header, names=names):
                rcpts = [name + "@example.test" for name in names]
                self.assertEqual(self.deliver(server, header, rcpts=rcpts), expected)
        any_size = self.serve(smtp_ini("100,5,-,"), "Spamfilter=5\r\n")
        self.assertEqual(self.deliver(any_size, "Content-Type: text/html\r\n"),
                         ["554 HTML mails are blocked"])
        self.assertEqual(stats_rows(server)[0], {"Accepted mails": 4, "Content blocked": 3})

    def test_from_header_equal_to_the_envelope_sender_is_not_looked_up(self):
        server = self.serve(smtp_ini("100,5,-,"))
        c, _ = self.session(server)
        c.command("MAIL FROM:<a@example.org>")
        c.command("RCPT TO:<postmaster>")
        # The rule arrives after MAIL FROM passed.
        with open(server.path("GATEWAY.INI"), "ab") as f:
            f.write(b"[FromAlias]\r\na@example.org=SPAM\r\nb@example.org=SPAM\r\n")
        c.command("DATA")
        self.assertEqual(c.command("From: A <A@Example.org>\r\n\r\n" + PAD + "."),
                         ["250 Accepted"])
        c.command("MAIL FROM:<c@example.org>")
        c.command("RCPT TO:<postmaster>")
        c.command("DATA")
        self.assertEqual(c.command("Reply-To: \"B\" <b@example.org> (me)\r\n\r\n" + PAD + "."),
                         ["550 Sender blocked"])
        self.assertTrue(self.log_has(server, " Reply-To:b@example.org\r\n"))

    def test_bounce_takes_the_from_header_as_sender(self):
        server = self.serve(smtp_ini("100,5,-,"))
        self.assertEqual(self.deliver(server, "From: Mailer <Bounce@Example.ORG>\r\n", sender=""),
                         ["250 Accepted"])
        self.assertTrue(self.log_has(server, "250 Accepted To=postmaster@mx.example.test "
                                             "From=bounce@example.org"))
        self.assertEqual(self.deliver(server, "Subject: no sender\r\n", sender=""),
                         ["550 Missing sender"])
        self.assertEqual(server.spool(), ["S0000001.IN"])

    def test_header_lines_as_the_rules_see_them(self):
        gateway = ("CheckFaked=1\r\n[SubjectAlias]\r\nspam=REJECT\r\n"
                   "[HeaderAlias]\r\nSubject: hello world=REJECT\r\nX-Name :=REJECT\r\n"
                   "X-Ok: yes=NOSPAM\r\n")
        server = self.serve(smtp_ini("100,5,-,"), gateway)
        cases = [
            ("Subject: hello\r\n\tworld\r\n", ["554 Content is blocked"]),
            ("Subject: hello\r\n      world\r\n", ["554 Content is blocked"]),
            ("Subject : spam\r\n", ["250 Accepted"]),
            ("Subject: spam\r\n", ["554 Content is blocked"]),
            ("X-Name : x\r\n", ["554 Content is blocked"]),
            ("Received: from x by MX.example.test with SMTP\r\n", ["554 Content is blocked"]),
            ("Received: from x by mail.example.test with SMTP\r\n", ["250 Accepted"]),
            ("Content-Type: message/partial\r\nX-Ok: yes\r\n", ["554 Partial mails are blocked"]),
            ("Subject: spam\r\nX-Ok: yes\r\n", ["250 Accepted"]),
            ("Subject: fine\r\n\r\nSubject: spam\r\n", ["250 Accepted"]),
        ]
        for header, expected in cases:
            with self.subTest(header=header):
                self.assertEqual(self.deliver(server, header), expected)


class DosPolicyTest(ServerCase):
    def setUp(self):
        self.files = directory([("JOHN", user_record("JOHN"))])

    def dos_server(self, inform="admin@example.test", opts="112,5,-,", extra=STRANGER):
        gateway = "DoSPolicyInform=%s\r\n" % inform if inform else ""
        return self.serve(smtp_ini(opts, extra), gateway, self.files)

    def strikes(self, c, count, first=0):
        for i in range(first, first + count):
            self.assertEqual(c.command("RCPT TO:<nobody%d@example.test>" % i),
                             ["550 User does not exist"], i)

    def test_ninth_strike_blocks_the_next_mail_from_with_one_notice(self):
        server = self.dos_server(inform="admin@outside.example")
        c, _ = self.session(server, helo="mx.spammer.example")
        c.command("MAIL FROM:<bulk@spammer.example>")
        self.strikes(c, 9)
        self.assertEqual(server.spool(), [])
        c.command("RSET")
        self.assertEqual(c.command("MAIL FROM:<bulk@spammer.example>"),
                         ["550 IP temporarily blocked"])
        self.assertEqual(server.spool(), ["S0000001.OUT"])
        notice = server.read("SPOOL.DIR/S0000001.OUT").decode("latin-1").split("\r\n")
        self.assertEqual(notice[:3], ["From: Postmaster@mx.example.test",
                                      "To: admin@outside.example",
                                      "Subject: SMTP DoS policy activated for 127.0.0.1"])
        self.assertEqual(notice[4:], ["X-Mailer: Velmora-SMTP 1.60", "",
                                      "Apparent spam or virus attack", "IP:   127.0.0.1",
                                      "HELO: mx.spammer.example", "FROM: bulk@spammer.example",
                                      ""])
        self.assertEqual(c.command("MAIL FROM:<bulk@spammer.example>"),
                         ["550 IP temporarily blocked"])
        c.command("QUIT")
        self.assertEqual(server.spool(), ["S0000001.OUT"])
        self.assertEqual(stats_rows(server)[0], {"User unknown": 9, "Too many errors": 2})

    def test_return_with_a_helo_of_another_domain(self):
        server = self.dos_server()
        c, _ = self.session(server, helo="mx.example.com")
        c.command("MAIL FROM:<a@example.org>")
        self.strikes(c, 3)
        c.command("QUIT")
        same, _ = self.session(server, helo="other.example.com")
        same.command("MAIL FROM:<a@example.org>")
        self.strikes(same, 1, 3)
        same.command("QUIT")
        other, _ = self.session(server, helo="host.example.org")
        other.command("MAIL FROM:<a@example.org>")
        self.assertEqual(other.command("RCPT TO:<nobody@example.test>"),
                         ["421 IP temporarily blocked"])
        self.assertTrue(other.closed())

    def test_refusals_that_are_never_strikes(self):
        server = self.dos_server(opts="116,5,-,",
                                 extra="Trusted=127.0.0.9\r\nCmpHelo=a-mail.=.a-relay.\r\n")
        with open(server.path("SMTP_IP.TXT"), "wb") as f:
            f.write(b"+127.0.0.5\r\n")
        for _ in range(6):
            c, _ = self.session(server)
            self.assertEqual(c.command("MAIL FROM:<x@a-mail.example>"), ["550 Faked sender"])
            self.assertEqual(c.command("MAIL FROM:<x@a-mail.example>"), ["550 Faked sender"])
            c.command("QUIT")
        for address in ("127.0.0.9", "127.0.0.5"):
            c, _ = self.session(server, address=address)
            c.command("MAIL FROM:<a@example.org>")
            self.strikes(c, 10)
            c.command("RSET")
            self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        c, _ = self.session(server)
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])

    def test_without_the_option_or_the_notice_address(self):
        off = self.dos_server(opts="96,5,-,")
        c, _ = self.session(off)
        c.command("MAIL FROM:<a@example.org>")
        self.strikes(c, 12)
        c.command("RSET")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        silent = self.dos_server(inform="nobody")
        c, _ = self.session(silent)
        c.command("MAIL FROM:<a@example.org>")
        self.strikes(c, 9)
        c.command("RSET")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["550 IP temporarily blocked"])
        self.assertEqual(silent.spool(), [])

    def test_restored_entries_and_the_saved_key(self):
        server = self.dos_server(extra=STRANGER + "DoS=127.0.0.1 7f000002 0 FFFFFFFF zz\r\n")
        for address in ("127.0.0.1", "127.0.0.2"):
            c, _ = self.session(server, address=address)
            self.assertEqual(c.command("MAIL FROM:<a@example.org>"),
                             ["550 IP temporarily blocked"])
        c, _ = self.session(server, address="127.0.0.3")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        self.assertEqual(server.spool(), [])
        self.assertEqual(server.stop(), 0)
        self.assertEqual(smtp_keys(server)["DoS"], "7F000001 7F000002")


class StatisticsTest(ServerCase):
    def test_fresh_installation_has_no_data(self):
        server = Server(files={"TAVELKIN.INI": None}).start()
        self.addCleanup(server.cleanup)
        self.assertEqual(stats_rows(server)[1], ["211-No data yet", "211 OK"])

    def test_report_lines_and_their_order(self):
        stats = "Stats=01.02.24 10:30,12,0,3,0,0,0,0,0,0,0,0,0,0,0,0\r\n"
        server = self.serve(smtp_ini("96,5,-,", stats))
        self.assertEqual(stats_rows(server)[1], ["211-Statistics since 01.02.24 10:30",
                                                 "211-Accepted mails   12",
                                                 "211-Invalid HELO     3", "211 OK"])
        every = "Stats=31.12.99 23:59," + ",".join(str(i + 1) for i in range(15)) + "\r\n"
        cache = {"SMTP.RBL": "Velmora-SMTP RBL Cache File. Do not edit.\r\n" +
                             "".join("10.0.0.%d=+1\r\n" % i for i in range(1, 11))}
        full = self.serve(smtp_ini("96,5,-,", every + "RBL=bl.example.test\r\n"), files=cache)
        order = ["Accepted mails", "Blocked by IP", "Invalid HELO", "HTTP requests",
                 "Blocked sender", "Relaying denied", "User unknown", "Blocked by RBL",
                 "Mail too long", "Content blocked", "Too many errors", "Too many conns",
                 "RBL cache size", "RBL cache hits", "Greylisted"]
        values = [1, 2, 3, 9, 4, 8, 7, 5, 15, 14, 6, 13, 10, 11, 12]
        expected = ["211-Statistics since 31.12.99 23:59"]
        expected += ["211-%-17s%d" % row for row in zip(order, values)] + ["211 OK"]
        self.assertEqual(stats_rows(full)[1], expected)

    def test_cache_size_comes_from_the_cache_file_not_the_key(self):
        stats = "Stats=01.02.24 10:30,0,0,0,0,0,0,0,0,0,7,0,0,0,0,0\r\n"
        server = self.serve(smtp_ini("96,5,-,", stats))
        self.assertEqual(stats_rows(server)[1], ["211-No data yet", "211 OK"])

    def test_counters_are_saved_in_the_stats_key(self):
        stats = "Stats=01.02.24 10:30,12,0,3,0,0,0,0,0,5,0,0,0,0,0,0\r\n"
        server = self.serve(smtp_ini("96,5,-,", stats))
        c, _ = self.session(server, helo=None)
        self.assertEqual(c.command("POST / HTTP/1.0"), ["421 POST not supported"])
        self.assertEqual(server.stop(), 0)
        self.assertEqual(smtp_keys(server)["Stats"], "01.02.24 10:30,12,0,3,0,0,0,0,0,6,0,0,0,0,0,0")

    def test_empty_start_time_becomes_the_time_of_start_up(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        server = self.serve(smtp_ini("96,5,-,", "Stats=,1\r\n"))
        after = datetime.datetime.now(datetime.timezone.utc)
        header = stats_rows(server)[1][0]
        stamps = {t.strftime("211-Statistics since %d.%m.%y %H:%M") for t in (before, after)}
        self.assertIn(header, stamps)


class PersistentStateTest(ServerCase):
    def test_keys_written_at_the_end(self):
        ini = ("[SMTP]\r\nOpts=1124,7.9,-,^dsl .example.net$,cut here\r\nTrusted=abc\r\n"
               "RBL=nodot\r\nDoS=\r\n")
        server = self.serve(ini)
        self.assertEqual(server.stop(), 0)
        keys = smtp_keys(server)
        self.assertEqual(keys["Opts"], "1124,7,-,^dsl .example.net$")
        self.assertEqual(keys["Trusted"], DEFAULT_TRUSTED)
        self.assertEqual(keys["RBL"], "")
        self.assertEqual(keys["DoS"], "")
        self.assertRegex(keys["CmpHelo"], r"^\S+\. \S+\.=\.\S+\.$")
        self.assertRegex(keys["Stats"], r"^\d\d\.\d\d\.\d\d \d\d:\d\d(,0){15}$")
        self.assertEqual(server.read("SMTP.GRY"), b"")

    def test_size_field_below_one_byte_means_five_megabytes(self):
        for size in ("0", "x", "-3"):
            with self.subTest(size=size):
                server = self.serve("[SMTP]\r\nOpts=96,%s,-,\r\n" % size)
                c, _ = self.session(server)
                self.assertEqual(c.command("MAIL FROM:<a@example.org> SIZE=5242881"),
                                 ["552 Mail too long, limit is 5120 KB"])
                self.assertEqual(server.stop(), 0)
                self.assertEqual(smtp_keys(server)["Opts"], "96,5,-,")

    def test_greylist_file_is_read_as_keys(self):
        key = 0x5E4AC9E9  # "ALICE@EXAMPLE.ORGpostmaster@mx.example.test" from 127.0.0.0
        stored = struct.pack("<2I", 0x12345678, key) + b"\x01\x02"
        server = self.serve(smtp_ini("104,5,-,"), files={"SMTP.GRY": stored})
        c, _ = self.session(server)
        c.command("MAIL FROM:<alice@example.org>")
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
        c.command("QUIT")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.read("SMTP.GRY"), stored + b"\0\0")


if __name__ == "__main__":
    unittest.main()
