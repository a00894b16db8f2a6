"""The windowed run on a virtual X server, with the small window manager openbox, which has no
notification area. Skipped where Xvfb, openbox, wmctrl or xprop are missing."""
import os
import shutil
import signal
import subprocess
import unittest

from velmora import Server, half_received, wait_for

TOOLS = {name: shutil.which(name) for name in ("Xvfb", "openbox", "wmctrl", "xprop")}
TITLE = "Velmora-SMTP"


class Display:
    """A fresh X server, optionally with openbox managing it."""

    def __init__(self, window_manager):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            [TOOLS["Xvfb"], "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        self.env["DISPLAY"] = self.name
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen([TOOLS["openbox"]], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # A loaded machine can take long to start it; the wait ends as soon as it answers.
            assert wait_for(lambda: "Name:" in self.run("wmctrl", "-m"), timeout=90), \
                "openbox did not start"

    def run(self, *command):
        done = subprocess.run([TOOLS[command[0]]] + list(command[1:]), env=self.env,
                              capture_output=True, text=True, timeout=20)
        return done.stdout

    def window(self):
        """The id of the server's window, once the window manager lists it."""
        for line in self.run("wmctrl", "-l").splitlines():
            if line.split(None, 3)[3:] == [TITLE]:
                return line.split()[0]
        return None

    def state(self, window):
        """Normal, Iconic (in the task bar) or Withdrawn (not mapped at all)."""
        out = self.run("xprop", "-id", window, "WM_STATE")
        for word in ("Normal", "Iconic", "Withdrawn"):
            if "window state: " + word in out:
                return word
        return "Withdrawn"

    def stop(self):
        for proc in (self.wm, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait(10)


class WindowedServer(Server):
    """The server with its window on the given display instead of headless."""

    def __init__(self, display, **kwargs):
        super().__init__(**kwargs)
        self.display = display

    def command(self):
        return [arg for arg in super().command() if arg != "--headless"]

    def start(self, wait=True):
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(self.display.env)
        try:
            return super().start(wait)
        finally:
            os.environ.clear()
            os.environ.update(saved)


@unittest.skipUnless(all(TOOLS.values()), "needs Xvfb, openbox, wmctrl and xprop")
class WindowDisplayTest(unittest.TestCase):
    def test_losing_the_display_runs_the_orderly_unload(self):
        display = Display(window_manager=False)
        server = WindowedServer(display)
        try:
            server.start()
            c = half_received(server)
            display.stop()
            self.assertEqual(server.proc.wait(20), 0, server.stderr())
            self.assertEqual(server.spool(), [])
            ini = server.read("TAVELKIN.INI").decode("latin-1")
            self.assertIn("Stats=", ini)
            self.assertIn("WPos=", ini)
        finally:
            server.cleanup()
            display.stop()

    def test_without_a_notification_area_the_close_box_leaves_a_restorable_window(self):
        display = Display(window_manager=True)
        server = WindowedServer(display)
        try:
            server.start()
            window = wait_for(display.window)
            self.assertTrue(window)
            self.assertTrue(wait_for(lambda: display.state(window) == "Normal"))
            display.run("wmctrl", "-c", TITLE)
            # In the task bar, not hidden with nothing to bring it back.
            self.assertTrue(wait_for(lambda: display.state(window) == "Iconic", timeout=10),
                            display.state(window))
            self.assertIsNone(server.proc.poll())
            # A second copy's show request brings it back.
            second = Server(run_folder=server.run_folder)
            second.start(wait=False)
            self.assertEqual(second.proc.wait(20), 0)
            second.cleanup()
            self.assertTrue(wait_for(lambda: display.state(window) == "Normal", timeout=10))

            # Ended while minimized, the next start is minimized into the task bar again.
            display.run("wmctrl", "-c", TITLE)
            self.assertTrue(wait_for(lambda: display.state(window) == "Iconic", timeout=10))
            self.assertEqual(server.stop(signal.SIGTERM), 0)
            self.assertIn("WPos=1,", server.read("TAVELKIN.INI").decode("latin-1"))
            again = WindowedServer(display, folder=server.root,
                                   files={"TAVELKIN.INI": None, "GATEWAY.INI": None})
            again.start()
            window = wait_for(display.window)
            self.assertTrue(window)
            self.assertTrue(wait_for(lambda: display.state(window) == "Iconic", timeout=10),
                            display.state(window))
            self.assertEqual(again.stop(signal.SIGTERM), 0)
        finally:
            server.cleanup()
            display.stop()


if __name__ == "__main__":
    unittest.main()
