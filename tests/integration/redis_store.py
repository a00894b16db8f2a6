"""A private redis-server for the tests: its own port on 127.0.0.1 and folder, no persistence,
started, killed, stopped and started again at will; redis-cli for looking at its keys."""
import os
import shutil
import signal
import subprocess
import tempfile

from velmora import free_port, wait_for

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"
REDIS_CLI = shutil.which("redis-cli") or "/usr/bin/redis-cli"


class Redis:
    def __init__(self, port=None):
        self.folder = tempfile.mkdtemp(prefix="velmora-redis-")
        self.port = port or free_port()
        self.proc = None

    def url(self, db=0):
        return "redis://127.0.0.1:%d/%d" % (self.port, db)

    def start(self):
        with open(os.path.join(self.folder, "log.txt"), "ab") as log:
            self.proc = subprocess.Popen(
                [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", self.folder, "--protected-mode", "no"],
                stdout=log, stderr=subprocess.STDOUT)
        assert wait_for(lambda: self.proc.poll() is not None or self.ping()), "redis did not start"
        assert self.proc.poll() is None, "redis-server ended at start-up"
        return self

    def ping(self):
        return self.cli("PING") == "PONG"

    def cli(self, *args):
        done = subprocess.run([REDIS_CLI, "-p", str(self.port), "--raw"] + list(args),
                              capture_output=True, timeout=10)
        return done.stdout.decode("latin-1").strip()

    def keys(self, pattern="*"):
        return sorted(k for k in self.cli("--scan", "--pattern", pattern).split("\n") if k)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)
