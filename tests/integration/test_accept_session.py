"""The session engine over TCP on the real binary: connection life, command lines and replies,
message reception into the spool, and AUTH LOGIN."""
import base64
import os
import re
import socket
import subprocess
import time
import unittest

from velmora import GATEWAY_INI, Server, connect_from, greeted, wait_for

# 127.0.0.1 is trusted by default; a list without it makes the test client a stranger.
UNTRUSTED = "[SMTP]\r\nOpts=96,5,-,\r\nTrusted=10.0.0.0/8\r\n"
BODY = "Subject: test\r\n\r\n" + "a line of text that makes the message long enough\r\n" * 3


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


def silent(client, seconds=1.0):
    """True when no byte arrives within the given time."""
    client.sock.settimeout(seconds)
    try:
        chunk = client.sock.recv(65536)
    except socket.timeout:
        return True
    finally:
        client.sock.settimeout(10)
    client.buffer += chunk
    return False


def stats(server):
    c = server.connect()
    c.reply()
    lines = c.command("X-STATS")
    c.command("QUIT")
    return {line[4:21].rstrip(): int(line[21:]) for line in lines[1:-1]}


def append_recipient(recipients, address):
    if not recipients:
        return address
    p = recipients.rfind("\r") + 1 if "\r" in recipients else 1
    if len(recipients) - p + len(address) < 66:
        return recipients + ", " + address
    return recipients + ",\r\n\t" + address


class ServerTest(unittest.TestCase):
    FILES = {}
    ARGS = []
    DEMO = False

    def setUp(self):
        self.server = Server(files=dict(self.FILES), args=list(self.ARGS), demo=self.DEMO).start()

    def tearDown(self):
        self.server.cleanup()

    def smtp_txt(self):
        try:
            return self.server.read("SMTP.TXT").decode("latin-1")
        except FileNotFoundError:
            return ""

    def transaction(self, c, sender="a@example.org", recipients=("postmaster",)):
        self.assertEqual(c.command("MAIL FROM:<%s>" % sender), ["250 OK"])
        for r in recipients:
            self.assertEqual(c.command("RCPT TO:<%s>" % r), ["250 OK"])
        self.assertEqual(c.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])

    def deliver(self, c, body=BODY, **kw):
        self.transaction(c, **kw)
        c.send(body + ".\r\n")
        return c.reply()


