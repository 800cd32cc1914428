"""The commands beyond the basic set that stock clients rely on: TOP, UIDL
and CAPA."""

import re
import unittest

from pop3fixture import Pop3TestCase, INVALID

PASSWORD = b"secret"
TOP_OK = b"+OK top of message follows\r\n"
BAD_LINES = b"-ERR invalid number of lines\r\n"
CAPA_REPLY = b"+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n"
UID_LISTING = b"+OK unique-id listing follows\r\n"
VALID_ID = re.compile(rb"[\x21-\x7e]{1,70}")

LONG_HEADER = b"X-Long: " + b"h" * 292                     # 300 bytes
LONG_DOTTED_BODY = b"." + b"b" * 299                        # 300 bytes

# Message files in listing order (names sort as numbered).
TOP_MESSAGES = {
    # 1: CR LF lines, a body with dotted lines and a "." line.
    "m1": b"From: a@x\r\nSubject: s\r\n\r\nline1\r\n.dot\r\n.\r\nlast\r\n",
    # 2: headers only, LF line ends, no final line end.
    "m2": b"From: b\nSubject: t",
    # 3: LF-only lines, an empty line ending the headers, no final line end.
    "m3": b"H: 1\n\nb1\nb2",
    # 4: empty file.
    "m4": b"",
    # 5: a long header line and a long body line beginning with ".".
    "m5": LONG_HEADER + b"\r\n\r\n" + LONG_DOTTED_BODY + b"\r\nend\r\n",
}


