import os
import struct
import time
import unittest

from velmora import GATEWAY_INI, Server, endpoint, tick


class WatchdogTest(unittest.TestCase):
    def test_tick_reports_the_busy_count_with_the_process_id(self):
        server = Server()
        watchdog = endpoint(os.path.join(server.run_folder, "Tollik"))
        try:
            server.start()
            c = server.connect()
            c.reply()
            tick(server)
            self.assertEqual(struct.unpack("<III", watchdog.recv(64)), (1028, server.proc.pid, 1))
        finally:
            watchdog.close()
            server.cleanup()

    def test_no_mail_alarm_shuts_the_server_down_in_order(self):
        server = Server(files={"GATEWAY.INI": GATEWAY_INI + "NoAlarm=3\r\n"})
        try:
            server.start()
            # Ticks a second apart count; more than 3 idle seconds raise the alarm.
            for _ in range(30):
                if server.proc.poll() is not None:
                    break
                try:
                    tick(server)
                except OSError:
                    break  # the server ended and took its endpoint along
                time.sleep(1.1)
            self.assertEqual(server.proc.wait(20), 0)
            self.assertIn(b"Stats=", server.read("TAVELKIN.INI"))
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
