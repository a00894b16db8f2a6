"""With every slot taken by idle clients, a client from a new address still delivers (an idle
client's slot is handed over), while the idle clients' addresses are turned away, each refusal
counted and logged in SMTP.TXT and the journal."""
import os
import smtplib
import socket
import unittest

from velmora import TAVELKIN_INI, Client, Server, wait_for

BODY = "Subject: under stress\r\n\r\n" + "a line of text long enough to count\r\n" * 4


def client_from(server, address):
    s = socket.socket()
    s.bind((address, 0))
    s.connect(("127.0.0.1", server.port))
    c = Client.__new__(Client)
    c.sock, c.buffer = s, b""
    c.sock.settimeout(10)
    return c


class StressTest(unittest.TestCase):
    def test_a_new_address_delivers_while_idle_clients_hold_every_slot(self):
        # Deadlines long enough that a slow run never cuts the idle clients itself; the journal
        # stream on standard output, with the transcript (DEBUG).
        server = Server(files={"TAVELKIN.INI": TAVELKIN_INI + "StressDeadline=300\r\n"},
                        args=["DEBUG"])
        self.addCleanup(server.cleanup)
        open(server.out_path, "wb").close()
        st = os.stat(server.out_path)
        server.start(env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})
        idle = []
        for i in range(31):
            c = client_from(server, "127.0.0.%d" % (10 + i // 4))
            self.assertEqual(c.reply()[0][:4], "220 ")
            idle.append(c)
        self.assertTrue(wait_for(lambda: "stress rules on" in server.stdout()), server.stdout())

        with smtplib.SMTP("127.0.0.1", server.port, timeout=10,
                          source_address=("127.0.5.1", 0)) as client:
            client.sendmail("a@example.org", ["user@example.test"], BODY)
        self.assertTrue(wait_for(lambda: any(n.endswith(".IN") for n in server.spool())))
        # The idle client quiet longest gave its slot, the others are still there.
        self.assertTrue(idle[0].closed())
        for c in idle[1:]:
            self.assertEqual(c.command("NOOP"), ["250 OK"])

        # An address that holds slots gets none of the freed ones.
        again = client_from(server, "127.0.0.11")
        self.assertEqual(again.reply(), ["421 Too many connections"])
        self.assertTrue(again.closed())
        self.assertTrue(wait_for(lambda: b"421 Too many connections: " in server.read("SMTP.TXT")))
        self.assertTrue(wait_for(lambda: "421 Too many connections: " in server.stdout()),
                        server.stdout())
        other = client_from(server, "127.0.5.2")
        self.assertEqual(other.reply()[0][:4], "220 ")
        self.assertIn("211-Too many conns   1", other.command("X-STATS"))


if __name__ == "__main__":
    unittest.main()
