"""Clients behind a TCP proxy that names them with a PROXY header: a real haproxy with
send-proxy-v2 in front of the real binary, the text form over a raw socket, and the connections
that must be closed (no header, a broken one, or one from an address that is no listed proxy)."""
import os
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import unittest

from velmora import Client, Server, TAVELKIN_INI, free_port, wait_for

# The proxy connects from its own loop-back address; clients from others.
PROXY = "127.0.0.2"
BODY = "Subject: a message\r\n\r\n" + "a line of text long enough\r\n" * 4
PROXY_INI = TAVELKIN_INI + "ProxyFrom=10.9.9.9 " + PROXY + "\r\n"


def raw_from(server, source, header=b""):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", server.port))
    s.settimeout(10)
    if header:
        s.sendall(header)
    c = Client.__new__(Client)
    c.sock, c.buffer = s, b""
    return c


def text_header(client, port=40000):
    return ("PROXY TCP4 %s 127.0.0.1 %d 25\r\n" % (client, port)).encode()


def closed_without_reply(c, timeout=10):
    return c.closed(timeout) and c.buffer == b""


def log_text(server):
    path = server.path("SMTP.TXT")
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class ProxyHeaderTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(files={"TAVELKIN.INI": PROXY_INI}).start()

    def tearDown(self):
        self.server.cleanup()

    def test_text_header_names_the_client_for_every_defence(self):
        # Five sessions from one client behind the proxy: the sixth of that client is refused,
        # while another client behind the same proxy is served.
        first = [raw_from(self.server, PROXY, text_header("192.0.2.7", 40000 + i)) for i in range(5)]
        for c in first:
            self.assertTrue(c.line().startswith("220 "))
        # Bytes sent right behind the header reach the session.
        other = raw_from(self.server, PROXY, text_header("192.0.2.8") + b"HELO c\r\n")
        self.assertTrue(other.line().startswith("220 "))
        self.assertTrue(other.line().startswith("250 "))
        sixth = raw_from(self.server, PROXY, text_header("192.0.2.7"))
        self.assertEqual(sixth.line(), "421 Too many connections")
        # The loop-back proxy is trusted by default; the client it names is not, so relaying is
        # refused to it.
        self.assertTrue(other.command("MAIL FROM:<a@example.org>")[0].startswith("250 "))
        self.assertTrue(other.command("RCPT TO:<x@elsewhere.example>")[0].startswith("5"))
        self.assertTrue(wait_for(lambda: "Connected from 192.0.2.8" in self.server.stdout()))
        self.assertNotIn("Connected from " + PROXY, self.server.stdout())
        for s in first + [other, sixth]:
            s.close()

    def test_connections_that_are_closed(self):
        cases = [
            ("no header from the proxy", PROXY, b"EHLO x\r\n", "closed: no PROXY header"),
            ("header cut by an early end of line", PROXY, b"PROXY TCP4 192.0.2.7\r\n",
             "closed: PROXY header not of the form"),
            ("binary header of another version",
             PROXY, b"\r\n\r\n\x00\r\nQUIT\n\x11\x11\x00\x0c" + b"\x00" * 12,
             "closed: PROXY header of an unknown version"),
            ("IPv6 client", PROXY, b"PROXY TCP6 2001:db8::1 2001:db8::2 1 25\r\n",
             "closed: PROXY header names an IPv6 client"),
        ]
        for name, source, sent, logged in cases:
            with self.subTest(name):
                s = raw_from(self.server, source, sent)
                self.assertTrue(closed_without_reply(s))
                s.close()
                self.assertTrue(wait_for(lambda: "Connection from proxy %s %s" % (source, logged)
                                         in self.server.stdout()), self.server.stdout())

    def test_a_header_from_anyone_else_closes_after_the_greeting(self):
        s = raw_from(self.server, "127.0.0.4")
        self.assertTrue(s.line().startswith("220 "))
        s.send(text_header("192.0.2.7"))
        self.assertTrue(closed_without_reply(s))
        s.close()
        self.assertTrue(wait_for(
            lambda: "Connection from 127.0.0.4 closed: a PROXY header from an address not in "
                    "ProxyFrom" in self.server.stdout()))
        # A client that only looks like one at first is served as before.
        c = raw_from(self.server, "127.0.0.4")
        self.assertTrue(c.line().startswith("220 "))
        c.send(b"PRO")
        c.send(b"XIMITY\r\n")
        self.assertTrue(c.line().startswith("5"))
        c.close()

    def test_a_proxy_that_sends_nothing_is_dropped_after_a_while(self):
        s = raw_from(self.server, PROXY, b"PROXY TCP4 192.0")  # and no more
        self.assertTrue(closed_without_reply(s, timeout=20))
        s.close()
        self.assertTrue(wait_for(
            lambda: "Connection from proxy %s closed: no PROXY header within 5 s" % PROXY
            in self.server.stdout()))


