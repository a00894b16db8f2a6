"""Every accepted message answered exactly once, through the real binary: clients that half-close
or close right after the final dot, SIGTERM while commits are in flight, and pipelined input
behind a commit that waits. Commits are held in flight by strace delaying the workers' renames."""
import signal
import socket
import threading
import unittest

from velmora import Server, connect_from, strace_holds_commits, wait_for

BODY = "Subject: message %d\r\n\r\n" + "a line of text that makes the message long enough\r\n" * 3


def in_data(server, address="127.0.0.1"):
    """A client from address whose DATA was answered 354."""
    c = connect_from(server, address)
    assert c.reply()[0].startswith("220 ")
    assert c.command("EHLO client.example")[-1].startswith("250 ")
    assert c.command("MAIL FROM:<a@example.org>") == ["250 OK"]
    assert c.command("RCPT TO:<postmaster>") == ["250 OK"]
    assert c.command("DATA") == ["354 OK End with <CRLF>.<CRLF>"]
    return c


def until_closed(c, timeout=30):
    """Everything the server sends until it closes the connection."""
    c.sock.settimeout(timeout)
    data = c.buffer
    while True:
        chunk = c.sock.recv(65536)
        if not chunk:
            return data.decode("latin-1")
        data += chunk


def protocol_log(server):
    try:
        return server.read("SMTP.TXT").decode("latin-1")
    except FileNotFoundError:
        return ""


class AnsweredOnceTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.cleanup()

    def markers_landed_once(self, count):
        names = self.server.spool()
        self.assertEqual(len(names), count, names)
        texts = [self.server.read("SPOOL.DIR/" + name).decode("latin-1") for name in names]
        for n in range(count):
            self.assertEqual(sum(("Subject: message %d\r\n" % n) in t for t in texts), 1, n)

    def test_half_close_after_the_final_dot_still_gets_every_reply(self):
        # What a relay does at the end of its last transaction, ten times in a row; and the same
        # with the dot alone before the half-close.
        cases = [(".\r\nQUIT\r\n", r"250 Accepted\r\n221 mx\.example\.test Goodbye\r\n")] * 10
        cases += [(".\r\n", r"250 Accepted\r\n")] * 2
        for n, (tail, replies) in enumerate(cases):
            with self.subTest(n=n, tail=tail):
                c = in_data(self.server)
                c.send(BODY % n + tail)
                c.sock.shutdown(socket.SHUT_WR)
                self.assertRegex(until_closed(c), "^" + replies + "$")
                c.close()
        self.markers_landed_once(len(cases))
        log = protocol_log(self.server)
        self.assertEqual(log.count("250 Accepted To=postmaster@mx.example.test"), len(cases), log)
        self.assertNotIn("421", log)

    def test_close_right_after_the_final_dot_is_logged_accepted_with_its_file(self):
        c = in_data(self.server)
        c.send(BODY % 0 + ".\r\n")
        c.close()
        self.assertTrue(wait_for(lambda: "1 421 Unexpected disconnect" in self.server.stdout()))
        self.markers_landed_once(1)
        log = protocol_log(self.server)
        self.assertIn("250 Accepted To=postmaster@mx.example.test From=a@example.org", log)
        self.assertNotIn("421", log)


@unittest.skipUnless(strace_holds_commits(), "strace cannot trace here")
class HeldCommitCase(unittest.TestCase):
    def serve(self, seconds):
        server = Server(hold_commits=seconds)
        self.addCleanup(server.cleanup)
        return server.start()


class HeldCommitTest(HeldCommitCase):
    def test_sigterm_with_commits_in_flight_answers_every_client_before_the_end(self):
        server = self.serve(1.0)
        # From several addresses: five sessions from one address are too many.
        clients = [in_data(server, "127.0.0.%d" % (2 + n % 3)) for n in range(6)]
        for n, c in enumerate(clients):
            c.send(BODY % n + ".\r\nQUIT\r\n")
        # Every byte read by the server (so every dot is in) and its commits held.
        self.assertTrue(wait_for(lambda: all(server.unread(c) == 0 for c in clients)))
        self.assertTrue(wait_for(lambda: server.held_commits() >= 1))
        server.proc.send_signal(signal.SIGTERM)
        for c in clients:
            self.assertRegex(until_closed(c), r"^250 Accepted\r\n221 mx\.example\.test Goodbye\r\n$")
            c.close()
        self.assertEqual(server.proc.wait(30), 0)
        self.assertEqual(len(server.spool()), 6)
        self.assertEqual(protocol_log(server).count("250 Accepted"), 6)

    def test_pipelined_commands_behind_a_waiting_commit_wait_in_the_socket(self):
        server = self.serve(3.0)
        c = in_data(server)
        noops = 20000  # 120 KB, beyond the 64 KB a session buffers
        data = (BODY % 0 + ".\r\n" + "NOOP\r\n" * noops + "QUIT\r\n").encode()
        sender = threading.Thread(target=c.sock.sendall, args=(data,))
        sender.start()
        # The server stops reading while the commit is held: the client is held back by the
        # socket's buffers rather than by an input limit that ends the session.
        self.assertTrue(wait_for(lambda: (server.unread(c) or 0) > 65536))
        replies = until_closed(c)
        sender.join()
        c.close()
        self.assertEqual(replies, "250 Accepted\r\n" + "250 OK\r\n" * noops +
                         "221 mx.example.test Goodbye\r\n")
        self.assertEqual(len(server.spool()), 1)


if __name__ == "__main__":
    unittest.main()
