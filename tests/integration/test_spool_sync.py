"""The spool's durability step through the real binary: many sessions committing at once in each
way of syncing (SpoolSync=group|file|filesystem), and syncs of the files, of the spool folder or
of its file system failed with EIO under strace: a message is in the spool under a final name exactly when its client was
answered "250 Accepted"."""
import os
import shutil
import signal
import smtplib
import subprocess
import threading
import unittest

from velmora import TAVELKIN_INI, Server, wait_for

BODY = "Subject: %s\r\n\r\n" + "a line of text that makes the message long enough\r\n" * 3


def settings(mode):
    return TAVELKIN_INI + ("SpoolSync=%s\r\n" % mode if mode else "")


def messages(server):
    """Final spool file name -> subject, of every message in the spool."""
    found = {}
    for name in server.spool():
        if not name.endswith(".$$$"):
            head = server.read("SPOOL.DIR/" + name).split(b"\r\nSubject: ", 1)[1]
            found[name] = head.split(b"\r\n", 1)[0].decode()
    return found


def send(port, subject):
    """True when the message was answered 250, False when the server failed the session: it says
    so (451, since the failure is not one of room) and then ends it."""
    try:
        with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example", timeout=30) as s:
            try:
                s.sendmail("a@example.org", ["postmaster"], BODY % subject)
            except smtplib.SMTPDataError as e:
                if e.smtp_code != 451:
                    raise
                return False
        return True
    except (smtplib.SMTPServerDisconnected, ConnectionResetError):
        return False


class GroupCommitTest(unittest.TestCase):
    def test_concurrent_sessions_all_land_whole_in_each_way(self):
        for mode in (None, "group", "file", "FILE", "filesystem"):
            with self.subTest(mode=mode):
                server = Server(files={"TAVELKIN.INI": settings(mode)}).start()
                try:
                    answered, failures = [], []

                    def client(n):
                        # At most five sessions from one address.
                        source = ("127.0.0.%d" % (1 + n // 5), 0)
                        with smtplib.SMTP("127.0.0.1", server.port, timeout=30,
                                          source_address=source) as s:
                            for i in range(5):
                                subject = "m-%d-%d" % (n, i)
                                try:
                                    s.sendmail("a@example.org", ["postmaster"], BODY % subject)
                                    answered.append(subject)
                                except smtplib.SMTPException as e:
                                    failures.append(repr(e))

                    threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(60)
                    self.assertEqual(failures, [])
                    self.assertEqual(len(answered), 100)
                    self.assertEqual(sorted(messages(server).values()), sorted(answered))
                    self.assertEqual(server.spool(), ["S%07d.IN" % n for n in range(1, 101)])
                finally:
                    server.cleanup()


def strace_usable():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(strace_usable(), "strace is missing or may not trace here")
class FailedSyncTest(unittest.TestCase):
    """The server runs under strace, which fails chosen sync calls with EIO."""

    def start(self, mode, inject, folder_only):
        server = Server(files={"TAVELKIN.INI": settings(mode)})
        self.addCleanup(server.cleanup)
        self.addCleanup(self.stop, server)
        plain = server.command
        # -P: only the calls on the spool folder itself count (its syncs, not the files').
        only = ["-P", server.path("SPOOL.DIR")] if folder_only else []
        server.command = lambda: (["strace", "-f", "-qq", "-o", "/dev/null"] + only +
                                  ["-e", "inject=" + inject] + plain())
        return server.start()

    @staticmethod
    def stop(server):
        # SIGTERM to strace would only detach it: the server itself is ended.
        if server.proc is None or server.proc.poll() is not None:
            return
        children = []
        for task in os.listdir("/proc/%d/task" % server.proc.pid):
            with open("/proc/%d/task/%s/children" % (server.proc.pid, task)) as f:
                children += [int(p) for p in f.read().split()]
        for pid in children:
            os.kill(pid, signal.SIGTERM)
        server.proc.wait(30)

    def deliver_in_turn(self, server, count):
        """Sends count messages one after another; returns the subjects answered 250."""
        answered = []
        for i in range(count):
            subject = "message-%d" % i
            if send(server.port, subject):
                answered.append(subject)
        return answered

    def test_a_message_is_in_the_spool_exactly_when_it_was_answered_250(self):
        cases = [
            # group: one thread renames and syncs the folder (the first sync after the first
            # message's rename, then the second message's); the data syncs run on many threads,
            # each counting its own calls
            (None, "fsync:error=EIO:when=1", True, 1, True),
            ("group", "fsync:error=EIO:when=2", True, 1, True),
            (None, "fsync:error=EIO:when=1+", True, 6, False),
            (None, "fdatasync:error=EIO:when=1+", False, 6, False),
            # file: each of the four workers counts its own calls; its first sync of the spool
            # folder follows its first rename
            ("file", "fsync:error=EIO:when=1", True, 1, False),
            ("file", "fsync:error=EIO:when=1+", True, 6, False),
            ("file", "fsync:error=EIO:when=1+", False, 6, False),
            # filesystem: the group thread syncs the file system, renames, then syncs the folder
            ("filesystem", "syncfs:error=EIO:when=1", False, 1, True),
            ("filesystem", "syncfs:error=EIO:when=1+", False, 6, False),
            ("filesystem", "fsync:error=EIO:when=1", True, 1, True),
        ]
        for mode, inject, folder_only, at_least_failed, recovers in cases:
            with self.subTest(mode=mode, inject=inject, folder_only=folder_only):
                server = self.start(mode, inject, folder_only)
                answered = self.deliver_in_turn(server, 6)
                self.assertLessEqual(len(answered), 6 - at_least_failed)
                self.assertEqual(sorted(messages(server).values()), sorted(answered))
                self.assertTrue(wait_for(lambda: b"Input/output error" in server.read("SMTP.TXT")))
                # Nothing of a failed message is left behind, not even its temporary file (it
                # goes just after the connection).
                self.assertTrue(wait_for(lambda: len(server.spool()) == len(answered)),
                                server.spool())
                if recovers:
                    self.assertTrue(send(server.port, "after"), "the server recovers")
                    self.assertIn("after", messages(server).values())


if __name__ == "__main__":
    unittest.main()
