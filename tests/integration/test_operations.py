"""The operator's side of the real binary: --help, --version, --check on broken folders, the loud
start-up failures (a port in use, a missing spool, a second copy) and SIGHUP re-reading the
settings while the service manager hears READY, RELOADING and STOPPING."""
import os
import signal
import socket
import subprocess
import tempfile
import unittest

from velmora import BIN, Server, free_port, greeted, wait_for

PAD = "A line of text that makes the message long enough to be taken.\r\n"


def run(args, timeout=60):
    return subprocess.run([BIN] + args, capture_output=True, text=True, timeout=timeout)


def transfer_dir(folder):
    return "%s|%d" % (folder, 65535 - sum(folder.encode("latin-1")))


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_exit_zero_on_stdout(self):
        for args in (["--help"], ["-h"], ["debug", "-h"]):
            with self.subTest(args=args):
                out = run(args)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(out.stdout.startswith("Usage: velmora-smtp"), out.stdout)
                self.assertIn("--check", out.stdout)
                self.assertEqual(out.stderr, "")
        for args in (["--version"], ["-V"]):
            with self.subTest(args=args):
                out = run(args)
                self.assertEqual((out.returncode, out.stdout, out.stderr),
                                 (0, "velmora-smtp 1.60\n", ""))

    def test_unknown_double_dash_options_are_refused_before_anything_starts(self):
        for args in (["--bogus"], ["--verbose"], ["--port=25"]):
            with self.subTest(args=args):
                out = run(args + ["--port", "1", "--headless"])
                self.assertEqual(out.returncode, 2)
                self.assertIn("unknown option: " + args[0], out.stderr)
                self.assertEqual(out.stdout, "")


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmora-check-")
        self.folder = os.path.join(self.root, "program")
        os.makedirs(os.path.join(self.folder, "SPOOL.DIR"))
        self.write("GATEWAY.INI", "[Start]\r\nDomain=example.test\r\n")
        self.write("GATEWAY.DAT", "")
        self.write("GATEWAY.IDX", "")
        self.port = free_port()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.root])

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w", encoding="latin-1") as f:
            f.write(text)

    def check(self, *extra):
        return run(["--check", "--program-folder", self.folder, "--listen", "127.0.0.1",
                    "--port", str(self.port), "--windows-folder",
                    os.path.join(self.root, "windows"), "--run-folder",
                    os.path.join(self.root, "run")] + list(extra))

    def test_healthy_folder_passes(self):
        out = self.check()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout, "ok: %s\n" % self.folder)

    def test_broken_folder_names_each_problem_and_writes_nothing(self):
        os.rmdir(os.path.join(self.folder, "SPOOL.DIR"))
        os.mkdir(os.path.join(self.root, "transfer"))
        self.write("VELMORA.INI", "[COMMON]\r\nMPT=1\r\nBaseTransferDir=/srv/gw|7\r\n")
        self.write("GATEWAY.INI", "[Start]\r\nSMSDomain=mx.example.test\r\n")
        before = sorted(os.listdir(self.folder))
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen(1)
            out = self.check()
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        lines = out.stdout.splitlines()
        expected = [
            ("error: ", "VELMORA.INI [COMMON] BaseTransferDir=/srv/gw|7", "Gateway configuration error"),
            ("error: ", "SPOOL.DIR " + os.path.join(self.folder, "SPOOL.DIR"), "No such file or directory"),
            ("warning: ", "[Start] Domain is empty", "???"),
            ("warning: ", "GATEWAY.IND missing", "accepted"),
            ("error: ", "port %d on 127.0.0.1" % self.port, "Address already in use"),
        ]
        self.assertEqual(len(lines), len(expected), out.stdout)
        for line, (kind, subject, reason) in zip(lines, expected):
            self.assertTrue(line.startswith(kind), line)
            self.assertIn(subject, line)
            self.assertIn(reason, line)
        self.assertEqual(sorted(os.listdir(self.folder)), before)
        self.assertFalse(os.path.exists(os.path.join(self.root, "run")))

    def test_a_metrics_port_in_use_is_a_warning(self):
        metrics = free_port()
        self.write("TAVELKIN.INI", "[SMTP]\r\nMetricsListen=127.0.0.1:%d\r\n" % metrics)
        self.assertEqual(self.check().stdout, "ok: %s\n" % self.folder)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", metrics))
            taken.listen(1)
            out = self.check()
        self.assertEqual((out.returncode, out.stdout),
                         (0, "warning: MetricsListen=127.0.0.1:%d cannot be opened: Address "
                             "already in use\n" % metrics))

    def test_spool_in_the_transfer_folder(self):
        transfer = os.path.join(self.root, "transfer")
        os.mkdir(transfer)
        self.write("VELMORA.INI", "[COMMON]\r\nBaseTransferDir=%s\r\n" % transfer_dir(transfer))
        out = self.check()
        self.assertEqual(out.returncode, 1)
        self.assertIn("SPOOL.DIR " + os.path.join(transfer, "SPOOL.DIR"), out.stdout)
        self.assertEqual(self.check("nonet").returncode, 0)

    def test_running_server_is_recognised_and_the_port_can_be_left_out(self):
        server = Server(folder=self.root, run_folder=os.path.join(self.root, "run"),
                        port=self.port, files={"GATEWAY.INI": None, "TAVELKIN.INI": None})
        self.addCleanup(server.stop)
        server.start()
        # The port is the running copy's: not probed, so no "Address already in use".
        out = self.check()
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertEqual(out.stdout, "warning: port %d on 127.0.0.1 not probed: Velmora-SMTP is "
                         "running with run folder %s\n" % (self.port, server.run_folder))
        self.assertEqual(server.stop(), 0)
        # Another program on the port is still found, unless the probe is left out.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the TIME_WAITs
            taken.bind(("127.0.0.1", self.port))
            taken.listen(1)
            self.assertIn("Address already in use", self.check().stdout)
            out = self.check("--no-port-check")
        self.assertEqual((out.returncode, out.stdout), (0, "ok: %s\n" % self.folder))


