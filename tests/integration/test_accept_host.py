"""Start-up, configuration sources, logging channels and the orderly end, on the real binary."""
import os
import re
import shutil
import signal
import socket
import struct
import time
import unittest

from velmora import GATEWAY_INI, Client, Server, endpoint, greeted, wait_for

UNTRUSTED = "[SMTP]\r\nOpts=96,5,-,\r\nTrusted=10.0.0.0/8\r\n"
BODY = "Subject: test\r\n\r\n" + "a line of text that makes the message long enough\r\n" * 3
REGISTRY_KEY = "[HKEY_CURRENT_USER\\SOFTWARE\\Tavelkin\\Velmora]\r\n"
DATE = r"\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d "


def transfer_dir_value(folder):
    return "%s|%d" % (folder, 65535 - sum(folder.encode("latin-1")))


def deliver(server, recipient="postmaster", client=None):
    c = client or greeted(server)
    for line in ("MAIL FROM:<a@example.org>", "RCPT TO:<%s>" % recipient, "DATA"):
        c.command(line)
    c.send(BODY + ".\r\n")
    return c, c.reply()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode("latin-1"))


def read_text(server, name):
    try:
        return server.read(name).decode("latin-1")
    except FileNotFoundError:
        return ""


class FoldersTest(unittest.TestCase):
    """Where the spool lies, from VELMORA.INI, the registry, WIN.INI and NONET."""

    def case(self, velmora=None, registry=None, win_ini=None, args=()):
        server = Server(args=list(args))
        transfer = os.path.join(server.root, "transfer")
        os.makedirs(os.path.join(transfer, "SPOOL.DIR"))
        fill = lambda text: text.replace("{T}", transfer)
        if velmora is not None:
            write(server.path("VELMORA.INI"), "[COMMON]\r\n" + fill(velmora))
        if registry is not None:
            write(os.path.join(server.root, "registry.ini"), REGISTRY_KEY + fill(registry))
            server.args += ["--registry", os.path.join(server.root, "registry.ini")]
        if win_ini is not None:
            write(os.path.join(server.windows, "WIN.INI"), "[Velmora]\r\n" + fill(win_ini))
        return server, transfer

    def test_spool_folder(self):
        t = "{T}"
        cases = [
            ("nothing configured", {}, "program"),
            ("AS_PATH in the registry", {"registry": "AS_PATH=" + t}, "transfer"),
            ("AS_PATH in WIN.INI", {"win_ini": "AS_PATH=" + t}, "transfer"),
            ("expandable registry value", {"registry": "AS_PATH=expand:/nowhere", "win_ini": "AS_PATH=" + t},
             "transfer"),
            ("empty registry value", {"registry": "AS_PATH=", "win_ini": "AS_PATH=" + t}, "transfer"),
            ("VELMORA.INI hides AS_PATH", {"velmora": "BaseTransferDir=\r\n", "registry": "AS_PATH=" + t},
             "program"),
            ("NONET", {"registry": "AS_PATH=" + t, "args": ["nonet"]}, "program"),
        ]
        for name, kw, where in cases:
            with self.subTest(name):
                server, transfer = self.case(**kw)
                self.assert_spooled_in(server, transfer, where)

    def assert_spooled_in(self, server, transfer, where):
        """A delivered message lands in the program folder's or the transfer folder's spool."""
        try:
            server.start()
            _, reply = deliver(server)
            self.assertEqual(reply, ["250 Accepted"])
            folder = server.folder if where == "program" else transfer
            self.assertEqual(os.listdir(os.path.join(folder, "SPOOL.DIR")), ["S0000001.IN"])
        finally:
            server.cleanup()

    def test_checked_transfer_folder(self):
        for args, where in (([], "transfer"), (["NONET"], "program")):
            with self.subTest(args=args):
                server, transfer = self.case(args=args)
                write(server.path("VELMORA.INI"), "[COMMON]\r\nBaseTransferDir=%s\r\n"
                      % transfer_dir_value(transfer))
                self.assert_spooled_in(server, transfer, where)

    def test_bad_transfer_folder_stops_start_up(self):
        good = transfer_dir_value("/srv/transfer")
        cases = [("no bar", "/srv/transfer", []),
                 ("wrong number", good + "1", []),
                 ("wrong number with NONET", good[:-1] + str(int(good[-1]) ^ 1), ["NONET"])]
        for name, value, args in cases:
            with self.subTest(name):
                server = Server(args=args, files={"VELMORA.INI": "[COMMON]\r\nBaseTransferDir=%s\r\n" % value})
                try:
                    server.start(wait=False)
                    self.assertNotEqual(server.proc.wait(20), 0)
                    self.assertIn("Gateway configuration error", server.stderr())
                    self.assertFalse(os.path.exists(server.path("SMTP.GRY")))
                finally:
                    server.cleanup()

    def test_work_folder_holds_the_user_directory(self):
        # Without a directory every local name is taken; with it an unknown name is refused.
        for registry, expected in (("Workdir={W}\r\n", "550 User does not exist"),
                                   ("Workdir=expand:{W}\r\n", "250 OK")):
            with self.subTest(registry=registry):
                ini = UNTRUSTED
                server = Server(demo=True, files={"TAVELKIN.INI": ini})
                work = os.path.join(server.root, "work")
                os.makedirs(work)
                for name in ("GATEWAY.DAT", "GATEWAY.IDX", "GATEWAY.IND", "ORLEXA.INI"):
                    shutil.move(server.path(name), os.path.join(work, name))
                write(os.path.join(server.root, "registry.ini"), REGISTRY_KEY + registry.replace("{W}", work))
                server.args += ["--registry", os.path.join(server.root, "registry.ini")]
                try:
                    server.start()
                    c = greeted(server)
                    c.command("MAIL FROM:<a@example.org>")
                    self.assertEqual(c.command("RCPT TO:<nobody@example.test>"), [expected])
                finally:
                    server.cleanup()


