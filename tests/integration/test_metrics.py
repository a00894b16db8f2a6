"""The metrics endpoint of the real binary: what curl and promtool make of /metrics, the health
check as the spool comes and goes, and the requests it refuses."""
import os
import shutil
import smtplib
import socket
import subprocess
import time
import unittest

from velmora import Server, TAVELKIN_INI, free_port, wait_for

BODY = "Subject: a message\r\n\r\n" + "a line of text long enough\r\n" * 4


def curl(port, path, *extra):
    """(status, body) of one request; status 0 when nothing answered."""
    result = subprocess.run(["curl", "-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}"] +
                            list(extra) + ["http://127.0.0.1:%d%s" % (port, path)],
                            capture_output=True)
    body, _, status = result.stdout.decode("utf-8").rpartition("\n")
    return int(status or 0), body


def sample(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        ini = TAVELKIN_INI + "MetricsListen=127.0.0.1:%d\r\n" % self.port
        self.server = Server(files={"TAVELKIN.INI": ini}).start()
        self.assertTrue(wait_for(lambda: curl(self.port, "/healthz")[0] == 200))

    def tearDown(self):
        self.server.cleanup()

    def metrics(self):
        status, body = curl(self.port, "/metrics")
        self.assertEqual(status, 200)
        return body

    def test_scrape_counts_sessions_messages_and_refusals(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=10) as c:
            c.sendmail("a@example.org", ["user@example.test"], BODY)
            self.assertTrue(wait_for(
                lambda: sample(self.metrics(), "velmora_smtp_sessions_active") == 1))
        web = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        web.recv(512)
        web.sendall(b"GET / HTTP/1.0\r\n")
        web.recv(512)
        web.close()
        self.assertTrue(wait_for(lambda: sample(self.metrics(), "velmora_smtp_sessions_active") == 0))
        text = self.metrics()
        self.assertEqual(sample(text, "velmora_smtp_messages_accepted_total"), 1)
        self.assertEqual(sample(text, "velmora_smtp_recipients_accepted_total"), 1)
        self.assertEqual(sample(text, 'velmora_smtp_refusals_total{reason="http_request"}'), 1)
        self.assertEqual(sample(text, 'velmora_smtp_refusals_total{reason="greylisted"}'), 0)
        self.assertEqual(sample(text, "velmora_smtp_dot_to_accepted_seconds_count"), 1)
        self.assertEqual(sample(text, 'velmora_smtp_dot_to_accepted_seconds_bucket{le="+Inf"}'), 1)
        self.assertEqual(sample(text, "velmora_smtp_shared_state_up"), 1)
        for gauge in ("velmora_smtp_greylist_entries", "velmora_smtp_dnsbl_cache_entries"):
            self.assertEqual(sample(text, gauge), 0, gauge)

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
    def test_promtool_accepts_the_scrape(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=10) as c:
            c.sendmail("a@example.org", ["user@example.test"], BODY)
        check = subprocess.run(["promtool", "check", "metrics"], input=self.metrics().encode(),
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_health_follows_the_spool(self):
        spool = self.server.path("SPOOL.DIR")
        os.rename(spool, spool + ".away")
        self.assertEqual(curl(self.port, "/healthz")[0], 503)
        os.rename(spool + ".away", spool)
        self.assertEqual(curl(self.port, "/healthz"), (200, "ok\n"))

    @unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
    def test_haproxy_takes_the_server_out_and_back_by_the_health_check(self):
        config = os.path.join(self.server.root, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("""defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend smtp
    bind 127.0.0.1:%d
    default_backend mx
backend mx
    option httpchk GET /healthz
    server mx1 127.0.0.1:%d check port %d inter 200 fall 1 rise 1
""" % (free_port(), self.server.port, self.port))
        log_path = os.path.join(self.server.root, "haproxy.log")
        with open(log_path, "wb") as log:
            haproxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=log,
                                       stderr=subprocess.STDOUT)
        self.addCleanup(haproxy.wait, 10)
        self.addCleanup(haproxy.terminate)

        def logged(text):
            with open(log_path, "rb") as f:
                return text in f.read().decode("latin-1")

        spool = self.server.path("SPOOL.DIR")
        os.rename(spool, spool + ".away")
        self.assertTrue(wait_for(lambda: logged("mx1 is DOWN, reason: Layer7 wrong status, code: 503")))
        os.rename(spool + ".away", spool)
        self.assertTrue(wait_for(lambda: logged("mx1 is UP, reason: Layer7 check passed, code: 200")))

    def test_other_requests_are_refused(self):
        cases = [
            ("/", (), 404),
            ("/metrics/x", (), 404),
            ("/metrics", ("-X", "POST", "-d", "x"), 405),
            ("/healthz", ("-I",), 405),  # HEAD
            ("/metrics", ("-H", "X-Big: " + "y" * 5000), 400),
        ]
        for path, extra, status in cases:
            with self.subTest(path=path, extra=extra):
                self.assertEqual(curl(self.port, path, *extra)[0], status)

    def test_a_silent_client_is_answered_and_dropped(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        s.sendall(b"GET /metrics HTTP/1.1\r\n")  # and never the end of the head
        started = time.monotonic()
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)
        self.assertLess(time.monotonic() - started, 15)
