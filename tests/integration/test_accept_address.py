"""Acceptance of the address rules through the real binary: address and domain syntax, signed
sender forms, look-alike folding, the user directory, the gateway's special address forms, local
domains and the alias tables."""
import datetime
import os
import struct
import unittest

from velmora import GATEWAY_INI, Server, wait_for

TRUSTED_INI = "[SMTP]\r\nOpts=96,5,-,\r\n"
# Spam filter (4) on and the test client 127.0.0.1 a stranger.
UNTRUSTED_INI = "[SMTP]\r\nOpts=100,5,-,\r\nTrusted=10.0.0.0/8\r\n"
MAX_MAIL_SIZE = 5 * 1048576
PAD = "A line of text that makes the message long enough to be taken.\r\n"


def name_hash(name):
    return sum((j + 1) * code for j, code in enumerate(name.encode("latin-1"))) % 256


def user_record(name, password=b"", flags=0, extra=0, route="", date=0, short_date=0, ext_count=0):
    """One 128-byte record of GATEWAY.DAT, the name stored exactly as given."""
    rec = bytearray(128)
    rec[32:32 + len(name)] = name.encode("latin-1")
    rec[48:48 + len(password)] = password
    struct.pack_into("<H", rec, 56, flags)
    rec[58] = extra
    struct.pack_into("<H", rec, 84, date)
    rec[86:86 + len(route)] = route.encode("latin-1")
    rec[126] = ext_count
    rec[127] = short_date
    return bytes(rec)


def extension_record(kind, flags=0):
    rec = bytearray(128)
    rec[0] = kind
    struct.pack_into("<H", rec, 61, flags)
    return bytes(rec)


def user_index(slots, wide=False):
    """slots: {slot: [record numbers]}; 16-bit entries, or 32-bit ones for the second edition."""
    header = bytearray(2048)
    lists = b""
    for slot, entries in sorted(slots.items()):
        struct.pack_into("<iI", header, slot * 8, len(lists), len(entries))
        lists += b"".join(struct.pack("<I" if wide else "<H", r) for r in entries)
    return bytes(header) + lists + b"\0\0"


def directory(records):
    """GATEWAY.DAT with both indexes for records listed as (name or None, bytes)."""
    slots = {}
    for number, (name, _) in enumerate(records):
        if name is not None:
            slots.setdefault(name_hash(name), []).append(number)
    return {"GATEWAY.DAT": b"".join(rec for _, rec in records),
            "GATEWAY.IDX": user_index(slots), "GATEWAY.IND": user_index(slots, wide=True)}


