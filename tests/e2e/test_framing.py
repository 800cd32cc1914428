"""Framing of retrieved messages: a corpus of awkward message files, each
retrieved byte for byte over a raw socket, by Python's poplib and by curl's
POP3 client. Every client must receive the file with its line ends made
CR LF: a bare LF becomes CR LF, a CR not directly before an LF is data, and
a last line without a line end gets one."""

import poplib
import re
import shutil
import subprocess
import unittest

from pop3fixture import Pop3TestCase, COMPLETED

READ_BLOCK = 65536  # the server reads message files in blocks of this size


def line(n, fill=b"x", first=None):
    """A line of n bytes (line end not counted), beginning with `first`."""
    head = first if first is not None else fill
    return (head + fill * n)[:n]


def one_mebibyte():
    """1 MiB of CR LF lines, arranged so that a CR LF pair and a line
    beginning with "." straddle the server's read blocks, with a stretch of
    LF-only lines and no line end after the last line."""
    out = bytearray()
    while len(out) + 1000 <= READ_BLOCK - 600:
        out += line(998, b"L") + b"\r\n"
    # CR as the last byte of the first block, its LF the first of the next.
    out += line(READ_BLOCK - 1 - len(out), b"C") + b"\r\n"
    assert out[READ_BLOCK - 1:READ_BLOCK + 1] == b"\r\n"
    while len(out) + 500 <= 2 * READ_BLOCK - 300:
        out += line(499, b"n") + b"\n"
    # A line that begins with "." as the first byte of the third block.
    out += line(2 * READ_BLOCK - 1 - len(out), b"p") + b"\n"
    assert len(out) == 2 * READ_BLOCK
    out += b".dot line\r\n..two dots\r\n.\r\n"
    i = 0
    while len(out) < (1 << 20) - 2000:
        out += line(100 + (i * 37) % 1800, b"%d" % (i % 10)) + b"\r\n"
        i += 1
    out += line((1 << 20) - len(out), b"E")
    assert len(out) == 1 << 20
    return bytes(out)


def corpus_common():
    """Files that every client can take (poplib refuses lines over 2048 bytes)."""
    long_lines = b"".join(line(n, b"%d" % (n % 10)) + b"\n" for n in (126, 127, 128, 254, 300, 1000))
    return {
        "f0-crlf": b"From: a@example.org\r\nSubject: hello\r\n\r\nHello\r\nWorld\r\n",
        "f1-lf": b"From: a@example.org\nSubject: hello\n\nHello\nWorld\n",
        "f2-dots": b"Subject: dots\r\n\r\n.\r\n..\r\n.x\n...\r\n.. two\nmiddle\n.\n",
        "f3-long": b"Subject: " + line(291, b"s") + b"\r\n"  # a 300-byte header line
                   b"X-Long: " + line(1200, b"h") + b"\r\n\r\n" + long_lines +
                   # A "." after the first piece is not at a line start.
                   line(127, b"a") + b".b\n" + line(254, b"a") + b"..c\r\n" +
                   # The line end just after, and across, a piece boundary.
                   line(127, b"c") + b"\r\n" + line(126, b"d") + b"\r\n" +
                   line(128, b".", first=b".") + b"\n" + line(127, b"e") + b"\rf\n",
        "f4-no-final-line-end": b"first\r\nsecond\nlast line",
        "f5-empty": b"",
        "f6-8bit": "Grüße, naïve café — ½ ¿\n".encode("utf-8") +
                   "Grüße in Latin-1\r\n".encode("latin-1") + bytes(range(128, 256)) + b"\n",
        "f7-controls": b"nul\x00inside\r\n\x00\r\nctrl-z\x1aand after\r\n\x1a\n"
                       b"lone\rcr\r\n\rstart\r\nCR CR LF\r\r\n\ttab\x7f\x1b[0m\r\nends in cr\r",
        "f8-line-ends-only": b"\n\r\n\n",
        "f9-mebibyte": one_mebibyte(),
    }


def corpus_long_lines():
    """Lines that poplib would refuse: for the raw socket and curl."""
    return {
        "g0-5000": line(5000, b"q") + b"\r\n" + line(2049, b".", first=b".") + b"\n",
        "g1-beyond-block": b"head\r\n" + line(READ_BLOCK + 1000, b"r") + b"\r\ntail\r\n",
        "g2-one-line-no-end": line(300000, b"z"),
        "g3-dot": b".",
        "g4-cr": b"\r",
    }