class LineReadingTest(ServerTest):
    def test_split_command_is_answered_when_its_crlf_arrives(self):
        c = greeted(self.server)
        c.send("NO")
        self.assertTrue(silent(c, 0.5))
        c.send("OP\r")
        self.assertTrue(silent(c, 0.5))
        c.send("\n")
        self.assertEqual(c.reply(), ["250 OK"])

    def test_lone_lf_does_not_end_a_line(self):
        c = greeted(self.server)
        c.send("QUIT\n")
        self.assertTrue(silent(c))
        c.send("\r\n")
        self.assertEqual(c.reply(), ["221 mx.example.test Goodbye"])
        self.assertTrue(c.closed())

    def test_blank_and_control_lines_get_no_reply(self):
        c = greeted(self.server)
        c.send("   \r\n\t\x01 \x1f\r\n\r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        self.assertTrue(silent(c, 0.5))
        self.assertEqual(c.buffer, b"")

    def test_lines_after_a_closing_reply_are_ignored(self):
        c = greeted(self.server)
        c.send("QUIT\r\nNOOP\r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["221 mx.example.test Goodbye"])
        self.assertTrue(c.closed())
        self.assertEqual(c.buffer, b"")


    def test_longest_line_without_end(self):
        for size, closed in ((65535, False), (65536, True)):
            with self.subTest(size=size):
                c = self.server.connect()
                c.reply()
                c.send("x" * size)
                self.assertTrue(silent(c, 1.5))
                c.send("\r\n")
                if closed:
                    self.assertTrue(c.closed())
                    self.assertEqual(c.buffer, b"")
                else:
                    self.assertEqual(c.reply(),
                                     ["500 Syntax error: " + "X" * size])
                c.close()

    def test_command_word_is_upper_cased_in_the_ansi_code_page(self):
        c = greeted(self.server)
        self.assertEqual(c.command("n\xf6op\xff x"), ["500 Syntax error: N\xd6OP\x9f"])


class MinorCommandsTest(ServerTest):
    def test_replies_that_keep_the_session(self):
        cases = [
            ("quit now", ["501 No parameter allowed"]),
            ("NOOP anything", ["250 OK"]),
            ("vrfy someone@example.org", ["252 VRFY disabled"]),
            ("EXPN list", ["252 EXPN disabled"]),
            ("HELP me", ["211-SMTP statistics: X-STATS", "211 See RFC 2821 for standard commands"]),
            ("RSET", ["250 OK"]),
            ("rset now", ["501 No parameter allowed"]),
            ("HELO client.example...", ["250 mx.example.test Hello client.example"]),
        ]
        c = self.server.connect()
        c.reply()
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(c.command(line), reply)
        # Two counted errors (the 501s) so far: 252 replies never count.
        for _ in range(3):
            self.assertEqual(c.command("VRFY x"), ["252 VRFY disabled"])
        self.assertEqual(c.command("NOOP"), ["250 OK"])
        self.assertEqual(c.command("QUIT"), ["221 mx.example.test Goodbye"])
        self.assertTrue(c.closed())
        log = self.smtp_txt()
        self.assertNotIn("252", log)
        self.assertEqual(log.count("501 No parameter allowed"), 2)

    def test_unknown_command_word_is_named_in_upper_case(self):
        c = greeted(self.server)
        self.assertEqual(c.command("xyzzy plugh"), ["500 Syntax error: XYZZY"])

    def test_web_requests_are_refused_and_counted(self):
        for word in ("HEAD", "POST", "get"):
            with self.subTest(word=word):
                c = self.server.connect()
                c.reply()
                self.assertEqual(c.command(word + " / HTTP/1.1"), ["421 %s not supported" % word.upper()])
                self.assertTrue(c.closed())
        self.assertEqual(stats(self.server)["HTTP requests"], 3)

    def test_empty_helo_argument(self):
        for line, reply in (("HELO ...", "501 Invalid HELO"), ("ehlo", "501 Invalid EHLO"),
                            ("EHLO  ", "501 Invalid EHLO")):
            with self.subTest(line=line):
                c = self.server.connect()
                c.reply()
                self.assertEqual(c.command(line), [reply])
                # The state stays Greeted.
                self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["503 Bad sequence"])
                c.close()

    def test_sequence_and_syntax_errors(self):
        cases = [
            ([], "MAIL FROM:<a@example.org>", "503 Bad sequence"),
            ([], "RCPT TO:<postmaster>", "503 Bad sequence"),
            (["HELO x"], "RCPT TO:<postmaster>", "503 Bad sequence"),
            (["HELO x"], "DATA", "503 Bad sequence"),
            (["HELO x"], "MAIL TO:<a@example.org>", "501 Missing 'From:'"),
            (["HELO x", "MAIL FROM:<a@example.org>"], "RCPT FROM:<postmaster>", "501 Missing 'To:'"),
            (["HELO x", "MAIL FROM:<a@example.org>", "RCPT TO:<postmaster>"], "DATA now",
             "501 No parameter allowed"),
            (["HELO x", "MAIL FROM:<a@example.org>"], "MAIL FROM:<b@example.org>", "503 Bad sequence"),
        ]
        for before, line, reply in cases:
            with self.subTest(line=line, before=before):
                c = self.server.connect()
                c.reply()
                for b in before:
                    self.assertEqual(c.command(b)[0][:1], "2")
                self.assertEqual(c.command(line), [reply])
                c.command("QUIT")
        log = self.smtp_txt()
        self.assertNotIn("503", log)
        self.assertIn("501 Missing 'From:' Helo=x", log)

    def test_counted_errors_of_every_kind_end_the_session(self):
        c = greeted(self.server)
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["503 Bad sequence"])
        self.assertEqual(c.command("MAIL FROM"), ["501 Missing 'From:'"])
        self.assertEqual(c.command("DATA"), ["421 Too many errors"])
        self.assertTrue(c.closed())
        # The limit reply keeps the old code for the outcome rule: a 503 is never an outcome.
        self.assertTrue(wait_for(lambda: "1 Disconnected" in self.server.stdout()))
        self.assertIn("1 > 421 Too many errors", self.server.stdout())
        self.assertNotIn("421 Too many errors", self.smtp_txt())


