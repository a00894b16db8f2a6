"""A real Postfix relays to the real binary and insists on TLS (smtp_tls_security_level =
encrypt): the message lands in the spool with the TLS named in its trace line. The Postfix is a
private instance in a temporary folder (its own configuration, queue and log), never the
system's."""
import os
import shutil
import smtplib
import socket
import subprocess
import tempfile
import unittest

from velmora import Server, free_port, wait_for

POSTFIX = "/usr/sbin/postfix"

MAIN_CF = """compatibility_level = 3.6
queue_directory = {root}/spool
data_directory = {root}/data
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.example.org
mydomain = example.org
myorigin = $myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
smtp_host_lookup = native
relayhost = [127.0.0.1]:{target}
alias_maps =
alias_database =
local_recipient_maps =
biff = no
smtpd_tls_security_level = none
smtp_tls_security_level = encrypt
smtp_tls_loglevel = 1
"""

MASTER_CF = """127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


class PrivatePostfix:
    """A Postfix whose smtpd listens on a port of its own and relays everything to target."""

    def __init__(self, target):
        self.root = tempfile.mkdtemp(prefix="velmora-postfix-")
        # Postfix's own processes run as its user and go through this folder.
        os.chmod(self.root, 0o755)
        self.etc = os.path.join(self.root, "etc")
        os.makedirs(self.etc)
        for sub in ("spool", "data"):
            os.makedirs(os.path.join(self.root, sub))
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(root=self.root, target=target))
        # The map types of Debian's separately packaged lookup tables.
        if os.path.exists("/etc/postfix/dynamicmaps.cf"):
            shutil.copy("/etc/postfix/dynamicmaps.cf", self.etc)
        if os.path.isdir("/etc/postfix/dynamicmaps.cf.d"):
            shutil.copytree("/etc/postfix/dynamicmaps.cf.d",
                            os.path.join(self.etc, "dynamicmaps.cf.d"))
        shutil.chown(os.path.join(self.root, "data"), "postfix")
        # A port of our choosing may be taken by another test meanwhile: then another.
        for _ in range(3):
            self.port = free_port()
            with open(os.path.join(self.etc, "master.cf"), "w") as f:
                f.write(MASTER_CF.format(port=self.port))
            self.run("set-permissions")
            for step in ("check", "start"):
                done = self.run(step)
                if done.returncode != 0:
                    raise RuntimeError("postfix %s: %s%s" % (step, done.stderr.decode("latin-1"),
                                                             self.log()))
            if wait_for(self.accepting, timeout=10):
                return
            self.run("stop")
        raise RuntimeError("postfix does not listen: " + self.log())

    def accepting(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def run(self, *args):
        return subprocess.run([POSTFIX, "-c", self.etc] + list(args), capture_output=True,
                              timeout=60)

    def log(self):
        try:
            with open(os.path.join(self.root, "maillog"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def cleanup(self):
        self.run("stop")
        shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipUnless(os.path.exists(POSTFIX) and os.geteuid() == 0,
                     "needs Postfix installed (scripts/setup.sh) and root to run a private one")
class PostfixRelaysOverTlsTest(unittest.TestCase):
    def setUp(self):
        self.keys = tempfile.mkdtemp(prefix="velmora-tls-")
        self.addCleanup(shutil.rmtree, self.keys, True)
        crt, key = os.path.join(self.keys, "mx.crt"), os.path.join(self.keys, "mx.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=mx.example.test",
                        "-days", "30", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        ini = "[SMTP]\r\nOpts=96,5,-,\r\nTlsCertificate=%s\r\nTlsKey=%s\r\n" % (crt, key)
        self.server = Server(files={"TAVELKIN.INI": ini}).start()
        self.addCleanup(self.server.cleanup)
        self.postfix = PrivatePostfix(self.server.port)
        self.addCleanup(self.postfix.cleanup)

    def test_a_relay_that_insists_on_tls_delivers(self):
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=30) as s:
            s.sendmail("sender@example.org", ["postmaster@example.test"],
                       "Subject: relayed\r\n\r\nthrough a relay that insists on TLS\r\n")
        # The message file, not the temporary one it is written to first.
        spooled = lambda: [n for n in self.server.spool() if n.startswith("S")]
        self.assertTrue(wait_for(spooled, timeout=60), self.postfix.log() + self.server.stdout())
        [name] = spooled()
        text = self.server.read("SPOOL.DIR/" + name).decode("latin-1")
        self.assertIn("(helo=relay.example.org)\r\n\tby mx.example.test with ESMTPS (TLSv1.3 ", text)
        self.assertIn("through a relay that insists on TLS", text)
        self.assertTrue(wait_for(lambda: "status=sent" in self.postfix.log()), self.postfix.log())
        self.assertIn("TLS connection established to 127.0.0.1", self.postfix.log())


if __name__ == "__main__":
    unittest.main()