class Extensions(Pop3TestCase):

    def serve(self, messages):
        self.store.write_conf()
        self.store.add_mailbox("alice", password=PASSWORD + b"\n", messages=messages)
        return self.start_server()

    def login(self):
        client = self.connect()
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK User alice's maildrop has "))
        return client

    def quit(self, client):
        self.assertEqual(client.command(b"QUIT\r\n"),
                         b"+OK POP3-server signing off (maildrop empty)\r\n")
        client.assert_closed()

    def uids(self, client):
        """The full UIDL listing as {message number: id}."""
        client.send(b"UIDL\r\n")
        listing = client.read_multiline()
        self.assertTrue(listing.startswith(UID_LISTING), listing)
        result = {}
        for line in listing[len(UID_LISTING):-3].split(b"\r\n")[:-1]:
            number, uid = line.split(b" ")
            result[int(number)] = uid
        return result

    # TOP -------------------------------------------------------------------

    def test_top_sends_headers_and_the_first_lines_of_the_body(self):
        self.serve(TOP_MESSAGES)
        client = self.login()
        head1 = b"From: a@x\r\nSubject: s\r\n\r\n"
        cases = [
            (b"TOP 1 0", head1),
            (b"TOP 1 1", head1 + b"line1\r\n"),
            (b"TOP 1 3", head1 + b"line1\r\n..dot\r\n..\r\n"),
            (b"TOP 1 4", head1 + b"line1\r\n..dot\r\n..\r\nlast\r\n"),
            (b"TOP 1 99999999", head1 + b"line1\r\n..dot\r\n..\r\nlast\r\n"),
            (b"TOP 2 0", b"From: b\r\nSubject: t\r\n"),
            (b"TOP 2 5", b"From: b\r\nSubject: t\r\n"),
            (b"TOP 3 0", b"H: 1\r\n\r\n"),
            (b"TOP 3 1", b"H: 1\r\n\r\nb1\r\n"),
            (b"TOP 3 2", b"H: 1\r\n\r\nb1\r\nb2\r\n"),
            # An empty file is one empty line, as RETR sends it.
            (b"TOP 4 0", b"\r\n"),
            (b"TOP 4 3", b"\r\n"),
            # A long line counts as one line however many pieces carry it,
            # and only its first piece gets the extra dot.
            (b"TOP 5 0", LONG_HEADER + b"\r\n\r\n"),
            (b"TOP 5 1", LONG_HEADER + b"\r\n\r\n." + LONG_DOTTED_BODY + b"\r\n"),
        ]
        for command, text in cases:
            with self.subTest(command=command):
                client.send(command + b"\r\n")
                self.assertEqual(client.read_multiline(), TOP_OK + text + b".\r\n")
        # The session goes on normally after the last TOP.
        self.assertEqual(client.command(b"NOOP\r\n"), b"+OK\r\n")
        self.quit(client)
        self.assertEqual(sorted(self.store.list_dir("alice")), ["m1", "m2", "m3", "m4", "m5", "password.inf"])

    def test_top_counts_as_access_for_last(self):
        self.serve(TOP_MESSAGES)
        client = self.login()
        self.assertEqual(client.command(b"LAST\r\n"), b"+OK 0\r\n")
        client.send(b"TOP 3 0\r\n")
        client.read_multiline()
        self.assertEqual(client.command(b"LAST\r\n"), b"+OK 3\r\n")
        client.send(b"TOP 2 0\r\n")
        client.read_multiline()
        self.assertEqual(client.command(b"LAST\r\n"), b"+OK 3\r\n")

    def test_top_errors(self):
        self.serve(TOP_MESSAGES)
        client = self.login()
        no_such = b"-ERR no such message, only 5 messages in maildrop\r\n"
        cases = [
            (b"TOP 1\r\n", BAD_LINES),
            (b"TOP 1 \r\n", BAD_LINES),
            (b"TOP 1 -1\r\n", BAD_LINES),
            (b"TOP 1 x\r\n", BAD_LINES),
            (b"TOP 0 1\r\n", no_such),
            (b"TOP 6 1\r\n", no_such),
            (b"TOP -1 1\r\n", no_such),
            (b"TOP x 1\r\n", no_such),
            (b"TOP 4294967297 1\r\n", no_such),
            (b"TOP\r\n", no_such),
            (b"top 1 -1\r\n", BAD_LINES),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(client.command(line), reply)
        # A refused TOP sends no text and counts as no access.
        self.assertEqual(client.command(b"LAST\r\n"), b"+OK 0\r\n")

    # UIDL ------------------------------------------------------------------

    def test_uidl_of_one_and_of_all(self):
        self.serve({"0001.eml": b"a\r\n", "0002.eml": b"b\r\n", "b": b"c\r\n"})
        client = self.login()
        client.send(b"UIDL\r\n")
        self.assertEqual(client.read_multiline(),
                         UID_LISTING + b"1 0001.eml\r\n2 0002.eml\r\n3 b\r\n.\r\n")
        self.assertEqual(client.command(b"UIDL 2\r\n"), b"+OK 2 0002.eml\r\n")
        self.assertEqual(client.command(b"UIDL 3\r\n"), b"+OK 3 b\r\n")
        for line in (b"UIDL 0\r\n", b"UIDL 4\r\n", b"UIDL x\r\n", b"UIDL \r\n"):
            with self.subTest(line=line):
                self.assertEqual(client.command(line),
                                 b"-ERR no such message, only 3 messages in maildrop\r\n")
        self.assertEqual(client.command(b"NOOP\r\n"), b"+OK\r\n")

    def test_uidl_of_an_empty_maildrop(self):
        self.serve({})
        client = self.login()
        client.send(b"UIDL\r\n")
        self.assertEqual(client.read_multiline(), UID_LISTING + b".\r\n")

    def test_unusual_file_names_get_valid_distinct_ids(self):
        own_70 = "n" * 70
        names = {
            own_70: True,                 # longest name that is its own id
            "n" * 71: False,              # one too long
            "a b": False,                 # a blank
            "tab\there": False,           # a control character
            "caf\udce9": False,           # the byte 0xE9
            "=0123456789abcdef": False,   # looks like a made-up id
            "=x": False,
            "~plain!": True,
        }
        self.serve({name: b"x\r\n" for name in names})
        client = self.login()
        ids = self.uids(client)
        self.assertEqual(len(ids), len(names))
        for uid in ids.values():
            self.assertRegex(uid, VALID_ID)
        self.assertEqual(len(set(ids.values())), len(ids), ids)
        own = {uid.decode() for uid in ids.values()}
        for name, is_own in names.items():
            self.assertEqual(name in own, is_own, name)
        # Each id is the same when asked for one message.
        for number, uid in ids.items():
            self.assertEqual(client.command(b"UIDL %d\r\n" % number), b"+OK %d %s\r\n" % (number, uid))

    def test_ids_stay_the_same_across_sessions_restarts_and_deletions(self):
        names = ["0001.eml", "0002.eml", "a b", "caf\udce9", "n" * 80, "zz"]
        self.serve({name: ("body of %r\r\n" % name).encode("utf-8", "surrogateescape")
                    for name in names})
        first = self.uids(self.login())
        self.clients[-1].close()
        self.assertEqual(len(first), len(names))
        second_client = self.login()
        self.assertEqual(self.uids(second_client), first)
        self.quit(second_client)

        # A restart, on a new port: the old one may still be in TIME_WAIT.
        self.server.kill()
        self.store.write_conf()
        self.start_server()
        client = self.login()
        self.assertEqual(self.uids(client), first)
        # Delete message 3 ("a b"): the others keep their ids, renumbered.
        self.assertEqual(client.command(b"DELE 3\r\n"), b"+OK message 3 deleted\r\n")
        self.quit(client)
        self.assertFalse(self.store.exists("alice/a b"))
        after = self.uids(self.login())
        self.assertEqual(list(after.values()), [first[n] for n in (1, 2, 4, 5, 6)])

    # CAPA and refusals -------------------------------------------------------

    def test_capa_in_both_states(self):
        self.serve({"m1": b"x\r\n"})
        client = self.connect()
        client.send(b"CAPA\r\n")
        self.assertEqual(client.read_multiline(), CAPA_REPLY)
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        client.send(b"CAPA\r\n")
        self.assertEqual(client.read_multiline(), CAPA_REPLY)
        # CAPA between USER and PASS leaves the accepted user name in place.
        self.assertEqual(client.command(b"PASS secret\r\n"),
                         b"+OK User alice's maildrop has 1 message(s) (3 octets)\r\n")
        client.send(b"CAPA\r\n")
        self.assertEqual(client.read_multiline(), CAPA_REPLY)
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 3\r\n")

    def test_top_and_uidl_are_refused_before_login(self):
        self.serve({"m1": b"x\r\n"})
        client = self.connect()
        for line in (b"TOP 1 0\r\n", b"UIDL\r\n", b"UIDL 1\r\n", b"uidl\r\n", b"top 1 0\r\n"):
            with self.subTest(line=line):
                self.assertEqual(client.command(line), INVALID)
        # Nothing was sent beyond the refusals: the next reply is QUIT's own.
        self.assertEqual(client.command(b"QUIT\r\n"), b"+OK terminating connection\r\n")


if __name__ == "__main__":
    unittest.main()
