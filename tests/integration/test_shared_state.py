"""Two server processes sharing their learned state through a real redis-server: greylist
entries, DoS strikes and blocks, block-list answers; and what happens when Redis goes away."""
import shutil
import subprocess
import time
import unittest

from redis_store import Redis
from test_dnsbl import CLIENT_NAME, ZONE, DnsResponder
from test_metrics import curl, sample
from velmora import GATEWAY_INI, Server, free_port, wait_for

UNTRUSTED = "Trusted=192.168.0.0/16\r\n"
GATEWAY = GATEWAY_INI + "DoSPolicyInform=admin@example.test\r\n"
# Log level All (96) with greylisting (8) and the DoS check (16).
GREY_DOS = 96 + 8 + 16


def ini(redis, opts=GREY_DOS, extra=""):
    return "[SMTP]\r\nOpts=%d,5,-,\r\n%sSharedState=%s\r\n%s" % (opts, UNTRUSTED, redis.url(),
                                                                   extra)


def session(server, helo="client.example", sender="alice@example.org"):
    c = server.connect()
    assert c.reply()[0].startswith("220 ")
    assert c.command("EHLO " + helo)[-1].startswith("250 ")
    return c, c.command("MAIL FROM:<%s>" % sender)


def quit(client):
    client.command("QUIT")
    client.close()


def strike(server, count, helo="mx.spammer.example"):
    """count refused recipients in one session, each a strike."""
    c, reply = session(server, helo=helo)
    assert reply == ["250 OK"], reply
    for i in range(count):
        assert c.command("RCPT TO:<x%d@foreign.example>" % i) == ["550 Relaying denied"], i
    return c


class Fleet(unittest.TestCase):
    """A Redis and two servers that share it."""

    def start_fleet(self, opts=GREY_DOS, extra="", args=((), ())):
        self.redis = Redis().start()
        self.addCleanup(self.redis.cleanup)
        self.servers = []
        for own in args:
            server = Server(files={"TAVELKIN.INI": ini(self.redis, opts, extra),
                                   "GATEWAY.INI": GATEWAY}, args=own)
            self.addCleanup(server.cleanup)
            server.start()
            self.assertTrue(wait_for(lambda: "Shared state redis://" in server.stdout()))
            self.servers.append(server)
        return self.servers


class SharedGreylistTest(Fleet):
    def test_a_combination_deferred_at_one_server_passes_at_the_other(self):
        a, b = self.start_fleet()
        c, _ = session(a)
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
        quit(c)
        # One key, pending with the hour stamp and the aging's lifetime (under 12 hours).
        [key] = self.redis.keys("velmora:grey:*")
        self.assertNotEqual(self.redis.cli("GET", key), "0")
        self.assertTrue(0 < int(self.redis.cli("TTL", key)) <= 12 * 3600)

        c, _ = session(b)
        self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
        # A combination new to the fleet is still deferred at the second server.
        self.assertEqual(c.command("RCPT TO:<sales@example.test>"), ["451 Try again later"])
        quit(c)
        # Confirmed now, and kept for weeks rather than hours.
        self.assertEqual(self.redis.cli("GET", key), "0")
        self.assertGreater(int(self.redis.cli("TTL", key)), 12 * 3600)
        c, _ = session(a)
        self.assertEqual(c.command("RCPT TO:<sales@example.test>"), ["250 OK"])
        quit(c)

        # The local tables learned as well: the state files still carry every combination.
        for server in (a, b):
            self.assertEqual(server.stop(), 0)
            self.assertEqual(len(server.read("SMTP.GRY")), 8)


class SharedDosTest(Fleet):
    def test_a_block_at_one_server_refuses_at_the_other_with_one_notice(self):
        a, b = self.start_fleet()
        c = strike(a, 9)
        self.assertEqual(c.command("RCPT TO:<y@foreign.example>"), ["421 IP temporarily blocked"])
        self.assertTrue(c.closed())
        c.close()
        self.assertTrue(wait_for(lambda: self.redis.cli("GET", "velmora:dos:block:127.0.0.1")))

        c, reply = session(b)
        self.assertEqual(reply, ["550 IP temporarily blocked"])
        quit(c)
        c, reply = session(a)
        self.assertEqual(reply, ["550 IP temporarily blocked"])
        quit(c)
        # The notice is the blocking server's alone.
        self.assertEqual(b.spool(), [])
        self.assertEqual(a.spool(), ["S0000001.IN"])

    def test_strikes_at_both_servers_count_together(self):
        a, b = self.start_fleet()
        quit(strike(a, 5))
        quit(strike(b, 4))
        self.assertTrue(wait_for(lambda: self.redis.cli("GET", "velmora:dos:block:127.0.0.1")))
        for server in (b, a):
            c, reply = session(server)
            self.assertEqual(reply, ["550 IP temporarily blocked"])
            quit(c)
        # Exactly one notice in the fleet, from the first server the client came back to.
        self.assertEqual((len(b.spool()), len(a.spool())), (1, 0))

    def test_a_block_gone_from_the_store_frees_the_client_where_it_was_learned(self):
        a, b = self.start_fleet()
        c = strike(a, 9)
        quit(c)
        c, reply = session(b)
        self.assertEqual(reply, ["550 IP temporarily blocked"])
        quit(c)
        # As the dialog's Remove at a leaves it (or the block's expiry): b learned the block from
        # the fleet and lets it go with the fleet.
        self.redis.cli("DEL", "velmora:dos:block:127.0.0.1", "velmora:dos:strikes:127.0.0.1")
        c, reply = session(b)
        self.assertEqual(reply, ["250 OK"])
        quit(c)