class EhloCapabilitiesTest(unittest.TestCase):
    CASES = [
        ("96,5", ["250-mx.example.test", "250-PIPELINING", "250-8BITMIME", "250 SIZE 5242880"]),
        ("608,5", ["250-mx.example.test", "250-8BITMIME", "250 SIZE 5242880"]),
        ("352,10", ["250-mx.example.test", "250-PIPELINING", "250-AUTH LOGIN", "250-8BITMIME",
                    "250 SIZE 10485760"]),
        ("864,0", ["250-mx.example.test", "250-AUTH LOGIN", "250-8BITMIME", "250 SIZE 5242880"]),
    ]

    def test_capability_lines_follow_the_options(self):
        for opts, reply in self.CASES:
            with self.subTest(opts=opts):
                server = Server(files={"TAVELKIN.INI": "[SMTP]\r\nOpts=%s,-,\r\n" % opts}).start()
                try:
                    c = server.connect()
                    c.reply()
                    self.assertEqual(c.command("EHLO client.example"), reply)
                    auth = c.command("AUTH LOGIN")
                    if "250-AUTH LOGIN" in reply:
                        self.assertEqual(auth, ["334 VXNlcm5hbWU6"])
                    else:
                        self.assertEqual(auth, ["500 Syntax error: AUTH"])
                    # The multi-line reply is logged by its last line.
                    self.assertTrue(wait_for(lambda: "1 > " + reply[-1] in server.stdout()))
                    self.assertNotIn("> 250-", server.stdout())
                finally:
                    server.cleanup()


