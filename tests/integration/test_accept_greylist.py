"""Greylisting through the real binary: the key, a null sender, the table kept while switched off,
the exempt sessions and the tarpit. Apart from the other protection rules so that ctest waits out
the tarpit's held reply beside them."""
import socket
import struct
import unittest

from velmora import Server
from test_accept_address import directory, user_record
from test_accept_protect import ServerCase, smtp_ini, stats_rows


class GreylistTest(ServerCase):
    INI = smtp_ini("104,5,-,")

    def rcpt(self, server, address=None, sender="alice@example.org", rcpt="postmaster"):
        c, _ = self.session(server, address=address)
        self.assertEqual(c.command("MAIL FROM:<%s>" % sender), ["250 OK"])
        reply = c.command("RCPT TO:<%s>" % rcpt)[0]
        c.command("QUIT")
        return reply

    def test_key_holds_the_clients_network_only(self):
        server = self.serve(self.INI)
        self.assertEqual(self.rcpt(server, "127.0.0.1"), "451 Try again later")
        self.assertEqual(self.rcpt(server, "127.0.0.2"), "250 OK")
        self.assertEqual(self.rcpt(server, "127.0.1.1"), "451 Try again later")

    def test_null_sender_is_greylisted_by_recipient_and_network(self):
        server = self.serve(self.INI)
        self.assertEqual(self.rcpt(server, sender=""), "451 Try again later")
        self.assertEqual(self.rcpt(server, sender=""), "250 OK")
        self.assertEqual(server.stop(), 0)
        # The recipient hashed, with the network 127.0.0.0 over it.
        key = 0x5AAA6FB8
        self.assertEqual(server.read("SMTP.GRY"), struct.pack("<I", key))

    def test_table_is_kept_while_off_and_known_combinations_pass_later(self):
        server = self.serve(smtp_ini("96,5,-,"))
        self.assertEqual(self.rcpt(server), "250 OK")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(len(server.read("SMTP.GRY")), 4)
        with open(server.path("TAVELKIN.INI"), "wb") as f:
            f.write(self.INI.encode())
        again = Server(files={"TAVELKIN.INI": None, "GATEWAY.INI": None},
                       folder=server.root).start()
        self.addCleanup(again.stop)
        self.assertEqual(self.rcpt(again), "250 OK")
        self.assertEqual(self.rcpt(again, rcpt="sales@example.test"), "451 Try again later")

    def test_exempt_sessions_are_never_greylisted(self):
        gateway = "[FromAlias]\r\nfriend=NOSPAM\r\nquiet=NULL\r\n"
        files = directory([("JOHN", user_record("JOHN", b"secret"))])
        files["SMTP_IP.TXT"] = "+127.0.0.5\r\n"
        server = self.serve(smtp_ini("364,5,-,", "Trusted=127.0.0.9\r\n"), gateway, files)
        john = "john@example.test"
        self.assertEqual(self.rcpt(server, sender="friend@example.org", rcpt=john), "250 OK")
        self.assertEqual(self.rcpt(server, sender="quiet@example.org", rcpt=john), "250 OK")
        self.assertEqual(self.rcpt(server, address="127.0.0.5", rcpt=john), "250 OK")
        self.assertEqual(self.rcpt(server, address="127.0.0.9", rcpt=john), "250 OK")
        c, _ = self.session(server, address="127.0.0.3")
        c.command("AUTH LOGIN")
        c.command("am9obg==")
        self.assertEqual(c.command("c2VjcmV0"), ["235 Authenticated"])
        c.command("MAIL FROM:<alice@example.org>")
        self.assertEqual(c.command("RCPT TO:<john@example.test>"), ["250 OK"])
        c.command("QUIT")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.read("SMTP.GRY"), b"")

    def test_tarpit_delays_the_deferral_and_returns_to_the_recipient_stage(self):
        server = self.serve(smtp_ini("616,5,-,"))
        c, _ = self.session(server)
        c.command("MAIL FROM:<alice@example.org>")
        c.send("RCPT TO:<postmaster>\r\n")
        c.sock.settimeout(5)
        with self.assertRaises(socket.timeout):
            c.line()
        c.sock.settimeout(60)
        self.assertEqual(c.reply(), ["451 Try again later"])
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["421 Try again later"])
        self.assertTrue(c.closed())
        self.assertEqual(stats_rows(server)[0], {"Greylisted": 1})


if __name__ == "__main__":
    unittest.main()
