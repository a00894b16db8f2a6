"""A client that sends without reading its replies: the server stops reading it instead of
queueing replies without limit, and other clients are served meanwhile."""
import socket
import time
import unittest

from velmora import Server, connect_from

# The server may use this much more memory than before the flood (the queue cap is 256 KB).
RSS_GROWTH_LIMIT_KB = 64 * 1024


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class FlowControlTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.cleanup()

    def test_client_that_never_reads_is_held_and_others_are_greeted(self):
        before = rss_kb(self.server.proc.pid)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.server.port))
        s.settimeout(2)
        block = b"HELP\r\n" * 10000
        sent = 0
        deadline = time.monotonic() + 20
        # 32 MB of HELP lines would queue over 350 MB of replies; a held client blocks early.
        while sent < 32 * 1024 * 1024 and time.monotonic() < deadline:
            try:
                sent += s.send(block)
            except socket.timeout:
                break
        peak = rss_kb(self.server.proc.pid)
        other = connect_from(self.server, "127.0.0.2")
        self.assertEqual(other.reply()[0][:4], "220 ")
        self.assertEqual(other.command("QUIT")[0][:4], "221 ")
        s.close()
        self.assertLess(peak - before, RSS_GROWTH_LIMIT_KB,
                        "RSS grew by %d KB after %d bytes sent" % (peak - before, sent))
        self.assertLess(sent, 32 * 1024 * 1024, "the server kept reading a client that never reads")


if __name__ == "__main__":
    unittest.main()
