import os
import socket
import struct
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


if __name__ == "__main__":
    unittest.main()
