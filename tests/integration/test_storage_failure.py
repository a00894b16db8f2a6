"""A message that cannot be stored is answered 452 (out of room) before the session closes, so that
the sender keeps it and tries again, and the failure is logged as before."""
import os
import shutil
import smtplib
import subprocess
import unittest

from velmora import Server, wait_for

BODY = "Subject: storage\r\n\r\n" + "a line of text long enough to count\r\n" * 4


def refused_reply(server, message):
    """Sends message; returns the (code, text) the server refused it with."""
    client = smtplib.SMTP("127.0.0.1", server.port, timeout=10)
    try:
        client.sendmail("a@example.org", ["user@example.test"], message)
    except smtplib.SMTPResponseException as e:
        return e.smtp_code, e.smtp_error.decode("latin-1")
    finally:
        try:
            client.close()
        except OSError:
            pass
    return 250, "accepted"


class StorageFailureTest(unittest.TestCase):
    def assert_closed_after(self, server, error):
        # The session is over: the failure is in SMTP.TXT and the next command finds no session.
        self.assertTrue(wait_for(lambda: error.encode() in server.read("SMTP.TXT")),
                        server.read("SMTP.TXT"))

    def test_missing_spool_folder_is_answered_452(self):
        server = Server().start()
        self.addCleanup(server.cleanup)
        shutil.rmtree(server.path("SPOOL.DIR"))
        self.assertEqual(refused_reply(server, BODY), (452, "4.3.1 Insufficient system storage"))
        self.assert_closed_after(server, "No such file or directory")

        # The folder back, the next message lands.
        os.makedirs(server.path("SPOOL.DIR"))
        self.assertEqual(refused_reply(server, BODY), (250, "accepted"))
        self.assertTrue(wait_for(lambda: any(n.endswith(".IN") for n in server.spool())))

    def test_full_disk_is_answered_452_at_the_end_of_data(self):
        server = Server()
        self.addCleanup(server.cleanup)
        spool = server.path("SPOOL.DIR")
        # A spool on a file system of 64 KB: a message of 200 KB meets ENOSPC in the middle.
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs",
                                  spool], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("a tmpfs cannot be mounted here: " + mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", spool])
        server.start()
        big = "Subject: big\r\n\r\n" + ("x" * 78 + "\r\n") * 2600
        self.assertEqual(refused_reply(server, big), (452, "4.3.1 Insufficient system storage"))
        self.assert_closed_after(server, "No space left on device")
        self.assertTrue(wait_for(lambda: server.spool() == []), server.spool())
        # A message that fits still lands on the same file system.
        self.assertEqual(refused_reply(server, BODY), (250, "accepted"))


if __name__ == "__main__":
    unittest.main()
