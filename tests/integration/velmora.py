"""Starts the real server binary on 127.0.0.1 and a free port with a temporary program folder,
and the helpers the test files share: clients from a given address, the run folder's endpoints."""
import glob
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

BIN = os.environ.get("VELMORA_BIN", os.path.join(os.path.dirname(__file__), "../../build/velmora-smtp"))

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../demo")

GATEWAY_INI = "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n"
# Log level "All" (96), so every outcome reaches SMTP.TXT.
TAVELKIN_INI = "[SMTP]\r\nOpts=96,5,-,\r\n"


def free_port():
    # Below the kernel's ephemeral range: a port handed out by bind(0) can be taken as the source
    # port of some client's connection before the server binds it.
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def wait_for(predicate, timeout=20.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(step)
    return predicate()


class Server:
    """One server process; the folder persists until cleanup() so tests can read its files."""

    def __init__(self, files=None, args=(), spool=True, folder=None, run_folder=None, port=None,
                 demo=False, hold_commits=None):
        self.root = folder or tempfile.mkdtemp(prefix="velmora-it-")
        self.folder = os.path.join(self.root, "program")
        if demo:
            shutil.copytree(DEMO, self.folder)
        os.makedirs(self.folder, exist_ok=True)
        self.run_folder = run_folder or os.path.join(self.root, "run")
        self.windows = os.path.join(self.root, "windows")
        os.makedirs(self.windows, exist_ok=True)
        if spool:
            os.makedirs(os.path.join(self.folder, "SPOOL.DIR"), exist_ok=True)
        defaults = {} if demo else {"GATEWAY.INI": GATEWAY_INI, "TAVELKIN.INI": TAVELKIN_INI}
        files = dict(defaults, **(files or {}))
        for name, content in files.items():
            if content is None:
                continue
            path = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode("latin-1") if isinstance(content, str) else content)
        self.port = port or free_port()
        # A port of our choosing may be taken by another test's server between the probe and the
        # bind: start() then tries another.
        self.port_chosen = port is None
        self.args = list(args)
        # Seconds every spool commit is held before its rename (under strace), or None.
        self.hold_commits = hold_commits
        self.proc = None
        self.out_path = os.path.join(self.root, "stdout.txt")
        self.err_path = os.path.join(self.root, "stderr.txt")

    def command(self):
        held = []
        if self.hold_commits is not None:
            # -D keeps the server the direct child, so signals and the exit status are its own.
            held = ["strace", "-D", "-f", "-qq", "--seccomp-bpf", "-e", "trace=renameat2",
                    "-e", "signal=none", "-o", "/dev/null",
                    "-e", "inject=renameat2:delay_enter=%d" % int(self.hold_commits * 1e6)]
        return held + [BIN, "--headless", "--program-folder", self.folder, "--listen", "127.0.0.1",
                "--port", str(self.port), "--run-folder", self.run_folder,
                "--windows-folder", self.windows] + self.args

    def start(self, wait=True, env=None, umask=None):
        # The caller's env stays as given: a start again on another port passes it on.
        full_env = dict(os.environ, TZ="UTC", **(env or {}))
        self.proc = subprocess.Popen(self.command(), stdout=open(self.out_path, "wb"),
                                     stderr=open(self.err_path, "wb"), env=full_env, umask=-1 if umask is None else umask)
        if wait:
            taken = "Error opening port %d: Address already in use" % self.port
            ok = wait_for(lambda: self.proc.poll() is not None or self._own_listener()
                          or taken in self.stderr())
            if self.proc.poll() is not None:
                raise RuntimeError("server ended at start-up: " + self.stderr())
            if taken in self.stderr() and self.port_chosen:
                self.stop()
                self.port = free_port()
                return self.start(wait, env, umask)
            # Only then a connection: one to the port before it is ours could reach another server.
            ok = ok and wait_for(self._accepting)
            assert ok, "server did not start listening"
        return self

    def _own_listener(self):
        """Whether this process, or one it started (a tracer's tracee), holds the listening
        socket of the port (/proc/net/tcp)."""
        inodes = set()
        pids = [self.proc.pid]
        while pids:
            pid = pids.pop()
            for task in glob.glob("/proc/%d/task/*/children" % pid):
                try:
                    with open(task) as f:
                        pids.extend(int(child) for child in f.read().split())
                except OSError:
                    pass
            for fd in glob.glob("/proc/%d/fd/*" % pid):
                try:
                    link = os.readlink(fd)
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if (fields[3] == "0A" and int(fields[1].split(":")[1], 16) == self.port
                        and fields[9] in inodes):
                    return True
        return False

    def _accepting(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                s.settimeout(5)
                s.recv(512)
                s.sendall(b"QUIT\r\n")
                s.recv(512)
            return True
        except OSError:
            return False

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def spool(self):
        return sorted(os.listdir(self.path("SPOOL.DIR")))

    def connect(self):
        return Client(self.port)

    def held_commits(self):
        """Commits held under strace right now: the server's threads stopped by the tracer."""
        held = 0
        for stat in glob.glob("/proc/%d/task/*/stat" % self.proc.pid):
            try:
                with open(stat) as f:
                    held += f.read().rsplit(")", 1)[1].split()[0] == "t"
            except OSError:
                pass
        return held

    def unread(self, client):
        """Bytes the client sent that the server has not read yet: what is still on its way or
        in the server socket's receive queue (/proc/net/tcp), or None when the connection is gone."""
        mine = client.sock.getsockname()[1]
        sent = received = None
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local = int(fields[1].split(":")[1], 16)
                remote = int(fields[2].split(":")[1], 16)
                tx, rx = (int(q, 16) for q in fields[4].split(":"))
                if local == mine and remote == self.port:
                    sent = tx
                elif local == self.port and remote == mine:
                    received = rx
        return None if sent is None or received is None else sent + received


class Client:
    """A raw SMTP client: send bytes, read reply lines."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; pending: %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """All lines of one (possibly multi-line) reply."""
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def command(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def closed(self, timeout=10):
        """True when the server closes the connection (after any pending bytes)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buffer += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def connect_from(server, address):
    """A client whose connection comes from the given loopback address."""
    s = socket.socket()
    s.bind((address, 0))
    s.connect(("127.0.0.1", server.port))
    s.settimeout(10)
    c = Client.__new__(Client)
    c.sock, c.buffer = s, b""
    return c


def strace_holds_commits():
    """Whether strace can run here (ptrace allowed) to hold commits in flight."""
    try:
        return subprocess.run(["strace", "-qq", "-e", "trace=none", "true"],
                              capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def greeted(server, helo="EHLO client.example"):
    """A client past the greeting and the given HELO or EHLO command."""
    c = server.connect()
    assert c.reply()[0].startswith("220 ")
    assert c.command(helo)[-1].startswith("250 ")
    return c


def endpoint(path):
    """A datagram endpoint in the run folder that stands in for another program's window."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(10)
    return s


def tick(server):
    """One watchdog tick: the key press 160 at the server's own endpoint."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(struct.pack("<III", 258, 160, 0), os.path.join(server.run_folder, "Velmora-SMTP"))
    finally:
        s.close()


def half_received(server):
    """A session left inside DATA with a header line sent: its VLSMTP1.$$$ is in the spool."""
    c = server.connect()
    c.reply()
    c.command("HELO client")
    c.command("MAIL FROM:<a@example.org>")
    assert c.command("RCPT TO:<x@elsewhere.example>") == ["250 OK"]
    assert c.command("DATA") == ["354 OK End with <CRLF>.<CRLF>"]
    c.send("Subject: half\r\n")
    assert wait_for(lambda: server.spool() == ["VLSMTP1.$$$"])
    return c