class MailFromTest(ServerTest):
    def test_declared_size_above_the_limit_keeps_the_session_ready(self):
        c = greeted(self.server)
        self.assertEqual(c.command("MAIL FROM:<a@example.org> size=99999999"),
                         ["552 Mail too long, limit is 5120 KB"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["503 Bad sequence"])
        self.assertEqual(c.command("MAIL FROM:<a@example.org> BODY=8BITMIME SIZE=5242880"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
        c.command("QUIT")
        self.assertEqual(stats(self.server)["Mail too long"], 1)
        self.assertIn("552 Mail too long, limit is 5120 KB From=a@example.org Helo=client.example",
                      self.smtp_txt())

    def test_size_parameter_forms(self):
        cases = [
            ("SIZE=12abc", ["250 OK"]),
            ("SIZE=abc", ["250 OK"]),
            ("SIZE=5242881", ["552 Mail too long, limit is 5120 KB"]),
            ("SIZE=99999999999", ["552 Mail too long, limit is 5120 KB"]),
            ("XSIZE=99999999", ["250 OK"]),
        ]
        c = greeted(self.server)
        for param, reply in cases:
            with self.subTest(param=param):
                self.assertEqual(c.command("MAIL FROM:<a@example.org> " + param), reply)
                c.command("RSET")

    def test_megabyte_limit_text(self):
        server = Server(files={"TAVELKIN.INI": "[SMTP]\r\nOpts=96,10,-,\r\n"}).start()
        try:
            c = greeted(server)
            self.assertEqual(c.command("MAIL FROM:<a@example.org> SIZE=99999999"),
                             ["552 Mail too long, limit is 10 MB"])
        finally:
            server.cleanup()


class RecipientTest(ServerTest):
    def test_postmaster_is_completed_in_the_clients_letter_case(self):
        c = greeted(self.server)
        self.assertEqual(self.deliver(c, recipients=["PostMaster"]), ["250 Accepted"])
        data = self.server.read("SPOOL.DIR/S0000001.IN")
        self.assertTrue(data.startswith(b"Return-Path: <a@example.org>\r\n"
                                        b"Envelope-To: PostMaster@mx.example.test\r\n"))

    def test_hundred_recipients_then_452_unless_refused_earlier(self):
        c = greeted(self.server)
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        expected = ""
        for n in range(100):
            address = "u%d@elsewhere.example" % n
            self.assertEqual(c.command("RCPT TO:<%s>" % address), ["250 OK"])
            expected = append_recipient(expected, address)
        self.assertEqual(c.command("RCPT TO:<u100@elsewhere.example>"), ["452 Too many addresses"])
        self.assertEqual(c.command("RCPT TO:<not an address>"), ["553 Invalid address"])
        self.assertEqual(c.command("RCPT TO:<%s@elsewhere.example>" % ("x" * 250)),
                         ["553 Invalid address"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["452 Too many addresses"])
        self.assertEqual(c.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])
        c.send(BODY + ".\r\n")
        self.assertEqual(c.reply(), ["250 Accepted"])
        self.assertEqual(self.server.spool(), ["S0000001.OUT"])
        # Relayed recipients: no Envelope-To line.
        self.assertNotIn(b"Envelope-To", self.server.read("SPOOL.DIR/S0000001.OUT"))
        c.command("QUIT")
        self.assertEqual(stats(self.server)["Accepted mails"], 100)
        self.assertIn("452 Too many addresses To=u100@elsewhere.example", self.smtp_txt())

    def test_envelope_to_is_folded_as_recipients_are_added(self):
        gateway = GATEWAY_INI + "[ToAlias]\r\nlocal=NOSPAM\r\n"
        server = Server(files={"GATEWAY.INI": gateway}).start()
        try:
            c = greeted(server)
            addresses = ["postmaster", "someone.with.a.long.local.name@example.org",
                         "local@example.test", "PostMaster", "x.local@elsewhere.example",
                         "another.rather.long.local.part.of.an.address@elsewhere.example",
                         "local.y@example.org"]
            self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
            expected = ""
            for a in addresses:
                self.assertEqual(c.command("RCPT TO:<%s>" % a), ["250 OK"])
                expected = append_recipient(expected, a if "@" in a else a + "@mx.example.test")
            self.assertIn(",\r\n\t", expected)
            c.command("DATA")
            c.send(BODY + ".\r\n")
            self.assertEqual(c.reply(), ["250 Accepted"])
            data = server.read("SPOOL.DIR/S0000001.IN").decode("latin-1")
            self.assertTrue(data.startswith("Return-Path: <a@example.org>\r\nEnvelope-To: " + expected +
                                            "\r\nReceived: "), data[:400])
        finally:
            server.cleanup()

    def test_outcome_line_names_the_first_of_several_recipients(self):
        c = greeted(self.server)
        self.assertEqual(self.deliver(c, recipients=["postmaster", "x@elsewhere.example"]),
                         ["250 Accepted"])
        self.assertTrue(wait_for(lambda: "250 Accepted To=postmaster@mx.example.test... "
                                         "From=a@example.org Helo=client.example\r\n" in self.smtp_txt()))


class FooterTest(ServerTest):
    FILES = {"GATEWAY.INI": GATEWAY_INI + "DaemonInfo=Call us|Mon-Fri\r\n", "TAVELKIN.INI": UNTRUSTED}

    def test_footer_on_the_wire_only_for_550_and_above(self):
        c = greeted(self.server)
        self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
        self.assertEqual(c.command("MAIL FROM:<a@example.org> SIZE=99999999"),
                         ["552 Mail too long, limit is 5120 KB. Call us Mon-Fri"])
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<x@elsewhere.example>"),
                         ["550 Relaying denied. Call us Mon-Fri"])
        c.command("QUIT")
        out = self.server.stdout()
        self.assertIn("1 > 550 Relaying denied\n", out)
        self.assertNotIn("Call us", out)
        self.assertNotIn("Call us", self.smtp_txt())
        self.assertIn("550 Relaying denied To=x@elsewhere.example From=a@example.org", self.smtp_txt())


class ReceptionTest(ServerTest):
    def test_data_without_recipients_is_not_an_error(self):
        server = Server(files={"TAVELKIN.INI": UNTRUSTED}).start()
        try:
            c = greeted(server)
            self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
            self.assertEqual(c.command("RCPT TO:<x@elsewhere.example>"), ["550 Relaying denied"])
            for _ in range(3):
                self.assertEqual(c.command("DATA"), ["554 No valid recipients"])
            self.assertEqual(c.command("NOOP"), ["250 OK"])
            self.assertEqual(server.spool(), [])
            c.command("QUIT")
            log = server.read("SMTP.TXT").decode("latin-1")
            self.assertNotIn("554", log)
        finally:
            server.cleanup()

    def test_dot_stuffing_is_removed_only_from_the_start(self):
        c = greeted(self.server)
        body = BODY + "..x\r\n.x\r\n. \r\n..\r\nend.\r\n"
        self.assertEqual(self.deliver(c, body=body), ["250 Accepted"])
        data = self.server.read("SPOOL.DIR/S0000001.IN")
        self.assertTrue(data.endswith(BODY.encode() + b".x\r\nx\r\n \r\n.\r\nend.\r\n"))

    def test_message_bytes_are_kept_as_sent(self):
        c = greeted(self.server)
        body = BODY + "bare\nlf and bare\rcr\r\n\x00\x7f\xff\r\n.\n\r\n"
        self.assertEqual(self.deliver(c, body=body), ["250 Accepted"])
        stored = body.replace("\r\n.\n", "\r\n\n").encode("latin-1")
        self.assertTrue(self.server.read("SPOOL.DIR/S0000001.IN").endswith(stored))

    def test_message_of_fewer_than_80_bytes_is_no_data(self):
        for size, reply in ((79, ["554 No data"]), (80, ["250 Accepted"])):
            with self.subTest(size=size):
                body = "Subject: s\r\n\r\n" + "x" * (size - 16) + "\r\n"
                self.assertEqual(len(body), size)
                c = greeted(self.server)
                self.assertEqual(self.deliver(c, body=body), reply)
                c.command("QUIT")
        self.assertEqual(self.server.spool(), ["S0000001.IN"])

    def test_local_and_foreign_recipients_make_an_out_file(self):
        c = greeted(self.server)
        self.assertEqual(self.deliver(c, recipients=["postmaster", "x@elsewhere.example"]),
                         ["250 Accepted"])
        self.assertEqual(self.server.spool(), ["S0000001.OUT"])
        data = self.server.read("SPOOL.DIR/S0000001.OUT")
        self.assertTrue(data.startswith(b"Return-Path: <a@example.org>\r\nReceived: from [127.0.0.1] "
                                        b"(helo=client.example)\r\n"))
        # The transaction stays until the next MAIL or RSET: a second DATA is out of sequence.
        self.assertEqual(c.command("DATA"), ["503 Bad sequence"])

    def test_existing_final_names_are_skipped(self):
        with open(self.server.path("SPOOL.DIR/S0000001.IN"), "wb") as f:
            f.write(b"earlier")
        c = greeted(self.server)
        self.assertEqual(self.deliver(c), ["250 Accepted"])
        self.assertEqual(self.deliver(c, recipients=["x@elsewhere.example"]), ["250 Accepted"])
        self.assertEqual(self.server.spool(), ["S0000001.IN", "S0000002.IN", "S0000003.OUT"])
        self.assertEqual(self.server.read("SPOOL.DIR/S0000001.IN"), b"earlier")

    def test_temporary_name_carries_the_slot(self):
        first = greeted(self.server)
        second = greeted(self.server)
        self.transaction(second)
        second.send("Subject: partial\r\n")
        self.assertTrue(wait_for(lambda: self.server.spool() == ["VLSMTP2.$$$"]))
        self.transaction(first)
        self.assertTrue(wait_for(lambda: self.server.spool() == ["VLSMTP1.$$$", "VLSMTP2.$$$"]))
        first.send(BODY + ".\r\n")
        self.assertEqual(first.reply(), ["250 Accepted"])
        self.assertEqual(self.server.spool(), ["S0000001.IN", "VLSMTP2.$$$"])

    def test_null_sender_needs_a_header_address_from_a_stranger(self):
        server = Server(files={"TAVELKIN.INI": UNTRUSTED}).start()
        try:
            c = greeted(server)
            self.assertEqual(c.command("MAIL FROM:<>"), ["250 OK"])
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
            c.command("DATA")
            c.send(BODY + ".\r\n")
            self.assertEqual(c.reply(), ["550 Missing sender"])
            self.assertEqual(server.spool(), [])
            self.assertEqual(c.command("MAIL FROM:<>"), ["250 OK"])
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
            c.command("DATA")
            c.send("From: Someone <someone@example.org>\r\n" + BODY + ".\r\n")
            self.assertEqual(c.reply(), ["250 Accepted"])
            data = server.read("SPOOL.DIR/S0000001.IN")
            self.assertTrue(data.startswith(b"Return-Path: <>\r\nEnvelope-To: postmaster@mx.example.test\r\n"
                                            b"Received-SPF: neutral\r\n"))
            c.command("QUIT")
            self.assertEqual(stats(server)["Blocked sender"], 1)
        finally:
            server.cleanup()

    def test_refusals_after_data_count_as_errors(self):
        server = Server(files={"TAVELKIN.INI": UNTRUSTED}).start()
        try:
            c = greeted(server)
            replies = []
            for _ in range(3):
                c.command("MAIL FROM:<>")
                c.command("RCPT TO:<postmaster>")
                c.command("DATA")
                c.send(BODY + ".\r\n")
                replies.append(c.reply())
            self.assertEqual(replies, [["550 Missing sender"], ["550 Missing sender"],
                                       ["421 Too many errors"]])
            self.assertTrue(c.closed())
        finally:
            server.cleanup()

    def test_exact_trace_headers_of_a_stranger(self):
        server = Server(files={"TAVELKIN.INI": UNTRUSTED}).start()
        try:
            for helo, word in (("EHLO client-name", "ESMTP"), ("HELO client-name.", "SMTP")):
                with self.subTest(helo=helo):
                    for n in server.spool():
                        os.remove(server.path("SPOOL.DIR/" + n))
                    c = greeted(server, helo)
                    self.assertEqual(self.deliver(c), ["250 Accepted"])
                    c.command("QUIT")
                    name = server.spool()[0]
                    data = server.read("SPOOL.DIR/" + name).decode("latin-1")
                    m = re.match(r"Return-Path: <a@example\.org>\r\n"
                                 r"Envelope-To: postmaster@mx\.example\.test\r\n"
                                 r"Received-SPF: neutral\r\n"
                                 r"Received: from \[127\.0\.0\.1\] \(helo=(.*)\)\r\n"
                                 r"\tby mx\.example\.test with (E?SMTP) \(Velmora-SMTP 1\.60\);\r\n"
                                 r"\t\w\w\w, \d\d \w\w\w \d{4} \d\d:\d\d:\d\d -0000 \(GMT\)\r\n", data)
                    self.assertIsNotNone(m, data)
                    self.assertEqual(m.group(1), helo.split(" ")[1])
                    self.assertEqual(m.group(2), word)
                    self.assertEqual(data[m.end():], BODY)
        finally:
            server.cleanup()

    def test_discarded_message_counts_as_blocked_sender(self):
        gateway = GATEWAY_INI + "[SubjectAlias]\r\nlottery=NULL\r\n"
        server = Server(files={"TAVELKIN.INI": UNTRUSTED, "GATEWAY.INI": gateway}).start()
        try:
            c = greeted(server)
            self.assertEqual(self.deliver(c, body="Subject: lottery win\r\n\r\n" + "text line\r\n" * 10),
                             ["250 Discarded"])
            self.assertEqual(server.spool(), [])
            c.command("QUIT")
            counts = stats(server)
            self.assertEqual(counts.get("Blocked sender"), 1)
            self.assertNotIn("Accepted mails", counts)
        finally:
            server.cleanup()


class SizeLimitTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(files={"TAVELKIN.INI": "[SMTP]\r\nOpts=96,1,-,\r\n"}).start()

    def tearDown(self):
        self.server.cleanup()

    def start_data(self):
        c = greeted(self.server)
        c.command("MAIL FROM:<a@example.org>")
        self.assertEqual(c.command("RCPT TO:<x@elsewhere.example>"), ["250 OK"])
        self.assertEqual(c.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])
        return c

    def test_message_above_the_limit_is_read_to_its_end_then_refused(self):
        c = self.start_data()
        c.send("Subject: big\r\n\r\n" + ("y" * 998 + "\r\n") * 1500 + ".\r\n")
        self.assertEqual(c.reply(), ["552 Mail too long, limit is 1024 KB"])
        self.assertEqual(self.server.spool(), [])
        self.assertEqual(c.command("NOOP"), ["250 OK"])

    def test_message_above_twice_the_limit_is_cut_off(self):
        c = self.start_data()
        try:
            for _ in range(2200):
                c.send("z" * 998 + "\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            self.assertTrue(c.closed())
        except ConnectionResetError:
            pass
        self.assertTrue(c.buffer.startswith(b"552 Mail too long, limit is 1024 KB\r\n"), c.buffer[:80])
        self.assertTrue(wait_for(lambda: self.server.spool() == []))
        self.assertEqual(stats(self.server)["Mail too long"], 1)


class RfcTimeTest(unittest.TestCase):
    ZONES = ["CET-1CEST,M3.5.0,M10.5.0/3", "XST-1XDT-2,M10.1.0,M3.5.0/3", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0",
             "ACST-9:30ACDT,M10.1.0,M4.1.0/3", "UTC0"]

    @staticmethod
    def expected_ending(tz):
        saved = os.environ.get("TZ")
        os.environ["TZ"] = tz
        time.tzset()
        try:
            t = time.localtime()
        finally:
            if saved is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = saved
            time.tzset()
        offset = t.tm_gmtoff // 60
        if t.tm_isdst > 0:
            zone = "(CEST)" if offset == 120 else "(%s)" % t.tm_zone
        else:
            zone = "(GMT)" if offset == 0 else "(CET)" if offset == 60 else "(%s)" % t.tm_zone
        sign = "+" if offset > 0 else "-"
        n = abs(offset) // 60 * 100 + abs(offset) % 60
        return "%s%04d %s" % (sign, n, zone)

    def test_received_date_carries_the_zone_offset_and_name(self):
        for tz in self.ZONES:
            with self.subTest(tz=tz):
                server = Server()
                with open(server.out_path, "wb") as out, open(server.err_path, "wb") as err:
                    server.proc = subprocess.Popen(server.command(), stdout=out, stderr=err,
                                                   env=dict(os.environ, TZ=tz))
                try:
                    self.assertTrue(wait_for(lambda: _try_connect(server)))
                    c = greeted(server)
                    c.command("MAIL FROM:<a@example.org>")
                    c.command("RCPT TO:<postmaster>")
                    c.command("DATA")
                    c.send(BODY + ".\r\n")
                    self.assertEqual(c.reply(), ["250 Accepted"])
                    data = server.read("SPOOL.DIR/S0000001.IN").decode("latin-1")
                    date = data.split(";\r\n\t", 1)[1].split("\r\n", 1)[0]
                    self.assertRegex(date, r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d "
                                           r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                           r"\d{4} \d\d:\d\d:\d\d ")
                    self.assertTrue(date.endswith(" " + self.expected_ending(tz)), date)
                finally:
                    server.cleanup()


class ConnectionLimitsTest(unittest.TestCase):
    def test_sixth_connection_is_refused_before_it_is_logged_and_counted(self):
        server = Server().start()
        try:
            clients = [server.connect() for _ in range(5)]
            for c in clients:
                c.reply()
            sixth = server.connect()
            self.assertEqual(sixth.reply(), ["421 Too many connections"])
            self.assertTrue(sixth.closed())
            # The transcript may leave after the reply: wait for its line.
            self.assertTrue(wait_for(lambda: "6 > 421 Too many connections" in server.stdout()))
            out = server.stdout()
            self.assertNotIn("6 Connected from", out)
            other = connect_from(server, "127.0.0.2")
            other.reply()
            self.assertIn("211-Too many conns   1", other.command("X-STATS"))
        finally:
            server.cleanup()

    def test_kestova_edition_allows_twenty_per_address(self):
        server = Server(args=["KESTOVA"]).start()
        try:
            clients = [server.connect() for _ in range(20)]
            for c in clients:
                self.assertEqual(c.reply(), ["220 mx.example.test Kestova-SMTP 1.60"])
            extra = server.connect()
            self.assertEqual(extra.reply(), ["421 Too many connections"])
            self.assertTrue(extra.closed())
        finally:
            server.cleanup()

    def test_blocked_address_is_logged_then_refused(self):
        ini = "[SMTP]\r\nOpts=96,5,-,\r\nTrusted=-127.0.0.1 127.0.0.0/8\r\n"
        server = Server(files={"TAVELKIN.INI": ini})
        server.start(wait=False)
        try:
            c = wait_for(lambda: _try_connect(server))
            self.assertEqual(c.reply(), ["421 IP is blocked"])
            self.assertTrue(c.closed())
            self.assertTrue(wait_for(lambda: "1 > 421 IP is blocked\n" in server.stdout()))
            self.assertRegex(server.stdout(), r"\d\d:\d\d:\d\d 1 Connected from 127\.0\.0\.1\n"
                                              r"\d\d:\d\d:\d\d 1 > 421 IP is blocked\n")
            other = connect_from(server, "127.0.0.2")
            self.assertEqual(other.reply(), ["220 mx.example.test Velmora-SMTP 1.60"])
            self.assertIn("211-Blocked by IP    1", other.command("X-STATS"))
        finally:
            server.cleanup()

    def test_disconnect_outside_data_writes_no_outcome(self):
        server = Server().start()
        try:
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            c.close()
            self.assertTrue(wait_for(lambda: "1 421 Unexpected disconnect" in server.stdout()))
            self.assertFalse(os.path.exists(server.path("SMTP.TXT")))
        finally:
            server.cleanup()


def _try_connect(server):
    try:
        return server.connect()
    except OSError:
        return None


class AuthTest(unittest.TestCase):
    def setUp(self):
        ini = "[SMTP]\r\nOpts=352,5,-,\r\nTrusted=10.0.0.0/8\r\n"
        self.server = Server(demo=True, files={"TAVELKIN.INI": ini}).start()

    def tearDown(self):
        self.server.cleanup()

    def deliver(self, c):
        self.assertEqual(c.command("MAIL FROM:<>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<john@example.test>"), ["250 OK"])
        self.assertEqual(c.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])
        c.send(BODY + ".\r\n")
        return c.reply()

    def test_name_on_its_own_line_keeps_its_case(self):
        c = greeted(self.server)
        self.assertEqual(c.command("auth login"), ["334 VXNlcm5hbWU6"])
        self.assertEqual(c.command(b64("john")), ["334 UGFzc3dvcmQ6"])
        self.assertEqual(c.command(b64("SeCrEt")), ["235 Authenticated"])
        self.assertEqual(c.command("AUTH LOGIN"), ["503 Bad sequence"])
        # A null sender without header address is fine for an authenticated client.
        self.assertEqual(self.deliver(c), ["250 Accepted"])
        data = self.server.read("SPOOL.DIR/S0000001.IN")
        self.assertEqual(data, b"Return-Path: <>\r\nEnvelope-To: john@example.test\r\n"
                               b"X-Auth-User: john\r\n" + BODY.encode())
        out = self.server.stdout()
        self.assertNotIn(b64("john"), out)
        self.assertNotIn(b64("SeCrEt"), out)
        self.assertNotIn("334", out)
        self.assertIn("1 < auth login", out)

    def test_initial_response_is_upper_cased_and_survives_helo_and_rset(self):
        c = greeted(self.server)
        self.assertEqual(c.command("AUTH LOGIN " + b64("john")), ["334 UGFzc3dvcmQ6"])
        self.assertEqual(c.command(b64("secret") + "  "), ["235 Authenticated"])
        self.assertEqual(c.command("RSET"), ["250 OK"])
        self.assertEqual(c.command("EHLO again.example")[-1], "250 SIZE 5242880")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<x@outside.test>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<john@example.test>"), ["250 OK"])
        c.command("DATA")
        c.send(BODY + ".\r\n")
        self.assertEqual(c.reply(), ["250 Accepted"])
        self.assertEqual(self.server.read("SPOOL.DIR/S0000001.OUT"),
                         b"Return-Path: <a@example.org>\r\nX-Auth-User: JOHN\r\n" + BODY.encode())

    def test_user_name_decoding(self):
        cases = [("am9obg", "john"), ("am9obg==x", "john"), ("am9obg==", "john")]
        for n, (line, name) in enumerate(cases, 1):
            with self.subTest(line=line):
                c = greeted(self.server)
                self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
                self.assertEqual(c.command(line), ["334 UGFzc3dvcmQ6"])
                self.assertEqual(c.command(b64("secret")), ["235 Authenticated"])
                self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
                self.assertEqual(c.command("RCPT TO:<john@example.test>"), ["250 OK"])
                c.command("DATA")
                c.send(BODY + ".\r\n")
                self.assertEqual(c.reply(), ["250 Accepted"])
                c.command("QUIT")
                self.assertIn(b"\r\nX-Auth-User: %s\r\n" % name.encode(),
                              self.server.read("SPOOL.DIR/S%07d.IN" % n))

    def test_refusals(self):
        cases = [
            ("HELO client.example", ["AUTH LOGIN"], ["500 Syntax error: AUTH"]),
            ("EHLO client.example", ["HELO client.example", "AUTH LOGIN"], ["500 Syntax error: AUTH"]),
            ("EHLO client.example", ["AUTH PLAIN dGVzdA=="], ["504 Unrecognized authentication type"]),
            ("EHLO client.example", ["AUTH"], ["504 Unrecognized authentication type"]),
            ("EHLO client.example", ["MAIL FROM:<a@example.org>", "AUTH LOGIN"], ["503 Bad sequence"]),
            ("EHLO client.example", ["AUTH LOGIN", b64("john"), b64("wrong")],
             ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGIN", "am9o bg==", b64("secret")],
             ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGIN", "*", b64("secret")], ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGIN", b64("john"), "*"], ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGIN", b64("secret"), b64("secret")],
             ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGIN", "QUIT"], ["334 UGFzc3dvcmQ6"]),
            ("EHLO client.example", ["AUTH LOGIN", "am9obg==*", b64("secret")], ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGIN", "am9obg\xe9", b64("secret")], ["535 Authentication failed"]),
            ("EHLO client.example", ["AUTH LOGINX"], ["504 Unrecognized authentication type"]),
        ]
        for helo, lines, reply in cases:
            with self.subTest(helo=helo, lines=lines):
                c = greeted(self.server, helo)
                for line in lines[:-1]:
                    c.command(line)
                self.assertEqual(c.command(lines[-1]), reply)
                # The session goes on.
                self.assertEqual(c.command("NOOP")[0][:3], "250" if reply[0][:3] != "334" else "535")
                c.close()
        self.assertTrue(wait_for(lambda: "535 Authentication failed" in
                                 self.server.read("SMTP.TXT").decode("latin-1")))

    def test_failed_attempt_can_be_retried_and_three_failures_end_the_session(self):
        c = greeted(self.server)
        for n in range(3):
            self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
            self.assertEqual(c.command(b64("john")), ["334 UGFzc3dvcmQ6"])
            expected = "535 Authentication failed" if n < 2 else "421 Too many errors"
            self.assertEqual(c.command(b64("nope%d" % n)), [expected])
        self.assertTrue(c.closed())


if __name__ == "__main__":
    unittest.main()