class ProxyBeforeImplicitTlsTest(unittest.TestCase):
    """A balancer passing TLS through to the implicit-TLS port sends its header in clear first."""

    def setUp(self):
        keys = tempfile.mkdtemp(prefix="velmora-proxy-tls-")
        self.addCleanup(shutil.rmtree, keys, True)
        crt, key = os.path.join(keys, "mx.crt"), os.path.join(keys, "mx.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=mx.example.test",
                        "-days", "30", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        self.tls_port = free_port()
        ini = PROXY_INI + "TlsCertificate=%s\r\nTlsKey=%s\r\nTlsPort=%d\r\n" % (
            crt, key, self.tls_port)
        self.server = Server(files={"TAVELKIN.INI": ini}).start()
        self.addCleanup(self.server.cleanup)
        self.assertTrue(wait_for(lambda: "Implicit TLS on port %d" % self.tls_port
                                 in self.server.stdout()), self.server.stdout())

    def test_header_then_handshake(self):
        sock = socket.socket()
        sock.bind((PROXY, 0))
        sock.connect(("127.0.0.1", self.tls_port))
        sock.settimeout(10)
        sock.sendall(text_header("192.0.2.9"))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        tls = ctx.wrap_socket(sock)
        self.addCleanup(tls.close)
        c = Client.__new__(Client)
        c.sock, c.buffer = tls, b""
        self.assertTrue(c.line().startswith("220 "))
        self.assertEqual(c.command("QUIT")[0][:4], "221 ")
        self.assertTrue(wait_for(lambda: "Connected from 192.0.2.9" in self.server.stdout()))


@unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
class BehindHaproxyTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(files={"TAVELKIN.INI": PROXY_INI}).start()
        self.front = free_port()
        self.config = os.path.join(self.server.root, "haproxy.cfg")
        with open(self.config, "w") as f:
            f.write("""global
    maxconn 100
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend smtp
    bind 127.0.0.1:%d
    default_backend mx
backend mx
    server mx1 127.0.0.1:%d send-proxy-v2 source %s
""" % (self.front, self.server.port, PROXY))
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", self.config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertTrue(wait_for(self.front_open), "haproxy did not start listening")

    def front_open(self):
        with open("/proc/net/tcp") as f:
            return any(line.split()[3] == "0A" and int(line.split()[1].split(":")[1], 16) ==
                       self.front for line in f.readlines()[1:])

    def tearDown(self):
        self.haproxy.terminate()
        self.haproxy.wait(10)
        self.haproxy.stderr.close()
        self.server.cleanup()

    def test_the_clients_own_address_is_logged_and_traced(self):
        client = "127.0.0.3"
        with smtplib.SMTP("127.0.0.1", self.front, source_address=(client, 0), timeout=10) as c:
            c.ehlo("client.example")
            c.sendmail("a@example.org", ["user@example.test"], BODY)
        self.assertTrue(wait_for(lambda: "250 Accepted" in log_text(self.server)))
        log = log_text(self.server)
        self.assertIn("Connected from " + client, self.server.stdout())
        self.assertNotIn(PROXY, log + self.server.stdout())
        outcome = [line for line in log.splitlines() if "250 Accepted" in line]
        self.assertEqual(len(outcome), 1)
        self.assertIn(client, outcome[0])
        spooled = [name for name in self.server.spool() if not name.endswith(".$$$")]
        self.assertEqual(len(spooled), 1)
        self.assertIn(b"Received: from [%s]" % client.encode(), self.server.read(
            os.path.join("SPOOL.DIR", spooled[0])))


if __name__ == "__main__":
    unittest.main()
