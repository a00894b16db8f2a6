"""The fail2ban filter as fail2ban itself reads it, on lines presented as its journal backend
presents them ("HOST velmora-smtp[PID]: MESSAGE", the severity prefix taken off by journald):
every refusal line yields its client address, no other line matches. journal_refusals.log and
journal_others.log are lines the server wrote in journal mode (tests/integration/test_journal.py
writes them anew), with and without the prefix; the journal_documented_*.log files add refusals
that test does not provoke, written in the format of docs/operations.md."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FILTER = os.path.join(ROOT, "packaging", "fail2ban", "filter.d", "velmora-smtp.conf")
# fail2ban's own definitions, which the filter includes.
COMMON = "/etc/fail2ban/filter.d/common.conf"
REFUSALS = [os.path.join(HERE, name)
            for name in ("journal_refusals.log", "journal_documented_refusals.log")]
OTHERS = [os.path.join(HERE, name)
          for name in ("journal_others.log", "journal_documented_others.log")]


def read_lines(paths):
    lines = []
    for path in paths:
        with open(path, encoding="ascii") as f:
            lines += [line.rstrip("\n") for line in f if line.strip()]
    return lines


def journal_presented(line, host="mx", pid=812):
    """The line as fail2ban's systemd backend hands it to the filter: journald has taken the
    leading <N> off as the entry's priority; the backend puts host, identifier and PID first."""
    return "%s velmora-smtp[%d]: %s" % (host, pid, re.sub(r"^<\d>", "", line))


def matched_hosts(lines, logtype="journal"):
    """The address fail2ban-regex finds in each line (None where the filter does not match), with
    the filter as the jail loads it (the systemd backend sets logtype=journal)."""
    with tempfile.TemporaryDirectory(prefix="velmora-f2b-") as conf:
        os.mkdir(os.path.join(conf, "filter.d"))
        shutil.copy(COMMON, os.path.join(conf, "filter.d"))
        shutil.copy(FILTER, os.path.join(conf, "filter.d"))
        log = os.path.join(conf, "lines.log")
        with open(log, "w", encoding="latin-1") as f:
            f.writelines(line + "\n" for line in lines)
        out = subprocess.run(["fail2ban-regex", "-c", conf, "-o", "<ip> <msg>", log,
                              "velmora-smtp[logtype=%s]" % logtype],
                             capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(out.stdout + out.stderr)
    found = [row.split(" ", 1) for row in out.stdout.splitlines() if row.strip()]
    hosts = []
    for line in lines:
        if found and found[0][1] == line:
            hosts.append(found.pop(0)[0])
        else:
            hosts.append(None)
    if found:
        raise AssertionError("fail2ban-regex matched lines it was not given: %r" % found)
    return hosts


def client_address(line):
    return re.search(r"\] (\S+):", line).group(1)


class Fail2banFilterTest(unittest.TestCase):
    def test_refusals_from_the_journal_ban_their_client_address(self):
        lines = read_lines(REFUSALS)
        presented = [journal_presented(line) for line in lines]
        self.assertEqual(matched_hosts(presented), [client_address(l) for l in lines])

    def test_other_journal_lines_do_not_match(self):
        presented = [journal_presented(line) for line in read_lines(OTHERS)]
        self.assertEqual(matched_hosts(presented), [None] * len(presented))

    def test_lines_as_the_server_writes_them_match_too(self):
        # Standard output kept in a file, with or without the prefix, read as a log file.
        refusals, others = read_lines(REFUSALS), read_lines(OTHERS)
        self.assertEqual(matched_hosts(refusals + others, logtype="file"),
                         [client_address(l) for l in refusals] + [None] * len(others))

    def test_text_a_client_chooses_cannot_name_another_address(self):
        # HELO names, addresses and the web request line are the client's; an outcome line
        # that carries a refusal-shaped text after its own start still names its own client.
        lines = ["<6>[2] 192.0.2.30: 250 Accepted Spool=S0000001.IN To=a@example.test "
                 "From=b@example.org Helo=x]:[1] 198.51.100.9: 550 User does not exist",
                 "<4>[2] 192.0.2.31: 451 Try again later To=[1] 198.51.100.9: 535 "
                 "Authentication failed"]
        self.assertEqual(matched_hosts([journal_presented(l) for l in lines]), [None, None])


if __name__ == "__main__":
    unittest.main()