class LoudFailureTest(unittest.TestCase):
    def test_configuration_error_names_file_section_and_key_and_has_its_own_status(self):
        base = "/srv/gw|7"
        for journal in (False, True):
            with self.subTest(journal=journal):
                server = Server(files={"VELMORA.INI": "[COMMON]\r\nBaseTransferDir=%s\r\n" % base})
                self.addCleanup(server.cleanup)
                env = {}
                if journal:  # standard error is the journal: the line gets priority err
                    open(server.err_path, "wb").close()
                    st = os.stat(server.err_path)
                    env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
                server.start(wait=False, env=env)
                self.assertEqual(server.proc.wait(60), 78)
                self.assertEqual(server.stderr(), "%sGateway configuration error: %s [COMMON] "
                                 "BaseTransferDir=%s: the number after '|' is not the folder's "
                                 "check number\n" % ("<3>" if journal else "",
                                                     server.path("VELMORA.INI"), base))

    def test_port_failure_ends_the_run_when_a_service_manager_waits(self):
        server = Server()
        self.addCleanup(server.cleanup)
        notify_path = os.path.join(server.root, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(20)
        self.addCleanup(notify.close)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", server.port))
            taken.listen(1)
            server.start(wait=False, env={"NOTIFY_SOCKET": notify_path})
            self.assertEqual(server.proc.wait(60), 1)
        reason = "Error opening port %d: Address already in use" % server.port
        self.assertEqual(notify.recv(256).decode(), "STATUS=" + reason)
        self.assertEqual(notify.recv(256), b"STOPPING=1")
        self.assertIn(reason, server.stderr())

    def test_port_in_use_is_reported_with_the_system_reason(self):
        server = Server()
        self.addCleanup(server.cleanup)
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", server.port))
            taken.listen(1)
            server.start(wait=False)
            reason = "Error opening port %d: Address already in use" % server.port
            self.assertTrue(wait_for(lambda: reason in server.stderr()), server.stderr())
            # Standard output leaves once per pass of the event loop, after standard error.
            self.assertTrue(wait_for(lambda: reason in server.stdout()), server.stdout())
            out = server.stdout()
            # The log keeps its line and adds the reason.
            self.assertIn("Error opening port %d (potential conflict)\n" % server.port, out)
            self.assertIn(reason, out)
            self.assertIsNone(server.proc.poll())
        self.assertEqual(server.stop(), 0)

    def test_missing_spool_is_reported_at_start_and_at_every_data(self):
        server = Server(spool=False)
        self.addCleanup(server.cleanup)
        server.start()
        spool = os.path.join(server.folder, "SPOOL.DIR")
        self.assertTrue(wait_for(lambda: "SPOOL.DIR %s: No such file or directory" % spool
                                 in server.stderr()))
        for n in (1, 2):
            c = greeted(server)
            c.command("MAIL FROM:<a@example.org>")
            c.command("RCPT TO:<john@example.test>")
            c.send("DATA\r\n")
            self.assertTrue(c.closed())
            c.close()
            self.assertTrue(wait_for(
                lambda: server.stderr().count("VLSMTP1.$$$: No such file or directory") == n),
                server.stderr())
        self.assertTrue(wait_for(lambda: "VLSMTP1.$$$: No such file or directory"
                                 in server.stdout()), server.stdout())

    def test_second_copy_says_it_handed_over(self):
        first = Server().start()
        self.addCleanup(first.cleanup)
        second = subprocess.run(first.command(), capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, TZ="UTC"))
        self.assertEqual(second.returncode, 0)
        self.assertIn("Velmora-SMTP is already running with this run folder; handed over to it",
                      second.stderr)


class ReloadTest(unittest.TestCase):
    def test_sighup_rereads_the_start_keys_and_keeps_running(self):
        server = Server()
        self.addCleanup(server.cleanup)
        notify_path = os.path.join(server.root, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(20)
        self.addCleanup(notify.close)
        server.start(env={"NOTIFY_SOCKET": notify_path})
        self.assertEqual(notify.recv(256).decode(),
                         "READY=1\nSTATUS=Listening on 127.0.0.1:%d" % server.port)

        c = server.connect()
        self.assertTrue(c.reply()[0].startswith("220 mx.example.test "))
        c.close()
        with open(server.path("GATEWAY.INI"), "w") as f:
            f.write("[Start]\r\nDomain=example.test\r\nSMSDomain=mx2.example.test\r\n")
        # Within the minute the refresh would not look at the file again; SIGHUP does.
        server.proc.send_signal(signal.SIGHUP)
        reloading = notify.recv(256).decode()
        self.assertTrue(reloading.startswith("RELOADING=1\nMONOTONIC_USEC="), reloading)
        self.assertEqual(notify.recv(256), b"READY=1")
        c = server.connect()
        self.assertTrue(c.reply()[0].startswith("220 mx2.example.test "))
        c.close()
        self.assertIsNone(server.proc.poll())
        self.assertTrue(wait_for(lambda: "Settings read again" in server.stdout()))

        self.assertEqual(server.stop(), 0)
        self.assertEqual(notify.recv(256), b"STOPPING=1")


if __name__ == "__main__":
    unittest.main()