class SharedBlockListTest(Fleet):
    def test_an_answer_cached_at_one_server_answers_at_the_other(self):
        listing = DnsResponder([CLIENT_NAME])
        self.addCleanup(listing.close)
        # The second server's list would say nothing: what it refuses, the fleet told it.
        quiet = DnsResponder([])
        self.addCleanup(quiet.close)
        a, b = self.start_fleet(96, "RBL=%s\r\n" % ZONE,
                                args=(["--dns-server", listing.address()],
                                      ["--dns-server", quiet.address()]))
        c, reply = session(a)
        self.assertEqual(reply, ["550 IP blacklisted in " + ZONE])
        quit(c)
        key = "velmora:rbl:listed:%s:127.0.0.1" % ZONE
        self.assertTrue(wait_for(lambda: self.redis.cli("EXISTS", key) == "1"))
        self.assertTrue(0 < int(self.redis.cli("TTL", key)) <= 2 * 86400)
        c, reply = session(b)
        self.assertEqual(reply, ["550 IP blacklisted in " + ZONE])
        quit(c)
        self.assertEqual(quiet.names, [])


class RedisAwayTest(Fleet):
    def timed_rcpt(self, server, recipient):
        c, reply = session(server)
        self.assertEqual(reply, ["250 OK"])
        start = time.monotonic()
        answer = c.command("RCPT TO:<%s>" % recipient)
        took = time.monotonic() - start
        quit(c)
        return answer, took

    def test_killed_redis_leaves_the_local_tables_answering_and_is_logged_once(self):
        a, b = self.start_fleet()
        self.redis.kill()
        for i in range(4):
            for server in (a, b):
                answer, took = self.timed_rcpt(server, "k%d@example.test" % i)
                self.assertEqual(answer, ["451 Try again later"])
                self.assertLess(took, 2.0)
        # Each server's own table answers while Redis is away.
        for server in (a, b):
            answer, took = self.timed_rcpt(server, "k0@example.test")
            self.assertEqual(answer, ["250 OK"])
            self.assertLess(took, 2.0)
            self.assertEqual(server.stdout().count("away ("), 1, server.stdout())

        # Back on the same port: each server says so once and shares again.
        self.redis.start()
        for server in (a, b):
            self.assertTrue(wait_for(lambda: "answers again" in server.stdout()))
        answer, _ = self.timed_rcpt(a, "back@example.test")
        self.assertEqual(answer, ["451 Try again later"])
        answer, _ = self.timed_rcpt(b, "back@example.test")
        self.assertEqual(answer, ["250 OK"])
        for server in (a, b):
            self.assertEqual(server.stdout().count("away ("), 1)
            self.assertEqual(server.stdout().count("answers again"), 1)

    def test_a_stalled_redis_holds_no_session_beyond_the_bound(self):
        a, _ = self.start_fleet()
        self.redis.pause()
        answers = [self.timed_rcpt(a, "s%d@example.test" % i) for i in range(3)]
        self.assertEqual([answer for answer, _ in answers], [["451 Try again later"]] * 3)
        # The first question waits out the bound; the store is left alone after that.
        self.assertLess(max(took for _, took in answers), 1.0)
        self.assertEqual(a.stdout().count("away (no answer within 150 ms)"), 1)
        self.redis.resume()
        self.assertTrue(wait_for(lambda: "answers again" in a.stdout()))


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class SharedStateGaugeTest(Fleet):
    def test_the_metrics_gauge_follows_the_store(self):
        port = free_port()
        a, = self.start_fleet(extra="MetricsListen=127.0.0.1:%d\r\n" % port, args=((),))

        def up():
            status, body = curl(port, "/metrics")
            return sample(body, "velmora_smtp_shared_state_up") if status == 200 else None

        self.assertTrue(wait_for(lambda: up() == 1))
        self.redis.kill()
        self.assertTrue(wait_for(lambda: up() == 0))
        self.redis.start()
        self.assertTrue(wait_for(lambda: up() == 1))


class SharedStateSettingTest(unittest.TestCase):
    def test_check_and_start_up_judge_the_key(self):
        redis = Redis()
        self.addCleanup(redis.cleanup)
        cases = [
            ("redis://127.0.0.1:%d/0" % redis.port, None, "does not answer"),
            ("redis://127.0.0.1:99999/0", 78, "SharedState=redis://127.0.0.1:99999/0: the port"),
            ("memcached://127.0.0.1", 78, "neither redis://HOST:PORT/DB nor unix:PATH"),
        ]
        for text, status, message in cases:
            with self.subTest(text=text):
                server = Server(files={"TAVELKIN.INI": "[SMTP]\r\nSharedState=%s\r\n" % text})
                self.addCleanup(server.cleanup)
                check = subprocess.run(server.command() + ["--check"], capture_output=True,
                                       timeout=30)
                self.assertIn(message, check.stdout.decode("latin-1"))
                self.assertEqual(check.returncode, 1 if status else 0)
                if status is None:
                    # A store that is away is no reason not to start.
                    server.start()
                    self.assertTrue(wait_for(lambda: "away (" in server.stdout()))
                else:
                    server.start(wait=False)
                    self.assertEqual(server.proc.wait(30), status)
                    self.assertIn(message, server.stderr())


if __name__ == "__main__":
    unittest.main()
