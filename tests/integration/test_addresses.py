"""Recipients judged against the demo folder's user directory, domains and alias tables."""
import base64
import unittest

from velmora import Server

# Everything but loopback is trusted, so the test client is an ordinary Internet host.
UNTRUSTED = "[SMTP]\r\nOpts=96,5,-,\r\nTrusted=10.0.0.0/8 192.168.0.0/16\r\n"


def rcpt_replies(server, recipients, mail_from="MAIL FROM:<sender@example.org>"):
    c = server.connect()
    c.reply()
    c.command("EHLO client.example")
    assert c.command(mail_from) == ["250 OK"]
    replies = {r: c.command("RCPT TO:<%s>" % r)[0] for r in recipients}
    c.command("QUIT")
    return replies


class DefaultEditionTest(unittest.TestCase):
    CASES = {
        "john@example.test": "250 OK",
        "JOHN@mx.example.test": "250 OK",
        "sales@example.test": "250 OK",
        "postmaster": "250 OK",
        "helpdesk@example.test": "250 OK",
        "mary@example.test": "250 OK",
        "olduser@example.test": "550 User inactive",
        "nobody@example.test": "550 User does not exist",
        "former@example.test": "550 User does not exist",
        "abuse-desk@example.test": "553 Invalid address",
        "news.list@example.test": "250 OK",
        "other.list@example.test": "550 User does not exist",
        "0491701234567.sms@example.test": "250 OK",
        "+491701234567.sms@example.test": "553 Invalid address",
        "user@outside.test": "550 Relaying denied",
        "../../etc/passwd@example.test": "553 Invalid address",
    }

    def setUp(self):
        self.server = Server(demo=True, files={"TAVELKIN.INI": UNTRUSTED}).start()

    def tearDown(self):
        self.server.cleanup()

    def test_recipient_replies(self):
        # Three refusals end a session with "421 Too many errors" only before MAIL; after MAIL
        # they are not counted, so one session takes the whole table.
        got = rcpt_replies(self.server, self.CASES)
        for recipient, expected in self.CASES.items():
            with self.subTest(recipient=recipient):
                self.assertEqual(got[recipient], expected)

    def test_declared_size_above_a_users_limit(self):
        got = rcpt_replies(self.server, ["mary@example.test", "john@example.test"],
                           "MAIL FROM:<sender@example.org> SIZE=200000")
        self.assertEqual(got["mary@example.test"], "550 Mail too long, limit is 146 KB")
        self.assertEqual(got["john@example.test"], "250 OK")

    def test_delivery_to_a_user_is_recorded_as_given(self):
        c = self.server.connect()
        c.reply()
        for line in ("HELO client.example", "MAIL FROM:<sender@example.org>",
                     "RCPT TO:<Sales@Example.Test>", "DATA"):
            c.command(line)
        c.send("Subject: hello\r\n\r\n" + "a line of text for the demo user\r\n" * 3 + ".\r\n")
        self.assertEqual(c.reply(), ["250 Accepted"])
        data = self.server.read("SPOOL.DIR/S0000001.IN")
        self.assertIn(b"\r\nEnvelope-To: Sales@Example.Test\r\n", data)
        self.assertIn(b"\r\nReceived-SPF: neutral\r\n", data)

    def test_auth_login_with_a_directory_user_allows_relaying(self):
        server = Server(demo=True, files={"TAVELKIN.INI": "[SMTP]\r\nOpts=352,5,-,\r\n"
                                                         "Trusted=10.0.0.0/8\r\n"})
        try:
            server.start()
            c = server.connect()
            c.reply()
            self.assertIn("250-AUTH LOGIN", c.command("EHLO client.example"))
            self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
            self.assertEqual(c.command(base64.b64encode(b"john").decode()), ["334 UGFzc3dvcmQ6"])
            self.assertEqual(c.command(base64.b64encode(b"SECRET").decode()), ["235 Authenticated"])
            c.command("MAIL FROM:<john@example.test>")
            self.assertEqual(c.command("RCPT TO:<someone@outside.test>"), ["250 OK"])
        finally:
            server.cleanup()


class CatchAllTest(unittest.TestCase):
    def test_unknown_name_goes_to_the_catch_all(self):
        server = Server(demo=True, files={"TAVELKIN.INI": UNTRUSTED})
        with open(server.path("GATEWAY.INI"), "rb") as f:
            text = f.read()
        with open(server.path("GATEWAY.INI"), "wb") as f:
            f.write(text.replace(b"[Alias]", b"[Alias]\r\n*=JOHN", 1))
        try:
            server.start()
            got = rcpt_replies(server, ["nobody@example.test"])
            self.assertEqual(got["nobody@example.test"], "250 OK")
        finally:
            server.cleanup()


class KestovaEditionTest(unittest.TestCase):
    CASES = {
        "oldname@example.test": "550 Account renamed, use JOHN instead of OLDNAME",
        "lapsed@example.test": "550 User inactive",
        "closed.john@example.test": "550 User inactive",
        "bob.john@example.test": "250 OK",
        "guest.mymail@example.test": "250 OK",
        "412345678@example.test": "250 OK",
        "user@outside.test": "550 User does not exist",
    }

    def test_recipient_replies(self):
        server = Server(demo=True, files={"TAVELKIN.INI": UNTRUSTED}, args=["KESTOVA"])
        try:
            server.start()
            got = rcpt_replies(server, self.CASES)
            for recipient, expected in self.CASES.items():
                with self.subTest(recipient=recipient):
                    self.assertEqual(got[recipient], expected)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
