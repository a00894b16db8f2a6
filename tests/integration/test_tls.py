"""TLS through the real binary with real clients (Python's ssl and smtplib, openssl s_client,
swaks): STARTTLS and the implicit port, AUTH only inside TLS, input sent in clear behind STARTTLS
never executed, the protocol versions and suites taken and refused, replies and the close notice
to a client that ends its side, and a certificate renewed by SIGHUP."""
import base64
import os
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import unittest

from velmora import Server, free_port, wait_for

BODY = "Subject: over tls\r\n\r\n" + "a line of text that makes the message long enough\r\n" * 3
ENCRYPTION_REQUIRED = (538, b"5.7.11 Encryption required for requested authentication mechanism")


def make_pair(folder, name, serial):
    """A self-signed P-256 certificate for mx.example.test and its key, as name.crt/name.key."""
    crt, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=mx.example.test",
                    "-days", "30", "-set_serial", str(serial), "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    return crt, key


def der(crt):
    with open(crt) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def client_context(maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if maximum is not None:
        ctx.maximum_version = maximum
    return ctx


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


class LineSocket:
    """Reply lines over a plain or TLS socket."""

    def __init__(self, sock):
        self.sock, self.buffer = sock, b""

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def reply(self):
        lines = []
        while not lines or (len(lines[-1]) > 3 and lines[-1][3] == "-"):
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise EOFError("closed; pending %r" % self.buffer)
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line.decode("latin-1"))
        return lines

    def command(self, text):
        self.send(text + "\r\n")
        return self.reply()


