"""HELO and sender checks and the content filter through the real binary over TCP."""
import unittest

from velmora import GATEWAY_INI, Server, wait_for

# The test client 127.0.0.1 is untrusted here; the spam filter is on (4) with the log level All
# (96), and "^dsl" is a blocked HELO pattern.
UNTRUSTED = "[SMTP]\r\nOpts=100,5,-,^dsl\r\nTrusted=10.0.0.0/8\r\n"
RULES = ("[SubjectAlias]\r\nlottery=NULL\r\n[Blocked]\r\nspammer\r\n"
         "[MatchHelo]\r\nclient.example.org.=@partner.org\r\n"
         "[HeaderAlias]\r\nX-Spam=REJECT\r\nX-Clean=NOSPAM\r\n")
PAD = "This line pads the message so that it is long enough to be taken.\r\n"


class ChecksTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(files={"TAVELKIN.INI": UNTRUSTED,
                                    "GATEWAY.INI": GATEWAY_INI + RULES}).start()

    def tearDown(self):
        self.server.cleanup()

    def session(self, helo):
        c = self.server.connect()
        self.assertEqual(c.reply()[0][:4], "220 ")
        self.assertEqual(c.command("HELO " + helo)[0][:4], "250 ")
        return c

    def log_has(self, text):
        return wait_for(lambda: text in self.server.read("SMTP.TXT").decode("latin-1"))

    def test_helo_verdict_acts_at_mail_from(self):
        cases = [
            ("1.2.3.4", "550 Invalid HELO"),
            ("dsl-pool.example.org", "550 Invalid HELO"),
            ("example.test", "550 Invalid HELO"),
            ("[127.0.0.1]", "250 OK"),
            ("client.example.org", "250 OK"),
        ]
        for helo, reply in cases:
            with self.subTest(helo=helo):
                c = self.session(helo)
                self.assertEqual(c.command("MAIL FROM:<a@example.org>"), [reply])
                c.command("QUIT")
                self.assertTrue(c.closed())
                c.close()
        self.assertTrue(self.log_has("550 Invalid HELO From=a@example.org Helo=dsl-pool.example.org"))

    def test_literal_helo_loses_its_brackets_in_the_reply(self):
        c = self.server.connect()
        c.reply()
        self.assertEqual(c.command("HELO [127.0.0.1]"), ["250 mx.example.test Hello 127.0.0.1"])
        c.close()

    def test_mail_from_in_the_packet_of_helo_is_refused(self):
        c = self.server.connect()
        c.reply()
        c.send("HELO client.example.org\r\nMAIL FROM:<a@example.org>\r\n")
        self.assertEqual(c.reply(), ["250 mx.example.test Hello client.example.org"])
        self.assertEqual(c.reply(), ["421 Pipelining not advertised"])
        self.assertTrue(c.closed())
        c.close()

    def test_sender_checks(self):
        cases = [
            ("MAILER-DAEMON@example.org", "550 Sender blocked"),
            ("big.spammer@example.org", "550 Sender blocked"),
            ("someone@yahoo.com", "550 Faked sender"),
            ("a@@example.org", "501 Invalid sender"),
        ]
        for sender, reply in cases:
            with self.subTest(sender=sender):
                c = self.session("client.example.org")
                self.assertEqual(c.command("MAIL FROM:<%s>" % sender), [reply])
                c.command("QUIT")
                c.close()

    def deliver(self, header):
        c = self.session("client.example.org")
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
        self.assertEqual(c.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])
        reply = c.command(header + "\r\n" + PAD + ".")
        c.command("QUIT")
        c.close()
        return reply

    def test_content_filter(self):
        self.assertEqual(self.deliver("Subject: your Lottery win\r\n"), ["250 Discarded"])
        self.assertEqual(self.server.spool(), [])
        self.assertTrue(self.log_has("250 Discarded To=postmaster@mx.example.test From=a@example.org "
                                     "Helo=client.example.org Subject: your Lottery win\r\n"))
        self.assertEqual(self.deliver("Content-Type: message/partial; id=1\r\n"),
                         ["554 Partial mails are blocked"])
        self.assertEqual(self.deliver("From: Big <big@Spammer.example>\r\n"), ["550 Sender blocked"])
        self.assertTrue(self.log_has("550 Sender blocked To=postmaster@mx.example.test "
                                     "From=a@example.org Helo=client.example.org "
                                     "From:big@spammer.example\r\n"))
        self.assertEqual(self.server.spool(), [])
        self.assertEqual(self.deliver("Subject: hello\r\n"), ["250 Accepted"])
        self.assertEqual(self.server.spool(), ["S0000001.IN"])

    def test_helo_is_judged_without_its_dots_and_kept_with_them(self):
        c = self.server.connect()
        c.reply()
        self.assertEqual(c.command("HELO client.example.org."),
                         ["250 mx.example.test Hello client.example.org"])
        # [MatchHelo] is looked up by the name as sent.
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["550 Faked sender"])
        self.assertEqual(c.command("MAIL FROM:<a@partner.org>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
        self.assertEqual(c.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])
        self.assertEqual(c.command("Subject: hi\r\n\r\n" + PAD + "."), ["250 Accepted"])
        c.command("QUIT")
        c.close()
        spooled = self.server.read("SPOOL.DIR/S0000001.IN").decode("latin-1")
        self.assertIn("Received: from [127.0.0.1] (helo=client.example.org.)\r\n", spooled)

    def test_nospam_header_cancels_a_reject_but_not_a_partial_verdict(self):
        cases = [
            ("X-Spam: 1\r\n", ["554 Content is blocked"]),
            ("X-Spam: 1\r\nX-Clean: 1\r\n", ["250 Accepted"]),
            ("Content-Type: message/partial\r\nX-Clean: 1\r\n", ["554 Partial mails are blocked"]),
        ]
        for header, reply in cases:
            with self.subTest(header=header):
                self.assertEqual(self.deliver(header), reply)
        self.assertEqual(self.server.spool(), ["S0000001.IN"])


if __name__ == "__main__":
    unittest.main()