class EditionTest(unittest.TestCase):
    def test_product_tag(self):
        cases = [
            ("MPT in VELMORA.INI", {"VELMORA.INI": "[COMMON]\r\nMPT=1\r\nBaseTransferDir=\r\n"}, [], "Kestova"),
            ("empty MPT", {"VELMORA.INI": "[COMMON]\r\nMPT=\r\n"}, [], "Velmora"),
            ("switch in lower case", {}, ["kestova"], "Kestova"),
            ("switch with a dash", {}, ["-kestova"], "Velmora"),
        ]
        for name, files, args, edition in cases:
            with self.subTest(name):
                server = Server(files=files, args=args).start()
                try:
                    c = server.connect()
                    self.assertEqual(c.reply(), ["220 mx.example.test %s-SMTP 1.60" % edition])
                    self.assertTrue(server.stdout().startswith("%s-SMTP 1.60" % edition))
                    # The spool stays in the program folder.
                    _, reply = deliver(server, client=None)
                    self.assertEqual(reply, ["250 Accepted"])
                    self.assertEqual(server.spool(), ["S0000001.IN"])
                finally:
                    server.cleanup()

    def test_start_banner(self):
        server = Server().start()
        try:
            # The probe connection of start() is in the transcript once its lines have left.
            self.assertTrue(wait_for(lambda: "1 Connected from" in server.stdout()))
            lines = server.stdout().split("\n")
            self.assertTrue(lines[0].startswith("Velmora-SMTP 1.60"), lines[0])
            self.assertEqual(lines[1], "IP: 127.0.0.1, Domain: mx.example.test")
            self.assertRegex(lines[2], r"^\d\d:\d\d:\d\d 1 Connected from 127\.0\.0\.1$")
        finally:
            server.cleanup()


class SettingsSeedTest(unittest.TestCase):
    def test_windows_copy_is_taken_once(self):
        server = Server(files={"TAVELKIN.INI": None})
        write(os.path.join(server.windows, "TAVELKIN.INI"), "[SMTP]\r\nOpts=608,5,-,\r\n")
        try:
            server.start()
            self.assertTrue(os.path.exists(server.path("TAVELKIN.INI")))
            c = server.connect()
            c.reply()
            self.assertNotIn("250-PIPELINING", c.command("EHLO client.example"))
            c.close()
            self.assertEqual(server.stop(), 0)
            write(os.path.join(server.windows, "TAVELKIN.INI"), "[SMTP]\r\nOpts=96,5,-,\r\n")
            server.start()
            c = server.connect()
            c.reply()
            self.assertNotIn("250-PIPELINING", c.command("EHLO client.example"))
            self.assertIn("Opts=608,", read_text(server, "TAVELKIN.INI"))
        finally:
            server.cleanup()