class MemoryTlsClient:
    """TLS on memory buffers over a socket, so that the test decides when the close notice and
    the end of file go out, and still reads afterwards."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = client_context().wrap_bio(self.incoming, self.outgoing)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
        self._flush()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if chunk:
            self.incoming.write(chunk)
        else:
            self.incoming.write_eof()

    def send(self, text):
        self.tls.write(text.encode("latin-1"))
        self._flush()

    def close_notify(self, half_close):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()
        if half_close:
            self.sock.shutdown(socket.SHUT_WR)

    def read_to_end(self):
        """The plaintext until the server's close notice; whether that notice came."""
        data = b""
        while True:
            try:
                data += self.tls.read(65536)
            except ssl.SSLWantReadError:
                if self.incoming.eof:
                    return data.decode("latin-1"), False
                self._fill()
            except ssl.SSLZeroReturnError:
                return data.decode("latin-1"), True


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="velmora-tls-")
        cls.first = make_pair(cls.keys, "first", 1001)
        cls.second = make_pair(cls.keys, "second", 1002)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        # The pair in use is a copy, so a test may renew it in place.
        self.crt = os.path.join(self.keys, "%s.crt" % self.id())
        self.key = os.path.join(self.keys, "%s.key" % self.id())
        shutil.copy(self.first[0], self.crt)
        shutil.copy(self.first[1], self.key)
        self.tls_port = free_port()
        ini = ("[SMTP]\r\nOpts=352,5,-,\r\nTrusted=10.0.0.0/8\r\nTlsCertificate=%s\r\n"
               "TlsKey=%s\r\nTlsPort=%d\r\n" % (self.crt, self.key, self.tls_port))
        self.server = Server(demo=True, files={"TAVELKIN.INI": ini}).start()
        self.assertTrue(wait_for(lambda: "Implicit TLS on port %d" % self.tls_port
                                 in self.server.stdout()), self.server.stdout())

    def tearDown(self):
        self.server.cleanup()

    def smtp(self):
        s = smtplib.SMTP("127.0.0.1", self.server.port, timeout=10)
        self.addCleanup(s.close)
        return s

    def implicit(self):
        sock = socket.create_connection(("127.0.0.1", self.tls_port), timeout=10)
        tls = client_context().wrap_socket(sock)
        self.addCleanup(tls.close)
        return tls

    def spooled(self, name):
        return self.server.read("SPOOL.DIR/" + name).decode("latin-1")

    def test_starttls_with_smtplib_then_a_message_and_auth_plain(self):
        s = self.smtp()
        s.ehlo("client.example")
        self.assertTrue(s.has_extn("starttls"))
        self.assertFalse(s.has_extn("auth"))
        # The password never crosses in clear: both mechanisms are refused before TLS.
        self.assertEqual(s.docmd("AUTH", "LOGIN"), ENCRYPTION_REQUIRED)
        self.assertEqual(s.docmd("AUTH", "PLAIN " + b64("\0john\0secret")), ENCRYPTION_REQUIRED)
        self.assertEqual(s.starttls(context=client_context())[0], 220)
        self.assertEqual(s.sock.version(), "TLSv1.3")
        s.ehlo("client.example")
        self.assertFalse(s.has_extn("starttls"))
        self.assertEqual(s.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
        self.assertEqual(s.sendmail("a@example.org", ["john@example.test"], BODY), {})
        self.assertIn("\tby mx.example.test with ESMTPS (TLSv1.3 TLS_", self.spooled("S0000001.IN"))
        self.assertEqual(s.login("john", "secret"), (235, b"Authenticated"))
        self.assertEqual(s.sendmail("", ["john@example.test"], BODY), {})
        self.assertIn("X-Auth-User: john\r\n", self.spooled("S0000002.IN"))
        s.quit()
        out = self.server.stdout()
        self.assertIn("TLSv1.3", out)
        self.assertNotIn(b64("\0john\0secret"), out)
        self.assertIn("TLS=TLSv1.3", self.server.read("SMTP.TXT").decode("latin-1"))

    def test_auth_login_under_tls(self):
        s = self.smtp()
        s.starttls(context=client_context())
        s.ehlo("client.example")
        s.user, s.password = "john", "secret"
        self.assertEqual(s.auth("LOGIN", s.auth_login), (235, b"Authenticated"))
        s.quit()

    def test_input_sent_in_clear_behind_starttls_is_discarded(self):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        self.addCleanup(sock.close)
        c = LineSocket(sock)
        self.assertTrue(c.reply()[0].startswith("220 "))
        self.assertEqual(c.command("EHLO client.example")[-1], "250 SIZE 5242880")
        # An attacker in the path appends commands to the client's STARTTLS packet.
        c.send("STARTTLS\r\nMAIL FROM:<evil@example.org>\r\nRCPT TO:<john@example.test>\r\n")
        self.assertEqual(c.reply(), ["220 Ready to start TLS"])
        self.assertEqual(c.buffer, b"")
        t = LineSocket(client_context().wrap_socket(sock))
        self.assertEqual(t.command("EHLO client.example")[-1], "250 SIZE 5242880")
        # Nothing of the injected transaction exists inside TLS, and replies stay in step.
        self.assertEqual(t.command("RCPT TO:<john@example.test>"), ["503 Bad sequence"])
        self.assertEqual(t.command("NOOP"), ["250 OK"])
        self.assertEqual(t.command("QUIT")[0][:4], "221 ")
        self.assertTrue(wait_for(lambda: "sent in clear behind STARTTLS" in self.server.stdout()))
        self.assertNotIn("evil@example.org", self.server.stdout())

    def test_clear_text_after_the_220_fails_the_handshake(self):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        self.addCleanup(sock.close)
        c = LineSocket(sock)
        c.reply()
        c.command("EHLO client.example")
        self.assertEqual(c.command("STARTTLS"), ["220 Ready to start TLS"])
        c.send("RSET\r\n")
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            client_context().wrap_socket(sock).sendall(b"NOOP\r\n")
        self.assertTrue(wait_for(lambda: "TLS handshake failed" in self.server.stdout()))

    def test_versions_and_suites(self):
        # (s_client options, what the server answers with)
        cases = [
            (["-tls1_3"], "TLSv1.3"),
            (["-tls1_2"], "TLSv1.2"),
            (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], None),
            # A TLS 1.2 suite without AEAD is refused.
            (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"], None),
        ]
        for options, version in cases:
            with self.subTest(options=options):
                run = subprocess.run(
                    ["openssl", "s_client", "-starttls", "smtp", "-connect",
                     "127.0.0.1:%d" % self.server.port, "-brief", "-crlf", "-ign_eof"] + options,
                    input=b"EHLO client.example\nQUIT\n", capture_output=True, timeout=30)
                out = (run.stdout + run.stderr).decode("latin-1")
                if version is None:
                    self.assertNotEqual(run.returncode, 0, out)
                    self.assertNotIn("250-AUTH PLAIN LOGIN", out)
                    continue
                self.assertEqual(run.returncode, 0, out)
                self.assertIn("Protocol version: " + version, out)
                self.assertIn("250-AUTH PLAIN LOGIN", out)
                self.assertIn("221 ", out)
                if version == "TLSv1.2":
                    self.assertRegex(out, r"Ciphersuite: ECDHE-ECDSA-(AES\d+-GCM|CHACHA20)")
        log = self.server.stdout()
        self.assertEqual(log.count("TLS handshake failed"), 2, log)
        self.assertIn("TLS handshake failed: unsupported protocol", log)

    def test_swaks_delivers_with_starttls_and_auth_plain(self):
        run = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.server.port), "--tls",
             "--ehlo", "client.example", "--from", "a@example.org", "--to", "john@example.test",
             "--auth", "PLAIN", "--auth-user", "john", "--auth-password", "secret",
             "--body", "over swaks"], capture_output=True, timeout=60)
        out = run.stdout.decode("latin-1")
        self.assertEqual(run.returncode, 0, out + run.stderr.decode("latin-1"))
        self.assertIn("TLS started", out)
        self.assertIn("<~  235 Authenticated", out)
        self.assertIn("<~  250 Accepted", out)
        self.assertIn("X-Auth-User: john\r\n", self.spooled("S0000001.IN"))

    def test_implicit_port_speaks_tls_from_the_greeting(self):
        s = smtplib.SMTP_SSL("127.0.0.1", self.tls_port, timeout=10, context=client_context())
        self.addCleanup(s.close)
        self.assertEqual(s.sock.version(), "TLSv1.3")
        s.ehlo("client.example")
        self.assertFalse(s.has_extn("starttls"))
        self.assertEqual(s.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
        self.assertEqual(s.docmd("STARTTLS"), (503, b"TLS already active"))
        self.assertEqual(s.sendmail("a@example.org", ["john@example.test"], BODY), {})
        self.assertIn("with ESMTPS (TLSv1.3 ", self.spooled("S0000001.IN"))
        self.assertEqual(s.login("john", "secret"), (235, b"Authenticated"))
        s.quit()
        # A client speaking clear text to the implicit port gets no greeting and is closed.
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as plain:
            plain.sendall(b"EHLO client.example\r\n")
            got = b""
            while True:
                chunk = plain.recv(4096)
                if not chunk:
                    break
                got += chunk
            self.assertNotIn(b"220", got)

    def test_a_client_ending_its_side_still_gets_every_reply_and_the_close_notice(self):
        # (the implicit port or STARTTLS, whether the end of file follows the close notice)
        cases = [(self.tls_port, True), (None, True), (self.tls_port, False)]
        for port, half_close in cases:
            with self.subTest(implicit=port is not None, half_close=half_close):
                sock = socket.create_connection(("127.0.0.1", port or self.server.port), timeout=10)
                self.addCleanup(sock.close)
                if port is None:
                    c = LineSocket(sock)
                    c.reply()
                    c.command("EHLO client.example")
                    self.assertEqual(c.command("STARTTLS"), ["220 Ready to start TLS"])
                t = MemoryTlsClient(sock)
                t.send("EHLO client.example\r\nMAIL FROM:<a@example.org>\r\n"
                       "RCPT TO:<john@example.test>\r\nDATA\r\n")
                t.send(BODY + ".\r\nQUIT\r\n")
                t.close_notify(half_close)
                text, notified = t.read_to_end()
                self.assertTrue(notified, text)
                self.assertTrue(text.endswith("354 OK End with <CRLF>.<CRLF>\r\n250 Accepted\r\n"
                                              "221 mx.example.test Goodbye\r\n"), text)
        self.assertEqual(len(self.server.spool()), 3)

    def test_sighup_loads_a_renewed_pair_and_keeps_it_when_the_next_is_broken(self):
        before = self.implicit()
        self.assertEqual(before.getpeercert(binary_form=True), der(self.first[0]))
        shutil.copy(self.second[0], self.crt)
        shutil.copy(self.second[1], self.key)
        self.server.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(
            lambda: self.implicit().getpeercert(binary_form=True) == der(self.second[0])))
        # STARTTLS serves the same pair; the session begun before the reload goes on.
        s = self.smtp()
        s.starttls(context=client_context())
        self.assertEqual(s.sock.getpeercert(binary_form=True), der(self.second[0]))
        c = LineSocket(before)
        self.assertTrue(c.reply()[0].startswith("220 "))
        self.assertEqual(c.command("NOOP"), ["250 OK"])

        # A key that does not belong to the certificate: the error is logged, the pair stays.
        shutil.copy(self.first[1], self.key)
        self.server.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "the certificate in use stays" in
                                 self.server.stdout() + self.server.stderr()))
        self.assertEqual(self.implicit().getpeercert(binary_form=True), der(self.second[0]))


if __name__ == "__main__":
    unittest.main()
