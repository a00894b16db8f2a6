import os
import signal
import smtplib
import socket
import unittest

from velmora import TAVELKIN_INI, Client, Server, half_received, wait_for


class ConnectionTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.cleanup()

    def test_greeting_and_quit(self):
        c = self.server.connect()
        self.assertEqual(c.reply(), ["220 mx.example.test Velmora-SMTP 1.60"])
        self.assertEqual(c.command("QUIT"), ["221 mx.example.test Goodbye"])
        self.assertTrue(c.closed())

    def test_sixth_connection_from_one_address_is_refused(self):
        clients = [self.server.connect() for _ in range(5)]
        for c in clients:
            self.assertEqual(c.reply()[0][:4], "220 ")
        sixth = self.server.connect()
        self.assertEqual(sixth.reply(), ["421 Too many connections"])
        self.assertTrue(sixth.closed())
        # One of the five leaves: a new one is served again.
        clients[0].command("QUIT")
        self.assertTrue(clients[0].closed())
        again = self.server.connect()
        self.assertEqual(again.reply()[0][:4], "220 ")

    def test_disconnect_is_logged(self):
        c = self.server.connect()
        c.reply()
        c.close()
        self.assertTrue(wait_for(lambda: "421 Unexpected disconnect" in self.server.stdout()))

    def test_web_request_is_refused(self):
        c = self.server.connect()
        c.reply()
        self.assertEqual(c.command("GET / HTTP/1.0"), ["421 GET not supported"])
        self.assertTrue(c.closed())

    def test_overlong_line_without_crlf_closes_without_reply(self):
        c = self.server.connect()
        c.reply()
        try:
            c.send(b"x" * 70000)
            c.send(b"y" * 9000)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(c.closed())
        self.assertEqual(c.buffer, b"")
        self.assertTrue(wait_for(lambda: "Disconnected" in self.server.stdout()))

    def test_three_errors_end_the_session(self):
        c = self.server.connect()
        c.reply()
        self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
        self.assertEqual(c.command("BAR"), ["500 Syntax error: BAR"])
        self.assertEqual(c.command("BAZ"), ["421 Too many errors"])
        self.assertTrue(c.closed())


class ManyConnectionsTest(unittest.TestCase):
    def test_connection_beyond_31_is_refused(self):
        # Everything from 127.0.0.0/8 is trusted by default; the per-address limit counts the
        # exact address, so spread the clients over loopback addresses. Without the stress
        # rules, which would give the extra client an idle client's slot.
        server = Server(files={"TAVELKIN.INI": TAVELKIN_INI + "StressMode=0\r\n"}).start()
        try:
            clients = []
            for i in range(31):
                s = socket.socket()
                s.bind(("127.0.0.%d" % (10 + i // 4), 0))
                s.connect(("127.0.0.1", server.port))
                c = Client.__new__(Client)
                c.sock, c.buffer = s, b""
                c.sock.settimeout(10)
                self.assertEqual(c.reply()[0][:4], "220 ")
                clients.append(c)
            extra = server.connect()
            self.assertEqual(extra.reply(), ["421 Too many connections"])
            self.assertTrue(extra.closed())
        finally:
            server.cleanup()


class LifecycleTest(unittest.TestCase):
    def test_sigterm_ends_with_status_zero_and_deletes_half_received_message(self):
        server = Server().start()
        try:
            c = half_received(server)
            self.assertEqual(server.stop(signal.SIGTERM), 0)
            self.assertEqual(server.spool(), [])
            self.assertIn("Stats=", server.read("TAVELKIN.INI").decode("latin-1"))
        finally:
            server.cleanup()

    def test_second_copy_hands_over_and_exits_zero(self):
        first = Server().start()
        try:
            second = Server(folder=None, run_folder=first.run_folder)
            second.folder = first.folder
            second.start(wait=False)
            self.assertEqual(second.proc.wait(20), 0)
            # The first copy still serves.
            c = first.connect()
            self.assertEqual(c.reply()[0][:4], "220 ")
            second.cleanup()
        finally:
            first.cleanup()

    def test_port_in_use_runs_on_with_the_port_error(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        server = Server(port=port)
        try:
            server.start(wait=False)
            self.assertTrue(wait_for(lambda: "Error opening port %d (potential conflict)" % port
                                     in server.stdout()))
            self.assertIsNone(server.proc.poll())
            self.assertEqual(server.stop(), 0)
        finally:
            blocker.close()
            server.cleanup()

    def test_bad_transfer_dir_is_a_configuration_error(self):
        server = Server(files={"VELMORA.INI": "[COMMON]\r\nBaseTransferDir=/srv/x\r\n"})
        try:
            server.start(wait=False)
            self.assertNotEqual(server.proc.wait(20), 0)
            self.assertIn("Gateway configuration error", server.stderr())
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
