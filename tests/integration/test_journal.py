"""Journal mode of the real binary: with JOURNAL_STREAM naming its standard output, the server
writes operator events with a severity prefix and no time stamp, names the client and the spool
file, and leaves the transcript out unless DEBUG. The fail2ban filter must find every refusal and
failed AUTH among these lines by client address.

The sample files tests/packaging/journal_*.log are these lines: run this test with
VELMORA_WRITE_JOURNAL_SAMPLES=1 to write them anew."""
import os
import re
import sys
import unittest

from velmora import GATEWAY_INI, Server, connect_from, wait_for
from test_accept_address import directory, user_record

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGING_TESTS = os.path.join(HERE, "..", "packaging")
sys.path.insert(0, PACKAGING_TESTS)
from test_fail2ban_filter import journal_presented, matched_hosts  # noqa: E402

PAD = "A line of text that makes the message long enough to be taken.\r\n"
# AUTH offered, everything logged, loopback not trusted.
INI = "[SMTP]\r\nOpts=352,5,-,\r\nTrusted=10.0.0.0/8\r\n"


class JournalModeTest(unittest.TestCase):
    def serve(self, args=()):
        files = directory([("JOHN", user_record("JOHN", b"secret"))])
        files.update({"TAVELKIN.INI": INI, "GATEWAY.INI": GATEWAY_INI})
        server = Server(files=files, args=args)
        self.addCleanup(server.cleanup)
        open(server.out_path, "wb").close()
        st = os.stat(server.out_path)
        server.start(env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})
        return server

    def dialogue(self, server, address, commands, data=None):
        c = connect_from(server, address)
        replies = [c.reply()[-1]]
        for command in commands:
            replies.append(c.command(command)[-1])
        if data is not None:
            replies.append(c.command("DATA")[-1])
            replies.append(c.command(data + ".")[-1])
        try:
            c.command("QUIT")
        except (OSError, EOFError):
            pass  # a refused client was shown the door already
        c.close()
        return replies

    def provoke(self, server):
        envelope = ["EHLO mail.example.org", "MAIL FROM:<someone@example.org>"]
        accepted = self.dialogue(server, "127.0.0.2", envelope + ["RCPT TO:<john@example.test>"],
                                 "Subject: hello\r\n\r\n" + PAD * 3)
        self.assertEqual(accepted[-1], "250 Accepted")
        short = self.dialogue(server, "127.0.0.3", envelope + ["RCPT TO:<john@example.test>"],
                              "Subject: x\r\n")
        self.assertEqual(short[-1], "554 No data")
        self.assertEqual(self.dialogue(server, "127.0.0.5", envelope + [
            "RCPT TO:<nobody@example.test>"])[-1], "550 User does not exist")
        self.assertEqual(self.dialogue(server, "127.0.0.6", envelope + [
            "RCPT TO:<victim@elsewhere.example>"])[-1], "550 Relaying denied")
        self.assertEqual(self.dialogue(server, "127.0.0.7", [
            "EHLO probe.example", "AUTH LOGIN", "am9obg==", "d3Jvbmc="])[-1],
            "535 Authentication failed")
        self.assertEqual(self.dialogue(server, "127.0.0.8", ["GET / HTTP/1.0"])[-1],
                         "421 GET not supported")
        self.assertEqual(self.dialogue(server, "127.0.0.10", [
            "EHLO probe.example", "FOO", "BAR", "BAZ"])[-1], "421 Too many errors")
        self.assertEqual(self.dialogue(server, "127.0.0.11", envelope + ["RCPT TO:<>"])[-1],
                         "553 Invalid address")

    def test_operator_events_name_client_and_spool_and_feed_fail2ban(self):
        server = self.serve()
        self.provoke(server)
        self.assertTrue(wait_for(lambda: "127.0.0.7: 535" in server.stdout()))
        self.assertEqual(server.stop(), 0)
        lines = server.stdout().splitlines()

        for line in lines:
            with self.subTest(line=line):
                self.assertRegex(line, r"^<[346]>")
                self.assertNotRegex(line, r"^<\d>\d\d:\d\d:\d\d ")
                # No transcript without DEBUG.
                self.assertNotRegex(line, r"^<\d>\[\d+\] (?:< |> |Connected from)")
        self.assertTrue(lines[0].startswith("<6>Velmora-SMTP 1.60 - inbound SMTP server"), lines)
        self.assertEqual(lines[-1], "<6>Stopped")

        accepted = [l for l in lines if ": 250 Accepted" in l]
        self.assertEqual(len(accepted), 1, lines)
        m = re.match(r"^<6>\[\d+\] 127\.0\.0\.2: 250 Accepted Spool=(S\d{7}\.IN) "
                     r"To=john@example\.test From=someone@example\.org Helo=mail\.example\.org$",
                     accepted[0])
        self.assertIsNotNone(m, accepted[0])
        self.assertEqual(server.spool(), [m.group(1)])
        self.assertTrue(any(re.match(r"^<4>\[\d+\] 127\.0\.0\.3: 554 No data", l) for l in lines))

        # fail2ban reads these lines from the journal as its backend presents them.
        hosts = matched_hosts([journal_presented(l) for l in lines])
        refusals = [l for l, host in zip(lines, hosts) if host is not None]
        self.assertEqual(sorted(h for h in hosts if h is not None),
                         ["127.0.0.10", "127.0.0.11", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                          "127.0.0.8"], lines)
        for line, host in zip(lines, hosts):
            if host is not None:
                self.assertTrue(line.startswith("<4>"), line)
                self.assertRegex(line, r"^<4>\[\d+\] %s: " % re.escape(host))
        outcomes = [l for l in lines if re.match(r"^<\d>\[\d+\] ", l)]
        others = [l for l in outcomes if l not in refusals]

        if os.environ.get("VELMORA_WRITE_JOURNAL_SAMPLES"):
            with open(os.path.join(PACKAGING_TESTS, "journal_refusals.log"), "w") as f:
                f.writelines(l + "\n" for l in refusals + [l[3:] for l in refusals])
            with open(os.path.join(PACKAGING_TESTS, "journal_others.log"), "w") as f:
                f.writelines(l + "\n" for l in others + [l for l in lines if l not in outcomes])

    def test_debug_adds_the_transcript(self):
        server = self.serve(args=["DEBUG"])
        self.dialogue(server, "127.0.0.5", ["EHLO mail.example.org"])
        self.assertTrue(wait_for(lambda: "< QUIT" in server.stdout()))
        out = server.stdout()
        self.assertRegex(out, r"(?m)^<6>\[\d+\] Connected from 127\.0\.0\.5$")
        self.assertRegex(out, r"(?m)^<6>\[\d+\] < EHLO mail\.example\.org$")
        self.assertRegex(out, r"(?m)^<6>\[\d+\] > 250")


if __name__ == "__main__":
    unittest.main()