class QuietStartTest(unittest.TestCase):
    def test_start_up_creates_no_file_and_a_second_copy_saves_nothing(self):
        first = Server().start()
        try:
            self.assertEqual(sorted(os.listdir(first.folder)), ["GATEWAY.INI", "SPOOL.DIR", "TAVELKIN.INI"])
            before = first.read("TAVELKIN.INI")
            second = Server(folder=None, run_folder=first.run_folder)
            second.folder = first.folder
            second.args = ["DEBUG"]
            second.start(wait=False)
            self.assertEqual(second.proc.wait(20), 0)
            self.assertEqual(first.read("TAVELKIN.INI"), before)
            self.assertEqual(sorted(os.listdir(first.folder)), ["GATEWAY.INI", "SPOOL.DIR", "TAVELKIN.INI"])
            second.cleanup()
        finally:
            first.cleanup()


class StartupFailureTest(unittest.TestCase):
    def test_unreadable_state_file_ends_start_up(self):
        server = Server()
        os.makedirs(server.path("SMTP.GRY"))
        try:
            server.start(wait=False)
            self.assertNotEqual(server.proc.wait(20), 0)
            self.assertNotEqual(server.stderr().strip(), "")
            # Nothing is saved when start-up ends the program.
            self.assertNotIn("Stats=", read_text(server, "TAVELKIN.INI"))
        finally:
            server.cleanup()


class ServerNameTest(unittest.TestCase):
    def test_server_name_rules(self):
        long_name = "h" * 196 + ".test"
        cases = [
            ("short SMSDomain", "[Start]\r\nDomain=example.test\r\nSMSDomain=ab\r\n", "example.test"),
            ("both missing", "[Start]\r\n", "???"),
            ("cut at 127", "[Start]\r\nDomain=example.test\r\nSMSDomain=%s\r\n" % long_name, long_name[:127]),
        ]
        for name, gateway, expected in cases:
            with self.subTest(name):
                server = Server(files={"GATEWAY.INI": gateway}).start()
                try:
                    c = server.connect()
                    self.assertEqual(c.reply(), ["220 %s Velmora-SMTP 1.60" % expected])
                    self.assertEqual(c.command("HELO x"), ["250 %s Hello x" % expected])
                    self.assertEqual(c.command("QUIT"), ["221 %s Goodbye" % expected])
                finally:
                    server.cleanup()

    def test_profile_reading(self):
        cases = [
            ("first of duplicate keys", "[Start]\r\nSMSDomain=first.example\r\nSMSDomain=second.example\r\n",
             "first.example"),
            ("names in other letter case", "[start]\r\nsmsdomain=lower.example\r\n", "lower.example"),
            ("comment lines", "; [Start]\r\n[Start]\r\n;SMSDomain=no.example\r\nDomain=d.example\r\n",
             "d.example"),
            ("other sections", "[Other]\r\nSMSDomain=no.example\r\n[Start]\r\nDomain=d.example\r\n",
             "d.example"),
        ]
        for name, gateway, expected in cases:
            with self.subTest(name):
                server = Server(files={"GATEWAY.INI": gateway}).start()
                try:
                    c = server.connect()
                    self.assertEqual(c.reply(), ["220 %s Velmora-SMTP 1.60" % expected])
                finally:
                    server.cleanup()


class CommandLineTest(unittest.TestCase):
    def test_debug_switch(self):
        cases = [("lower case words", ["debug", "nonet"], True),
                 ("dashed word", ["-debug"], False),
                 ("31 words before it", ["x"] * 31 + ["Debug"], True),
                 ("32 words before it", ["x"] * 32 + ["DEBUG"], False)]
        for name, args, debug in cases:
            with self.subTest(name):
                server = Server(args=args).start()
                try:
                    c = server.connect()
                    c.reply()
                    c.command("QUIT")
                    c.closed()
                    self.assertEqual(server.stop(), 0)
                    self.assertEqual(os.path.exists(server.path("SMTP.LOG")), debug)
                    if debug:
                        log = read_text(server, "SMTP.LOG")
                        self.assertRegex(log, r"^" + DATE + r"\d\d:\d\d:\d\d 1 Connected from 127\.0\.0\.1\r\n"
                                         + DATE + r"\d\d:\d\d:\d\d 1 > 220 mx\.example\.test Velmora-SMTP 1\.60\r\n")
                        # The time occurs twice on each line, and the two agree.
                        for line in log.splitlines():
                            self.assertEqual(line[9:17], line[18:26])
                finally:
                    server.cleanup()

    def test_state_trace_stays_out_of_the_logs_and_has_its_own_key(self):
        cases = [("DEBUG", ["DEBUG"], "", False),
                 ("DEBUG and the key", ["DEBUG"], "StateTrace=1\r\n", True),
                 ("the key", [], "StateTrace=1\r\n", True)]
        for name, args, key, traced in cases:
            with self.subTest(name):
                ini = "[SMTP]\r\nOpts=96,5,-,\r\n" + key
                server = Server(args=args, files={"TAVELKIN.INI": ini}).start()
                try:
                    c = greeted(server)
                    c.command("QUIT")
                    c.closed()
                    self.assertEqual(server.stop(), 0)
                    self.assertNotIn("State ", server.stdout())
                    if args:
                        self.assertIn("1 > 221 mx.example.test Goodbye", read_text(server, "SMTP.LOG"))
                        self.assertNotIn("State ", read_text(server, "SMTP.LOG"))
                    self.assertEqual("1 State Greeted -> Ready\n" in server.stderr(), traced)
                finally:
                    server.cleanup()


