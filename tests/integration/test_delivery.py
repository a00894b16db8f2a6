import signal
import smtplib
import subprocess
import unittest

from velmora import Server, wait_for


class DeliveryTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.cleanup()

    def test_smtplib_message_lands_with_exact_trace_headers(self):
        body = b"Subject: test\r\n\r\n" + b"Hello there, this is a message long enough to pass.\r\n" * 3
        with smtplib.SMTP("127.0.0.1", self.server.port, local_hostname="client.example") as s:
            s.sendmail("alice@example.org", ["postmaster"], body)
        self.assertEqual(self.server.spool(), ["S0000001.IN"])
        data = self.server.read("SPOOL.DIR/S0000001.IN")
        head, rest = data.split(b"\r\n\tby ", 1)
        self.assertEqual(head, b"Return-Path: <alice@example.org>\r\n"
                               b"Envelope-To: postmaster@mx.example.test\r\n"
                               b"Received: from [127.0.0.1] (helo=client.example)")
        by_line, date_line, message = rest.split(b"\r\n", 2)
        self.assertEqual(by_line, b"mx.example.test with ESMTP (Velmora-SMTP 1.60);")
        self.assertRegex(date_line.decode(), r"^\t\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d -0000 \(GMT\)$")
        self.assertEqual(message, body)
        self.assertTrue(wait_for(lambda: b"250 Accepted" in self.server.read("SMTP.TXT")))
        self.assertRegex(self.server.read("SMTP.TXT").decode("latin-1"),
                         r"^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d 127\.0\.0\.1       250 Accepted "
                         r"To=postmaster@mx\.example\.test From=alice@example\.org Helo=client\.example\r\n$")

    def test_pipelined_commands_in_one_packet_are_answered_in_order(self):
        c = self.server.connect()
        c.reply()
        c.send("EHLO client\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<postmaster>\r\nDATA\r\n")
        self.assertEqual(c.reply()[0], "250-mx.example.test")
        self.assertEqual(c.reply(), ["250 OK"])
        self.assertEqual(c.reply(), ["250 OK"])
        self.assertEqual(c.reply(), ["354 OK End with <CRLF>.<CRLF>"])
        c.send("Subject: x\r\n\r\n" + "line of text\r\n" * 10 + "..dot\r\n.\r\nQUIT\r\n")
        self.assertEqual(c.reply(), ["250 Accepted"])
        self.assertEqual(c.reply(), ["221 mx.example.test Goodbye"])
        self.assertTrue(self.server.read("SPOOL.DIR/S0000001.IN").endswith(b"line of text\r\n.dot\r\n"))

    def test_disconnect_during_data_leaves_no_file(self):
        c = self.server.connect()
        c.reply()
        for line in ("HELO x", "MAIL FROM:<a@example.org>", "RCPT TO:<postmaster>", "DATA"):
            c.command(line)
        c.send("Subject: gone\r\n")
        self.assertTrue(wait_for(lambda: self.server.spool() == ["VLSMTP1.$$$"]))
        c.close()
        self.assertTrue(wait_for(lambda: self.server.spool() == []))
        self.assertTrue(wait_for(lambda: b"421 Unexpected disconnect" in self.server.read("SMTP.TXT")))


class SpoolFailureTest(unittest.TestCase):
    def test_missing_spool_folder_never_answers_accepted(self):
        server = Server(spool=False).start()
        try:
            c = server.connect()
            c.reply()
            for line in ("HELO x", "MAIL FROM:<a@example.org>", "RCPT TO:<postmaster>"):
                c.command(line)
            c.send("DATA\r\n")
            self.assertTrue(c.closed())
            self.assertNotIn(b"354", c.buffer)
            # The server runs on.
            again = server.connect()
            self.assertEqual(again.reply()[0][:4], "220 ")
        finally:
            server.cleanup()


class CrashLeftoverTest(unittest.TestCase):
    def test_temporary_files_of_a_crash_go_at_start_up_but_not_by_a_second_copy(self):
        server = Server(files={"SPOOL.DIR/VLSMTP3.$$$": "Subject: planted\r\n"}).start()
        try:
            self.assertEqual(server.spool(), [])
            c = server.connect()
            c.reply()
            for line in ("HELO x", "MAIL FROM:<a@example.org>", "RCPT TO:<postmaster>", "DATA"):
                c.command(line)
            c.send("Subject: cut by the crash\r\n")
            self.assertTrue(wait_for(lambda: "VLSMTP1.$$$" in server.spool()))
            server.stop(signal.SIGKILL)
            self.assertEqual(server.spool(), ["VLSMTP1.$$$"])

            server.start()
            self.assertEqual(server.spool(), [])

            with open(server.path("SPOOL.DIR/VLSMTP3.$$$"), "wb") as f:
                f.write(b"Subject: the first copy's\r\n")
            second = subprocess.run(server.command(), capture_output=True, timeout=60)
            self.assertEqual(second.returncode, 0)  # handed over
            self.assertEqual(server.spool(), ["VLSMTP3.$$$"])
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