def framed(data):
    """The message as every client must see it; an empty file is one empty
    line, as established servers send it (clients refuse a text of no lines)."""
    text = re.sub(rb"(?<!\r)\n", b"\r\n", data)
    if not text.endswith(b"\n"):
        text += b"\r\n"
    return text


def on_the_wire(data):
    """The exact bytes of the RETR reply for a file."""
    return (b"+OK %d octets\r\n" % len(data) +
            re.sub(rb"(?m)^\.", b"..", framed(data)) + b".\r\n")


class FramingExamples(unittest.TestCase):
    """The expectations themselves, on a few hand-worked files."""

    def test_expected_bytes(self):
        cases = [
            (b"Hello\r\nWorld\r\n", b"+OK 14 octets\r\nHello\r\nWorld\r\n.\r\n"),
            (b"Hello\nWorld", b"+OK 11 octets\r\nHello\r\nWorld\r\n.\r\n"),
            (b"", b"+OK 0 octets\r\n\r\n.\r\n"),
            (b".\n", b"+OK 2 octets\r\n..\r\n.\r\n"),
            (b"a\rb\r\r\n", b"+OK 6 octets\r\na\rb\r\r\n.\r\n"),
            (b"x" * 127 + b".\n", b"+OK 129 octets\r\n" + b"x" * 127 + b".\r\n.\r\n"),
        ]
        for data, wire in cases:
            self.assertEqual(on_the_wire(data), wire)


class Framing(Pop3TestCase):

    def setUp(self):
        super().setUp()
        self.common = corpus_common()
        self.long = corpus_long_lines()
        self.store.write_conf()
        self.store.add_mailbox("alice", password=b"secret\n", messages=self.common)
        self.store.add_mailbox("bob", password=b"bobpw\n", messages=self.long)
        self.start_server()

    def sessions_done(self):
        return self.server.stdout().count(COMPLETED)

    def wait_sessions_done(self, n):
        self.server.wait_for_stdout(lambda out: out.count(COMPLETED) >= n)

    def raw_retrieve_all(self, user, password, files):
        c = self.connect()
        self.assertEqual(c.command(b"USER %s\r\n" % user), b"+OK User %s exists\r\n" % user)
        c.command(b"PASS %s\r\n" % password)
        for number, name in enumerate(sorted(files), start=1):
            with self.subTest(user=user, file=name):
                want = on_the_wire(files[name])
                c.send(b"RETR %d\r\n" % number)
                got = c.read_exact(len(want), timeout=30)
                self.assertEqual(got, want)
                # Nothing more follows the end mark.
                self.assertEqual(c.command(b"NOOP\r\n"), b"+OK\r\n")
        done = self.sessions_done()
        self.assertEqual(c.command(b"QUIT\r\n"), b"+OK POP3-server signing off (maildrop empty)\r\n")
        c.assert_closed()
        self.wait_sessions_done(done + 1)

    def test_raw_bytes(self):
        self.raw_retrieve_all(b"alice", b"secret", self.common)
        self.raw_retrieve_all(b"bob", b"bobpw", self.long)

    def test_poplib(self):
        done = self.sessions_done()
        client = poplib.POP3("127.0.0.1", self.port, timeout=30)
        try:
            self.assertEqual(client.getwelcome(), b"+OK POP3 test.example is ready")
            client.user("alice")
            client.pass_("secret")
            count, octets = client.stat()
            self.assertEqual((count, octets), (10, sum(len(d) for d in self.common.values())))
            for number, name in enumerate(sorted(self.common), start=1):
                with self.subTest(file=name):
                    data = self.common[name]
                    resp, lines, _ = client.retr(number)
                    self.assertEqual(resp, b"+OK %d octets" % len(data))
                    self.assertEqual(b"".join(l + b"\r\n" for l in lines), framed(data))
        finally:
            client.quit()
        self.wait_sessions_done(done + 1)
        # Reading marks nothing for deletion.
        self.assertEqual(self.store.list_dir("alice"), sorted(list(self.common) + ["password.inf"]))

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl(self):
        for user, password, files in (("alice", "secret", self.common), ("bob", "bobpw", self.long)):
            for number, name in enumerate(sorted(files), start=1):
                with self.subTest(user=user, file=name):
                    done = self.sessions_done()
                    url = "pop3://%s:%s@127.0.0.1:%d/%d" % (user, password, self.port, number)
                    result = subprocess.run(["curl", "-s", "-S", "--max-time", "20", url],
                                            capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, framed(files[name]))
                    # The next curl may log in only once this session is over.
                    self.wait_sessions_done(done + 1)


if __name__ == "__main__":
    unittest.main()
