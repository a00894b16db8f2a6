"""Mail and logs are for the server's user and group only, even when it was started with umask 000."""
import os
import smtplib
import stat
import unittest

from velmora import Server, wait_for


class FileModeTest(unittest.TestCase):
    def test_spool_file_and_logs_are_0640_under_umask_000(self):
        server = Server(args=["DEBUG"]).start(umask=0)
        self.addCleanup(server.cleanup)
        with smtplib.SMTP("127.0.0.1", server.port, timeout=10) as client:
            client.sendmail("a@example.org", ["user@example.test"],
                            "Subject: modes\r\n\r\n" + "a line of text long enough\r\n" * 4)
        self.assertTrue(wait_for(lambda: server.spool() == ["S0000001.IN"]))
        for name in ["SPOOL.DIR/S0000001.IN", "SMTP.TXT", "SMTP.LOG"]:
            mode = stat.S_IMODE(os.stat(server.path(name)).st_mode)
            self.assertEqual(oct(mode), oct(0o640), name)


if __name__ == "__main__":
    unittest.main()
