import os
import re
import socket
import struct
import subprocess
import unittest

from velmora import GATEWAY_INI, Server, endpoint, wait_for


def deliver_local(server):
    c = server.connect()
    c.reply()
    for line in ("HELO client", "MAIL FROM:<a@example.org>", "RCPT TO:<postmaster>", "DATA"):
        c.command(line)
    c.send("Subject: x\r\n\r\n" + "some text to make the message long enough\r\n" * 3 + ".\r\n")
    assert c.reply() == ["250 Accepted"]
    return c


class RouterNoticeTest(unittest.TestCase):
    def test_last_session_ending_after_local_mail_notifies_the_router_once(self):
        server = Server()
        router = endpoint(os.path.join(server.run_folder, "Velmora-Router"))
        try:
            server.start()
            first = deliver_local(server)
            other = server.connect()
            other.reply()
            first.command("QUIT")
            self.assertTrue(first.closed())
            router.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                router.recv(64)  # another session is still open
            other.command("QUIT")
            router.settimeout(10)
            self.assertEqual(struct.unpack("<III", router.recv(64)), (1028, 1, 0))
        finally:
            router.close()
            server.cleanup()


class PopupTest(unittest.TestCase):
    def test_refusal_sends_the_popup_datagram(self):
        server = Server(files={"GATEWAY.INI": GATEWAY_INI + "PopupFilter=I\r\n"})
        mailslot = endpoint(os.path.join(server.run_folder, "mailslot", "tavelkin"))
        try:
            server.start()
            c = server.connect()
            c.reply()
            c.command("HELO client")
            self.assertEqual(c.command("FOO"), ["500 Syntax error: FOO"])
            message = mailslot.recv(1024)
            self.assertEqual(message, b"_SMTP\x00*\x00127.0.0.1       500 Syntax error: FOO Helo=client")
        finally:
            mailslot.close()
            server.cleanup()


class RunFolderTest(unittest.TestCase):
    """An endpoint planted in the run folder makes the server hand over and end, so it starts
    only when no other user can write there."""

    def test_a_folder_others_can_write_to_ends_start_up_naming_it(self):
        cases = [("given, writable by others", 0o777, None, False),
                 ("default, writable by its group", 0o770, None, True)]
        if os.geteuid() == 0:
            cases.append(("given, of another user", 0o700, 65534, False))
        for name, mode, owner, default in cases:
            with self.subTest(name):
                server = Server()
                self.addCleanup(server.cleanup)
                env = dict(os.environ)
                command = server.command()
                if default:  # $XDG_RUNTIME_DIR/velmora
                    env["XDG_RUNTIME_DIR"] = server.root
                    server.run_folder = os.path.join(server.root, "velmora")
                    at = command.index("--run-folder")
                    del command[at:at + 2]
                planted = endpoint(os.path.join(server.run_folder, "Velmora-SMTP"))
                self.addCleanup(planted.close)
                os.chmod(server.run_folder, mode)
                if owner is not None:
                    os.chown(server.run_folder, owner, owner)
                # --check refuses it as start-up does, the port left out.
                check = subprocess.run(command + ["--check", "--no-port-check"], env=env,
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(check.returncode, 1, check.stdout)
                self.assertRegex(check.stdout, "(?m)^error: run folder %s " % re.escape(
                    server.run_folder))
                result = subprocess.run(command, env=env, capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 78)  # a configuration error: no restart
                self.assertIn(server.run_folder, result.stderr.decode())
                planted.settimeout(0)
                with self.assertRaises(BlockingIOError):
                    planted.recv(64)  # it was not handed over to

    def test_a_default_name_another_user_holds_in_a_shared_folder_gives_way_to_a_folder_of_ones_own(self):
        server = Server()
        self.addCleanup(server.cleanup)
        shared = os.path.join(server.root, "shared")
        home = os.path.join(server.root, "home")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(home)
        planted = endpoint(os.path.join(shared, "velmora", "Velmora-SMTP"))
        self.addCleanup(planted.close)
        os.chmod(os.path.join(shared, "velmora"), 0o777)
        command = server.command()
        at = command.index("--run-folder")
        del command[at:at + 2]
        server.command = lambda: command
        server.run_folder = os.path.join(home, ".velmora-run")
        server.start(env={"XDG_RUNTIME_DIR": shared, "HOME": home})
        self.assertTrue(os.path.exists(os.path.join(server.run_folder, "Velmora-SMTP")))
        self.assertIn("using run folder " + server.run_folder, server.stderr())
        planted.settimeout(0)
        with self.assertRaises(BlockingIOError):
            planted.recv(64)  # it was not handed over to
        self.assertEqual(server.stop(), 0)

    def test_a_given_folder_shared_with_the_group_is_used(self):
        server = Server()
        try:
            os.mkdir(server.run_folder)
            os.chmod(server.run_folder, 0o770)
            server.start()
            self.assertTrue(os.path.exists(os.path.join(server.run_folder, "Velmora-SMTP")))
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()

if __name__ == "__main__":
    unittest.main()
