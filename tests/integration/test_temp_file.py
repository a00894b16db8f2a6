"""A message's temporary file is made away from the event loop, through the real binary under
strace, which makes the creation of one session's file take seconds: other sessions deliver
meanwhile, and the slow session gets its 354 and its 250 once the file is there."""
import select
import shutil
import smtplib
import subprocess
import unittest

from velmora import Server, greeted, wait_for

BODY = "Subject: %s\r\n\r\n" + "a line of text that makes the message long enough\r\n" * 3
SLOW_SECONDS = 4


def strace_usable():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(strace_usable(), "strace is missing or may not trace here")
class SlowCreationTest(unittest.TestCase):
    def test_other_sessions_deliver_while_one_file_is_being_made(self):
        server = Server()
        self.addCleanup(server.cleanup)
        plain = server.command
        # The first session's temporary name: only its creation is slowed down.
        temp = server.path("SPOOL.DIR/VLSMTP1.$$$")
        # -D keeps the server the direct child, so that the stop's signal is its own.
        server.command = lambda: (["strace", "-D", "-f", "-qq", "-o", "/dev/null",
                                   "-e", "signal=none", "-P", temp,
                                   "-e", "inject=openat:delay_enter=%d" % (SLOW_SECONDS * 10**6)]
                                  + plain())
        server.start()
        self.addCleanup(server.stop)

        slow = greeted(server)
        self.addCleanup(slow.close)
        self.assertEqual(slow.command("MAIL FROM:<a@example.org>"), ["250 OK"])
        self.assertEqual(slow.command("RCPT TO:<postmaster>"), ["250 OK"])
        # Its message follows at once, without waiting for the 354.
        slow.send("DATA\r\n" + BODY % "slow" + ".\r\n")
        # Read by the server: its DATA has asked for the file.
        self.assertTrue(wait_for(lambda: server.unread(slow) == 0))

        with smtplib.SMTP("127.0.0.1", server.port, local_hostname="client.example",
                          timeout=30) as quick:
            quick.sendmail("a@example.org", ["postmaster"], BODY % "quick")
        # The quick one is through while the slow one is still waiting for its file.
        readable, _, _ = select.select([slow.sock], [], [], 0)
        self.assertEqual(readable, [], "the slow session was answered before the quick one")

        self.assertEqual(slow.reply(), ["354 OK End with <CRLF>.<CRLF>"])
        self.assertEqual(slow.reply(), ["250 Accepted"])
        self.assertEqual(slow.command("QUIT")[0][:3], "221")
        subjects = sorted(server.read("SPOOL.DIR/" + name).split(b"Subject: ")[1].split(b"\r\n")[0]
                          for name in server.spool())
        self.assertEqual(subjects, [b"quick", b"slow"])


if __name__ == "__main__":
    unittest.main()
