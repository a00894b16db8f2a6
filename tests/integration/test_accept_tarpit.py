"""The tarpit through the real binary: a greylisted recipient's reply held for its full wait, then
the transaction going on, and a client that leaves meanwhile. Apart from the session tests so that
ctest waits out the held reply beside them."""
import os
import unittest

from velmora import Server, greeted, wait_for
from test_accept_session import silent


class TarpitTest(unittest.TestCase):
    def setUp(self):
        ini = "[SMTP]\r\nOpts=616,5,-,\r\nTrusted=10.0.0.0/8\r\n"
        self.server = Server(files={"TAVELKIN.INI": ini}).start()

    def tearDown(self):
        self.server.cleanup()

    def test_held_reply_arrives_after_the_wait_and_the_transaction_goes_on(self):
        c = greeted(self.server)
        self.assertEqual(c.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        c.send("RCPT TO:<postmaster>\r\n")
        self.assertTrue(silent(c, 5))
        c.sock.settimeout(40)
        self.assertEqual(c.reply(), ["451 Try again later"])
        c.sock.settimeout(10)
        self.assertEqual(c.command("DATA"), ["554 No valid recipients"])
        self.assertIn("451 Try again later To=postmaster@mx.example.test From=a@example.org",
                      self.server.read("SMTP.TXT").decode("latin-1"))
        self.assertIn("1 > 451 Try again later", self.server.stdout())

    def test_disconnect_while_held_is_an_outcome(self):
        c = greeted(self.server)
        c.command("MAIL FROM:<a@example.org>")
        c.send("RCPT TO:<postmaster>\r\n")
        self.assertTrue(silent(c, 0.5))
        c.close()
        self.assertTrue(wait_for(lambda: os.path.exists(self.server.path("SMTP.TXT")) and
                                 b"421 Unexpected disconnect" in self.server.read("SMTP.TXT")))


if __name__ == "__main__":
    unittest.main()