class ProtocolLogTest(unittest.TestCase):
    def outcomes(self, level):
        """A greylisted, a refused, an accepted recipient, a syntax error; returns SMTP.TXT."""
        ini = "[SMTP]\r\nOpts=%d,5,-,\r\nTrusted=10.0.0.0/8\r\n" % (level * 32 + 8)
        server = Server(files={"TAVELKIN.INI": ini}).start()
        try:
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
            self.assertEqual(c.command("RCPT TO:<x@elsewhere.example>"), ["550 Relaying denied"])
            c.command("QUIT")
            _, reply = deliver(server)
            self.assertEqual(reply, ["250 Accepted"])
            return read_text(server, "SMTP.TXT")
        finally:
            server.cleanup()

    def test_log_levels(self):
        cases = [(0, []), (1, ["550"]), (2, ["451", "550"]), (3, ["451", "550", "250"])]
        for level, codes in cases:
            with self.subTest(level=level):
                log = self.outcomes(level)
                got = [m for m in re.findall(r"^" + DATE + r"127\.0\.0\.1       (\d{3}) ", log, re.M)]
                self.assertEqual(got, codes, log)

    def test_long_peer_address_keeps_one_blank(self):
        server = Server().start()
        try:
            s = socket.socket()
            s.bind(("127.100.100.100", 0))
            s.connect(("127.0.0.1", server.port))
            c = Client.__new__(Client)
            c.sock, c.buffer = s, b""
            c.sock.settimeout(10)
            c.reply()
            self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
            self.assertRegex(read_text(server, "SMTP.TXT"),
                             r"^" + DATE + r"127\.100\.100\.100 500 Syntax error: FOO\r\n$")
        finally:
            server.cleanup()

    def test_oversized_protocol_log_starts_over(self):
        server = Server()
        with open(server.path("SMTP.TXT"), "wb") as f:
            f.write(b"old line\r\n" * (9 * 1024 * 1024 // 10))
        try:
            server.start()
            c = greeted(server)
            self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
            self.assertRegex(read_text(server, "SMTP.TXT"),
                             r"^" + DATE + r"127\.0\.0\.1       500 Syntax error: FOO Helo=client\.example\r\n$")
        finally:
            server.cleanup()

    def test_logs_folder(self):
        server = Server(spool=False)
        os.makedirs(server.path("LOGS.DIR"))
        try:
            server.start()
            for _ in range(3):
                c = greeted(server)
                c.command("MAIL FROM:<a@example.org>")
                c.command("RCPT TO:<postmaster>")
                c.send("DATA\r\n")
                self.assertTrue(c.closed())
            self.assertTrue(wait_for(lambda: "[SMTP]" in read_text(server, "LOGS.DIR/ERRORS.TXT")))
            self.assertIn("VLSMTP1.$$$", read_text(server, "LOGS.DIR/SMTP.TXT"))
            self.assertFalse(os.path.exists(server.path("SMTP.TXT")))
            self.assertFalse(os.path.exists(server.path("ERRORS.TXT")))
        finally:
            server.cleanup()

    def test_unwritable_protocol_log_is_reported_and_the_session_goes_on(self):
        server = Server()
        os.makedirs(server.path("SMTP.TXT"))
        try:
            server.start()
            c = greeted(server)
            self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
            self.assertEqual(c.command("NOOP"), ["250 OK"])
            self.assertTrue(wait_for(lambda: re.search(r"^\d\d:\d\d:\d\d Log: \S", server.stdout(), re.M)))
        finally:
            server.cleanup()

    def test_unwritable_debug_log_shows_in_its_place(self):
        server = Server(args=["DEBUG"])
        os.makedirs(server.path("SMTP.LOG"))
        try:
            server.start()
            c = server.connect()
            self.assertEqual(c.reply(), ["220 mx.example.test Velmora-SMTP 1.60"])
            self.assertEqual(c.command("NOOP"), ["250 OK"])
            self.assertTrue(wait_for(lambda: re.search(r"^\d\d:\d\d:\d\d 1 Show: \S", server.stdout(), re.M)))
        finally:
            server.cleanup()


class ErrorFileAndPopupTest(unittest.TestCase):
    def fail_data(self, server, count):
        for _ in range(count):
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            c.command("RCPT TO:<postmaster>")
            c.send("DATA\r\n")
            self.assertTrue(c.closed())

    def test_third_error_line_reaches_the_error_file_at_any_log_level(self):
        gateway = GATEWAY_INI + "PopupFilter=E\r\n"
        server = Server(spool=False, files={"TAVELKIN.INI": "[SMTP]\r\nOpts=0,5,-,\r\n", "GATEWAY.INI": gateway})
        mailslot = endpoint(os.path.join(server.run_folder, "mailslot", "tavelkin"))
        try:
            server.start()
            self.fail_data(server, 3)
            self.assertTrue(wait_for(lambda: "[SMTP]" in read_text(server, "ERRORS.TXT")))
            errors = read_text(server, "ERRORS.TXT")
            self.assertRegex(errors, r"^" + DATE + r"\[SMTP\] \S*SPOOL\.DIR/VLSMTP1\.\$\$\$: [^\r\n]+\r\n$")
            self.assertFalse(os.path.exists(server.path("SMTP.TXT")))
            message = mailslot.recv(1024)
            self.assertTrue(message.startswith(b"_SMTP\x00*\x00127.0.0.1       "), message)
            self.assertIn(b"VLSMTP1.$$$", message)
            # The next two were candidates within ten seconds: no pop-up.
            mailslot.settimeout(1)
            with self.assertRaises(socket.timeout):
                mailslot.recv(1024)

            os.makedirs(server.path("SPOOL.DIR"))
            _, reply = deliver(server)
            self.assertEqual(reply, ["250 Accepted"])
            shutil.rmtree(server.path("SPOOL.DIR"))
            self.fail_data(server, 2)
            self.assertEqual(read_text(server, "ERRORS.TXT").count("[SMTP]"), 1)
            self.fail_data(server, 4)
            self.assertTrue(wait_for(lambda: read_text(server, "ERRORS.TXT").count("[SMTP]") == 2))
            time.sleep(0.5)
            self.assertEqual(read_text(server, "ERRORS.TXT").count("[SMTP]"), 2)
        finally:
            mailslot.close()
            server.cleanup()

    def test_popup_on_reject_skips_45x_replies(self):
        gateway = GATEWAY_INI + "PopupFilter=i\r\n"
        ini = "[SMTP]\r\nOpts=104,5,-,\r\nTrusted=10.0.0.0/8\r\n"
        server = Server(files={"TAVELKIN.INI": ini, "GATEWAY.INI": gateway})
        mailslot = endpoint(os.path.join(server.run_folder, "mailslot", "tavelkin"))
        try:
            server.start()
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
            c.command("QUIT")
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            for _ in range(100):
                self.assertEqual(c.command("RCPT TO:<postmaster>"), ["250 OK"])
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["452 Too many addresses"])
            mailslot.settimeout(1)
            with self.assertRaises(socket.timeout):
                mailslot.recv(1024)
            c.command("RSET")
            c.command("MAIL FROM:<a@example.org>")
            self.assertEqual(c.command("RCPT TO:<x@elsewhere.example>"), ["550 Relaying denied"])
            mailslot.settimeout(10)
            self.assertEqual(mailslot.recv(1024), b"_SMTP\x00*\x00127.0.0.1       550 Relaying denied "
                                                  b"To=x@elsewhere.example From=a@example.org Helo=client.example")
        finally:
            mailslot.close()
            server.cleanup()

    def test_popup_addressee(self):
        hklm = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavelkin\\Tavelkin]\r\n"
        cases = [("registry", hklm + "SysPopup=OPERATOR\r\n", None, b"OPERATOR"),
                 ("WIN.INI", None, "[Tavelkin]\r\nSysPopup=DESK7\r\n", b"DESK7"),
                 ("registry before WIN.INI", hklm + "SysPopup=OPERATOR\r\n",
                  "[Tavelkin]\r\nSysPopup=DESK7\r\n", b"OPERATOR")]
        for name, registry, win_ini, target in cases:
            with self.subTest(name):
                server = Server(files={"GATEWAY.INI": GATEWAY_INI + "PopupFilter=I\r\n"})
                if registry:
                    write(os.path.join(server.root, "registry.ini"), registry)
                    server.args += ["--registry", os.path.join(server.root, "registry.ini")]
                if win_ini:
                    write(os.path.join(server.windows, "WIN.INI"), win_ini)
                mailslot = endpoint(os.path.join(server.run_folder, "mailslot", "tavelkin"))
                try:
                    server.start()
                    c = greeted(server)
                    c.command("FOO")
                    self.assertEqual(mailslot.recv(1024), b"_SMTP\x00" + target +
                                     b"\x00127.0.0.1       500 Syntax error: FOO Helo=client.example")
                finally:
                    mailslot.close()
                    server.cleanup()

    def test_kestova_edition_sends_no_popups(self):
        gateway = GATEWAY_INI + "PopupFilter=IE\r\n"
        server = Server(args=["KESTOVA"], files={"GATEWAY.INI": gateway})
        mailslot = endpoint(os.path.join(server.run_folder, "mailslot", "tavelkin"))
        try:
            server.start()
            c = greeted(server)
            self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
            self.assertTrue(wait_for(lambda: "500 Syntax error" in read_text(server, "SMTP.TXT")))
            mailslot.settimeout(1)
            with self.assertRaises(socket.timeout):
                mailslot.recv(1024)
        finally:
            mailslot.close()
            server.cleanup()


