"""The fail2ban filter against journal lines: every refusal line yields its client address, no
other line matches. journal_refusals.log and journal_others.log are lines the server wrote in
journal mode (tests/integration/test_journal.py writes them anew), with and without the prefix
journald takes off; the journal_documented_*.log files add refusals that test does not provoke,
written in the format of docs/operations.md. With fail2ban installed its own fail2ban-regex is
asked as well."""
import configparser
import os
import re
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FILTER = os.path.join(ROOT, "packaging", "fail2ban", "filter.d", "velmora-smtp.conf")
REFUSALS = [os.path.join(HERE, name)
            for name in ("journal_refusals.log", "journal_documented_refusals.log")]
OTHERS = [os.path.join(HERE, name)
          for name in ("journal_others.log", "journal_documented_others.log")]
# fail2ban's <HOST> for the IPv4 addresses this server serves.
HOST = r"(?P<host>\d{1,3}(?:\.\d{1,3}){3})"


def read_lines(paths):
    lines = []
    for path in paths:
        with open(path, encoding="ascii") as f:
            lines += [line.rstrip("\n") for line in f if line.strip()]
    return lines


def failregex():
    parser = configparser.RawConfigParser()
    parser.read(FILTER)
    pattern = parser.get("Definition", "failregex").strip()
    return re.compile(pattern.replace("<HOST>", HOST))


class Fail2banFilterTest(unittest.TestCase):
    def test_refusals_match_with_their_client_address(self):
        regex = failregex()
        for line in read_lines(REFUSALS):
            with self.subTest(line=line):
                m = regex.search(line)
                self.assertIsNotNone(m)
                expected = re.search(r"\] (\S+):", line).group(1)
                self.assertEqual(m.group("host"), expected)

    def test_other_lines_do_not_match(self):
        regex = failregex()
        for line in read_lines(OTHERS):
            with self.subTest(line=line):
                self.assertIsNone(regex.search(line))

    @unittest.skipUnless(shutil.which("fail2ban-regex"), "fail2ban is not installed")
    def test_fail2ban_regex_agrees(self):
        for path, matching in [(p, True) for p in REFUSALS] + [(p, False) for p in OTHERS]:
            expected = len(read_lines([path])) if matching else 0
            with self.subTest(path=os.path.basename(path)):
                out = subprocess.run(["fail2ban-regex", "--print-all-matched", path, FILTER],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                m = re.search(r"^Lines: \d+ lines, \d+ ignored, (\d+) matched", out.stdout,
                              re.MULTILINE)
                self.assertIsNotNone(m, out.stdout)
                self.assertEqual(int(m.group(1)), expected, out.stdout)


if __name__ == "__main__":
    unittest.main()
