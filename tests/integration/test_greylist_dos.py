"""Greylisting and the denial-of-service policy over TCP, on the real binary, with their state
kept across a restart (SMTP.GRY and the DoS key)."""
import re
import struct
import unittest

from velmora import GATEWAY_INI, Server, wait_for

# 127.0.0.1 is in the default trusted list; a list without it makes the tests' client a stranger.
UNTRUSTED = "Trusted=192.168.0.0/16\r\n"
# Log level All (96) with greylisting (8), or with the DoS check (16).
GREY_INI = "[SMTP]\r\nOpts=104,5,-,\r\n" + UNTRUSTED
DOS_INI = "[SMTP]\r\nOpts=112,5,-,\r\n" + UNTRUSTED
DOS_GATEWAY = GATEWAY_INI + "DoSPolicyInform=admin@example.test\r\n"


def quit(client):
    client.command("QUIT")
    client.close()


def session(server, helo="client.example", sender="alice@example.org"):
    c = server.connect()
    assert c.reply()[0].startswith("220 ")
    assert c.command("EHLO " + helo)[-1].startswith("250 ")
    return c, c.command("MAIL FROM:<%s>" % sender)


class GreylistOverTcpTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(files={"TAVELKIN.INI": GREY_INI}).start()

    def tearDown(self):
        self.server.cleanup()

    def test_first_rcpt_is_deferred_and_passes_in_a_new_session(self):
        c, reply = session(self.server)
        self.assertEqual(reply, ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
        # Another recipient in the same session is a combination of its own.
        self.assertEqual(c.command("RCPT TO:<sales@example.test>"), ["451 Try again later"])
        self.assertEqual(c.command("QUIT"), ["221 mx.example.test Goodbye"])
        c.close()

        again, _ = session(self.server)
        self.assertEqual(again.command("RCPT TO:<postmaster>"), ["250 OK"])
        self.assertEqual(again.command("RCPT TO:<sales@example.test>"), ["250 OK"])
        quit(again)
        log = self.server.read("SMTP.TXT").decode("latin-1")
        self.assertEqual(log.count("451 Try again later"), 2)

    def test_same_recipient_again_in_the_session_closes_it_with_421(self):
        c, _ = session(self.server)
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["421 Try again later"])
        self.assertTrue(c.closed())
        c.close()

    def test_key_is_the_upper_case_sender_then_the_recipient_as_given(self):
        c, _ = session(self.server, sender="Alice@Example.org")
        self.assertEqual(c.command("RCPT TO:<sales@example.test>"), ["451 Try again later"])
        quit(c)
        c, _ = session(self.server, sender="alice@example.ORG")
        self.assertEqual(c.command("RCPT TO:<sales@example.test>"), ["250 OK"])
        self.assertEqual(c.command("RCPT TO:<Sales@example.test>"), ["451 Try again later"])
        quit(c)
        self.assertEqual(self.server.stop(), 0)
        # "ALICE@EXAMPLE.ORGsales@example.test" and "...Sales@example.test" from 127.0.0.0: the
        # letter case of the recipient shows in the key.
        keys = [0x7DDF2A29, 0x7DDD2A29]
        self.assertEqual(self.server.read("SMTP.GRY"), struct.pack("<2I", *keys))

    def test_x_stats_counts_greylisted_recipients(self):
        c, _ = session(self.server)
        c.command("RCPT TO:<postmaster>")
        stats = c.command("X-STATS")
        self.assertIn(["Greylisted", "1"],
                      [re.sub(r"^211-", "", line).rsplit(None, 1) for line in stats])
        quit(c)


class GreylistRestartTest(unittest.TestCase):
    def test_table_survives_a_restart_in_smtp_gry(self):
        first = Server(files={"TAVELKIN.INI": GREY_INI}).start()
        second = None
        try:
            c, _ = session(first)
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
            quit(c)
            self.assertEqual(first.stop(), 0)
            self.assertEqual(len(first.read("SMTP.GRY")), 4)

            # The same program folder, its state files left as they are.
            second = Server(files={"TAVELKIN.INI": None, "GATEWAY.INI": None}, folder=first.root)
            second.start()
            c, _ = session(second)
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
            self.assertEqual(c.command("RCPT TO:<new@example.test>"), ["451 Try again later"])
            quit(c)
            self.assertEqual(second.stop(), 0)
            self.assertEqual(len(second.read("SMTP.GRY")), 8)
        finally:
            if second is not None:
                second.stop()
            first.cleanup()


class DosOverTcpTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(files={"TAVELKIN.INI": DOS_INI, "GATEWAY.INI": DOS_GATEWAY}).start()

    def tearDown(self):
        self.server.cleanup()

    def block(self):
        c, reply = session(self.server, helo="mx.spammer.example")
        self.assertEqual(reply, ["250 OK"])
        for i in range(9):
            self.assertEqual(c.command("RCPT TO:<x%d@foreign.example>" % i),
                             ["550 Relaying denied"], i)
        self.assertEqual(c.command("RCPT TO:<y@foreign.example>"),
                         ["421 IP temporarily blocked"])
        self.assertTrue(c.closed())
        c.close()

    def test_ninth_strike_blocks_and_the_notice_lands_in_the_spool(self):
        self.block()
        self.assertEqual(self.server.spool(), [])
        c, reply = session(self.server, helo="Mail.Spammer.Example", sender="bulk@spammer.example")
        self.assertEqual(reply, ["550 IP temporarily blocked"])
        self.assertEqual(self.server.spool(), ["S0000001.IN"])
        notice = self.server.read("SPOOL.DIR/S0000001.IN").decode("latin-1")
        lines = notice.split("\r\n")
        self.assertEqual(lines[:3], ["From: Postmaster@mx.example.test",
                                     "To: admin@example.test",
                                     "Subject: SMTP DoS policy activated for 127.0.0.1"])
        self.assertRegex(lines[3], r"^Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d -0000 \(GMT\)$")
        self.assertEqual(lines[4:], ["X-Mailer: Velmora-SMTP 1.60", "",
                                     "Apparent spam or virus attack",
                                     "IP:   127.0.0.1",
                                     "HELO: Mail.Spammer.Example",
                                     "FROM: bulk@spammer.example", ""])
        # Refused again, in this session and the next, without a second notice.
        self.assertEqual(c.command("MAIL FROM:<bulk@spammer.example>"),
                         ["550 IP temporarily blocked"])
        quit(c)
        again, reply = session(self.server)
        self.assertEqual(reply, ["550 IP temporarily blocked"])
        quit(again)
        self.assertEqual(self.server.spool(), ["S0000001.IN"])
        self.assertTrue(wait_for(lambda: b"421 IP temporarily blocked" in self.server.read("SMTP.TXT")))

    def test_blocked_address_survives_a_restart_in_the_dos_key(self):
        self.block()
        self.assertEqual(self.server.stop(), 0)
        ini = self.server.read("TAVELKIN.INI").decode("latin-1")
        self.assertRegex(ini, r"(?m)^DoS=7F000001\r?$")
        restarted = Server(files={"TAVELKIN.INI": None, "GATEWAY.INI": None},
                           folder=self.server.root).start()
        self.server = restarted
        c, reply = session(restarted)
        self.assertEqual(reply, ["550 IP temporarily blocked"])
        quit(c)
        # Restored blocks send no notice.
        self.assertEqual(restarted.spool(), [])


if __name__ == "__main__":
    unittest.main()