class ShutdownTest(unittest.TestCase):
    def test_interrupt_closes_sessions_deletes_partial_messages_and_saves(self):
        server = Server(files={"TAVELKIN.INI": "[SMTP]\r\nOpts=104,5,-,\r\nTrusted=10.0.0.0/8\r\n"})
        router = endpoint(os.path.join(server.run_folder, "Velmora-Router"))
        try:
            server.start()
            # A greylist entry, so that the state file has something to hold.
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            self.assertEqual(c.command("RCPT TO:<postmaster>"), ["451 Try again later"])
            c.command("QUIT")
            sessions = []
            for _ in range(2):
                s = greeted(server)
                s.command("MAIL FROM:<a@example.org>")
                self.assertEqual(s.command("RCPT TO:<postmaster>"), ["250 OK"])
                self.assertEqual(s.command("DATA"), ["354 OK End with <CRLF>.<CRLF>"])
                s.send("Subject: half\r\n")
                sessions.append(s)
            self.assertTrue(wait_for(lambda: server.spool() == ["VLSMTP1.$$$", "VLSMTP2.$$$"]))
            self.assertEqual(server.stop(signal.SIGINT), 0)
            self.assertEqual(server.spool(), [])
            for s in sessions:
                self.assertTrue(s.closed())
            ini = read_text(server, "TAVELKIN.INI")
            for key in ("Stats=", "DoS=", "RBL=", "Trusted=", "CmpHelo=", "Opts=104,5,-,"):
                self.assertIn(key, ini)
            self.assertNotIn("WPos", ini)
            self.assertGreater(os.path.getsize(server.path("SMTP.GRY")), 0)
            # No message was spooled, so no router notice.
            router.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                router.recv(64)
        finally:
            router.close()
            server.cleanup()

    def test_pending_router_notice_is_sent_at_the_end(self):
        server = Server()
        router = endpoint(os.path.join(server.run_folder, "Velmora-Router"))
        try:
            server.start()
            c, reply = deliver(server)
            self.assertEqual(reply, ["250 Accepted"])
            router.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                router.recv(64)
            self.assertEqual(server.stop(signal.SIGTERM), 0)
            router.settimeout(10)
            self.assertEqual(struct.unpack("<III", router.recv(64)), (1028, 1, 0))
        finally:
            router.close()
            server.cleanup()

    def test_kestova_edition_sends_no_router_notice(self):
        server = Server(args=["KESTOVA"])
        router = endpoint(os.path.join(server.run_folder, "Kestova-Router"))
        other = endpoint(os.path.join(server.run_folder, "Velmora-Router"))
        try:
            server.start()
            c, reply = deliver(server)
            self.assertEqual(reply, ["250 Accepted"])
            c.command("QUIT")
            self.assertTrue(c.closed())
            self.assertEqual(server.stop(), 0)
            for r in (router, other):
                r.settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    r.recv(64)
        finally:
            router.close()
            other.close()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