def packed_date(year, month):
    y = year - 2001
    return ((y % 16) << 12) | (month << 8) | ((y // 16) << 5)


def months_back(count):
    today = datetime.datetime.now(datetime.timezone.utc)
    total = today.year * 12 + today.month - 1 - count
    return total // 12, total % 12 + 1


class Dialogue:
    """One connection that runs transactions one after another."""

    def __init__(self, server, helo="client.example.org"):
        self.server = server
        self.client = server.connect()
        assert self.client.reply()[0].startswith("220 ")
        assert self.client.command("EHLO " + helo)[-1].startswith("250 ")

    def mail(self, sender="sender@example.org", size=None):
        self.client.command("RSET")
        param = "" if size is None else " SIZE=%d" % size
        return self.client.command("MAIL FROM:<%s>%s" % (sender, param))[0]

    def rcpt(self, recipient, size=None, sender="sender@example.org"):
        assert self.mail(sender, size) == "250 OK"
        return self.client.command("RCPT TO:<%s>" % recipient)[0]

    def limit_is(self, recipient, limit):
        """True when the recipient takes a message of limit bytes and refuses one byte more (the
        server-wide limit refuses more at MAIL FROM already)."""
        if limit >= MAX_MAIL_SIZE:
            return self.rcpt(recipient, limit) == "250 OK"
        return (self.rcpt(recipient, limit) == "250 OK" and
                self.rcpt(recipient, limit + 1).startswith("550 Mail too long"))

    def deliver(self, sender, recipient="postmaster", header="Subject: test\r\n"):
        self.client.command("RSET")
        for line, reply in (("MAIL FROM:<%s>" % sender, "250 OK"),
                            ("RCPT TO:<%s>" % recipient, "250 OK"),
                            ("DATA", "354 OK End with <CRLF>.<CRLF>")):
            got = self.client.command(line)
            if got != [reply]:
                return got
        return self.client.command(header + "\r\n" + PAD * 3 + ".")

    def close(self):
        self.client.command("QUIT")
        self.client.close()


class ServerCase(unittest.TestCase):
    def serve(self, files=None, args=(), ini=TRUSTED_INI, gateway=""):
        all_files = {"TAVELKIN.INI": ini, "GATEWAY.INI": GATEWAY_INI + gateway}
        all_files.update(files or {})
        server = Server(files=all_files, args=list(args)).start()
        self.addCleanup(server.cleanup)
        return server

    def dialogue(self, server, helo="client.example.org"):
        d = Dialogue(server, helo)
        self.addCleanup(d.client.close)
        return d

    def check_senders(self, server, cases, helo="client.example.org"):
        """One session a sender: refused senders count as errors of the session."""
        for sender, expected in cases:
            with self.subTest(sender=sender):
                d = Dialogue(server, helo)
                self.assertEqual(d.mail(sender), expected)
                d.close()

    def check_table(self, d, cases, method):
        for argument, expected in cases:
            with self.subTest(argument=argument):
                self.assertEqual(method(argument), expected)


class AddressSyntaxTest(ServerCase):
    def test_recipient_syntax_is_strict(self):
        # A trusted client relays, so a well-formed outside address gets "250 OK".
        d = self.dialogue(self.serve())
        label63, label64 = "a" * 63, "a" * 64
        cases = [
            ("Some.User-Name_1@Outside.Example", "250 OK"),
            ("user+tag@outside.example", "553 Invalid address"),
            ("user=x@outside.example", "553 Invalid address"),
            ("user%x@outside.example", "553 Invalid address"),
            (".user@outside.example", "553 Invalid address"),
            ("user.@outside.example", "553 Invalid address"),
            ("us..er@outside.example", "553 Invalid address"),
            ("@outside.example", "553 Invalid address"),
            ("a@b@outside.example", "553 Invalid address"),
            ("j\xfcrgen@outside.example", "553 Invalid address"),
            ("user@outside.x", "553 Invalid address"),
            ("user@outside." + "x" * 21, "553 Invalid address"),
            ("user@outside.xy", "250 OK"),
            ("user@outside." + "x" * 20, "250 OK"),
            ("user@%s.example" % label63, "250 OK"),
            ("user@%s.example" % label64, "553 Invalid address"),
            ("user@host.c0m", "553 Invalid address"),
            ("user@123.host.example", "250 OK"),
            ("user@-a.com", "553 Invalid address"),
            ("user@a-.com", "553 Invalid address"),
            ("user@a.-b.com", "553 Invalid address"),
            ("user@a--b.com", "250 OK"),
            ("user@my_host.example", "553 Invalid address"),
            ("my_user@host.example", "250 OK"),
            ("user@localhost", "553 Invalid address"),
            ("user@UPPER.EXAMPLE", "250 OK"),
        ]
        self.check_table(d, cases, d.rcpt)

    def test_sender_syntax_is_lenient_with_the_spam_filter(self):
        server = self.serve(ini=UNTRUSTED_INI)
        cases = [
            ("user+tag@example.org", "250 OK"),
            ("a!b&c#d*e=f%g~h@example.org", "250 OK"),
            ("user$x@example.org", "501 Invalid sender"),
            ("j\xfcrgen@example.org", "501 Invalid sender"),
            ("user@my_host.example", "501 Invalid sender"),
            ("@example.org", "501 Invalid sender"),
            ("user@localhost", "501 Invalid sender"),
            ("", "250 OK"),
        ]
        self.check_senders(server, cases)

    def test_sender_syntax_is_not_checked_without_the_spam_filter(self):
        d = self.dialogue(self.serve(ini="[SMTP]\r\nOpts=96,5,-,\r\nTrusted=10.0.0.0/8\r\n"))
        self.assertEqual(d.mail("user$x@localhost"), "250 OK")

    def test_helo_domain_syntax(self):
        server = self.serve(ini=UNTRUSTED_INI)
        cases = [("my_host.example", "550 Invalid HELO"), ("localhost", "550 Invalid HELO"),
                 ("host.c0m", "550 Invalid HELO"), ("a-.example.org", "550 Invalid HELO"),
                 ("a--b.example.org", "250 OK"), ("MX.Example.ORG", "250 OK")]
        for helo, expected in cases:
            with self.subTest(helo=helo):
                d = Dialogue(server, helo)
                self.assertEqual(d.mail(), expected)
                d.close()


class SignedSenderTest(ServerCase):
    def return_path(self, server, number):
        data = server.read("SPOOL.DIR/S%07d.IN" % number).decode("latin-1")
        return data.split("\r\n", 1)[0]

    def test_wrapped_senders_are_unwrapped_into_the_return_path(self):
        server = self.serve()
        d = self.dialogue(server)
        cases = [
            ("SRS0+HHH=TT=orig.dom=user@example.com", "user@orig.dom"),
            ("srs0=HHH=TT=orig.dom=user@example.com", "user@orig.dom"),
            ("SRS1=HHH=fwd1.dom==HHH=TT=orig.dom=user@example.com", "user@orig.dom"),
            ("SRS2=HHH=TT=orig.dom=user@example.com", "SRS2=HHH=TT=orig.dom=user@example.com"),
            ("SRSX=HHH=TT=orig.dom=user@example.com", "SRSX=HHH=TT=orig.dom=user@example.com"),
            ("SRS0=HHH=TT=user@example.com", "SRS0=HHH=TT=user@example.com"),
            ("prvs=0123456789=user@dom.example", "user@dom.example"),
            ("PRVS=user=abcdef0123@dom.example", "user@dom.example"),
            ("prvs=0123456789/user@dom.example", "user@dom.example"),
            ("prvs=0123456=user@dom.example", "prvs=0123456=user@dom.example"),
            ("prvs=0123456789ab=user@dom.example", "prvs=0123456789ab=user@dom.example"),
            ("prvs=012345678g=user@dom.example", "prvs=012345678g=user@dom.example"),
            ("btv1====user@dom.example", "user@dom.example"),
            ("BTV1==0a1B==user@dom.example", "user@dom.example"),
            ("btv1==xyz==user@dom.example", "btv1==xyz==user@dom.example"),
        ]
        for number, (sender, expected) in enumerate(cases, 1):
            with self.subTest(sender=sender):
                self.assertEqual(d.deliver(sender), ["250 Accepted"])
                self.assertEqual(self.return_path(server, number), "Return-Path: <%s>" % expected)

    def test_batv_forms_mark_the_log_line(self):
        server = self.serve()
        d = self.dialogue(server)
        self.assertEqual(d.deliver("prvs=0123456789=bat@dom.example"), ["250 Accepted"])
        self.assertEqual(d.deliver("plain@dom.example"), ["250 Accepted"])
        self.assertTrue(wait_for(lambda: b"From=plain@dom.example" in server.read("SMTP.TXT")))
        log = server.read("SMTP.TXT").decode("latin-1")
        self.assertIn(" From=bat@dom.example BATV Helo=client.example.org", log)
        self.assertIn(" From=plain@dom.example Helo=client.example.org", log)

    def test_srs_skips_only_the_sender_helo_rule(self):
        ini = UNTRUSTED_INI + "CmpHelo=orig.=.relay.\r\n"
        server = self.serve(ini=ini, gateway="CheckFaked=1\r\n")
        cases = [
            ("user@orig.dom", "550 Faked sender"),
            ("SRS0=HHH=TT=orig.dom=user@fwd.example", "250 OK"),
            ("prvs=0123456789=user@orig.dom", "550 Faked sender"),
            # The server's own domain stays faked behind an SRS wrapper.
            ("SRS0=HHH=TT=example.test=user@fwd.example", "550 Faked sender"),
        ]
        self.check_senders(server, cases, helo="mx.other.example")


class LookAlikeFoldingTest(ServerCase):
    def test_subject_rules_match_folded_texts(self):
        rules = ("[SubjectAlias]\r\nFREE M0NEY=REJECT\r\nsale at 5o=NULL\r\n"
                 "\xc4rger=REJECT\r\n")
        server = self.serve(ini=UNTRUSTED_INI, gateway=rules)
        d = self.dialogue(server)
        cases = [
            ("free money!!", ["554 Content is blocked"]),
            ("Free Money", ["554 Content is blocked"]),
            ("FREE-MONEY", ["554 Content is blocked"]),
            ("Sale @ 50%", ["250 Discarded"]),
            ("Sa1e @ 5O", ["250 Discarded"]),
            ("\xe4rger im Job", ["554 Content is blocked"]),
            ("AERGER", ["554 Content is blocked"]),
            ("free honey", ["250 Accepted"]),
        ]
        for subject, expected in cases:
            with self.subTest(subject=subject):
                self.assertEqual(d.deliver("a@example.org", header="Subject: %s\r\n" % subject),
                                 expected)
        self.assertEqual(server.spool(), ["S0000001.IN"])

    def test_key_that_folds_to_nothing_matches_every_foldable_subject(self):
        server = self.serve(ini=UNTRUSTED_INI, gateway="[SubjectAlias]\r\n-----=REJECT\r\n")
        d = self.dialogue(server)
        self.assertEqual(d.deliver("a@example.org", header="Subject: ok?\r\n"),
                         ["554 Content is blocked"])
        self.assertEqual(d.deliver("a@example.org", header="Subject: ...\r\n"), ["250 Accepted"])


class UserDirectoryTest(ServerCase):
    """Default edition; the catch-all alias tells a name refused outright (0) from one that is
    merely not in the directory (1)."""
    CATCH_ALL = "[Alias]\r\n*=CATCHALL\r\nCATCHALL=catch@outside.example\r\n"

    def test_name_length_and_exact_comparison(self):
        files = directory([("JOHN", user_record("JOHN", flags=0x1800)),
                           ("MARY", user_record("mary", flags=0x1800))])
        d = self.dialogue(self.serve(files=files, gateway=self.CATCH_ALL))
        cases = [
            ("j@example.test", "550 User does not exist"),
            ("jo@example.test", "250 OK"),
            ("abcdefghijklmnopq@example.test", "250 OK"),
        ]
        self.check_table(d, cases, d.rcpt)
        self.assertTrue(d.limit_is("john@example.test", 40000))
        # Stored in lower case: never found, so the catch-all takes it.
        self.assertTrue(d.limit_is("mary@example.test", MAX_MAIL_SIZE))

    def test_missing_files_accept_every_local_name(self):
        cases = [({}, "no directory"),
                 ({"GATEWAY.DAT": user_record("JOHN")}, "no index")]
        for files, what in cases:
            with self.subTest(what=what):
                server = Server(files=dict(files, **{"TAVELKIN.INI": TRUSTED_INI})).start()
                try:
                    d = Dialogue(server)
                    self.assertTrue(d.limit_is("anybody@example.test", MAX_MAIL_SIZE))
                    d.close()
                finally:
                    server.cleanup()

    def test_index_slots_out_of_range_give_not_found(self):
        john = user_record("JOHN", flags=0x1800)
        for count in (0, 1000):
            with self.subTest(count=count):
                index = bytearray(user_index({248: [0]}))
                struct.pack_into("<i", index, 248 * 8 + 4, count)
                index += b"\0" * 2048
                server = Server(files={"TAVELKIN.INI": TRUSTED_INI,
                                       "GATEWAY.INI": GATEWAY_INI + "[Alias]\r\n*=CATCHALL\r\n"
                                                      "CATCHALL=c@outside.example\r\n",
                                       "GATEWAY.DAT": john, "GATEWAY.IDX": bytes(index)}).start()
                try:
                    d = Dialogue(server)
                    self.assertTrue(d.limit_is("john@example.test", MAX_MAIL_SIZE))
                    d.close()
                finally:
                    server.cleanup()

    def test_entry_list_is_scanned_in_order_up_to_the_first_match(self):
        self.assertEqual(name_hash("JOHN"), 248)
        # Record 2 is cut short: reading it would be a read error.
        dat = user_record("PAUL") + user_record("JOHN", flags=0x1800) + b"\0" * 10
        files = {"GATEWAY.DAT": dat, "GATEWAY.IDX": user_index({248: [0, 1, 2]})}
        server = self.serve(files=files)
        d = self.dialogue(server)
        self.assertTrue(d.limit_is("john@example.test", 40000))
        self.assertNotIn("GATEWAY.DAT: ", server.stdout())

    def test_read_error_is_logged_and_the_name_refused(self):
        files = {"GATEWAY.DAT": user_record("PAUL") + b"\0" * 10,
                 "GATEWAY.IDX": user_index({248: [1]})}
        server = self.serve(files=files)
        d = self.dialogue(server)
        self.assertEqual(d.rcpt("john@example.test"), "550 User does not exist")
        self.assertTrue(wait_for(lambda: "GATEWAY.DAT: " in server.stdout()))

    def test_size_classes(self):
        files = directory([("JOHN", user_record("JOHN", flags=0x1400)),
                           ("MARY", user_record("MARY", flags=0x1800, extra=0x80)),
                           ("PAUL", user_record("PAUL", flags=0x0800))])
        d = self.dialogue(self.serve(files=files))
        for name, limit in (("john", 3000000), ("mary", MAX_MAIL_SIZE), ("paul", 750000)):
            with self.subTest(name=name):
                self.assertTrue(d.limit_is(name + "@example.test", limit))

    def test_local_route_makes_the_user_inactive_and_auth_fails(self):
        files = directory([("JOHN", user_record("JOHN", b"secret", route="local/x"))])
        server = self.serve(files=files, ini="[SMTP]\r\nOpts=352,5,-,\r\nTrusted=10.0.0.0/8\r\n")
        d = self.dialogue(server)
        self.assertEqual(d.rcpt("john@example.test"), "550 User inactive")
        c = d.client
        c.command("RSET")
        self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
        c.command("am9obg==")  # john
        self.assertEqual(c.command("c2VjcmV0"), ["535 Authentication failed"])  # secret

    def test_scrambled_password_uses_the_configured_key(self):
        scrambled = bytes(b ^ 0xC3 for b in b"Secret")
        files = directory([("JOHN", user_record("JOHN", scrambled))])
        files["VELMORA.INI"] = "[COMMON]\r\nPasswordKey=0xC3\r\n"
        server = self.serve(files=files, ini="[SMTP]\r\nOpts=352,5,-,\r\nTrusted=10.0.0.0/8\r\n")
        c = self.dialogue(server).client
        self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
        c.command("Sk9ITg==")  # JOHN
        self.assertEqual(c.command("c2VjcmV0"), ["235 Authenticated"])  # secret

    def test_alias_chains_stop_after_two_readings(self):
        aliases = ("[Alias]\r\nJOHN=JACK\r\nJACK=JILL\r\nJILL=JEAN\r\nSPAMMY=spam!\r\n"
                   "OUTER=user@example.com\r\nBANNED=Reject\r\n")
        files = directory([("JILL", user_record("JILL", flags=0x1800)),
                           ("JEAN", user_record("JEAN", flags=0x0400))])
        d = self.dialogue(self.serve(files=files, gateway=aliases))
        self.assertTrue(d.limit_is("john@example.test", 40000))
        self.assertTrue(d.limit_is("jack@example.test", 150000))
        self.assertTrue(d.limit_is("outer@example.test", MAX_MAIL_SIZE))
        self.assertEqual(d.rcpt("spammy@example.test"), "550 User does not exist")
        self.assertEqual(d.rcpt("banned@example.test"), "550 User does not exist")


class SecondEditionDirectoryTest(ServerCase):
    def serve_kestova(self, records, files=None, gateway=""):
        all_files = directory(records)
        all_files.update(files or {})
        return self.serve(files=all_files, args=["KESTOVA"], gateway=gateway)

    def test_name_suffixes_and_special_names(self):
        full = 0x0100 | 0x0004 | 0x1800  # full, never expires, 40000 bytes
        files = {"ORLEXA.INI": "[Renamed]\r\nOLDJOHN=NEWNAME,x\r\nKEPT=OTHER,x,F\r\n",
                 "NPA.DIR/JOHN.TXT": "[Cfg]\r\nPassword=pw\r\nSizelimit=500\r\n",
                 "NPA.DIR/TINY.TXT": "[Cfg]\r\nPassword=pw\r\nSizelimit=1\r\n",
                 "NPA.DIR/HUGE.TXT": "[Cfg]\r\nPassword=pw\r\nSizelimit=20000\r\n",
                 "NPA.DIR/NOPASS.TXT": "[Cfg]\r\nSizelimit=500\r\n"}
        d = self.dialogue(self.serve_kestova([("JOHN", user_record("JOHN", flags=full))], files))
        for name in ("john.tlx", "john.x12", "john.123", "john.data"):
            with self.subTest(name=name):
                self.assertTrue(d.limit_is(name + "@example.test", 40000))
        cases = [
            ("a.john@example.test", "550 User does not exist"),
            ("41234567x@example.test", "550 User does not exist"),
            ("oldjohn@example.test", "550 Account renamed, use NEWNAME instead of OLDJOHN"),
            ("nopass.mymail@example.test", "550 User does not exist"),
            ("any.list@example.test", "250 OK"),
        ]
        self.check_table(d, cases, d.rcpt)
        self.assertTrue(d.limit_is("412345678@example.test", 50000))
        self.assertTrue(d.limit_is("kept@example.test", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("john.mymail@example.test", 512000))
        self.assertTrue(d.limit_is("tiny.mymail@example.test", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("huge.mymail@example.test", MAX_MAIL_SIZE))

    def test_expiry_three_months_after_the_account_date(self):
        full = 0x0100 | 0x1800
        valid, lapsed = months_back(3), months_back(4)
        records = [("VALID", user_record("VALID", flags=full, date=packed_date(*valid))),
                   ("LAPSED", user_record("LAPSED", flags=full, date=packed_date(*lapsed))),
                   ("FOREVER", user_record("FOREVER", flags=full | 0x0004,
                                           date=packed_date(*lapsed)))]
        d = self.dialogue(self.serve_kestova(records))
        self.assertTrue(d.limit_is("valid@example.test", 40000))
        self.assertEqual(d.rcpt("lapsed@example.test"), "550 User inactive")
        self.assertTrue(d.limit_is("forever@example.test", 40000))

    def test_accounts_without_the_full_flag(self):
        records = [("SMALL", user_record("SMALL")),
                   ("LARGER", user_record("LARGER", flags=0x0C00))]
        d = self.dialogue(self.serve_kestova(records))
        self.assertTrue(d.limit_is("small@example.test", 25000))
        self.assertTrue(d.limit_is("larger@example.test", 50000))
        self.assertEqual(d.rcpt("bob.small@example.test"), "550 User does not exist")

    def test_extension_record_and_bwl_file_lift_the_limit(self):
        full = 0x0100 | 0x0004 | 0x1800
        records = [("EXTRA", user_record("EXTRA", flags=full, ext_count=0x81)),
                   (None, extension_record(7, 2)),
                   ("LISTED", user_record("LISTED", flags=full))]
        d = self.dialogue(self.serve_kestova(records, {"LIST.DIR/LISTED.BWL": ""}))
        self.assertTrue(d.limit_is("extra@example.test", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("listed@example.test", MAX_MAIL_SIZE))


class GatewayFormsTest(ServerCase):
    CATCH_ALL = "[Alias]\r\n*=CATCHALL\r\nCATCHALL=catch@outside.example\r\n"

    def test_list_and_phone_forms(self):
        aliases = ("[ToAlias]\r\nshortplus=+1234567.SMS\r\nlongplus=+12345678901234567890.SMS\r\n"
                   "emptylist=.LIST\r\n" + self.CATCH_ALL)
        files = directory([("JOHN", user_record("JOHN", flags=0x1800))])
        files["LIST.DIR/NEWS.TXT"] = "list definition\r\n"
        d = self.dialogue(self.serve(files=files, gateway=aliases))
        self.assertTrue(d.limit_is("news.list@example.test", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("shortplus@example.test", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("0" + "1" * 19 + ".fax@example.test", MAX_MAIL_SIZE))
        cases = [
            ("other.list@example.test", "550 User does not exist"),
            ("emptylist@example.test", "550 User does not exist"),
            ("longplus@example.test", "550 User does not exist"),
            ("0" + "1" * 20 + ".sms@example.test", "550 User does not exist"),
            ("0170-123-4567.sms@example.test", "550 User does not exist"),
            ("0123456.sms@example.test", "550 User does not exist"),
            ("49170123456.sms@example.test", "550 User does not exist"),
            ("+491701234567.sms@example.test", "553 Invalid address"),
            ("john.smith@example.test", "250 OK"),
        ]
        self.check_table(d, cases, d.rcpt)

    def test_list_without_definition_in_the_second_edition(self):
        d = self.dialogue(self.serve(args=["KESTOVA"]))
        self.assertTrue(d.limit_is("news.list@example.test", MAX_MAIL_SIZE))

    def test_sub_addresses_of_an_account(self):
        full = 0x0100 | 0x0004 | 0x1800
        files = directory([("ACC", user_record("ACC", flags=full))])
        server = self.serve(files=files, args=["KESTOVA"])
        d = self.dialogue(server)
        sub_file = server.path("LIST.DIR/ACC.SUB")
        os.makedirs(os.path.dirname(sub_file), exist_ok=True)
        cases = [
            ("SF\r\nBOB x,15\r\n", 48370),
            ("SF\r\nbob x,15\r\n", 48370),
            ("SF\r\nBOB x,5\r\n", 40000),
            ("SF\r\nBOB T,15\r\n", 27640),
            ("SF\r\nBOB,20\r\n", 20 * 1382 + 27640),
            ("SF\r\nBOB LX,15\r\n", "550 User does not exist"),
            ("SF\r\nBOB X,15\r\n", "550 User inactive"),
            ("XX\r\nBOB x,15\r\n", "550 User does not exist"),
            ("SF\r\nALICE x,15\r\n", "550 User does not exist"),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                with open(sub_file, "w", newline="") as f:
                    f.write(content)
                if isinstance(expected, int):
                    self.assertTrue(d.limit_is("bob.acc@example.test", expected))
                else:
                    self.assertEqual(d.rcpt("bob.acc@example.test"), expected)
        os.remove(sub_file)
        self.assertTrue(d.limit_is("bob.acc@example.test", 40000))

    def test_outside_address_mapped_onto_a_sub_address(self):
        full = 0x0100 | 0x0004 | 0x1800
        files = directory([("ACC", user_record("ACC", flags=full))])
        files["LIST.DIR/ACC.SUB"] = "SF\r\nBOB T user@host.example,15\r\n"
        files["PELLICK.INI"] = ("[MainDomains]\r\nhost.example=\r\n"
                                "[Domains]\r\n@host.example=ACC\r\n@pair.host.example=ACC,ACD\r\n"
                                "[Single]\r\nsolo@other.example=ACC\r\n")
        server = self.serve(files=files, args=["KESTOVA"])
        d = self.dialogue(server)
        self.assertTrue(d.limit_is("USER@host.example", 27640))
        self.assertEqual(d.rcpt("user@pair.host.example"), "550 User does not exist")
        # Not under a main domain: no mapping, and outside mail is refused in this edition.
        self.assertEqual(d.rcpt("solo@other.example"), "550 User does not exist")
        self.assertEqual(d.deliver("a@example.org", "User@Host.Example"), ["250 Accepted"])
        self.assertIn(b"\r\nEnvelope-To: User@Host.Example\r\n",
                      server.read("SPOOL.DIR/S0000001.IN"))


class DomainsAndAliasesTest(ServerCase):
    def test_domain_with_the_s_option_is_local_but_not_the_servers_own(self):
        gateway = ("CheckFaked=1\r\n[Domains]\r\nhost.example=S\r\nown.example=\r\n")
        server = self.serve(ini=UNTRUSTED_INI, gateway=gateway)
        d = self.dialogue(server)
        cases = [("user@host.example", "250 OK"), ("user@HOST.example", "250 OK"),
                 ("user@mail.host.example", "550 Relaying denied"),
                 ("user@own.example", "250 OK")]
        self.check_table(d, cases, d.rcpt)
        senders = [("someone@host.example", "250 OK"), ("someone@own.example", "550 Faked sender"),
                   ("someone@MX.EXAMPLE.TEST", "550 Faked sender"),
                   ("someone@mail.own.example", "250 OK")]
        self.check_senders(server, senders)
        for helo, expected in (("host.example", "250 OK"), ("own.example", "550 Invalid HELO"),
                               ("Mx.Example.Test", "550 Invalid HELO")):
            with self.subTest(helo=helo):
                h = Dialogue(server, helo)
                self.assertEqual(h.mail(), expected)
                h.close()

    def test_to_alias_words(self):
        gateway = ("[ToAlias]\r\nsales=NOSPAM\r\nhelp=jack\r\nbounce=NULL\r\nfiles=C:\\MAIL\r\n"
                   "block=Reject\r\nfwd=jack@example.test\r\n")
        files = directory([("JACK", user_record("JACK", flags=0x1800))])
        server = self.serve(files=files, ini=UNTRUSTED_INI, gateway=gateway)
        d = self.dialogue(server)
        self.assertTrue(d.limit_is("Big-SALES@outside.example", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("helpdesk@outside.example", 40000))
        self.assertTrue(d.limit_is("bounces@outside.example", 25000))
        self.assertTrue(d.limit_is("files@outside.example", MAX_MAIL_SIZE))
        self.assertTrue(d.limit_is("fwd@outside.example", 40000))
        self.assertEqual(d.rcpt("blocked@example.test"), "553 Invalid address")
        self.assertEqual(d.rcpt("nobody@outside.example"), "550 Relaying denied")
        self.assertEqual(d.deliver("a@example.org", "Big-SALES@outside.example"), ["250 Accepted"])
        self.assertIn(b"\r\nEnvelope-To: Big-SALES@outside.example\r\n",
                      server.read("SPOOL.DIR/S0000001.IN"))

    def test_to_alias_to_an_unknown_name(self):
        files = directory([("JACK", user_record("JACK"))])
        d = self.dialogue(self.serve(files=files, gateway="[ToAlias]\r\nhelp=jill\r\n"))
        self.assertEqual(d.rcpt("help@outside.example"), "550 User does not exist")

    def test_from_alias_rules_at_mail_from(self):
        gateway = ("[FromAlias]\r\npath=C:\\MAIL\r\npathspam=SPAM\r\nquiet=NULL\r\n"
                   "friend=NOSPAM\r\n[HeaderAlias]\r\nX-Bad=REJECT\r\n")
        server = self.serve(ini=UNTRUSTED_INI, gateway=gateway)
        d = self.dialogue(server)
        self.assertEqual(d.mail("pathspam@example.org"), "550 Sender blocked")
        # A path rule alone exempts the sender from the header rules, like NOSPAM.
        for sender in ("path@example.org", "friend@example.org"):
            with self.subTest(sender=sender):
                self.assertEqual(d.deliver(sender, header="X-Bad: 1\r\n"), ["250 Accepted"])
        self.assertEqual(d.deliver("quiet@example.org"), ["250 Discarded"])
        self.assertEqual(d.deliver("other@example.org", header="X-Bad: 1\r\n"),
                         ["554 Content is blocked"])
        self.assertEqual(server.spool(), ["S0000001.IN", "S0000002.IN"])

    def test_second_edition_refuses_senders_ending_in_local(self):
        for args, expected in (([], "250 OK"), (["KESTOVA"], "550 Sender blocked")):
            with self.subTest(args=args):
                server = Server(files={"TAVELKIN.INI": UNTRUSTED_INI}, args=args).start()
                try:
                    d = Dialogue(server)
                    self.assertEqual(d.mail("user@host.local"), expected)
                    d.close()
                finally:
                    server.cleanup()


if __name__ == "__main__":
    unittest.main()
