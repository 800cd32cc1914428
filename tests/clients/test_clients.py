"""Stock POP3 clients against the real server: each one fetches a framing
corpus (an empty file among it) from a fresh mail store, and every message it
delivers is compared with its file, and the store with what should be left of
it. What "the same as its file" means differs by client (line ends it stores,
headers it adds): each class says what it undoes before the comparison.

The server is the binary named by POP3SERVER (default build/pop3server);
the store, the server process and the loopback port come from the end-to-end
fixture. Every client runs with a bounded time-out. A client that is not
installed is skipped, or fails when POP3_CLIENTS_REQUIRED is set (as
scripts/test.d/clients.sh does, which installs them all).

Runs as root and as a normal user: where a client needs it as root (getmail's
delivery user) the test says so.

Every client that speaks TLS runs again over STLS and over POP3S (the classes
named ...Stls and ...Pop3s; a client without STLS has that class skipped, with
the reason), with certificate verification on: the test CA that
tests/platform/make_tls_certs.sh makes is its only trust anchor, and the name
it checks is 127.0.0.1 (the certificate's IP address) or localhost where the
client matches DNS names only. The server then refuses logins in the clear
even from loopback, so a client that did not negotiate TLS cannot log in, and
every session must show "TLS started:" on the console.
"""

import atexit
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
if not os.environ.get("POP3SERVER") and not os.environ.get("POP3SERVER_CMD"):
    os.environ["POP3SERVER"] = os.path.normpath(os.path.join(HERE, "..", "..", "build", "pop3server"))

from pop3fixture import DEFAULT_TIMEOUT, Pop3TestCase, free_port, server_command  # noqa: E402

USER = "alice"
PASSWORD = "s3cret"
CLIENT_TIMEOUT = 30
AS_ROOT = os.geteuid() == 0
# How a TLS variant reaches the server (the class attribute `tls`).
STLS = "STLS"
POP3S = "POP3S"
_certificates = None


def certificates():
    """The directory of test certificates, made once per run: ca.pem, and
    server.pem/.key for localhost and 127.0.0.1."""
    global _certificates
    if _certificates is None:
        _certificates = tempfile.mkdtemp(prefix="pop3clients-certs-")
        atexit.register(shutil.rmtree, _certificates, True)
        # Readable by the user getmail delivers as when the test runs as root.
        os.chmod(_certificates, 0o755)
        subprocess.run(["sh", os.path.join(HERE, "..", "platform", "make_tls_certs.sh"), _certificates],
                       check=True)
    return _certificates


def ca_file():
    return os.path.join(certificates(), "ca.pem")


def _header(subject, extra=b""):
    return (b"From: Alice <alice@example.org>\r\nTo: bob@example.org\r\n"
            b"Subject: " + subject + b"\r\n" + extra)


def _large():
    lines = []
    for i in range(6000):
        lead = b"." if i % 97 == 0 else b""
        lines.append(lead + b"line %05d " % i + b"abcdefghij" * 5 + b"\r\n")
    return _header(b"large") + b"\r\n" + b"".join(lines)


# Ten messages, named so that the listing order is the order given here.
CORPUS = {
    "01-crlf": _header(b"CR LF lines") + b"\r\nHello,\r\nthis is a plain message.\r\n",
    "02-lf": (b"From: Alice <alice@example.org>\nTo: bob@example.org\nSubject: LF lines\n"
              b"\nLine feeds\nonly.\n"),
    "03-dots": _header(b"dots") + (b"\r\nfirst\r\n.\r\n.leading dot\r\n..two dots\r\n"
                                    b"...\r\n. blank after dot\r\nlast\r\n"),
    "04-long": (_header(b"long lines", b"X-Long: " + b"h" * 292 + b"\r\n") + b"\r\n"
                + b"b" * 300 + b"\r\n" + b"." + b"c" * 999 + b"\r\n" + b"d" * 1000 + b"\r\nend\r\n"),
    "05-nofinal": _header(b"no final line end") + b"\r\nthe last line has no line end",
    "06-8bit": (_header(b"8-bit", b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        b"Content-Transfer-Encoding: 8bit\r\n")
                + "\r\nGr\u00fc\u00dfe, \u00e9t\u00e9, \u65e5\u672c\r\n".encode("utf-8")
                + b"latin-1 \xe9\xe8\xff\r\n"),
    "07-line-ends": (_header(b"lone CR and mixed line ends")
                     + b"\r\nbefore\rafter\r\none\ntwo\r\nthree\n\nfive\r\nend\r\n"),
    "08-large": _large(),
    # No bytes at all: no header, no Subject (see corpus_position).
    "09-empty": b"",
    "10-empty-body": _header(b"empty body") + b"\r\n",
}
NAMES = sorted(CORPUS)
# A session lists at most ten messages unless the store's settings raise it.
assert len(NAMES) <= 10
EMPTY = "09-empty"


def wire(data):
    """A message file as it reaches a client once unstuffed: every line ended
    by CR LF, whatever ended it in the file (LF or CR LF), the last line too;
    an empty file is one empty line."""
    if data == b"":
        return b"\r\n"  # a file of no bytes is sent as one empty line
    lines = data.split(b"\n")
    if data.endswith(b"\n"):
        lines.pop()
    return b"".join((line[:-1] if line.endswith(b"\r") else line) + b"\r\n" for line in lines)


def split_message(data):
    """(header lines, body) of a CR LF message, header lines unfolded."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        head, body = data, b""
    unfolded = re.sub(rb"\r\n(?=[ \t])", b"", head)
    return unfolded.split(b"\r\n"), body


SUBJECT = re.compile(rb"^Subject: ([^\r\n]*)", re.M)
CORPUS_ORDER = {SUBJECT.search(CORPUS[n]).group(1): i for i, n in enumerate(NAMES) if n != EMPTY}


def corpus_position(data):
    """Where a delivered message belongs in the corpus: by its Subject, which
    differs for every corpus message but the empty one; a message without a
    Subject is taken for the empty one (if it is not, it differs from it and
    the comparison fails)."""
    subject = SUBJECT.search(data)
    if subject is None:
        return NAMES.index(EMPTY)
    return CORPUS_ORDER.get(subject.group(1), len(NAMES))


def in_corpus_order(messages):
    return sorted(messages, key=corpus_position)


def maildir_messages(maildir):
    """The messages delivered to a maildir (new/ and cur/), in corpus order:
    maildir file names do not keep the order of delivery."""
    found = []
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        if os.path.isdir(d):
            found += [read_bytes(os.path.join(d, n)) for n in os.listdir(d)]
    return in_corpus_order(found)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_files(directory):
    """The files of a directory, in name order."""
    return [read_bytes(os.path.join(directory, n)) for n in sorted(os.listdir(directory))]


class ClientTestCase(Pop3TestCase):
    """A fresh store with the corpus in mailbox alice, the server serving it,
    and a scratch directory for the client's files."""

    program = None  # the client's executable, skipped when missing
    tls = None  # None: in the clear; STLS or POP3S: over TLS only
    # False for a client that matches the certificate against its DNS names
    # (or its common name) and never its IP address.
    checks_ip_address = True

    def missing(self):
        """Why the client cannot run here, or None."""
        if self.program and shutil.which(self.program) is None:
            return self.program + " is not installed"
        if self.tls and shutil.which("openssl") is None:
            return "the openssl command (it makes the test certificates) is not installed"
        return None

    def setUp(self):
        super().setUp()
        reason = self.missing()
        if reason:
            if os.environ.get("POP3_CLIENTS_REQUIRED"):
                self.fail(reason)
            self.skipTest(reason)
        self.store.write_conf()
        self.pop3s_port = None
        if self.tls:
            self.pop3s_port = free_port()
            certs = certificates()
            self.store.write_settings(tls_certificate=os.path.join(certs, "server.pem"),
                                      tls_private_key=os.path.join(certs, "server.key"),
                                      pop3s_port=self.pop3s_port, plaintext_login="never")
        self.store.add_mailbox(USER, password=PASSWORD.encode() + b"\n", messages=CORPUS)
        # The server listens on every port before it says it waits: the POP3S
        # port is ready once the plain one is.
        self.start_server()
        if self.tls:
            # Runs before the server is stopped (clean-ups run last first).
            self.addCleanup(self.assert_every_session_used_tls)
        self.work = tempfile.mkdtemp(prefix="pop3clients-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def host(self):
        """The server's name as the client is given it: 127.0.0.1, or over
        TLS localhost for a client that cannot check an IP address."""
        return "localhost" if self.tls and not self.checks_ip_address else "127.0.0.1"

    @property
    def client_port(self):
        """The port the client connects to: the POP3S port for POP3S."""
        return self.pop3s_port if self.tls == POP3S else self.port

    def assert_every_session_used_tls(self):
        """Every connection the server accepted started TLS (the console
        writes its lines a little after the session's own)."""
        if self._failed():
            return  # the failure says more than this would
        def all_tls(out):
            accepted = out.count(b"Accepted connection on:")
            return accepted > 0 and out.count(b"TLS started: ") == accepted
        self.server.wait_for_stdout(all_tls)

    def run_client(self, args, env=None, input=None, ok_codes=(0,)):
        full_env = dict(os.environ, HOME=self.work, LC_ALL="C")
        full_env.update(env or {})
        try:
            result = subprocess.run(args, cwd=self.work, env=full_env, input=input,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=CLIENT_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            self.fail("%s timed out; output:\n%s" % (args[0], (e.stdout or b"").decode("utf-8", "replace")))
        output = result.stdout.decode("utf-8", "replace")
        if result.returncode not in ok_codes:
            self.fail("%s exited with %d:\n%s\n%s" % (args[0], result.returncode, output, self.server.output()))
        return output

    def remaining(self):
        """Message files left in the mailbox."""
        return [n for n in self.store.list_dir(USER) if n != "password.inf"]

    def assert_all_messages(self, delivered, convert=lambda name, data: data):
        """delivered: the messages in corpus order, each turned by `convert`
        into the CR LF form it should equal."""
        self.assertEqual(len(delivered), len(NAMES), "number of delivered messages")
        for name, data in zip(NAMES, delivered):
            with self.subTest(message=name):
                self.assertEqual(convert(name, data), wire(CORPUS[name]))


class KeepAndDelete:
    """The two runs of a client that has nothing further to show: one leaves
    every message on the server, one deletes them, and either way every message
    arrives intact. The class gives retrieve(keep), the messages in corpus
    order, and as_file(name, delivered), a message in the form of its file."""

    @staticmethod
    def as_file(name, delivered):
        return delivered

    def test_retrieve_and_keep(self):
        self.assert_all_messages(self.retrieve(keep=True), self.as_file)
        self.assertEqual(self.remaining(), NAMES)

    def test_retrieve_and_delete(self):
        self.assert_all_messages(self.retrieve(keep=False), self.as_file)
        self.assertEqual(self.remaining(), [])


# --------------------------------------------------------------------------


class PythonPoplib(ClientTestCase):
    """poplib: USER PASS STAT RETR DELE QUIT. Its retr() gives the lines
    without their line ends, dot-unstuffed; joined with CR LF they must be the
    file exactly."""

    def open_session(self):
        import poplib
        import ssl
        if self.tls is None:
            return poplib.POP3("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
        # Verifies the chain and the host name (here the certificate's IP address).
        context = ssl.create_default_context(cafile=ca_file())
        if self.tls == POP3S:
            return poplib.POP3_SSL("127.0.0.1", self.pop3s_port, timeout=CLIENT_TIMEOUT, context=context)
        conn = poplib.POP3("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
        conn.stls(context)
        return conn

    def fetch(self, delete):
        conn = self.open_session()
        try:
            conn.user(USER)
            conn.pass_(PASSWORD)
            count, _ = conn.stat()
            sizes = [int(line.split()[1]) for line in conn.list()[1]]
            messages = []
            for n in range(1, count + 1):
                lines = conn.retr(n)[1]
                messages.append(b"".join(line + b"\r\n" for line in lines))
                if delete:
                    conn.dele(n)
            uids = [line.split()[1] for line in conn.uidl()[1]]
            top = conn.top(3, 2)[1]
        finally:
            conn.quit()
        return messages, sizes, uids, top

    def test_retrieve_and_keep(self):
        messages, sizes, uids, top = self.fetch(delete=False)
        self.assert_all_messages(messages)
        self.assertEqual(sizes, [len(CORPUS[n]) for n in NAMES])
        self.assertEqual(uids, [n.encode() for n in NAMES])
        header, _ = CORPUS["03-dots"].split(b"\r\n\r\n", 1)
        self.assertEqual(top, header.split(b"\r\n") + [b"", b"first", b"."])
        self.assertEqual(self.remaining(), NAMES)

    def test_retrieve_and_delete(self):
        messages, _, _, _ = self.fetch(delete=True)
        self.assert_all_messages(messages)
        self.assertEqual(self.remaining(), [])


class PythonPoplibStls(PythonPoplib):
    tls = STLS


class PythonPoplibPop3s(PythonPoplib):
    tls = POP3S


class Curl(ClientTestCase):
    """curl pop3://: CAPA, USER/PASS, then RETR n per URL; what it writes is
    the message unstuffed, byte for byte."""

    program = "curl"

    def url(self, suffix=""):
        scheme = "pop3s" if self.tls == POP3S else "pop3"
        return "%s://%s:%s@127.0.0.1:%d/%s" % (scheme, USER, PASSWORD, self.client_port, suffix)

    def tls_options(self):
        """--ssl-reqd: STLS or nothing; curl verifies chain and IP address by default."""
        if self.tls is None:
            return []
        return ["--cacert", ca_file()] + (["--ssl-reqd"] if self.tls == STLS else [])

    def curl(self, *args):
        out = self.path("out")
        if os.path.exists(out):
            os.unlink(out)
        self.run_client(["curl", "--silent", "--show-error", "--max-time", str(CLIENT_TIMEOUT),
                         "--output", out] + self.tls_options() + list(args))
        return read_bytes(out) if os.path.exists(out) else b""

    def test_list_retrieve_and_delete(self):
        listing = self.curl(self.url())
        self.assertEqual(listing, b"".join(b"%d %d\r\n" % (i + 1, len(CORPUS[n]))
                                           for i, n in enumerate(NAMES)))
        self.assert_all_messages([self.curl(self.url(str(i + 1))) for i in range(len(NAMES))])
        self.assertEqual(self.remaining(), NAMES)
        # -X DELE -I: DELE 3 then QUIT; only that file goes.
        self.curl("-X", "DELE", "-I", self.url("3"))
        self.assertEqual(self.remaining(), [n for n in NAMES if n != "03-dots"])


class CurlStls(Curl):
    tls = STLS


class CurlPop3s(Curl):
    tls = POP3S


class YescryptMailbox:
    """A mixin: the mailbox's password.inf holds a yescrypt hash of the
    password, made by the server's own --hash-password (skipped where the
    build has no crypt library)."""

    def setUp(self):
        super().setUp()
        done = subprocess.run(server_command() + ["--hash-password", "--scheme", "yescrypt"],
                              input=PASSWORD.encode() + b"\n", capture_output=True, timeout=DEFAULT_TIMEOUT)
        if not done.stdout.startswith(b"{CRYPT}$y$"):
            self.skipTest("the server cannot hash with yescrypt: %r" % done.stderr)
        self.store.write_file(os.path.join(USER, "password.inf"), done.stdout)

    def assert_auth_masked(self, *shown, by_pass=False):
        """The transcript has each line as shown, a PASS line only for a
        client that logged in by PASS, and neither the password nor a base64
        form of it."""
        transcript = self.store.settled_transcript(lambda t: all(line in t for line in shown))
        for line in shown:
            self.assertIn(line, transcript)
        self.assertEqual(b"S: PASS" in transcript, by_pass)
        for secret in (PASSWORD.encode(), base64.b64encode(PASSWORD.encode()).rstrip(b"="),
                       base64.b64encode(b"\0%s\0%s" % (USER.encode(), PASSWORD.encode())).rstrip(b"=")):
            self.assertNotIn(secret, transcript)


class CurlSasl(YescryptMailbox, Curl):
    """curl over STLS with each mechanism it is told to use, the initial
    response on the AUTH line (--sasl-ir) or after the server's "+ "."""

    tls = STLS

    def test_each_mechanism_lists_the_maildrop(self):
        listing = b"".join(b"%d %d\r\n" % (i + 1, len(CORPUS[n])) for i, n in enumerate(NAMES))
        for options in (["--login-options", "AUTH=PLAIN"], ["--login-options", "AUTH=PLAIN", "--sasl-ir"],
                        ["--login-options", "AUTH=LOGIN"]):
            with self.subTest(options=options):
                self.assertEqual(self.curl(*options, self.url()), listing)
        self.assert_auth_masked(b"S: AUTH PLAIN\r\r\nR: + \r\r\nS: ****\r\r\n",
                                b"S: AUTH PLAIN ****\r\r\n", b"S: AUTH LOGIN\r\r\n")


class Fetchmail(ClientTestCase):
    """fetchmail delivering through an MDA (deliver.sh) into numbered files.

    Settings it needs here: `sslproto ''` (else it insists on STLS), `no
    stripcr` (else CRs are stripped, lone ones with them), `invisible` (no
    Received header of its own), `no rewrite` (addresses left as they are).
    With these, what it hands to the MDA is the message as received with CR LF
    line ends, plus nothing; FETCHMAILHOME keeps its lock and id files in the
    scratch directory. As root it prints a warning and goes on."""

    program = "fetchmail"
    checks_ip_address = False  # and with `via` it checks the via address

    HEADERLESS = re.compile(rb"From: FETCHMAIL-DAEMON\r\nTo: [^\r\n]*\r\n"
                            rb"Subject: Headerless mail from [^\r\n]*\r\n")

    def comparable(self, name, delivered):
        """fetchmail puts a header of its own in front of a message that has
        none: the empty file comes as that header and the one empty line the
        server sent; the header is checked, then dropped."""
        if name != EMPTY:
            return delivered
        found = self.HEADERLESS.match(delivered)
        self.assertIsNotNone(found, delivered)
        return delivered[found.end():]

    def tls_options(self):
        """A TLS version given without `ssl` makes STLS a must; `ssl` is
        TLS from the first byte. sslcertck: verified or nothing, with the
        CA file as the only trust anchor."""
        if self.tls is None:
            return "sslproto ''"
        return "%ssslproto 'tls1.2+' sslcertck sslcertfile '%s'" % ("ssl " if self.tls == POP3S else "", ca_file())

    def fetchmail(self, server_options="", user_options="", ok_codes=(0,)):
        inbox = self.path("inbox")
        os.makedirs(inbox, exist_ok=True)
        rc = self.path("fetchmailrc")
        with open(rc, "w") as f:
            f.write("set no syslog\nset invisible\n"
                    "poll %s protocol pop3 port %d timeout %d %s\n"
                    "  user '%s' password '%s' is '%s' here\n"
                    "  %s no stripcr no rewrite\n"
                    "  mda '%s %s'\n  %s\n"
                    % (self.host(), self.client_port, CLIENT_TIMEOUT, server_options, USER, PASSWORD, USER,
                       self.tls_options(), os.path.join(HERE, "deliver.sh"), inbox, user_options))
        os.chmod(rc, 0o600)
        return self.run_client(["fetchmail", "--nodetach", "-f", rc, "-v"],
                               env={"FETCHMAILHOME": self.work}, ok_codes=ok_codes)

    def test_default_mode_fetches_with_top_and_deletes(self):
        self.fetchmail("")
        self.assert_all_messages(read_files(self.path("inbox")), self.comparable)
        self.assertEqual(self.remaining(), [])
        self.assertIn(b"TOP 1 99999999", self.store.settled_transcript(lambda t: b"TOP 1 99999999" in t))

    def test_keep_with_uidl_fetches_each_message_once(self):
        self.fetchmail("uidl", "keep")
        self.assert_all_messages(read_files(self.path("inbox")), self.comparable)
        self.assertEqual(self.remaining(), NAMES)
        # fetchmail's exit code 1 means "no mail".
        self.fetchmail("uidl", "keep", ok_codes=(0, 1))
        self.assertEqual(len(os.listdir(self.path("inbox"))), len(NAMES))
        self.assertEqual(self.remaining(), NAMES)
        transcript = self.store.settled_transcript(lambda t: t.count(b"S: UIDL\r\r\n") == 2)
        self.assertEqual(transcript.count(b"S: UIDL\r\r\n"), 2, "one UIDL listing per run")
        # fetchmail 6.4 retrieves with TOP n 99999999 here too (RETR only with fetchall).
        self.assertEqual(len(re.findall(rb"S: (?:RETR|TOP) \d+", transcript)), len(NAMES),
                         "the second run retrieves nothing")


class FetchmailStls(Fetchmail):
    tls = STLS


class FetchmailPop3s(Fetchmail):
    tls = POP3S


class FetchmailSasl(YescryptMailbox, Fetchmail):
    """fetchmail 6.4 over STLS with `auth password`: it has no SASL PLAIN or
    LOGIN for POP3 and logs in by USER and PASS, SASL listed or not."""

    tls = STLS

    def test_auth_password_fetches_and_deletes(self):
        self.fetchmail("auth password")
        self.assert_all_messages(read_files(self.path("inbox")), self.comparable)
        self.assertEqual(self.remaining(), [])
        self.assert_auth_masked(b"SASL PLAIN LOGIN\r\r\n", b"S: PASS \r\r\n", by_pass=True)


class Getmail(ClientTestCase):
    """getmail6 with SimplePOP3Retriever (USER PASS UIDL LIST RETR DELE QUIT)
    delivering to a maildir. As root getmail refuses to deliver ("refuse to
    deliver mail as root") unless the destination names another user, so
    then it delivers as nobody into a maildir that nobody may write."""

    program = "getmail"

    def retriever(self):
        """The SSL retriever verifies the chain only when given ca_certs,
        then the host name (an IP address too) against `server`."""
        if self.tls is None:
            return "type = SimplePOP3Retriever\n"
        return "type = SimplePOP3SSLRetriever\nca_certs = %s\n" % ca_file()

    def getmail(self, delete):
        maildir = self.path("Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        delivery_user = ""
        if AS_ROOT:
            delivery_user = "user = nobody\n"
            for d in (maildir,) + tuple(os.path.join(maildir, s) for s in ("cur", "new", "tmp")):
                os.chmod(d, 0o777)
        rc = self.path("getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\n%sserver = 127.0.0.1\nport = %d\n"
                    "username = %s\npassword = %s\ntimeout = %d\n\n"
                    "[destination]\ntype = Maildir\npath = %s/\n%s\n"
                    "[options]\ndelete = %s\nread_all = false\ndelivered_to = false\n"
                    "received = false\nmessage_log_syslog = false\nverbose = 1\n"
                    % (self.retriever(), self.client_port, USER, PASSWORD, CLIENT_TIMEOUT,
                       maildir, delivery_user, delete))
        self.run_client(["getmail", "--getmaildir", self.work, "--rcfile", rc])
        return maildir_messages(maildir)

    def comparable(self, name, delivered):
        """What getmail does itself, undone or applied to both sides: it writes
        LF line ends (made CR LF again), puts "Return-Path: <unknown>" first
        (checked, then dropped), re-folds long header lines (header lines are
        unfolded on both sides, runs of blanks made one) and turns a lone CR
        into a line break (done to the expected side too). Everything else, the
        whole body in particular, must be as in the file."""
        prefix = b"Return-Path: <unknown>\n"
        self.assertTrue(delivered.startswith(prefix), delivered[:80])
        got = delivered[len(prefix):].replace(b"\n", b"\r\n")
        want = re.sub(rb"\r(?!\n)", b"\r\n", wire(CORPUS[name]))
        return self.normalised(got), self.normalised(want)

    @staticmethod
    def normalised(message):
        header_lines, body = split_message(message)
        return [re.sub(rb"[ \t]+", b" ", line) for line in header_lines], body

    def assert_all_delivered(self, delivered):
        self.assertEqual(len(delivered), len(NAMES), "number of delivered messages")
        for name, data in zip(NAMES, delivered):
            with self.subTest(message=name):
                got, want = self.comparable(name, data)
                self.assertEqual(got, want)

    def test_keep_then_fetch_nothing_new(self):
        self.assert_all_delivered(self.getmail(delete=False))
        self.assertEqual(self.remaining(), NAMES)
        self.assertEqual(len(self.getmail(delete=False)), len(NAMES))
        self.assertEqual(self.remaining(), NAMES)

    def test_delete(self):
        self.assert_all_delivered(self.getmail(delete=True))
        self.assertEqual(self.remaining(), [])


@unittest.skip("getmail6 6.18 has no STLS for POP3: its POP3 retrievers are plain or TLS from the first byte")
class GetmailStls(Getmail):
    tls = STLS


class GetmailPop3s(Getmail):
    tls = POP3S


class Mpop(ClientTestCase):
    """mpop (CAPA USER PASS STAT LIST UIDL RETR DELE QUIT) with command-line
    settings only, delivering to a maildir; it tells old mail from new by the
    UIDs it keeps in its uidls file. --host keeps it from reading any
    configuration file."""

    program = "mpop"

    def tls_options(self):
        """--tls-trust-file: the only trust anchor; mpop checks the chain and
        the host name (an IP address too) unless --tls-certcheck=off."""
        if self.tls is None:
            return ["--tls=off"]
        return ["--tls=on", "--tls-starttls=" + ("on" if self.tls == STLS else "off"),
                "--tls-certcheck=on", "--tls-trust-file=" + ca_file()]

    def mpop(self, keep):
        maildir = self.path("Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        self.run_client(["mpop", "--host=127.0.0.1", "--port=%d" % self.client_port] + self.tls_options()
                        + ["--auth=user", "--user=" + USER, "--passwordeval=echo " + PASSWORD,
                           "--timeout=%d" % CLIENT_TIMEOUT, "--received-header=off", "--keep=" + ("on" if keep else "off"),
                           "--uidls-file=" + self.path("uidls"), "--delivery=maildir," + maildir])
        return maildir_messages(maildir)

    @staticmethod
    def crlf(name, delivered):
        """mpop stores LF line ends in the maildir (lone CRs stay); made CR LF
        again, with --received-header=off, the message must be the file."""
        return delivered.replace(b"\n", b"\r\n")

    def test_keep_then_fetch_nothing_new(self):
        self.assert_all_messages(self.mpop(keep=True), self.crlf)
        self.assertEqual(self.remaining(), NAMES)
        self.assertEqual(len(self.mpop(keep=True)), len(NAMES))
        self.assertEqual(self.remaining(), NAMES)

    def test_delete(self):
        self.assert_all_messages(self.mpop(keep=False), self.crlf)
        self.assertEqual(self.remaining(), [])


class MpopStls(Mpop):
    tls = STLS


class MpopPop3s(Mpop):
    tls = POP3S


class Mutt(ClientTestCase):
    """mutt (and neomutt, below), two ways: fetch-mail (CAPA AUTH USER PASS
    STAT RETR DELE QUIT) into a maildir spool, and the pop:// folder (UIDL and
    TOP n 0 to build its index, RETR to read) with every message saved into a
    maildir. mutt wants a terminal: it runs under script(1) with its keys
    pushed at start-up. Both once stopped copying the folder at a message of
    no bytes, so the empty file matters here too."""

    program = "mutt"
    authenticators = "user"  # pop_authenticators

    def url(self):
        return "%s://%s@127.0.0.1:%d" % ("pops" if self.tls == POP3S else "pop", USER, self.client_port)

    def tls_settings(self):
        """ssl_force_tls: TLS or nothing (over pop:// that is STLS); the CA
        file is the only trust anchor, the host name (an IP address too) is
        checked. A certificate it cannot verify it would offer to accept
        at a prompt, which gets no answer here: the client's time-out ends
        such a run."""
        if self.tls is None:
            return "set ssl_starttls=no\nset ssl_force_tls=no\n"
        return ('set ssl_starttls=yes\nset ssl_force_tls=yes\nset ssl_verify_host=yes\n'
                'set ssl_ca_certificates_file="%s"\nset certificate_file="%s"\n'
                % (ca_file(), self.path("certificates")))

    def mutt(self, delete, folder_mode=False):
        if shutil.which("script") is None:
            self.skipTest("script (bsdutils) is not installed")
        maildir = self.path("Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        rc = self.path("muttrc")
        with open(rc, "w") as f:
            f.write('set pop_host="%s"\nset pop_pass="%s"\n'
                    'set pop_authenticators="%s"\nset pop_delete=%s\nset pop_last=no\n'
                    '%sset timeout=%d\n'
                    'set mbox_type=Maildir\nset folder="%s"\nset spoolfile="%s"\n'
                    'set move=no\nset quit=yes\nset wait_key=no\nset beep=no\n'
                    'set header_cache=""\nset sleep_time=0\n'
                    % (self.url(), PASSWORD, self.authenticators, "yes" if delete else "no", self.tls_settings(),
                       CLIENT_TIMEOUT, self.work, maildir))
        if folder_mode:
            with open(rc, "a") as f:
                f.write("set confirmcreate=no\nset confirmappend=no\nset delete=%s\n"
                        "set delete_untag=no\nset mark_old=no\n" % ("yes" if delete else "no"))
            keys = "<tag-pattern>~A<enter><tag-prefix><save-message>%s<enter><sync-mailbox><quit>" % maildir
            command = "%s -n -F %s -f %s/ -e 'push \"%s\"'" % (self.program, rc, self.url(), keys)
        else:
            command = "%s -n -F %s -f %s -e 'push <fetch-mail><quit>'" % (self.program, rc, maildir)
        self.run_client(["script", "-q", "-e", "-c", command, "/dev/null"],
                        env={"TERM": "vt100"}, input=b"")
        return maildir_messages(maildir)

    @staticmethod
    def crlf(name, delivered):
        """mutt stores LF line ends (lone CRs stay) and adds nothing: made CR LF
        again, the message must be the file; the empty file is one line end."""
        return delivered.replace(b"\n", b"\r\n")

    def test_fetch_and_keep(self):
        self.assert_all_messages(self.mutt(delete=False), self.crlf)
        self.assertEqual(self.remaining(), NAMES)

    @classmethod
    def saved(cls, name, delivered):
        """A message saved from the pop:// folder: as fetch-mail stores it, plus
        the Content-Length and Lines headers that mutt adds at the end of the
        header when saving; both are checked against the body, then dropped.
        The empty file, a message whose header and body are both empty, is
        saved as these two headers alone and so becomes one line end again."""
        found = re.search(rb"(\A|\n)Content-Length: (\d+)\nLines: (\d+)\n\n", delivered)
        if found is None:
            return delivered
        body = delivered[found.end():]
        if int(found.group(2)) != len(body) or int(found.group(3)) != body.count(b"\n"):
            return delivered
        return cls.crlf(name, delivered[:found.end(1)] + b"\n" + body)

    def test_pop_folder_save_all_and_keep(self):
        # Opening the folder: STAT, UIDL, LIST n and TOP n 0 for each message; saving: RETR.
        self.assert_all_messages(self.mutt(delete=False, folder_mode=True), self.saved)
        self.assertEqual(self.remaining(), NAMES)
        transcript = self.store.settled_transcript(lambda t: b"S: TOP 10 0\r" in t)
        self.assertIn(b"S: UIDL\r", transcript)
        self.assertIn(b"S: TOP 10 0\r", transcript)

    def test_pop_folder_save_all_and_delete(self):
        self.assert_all_messages(self.mutt(delete=True, folder_mode=True), self.saved)
        self.assertEqual(self.remaining(), [])

    def test_fetch_and_delete(self):
        self.assert_all_messages(self.mutt(delete=True), self.crlf)
        self.assertEqual(self.remaining(), [])


class MuttStls(Mutt):
    tls = STLS


class MuttPop3s(Mutt):
    tls = POP3S


class MuttSasl(YescryptMailbox, Mutt):
    """mutt over STLS told to log in by SASL PLAIN (GNU SASL in Debian's
    build), every way it fetches."""

    tls = STLS
    authenticators = "plain"

    def test_fetch_and_keep(self):
        super().test_fetch_and_keep()
        self.assert_auth_masked(b"S: AUTH PLAIN")


class NeoMutt(Mutt):
    """neomutt, driven as mutt is (same settings, keys and checks): it stores
    and saves messages as mutt does."""

    program = "neomutt"


class NeoMuttStls(NeoMutt):
    tls = STLS


class NeoMuttPop3s(NeoMutt):
    tls = POP3S


class Fdm(KeepAndDelete, ClientTestCase):
    """fdm (USER PASS STAT UIDL LIST RETR DELE QUIT) delivering every
    message to a maildir, which it creates itself. `no-apop` and `no-received`
    (no Received header of its own); as root it must be told whom to deliver
    as, and delivers as root here. A message that comes with no bytes at all
    makes it give up the whole fetch, so the empty file matters here."""

    program = "fdm"
    checks_ip_address = False  # it matches the common name only

    def retrieve(self, keep):
        maildir = self.path("Maildir")
        rc = self.path("fdm.conf")
        with open(rc, "w") as f:
            f.write('set lock-file "%s"\nset no-received\nset timeout %d\n%s%s'
                    'account "box" %s server "%s" port %d user "%s" pass "%s" no-apop%s%s\n'
                    'action "store" maildir "%s"\nmatch all action "store"\n'
                    % (self.path("fdm.lock"), CLIENT_TIMEOUT,
                       'set default-user "root"\n' if AS_ROOT else "",
                       "set verify-certificates\n" if self.tls else "",
                       "pop3s" if self.tls == POP3S else "pop3", self.host(), self.client_port,
                       USER, PASSWORD, " starttls" if self.tls == STLS else "", " keep" if keep else "",
                       maildir))
        # fdm takes its trust anchors from OpenSSL's default place, which
        # SSL_CERT_FILE names.
        output = self.run_client(["fdm", "-f", rc, "fetch"],
                                 env={"SSL_CERT_FILE": ca_file(), "SSL_CERT_DIR": self.work} if self.tls else None)
        # After "fetching error. aborted" fdm still exits 0: its own count tells.
        self.assertIn("%d messages processed" % len(NAMES), output)
        return maildir_messages(maildir)

    @staticmethod
    def as_file(name, delivered):
        """fdm stores LF line ends (lone CRs stay) and adds nothing: made CR LF
        again, the message must be the file; the empty file is one line end."""
        return delivered.replace(b"\n", b"\r\n")


class FdmStls(Fdm):
    tls = STLS


class FdmPop3s(Fdm):
    tls = POP3S


class SNail(ClientTestCase):
    """s-nail with a pop3:// folder: STAT, LIST n and TOP n 0 for each message
    to list the folder, RETR to read it; `copy *` puts every message into a
    maildir, and with `delete *` the messages go at `quit`. No mailrc is read
    (MAILRC=/dev/null, -:/), the password comes from a variable, no APOP."""

    program = "s-nail"
    checks_ip_address = False

    def host_port(self):
        return "%s:%d" % (self.host(), self.client_port)

    def tls_options(self):
        """tls-verify=strict: a certificate that does not verify ends the
        connection (the default asks); the CA file is the only trust anchor."""
        if self.tls is None:
            return []
        options = ["tls-verify=strict", "tls-ca-file=" + ca_file(), "tls-ca-no-defaults"]
        if self.tls == STLS:
            options.append("pop3-use-starttls")
        return [arg for option in options for arg in ("-S", option)]

    def s_nail(self, delete):
        maildir = self.path("Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        commands = "copy * %s\n%squit\n" % (maildir, "delete *\n" if delete else "")
        self.run_client(["s-nail", "-:/", "-#", "-S", "v15-compat", "-S", "pop3-no-apop",
                         "-S", "socket-connect-timeout=%d" % CLIENT_TIMEOUT,
                         "-S", "password-%s@%s=%s" % (USER, self.host_port(), PASSWORD)]
                        + self.tls_options()
                        + ["-f", "%s://%s@%s" % ("pop3s" if self.tls == POP3S else "pop3", USER, self.host_port())],
                        env={"MAILRC": "/dev/null"}, input=commands.encode())
        return maildir_messages(maildir)

    @staticmethod
    def comparable(name, delivered):
        """s-nail writes LF line ends into the maildir (lone CRs stay) and ends
        every message it saves with an empty line, as in an mbox: made CR LF
        again, and without that empty line where the file's last line is not
        empty already, the message must be the file; the empty file, one empty
        line, is saved as it is."""
        got = delivered.replace(b"\n", b"\r\n")
        want = wire(CORPUS[name])
        ends_empty = want == b"\r\n" or want.endswith(b"\r\n\r\n")
        if not ends_empty and got.endswith(b"\r\n\r\n"):
            got = got[:-2]
        return got

    def test_copy_all_and_keep(self):
        self.assert_all_messages(self.s_nail(delete=False), self.comparable)
        self.assertEqual(self.remaining(), NAMES)
        self.assertIn(b"S: TOP 10 0\r", self.store.settled_transcript(lambda t: b"S: TOP 10 0\r" in t))

    def test_copy_all_and_delete(self):
        self.assert_all_messages(self.s_nail(delete=True), self.comparable)
        self.assertEqual(self.remaining(), [])


class SNailStls(SNail):
    tls = STLS


class SNailPop3s(SNail):
    tls = POP3S


class ScriptedLibrary(ClientTestCase):
    """A POP3 library driven by a script of tests/clients that writes each
    message it retrieved into a numbered file and prints "number size uid"
    per message, as LIST and UIDL gave them. Given a CA file as well, the
    script speaks POP3S and verifies the server against it."""

    def fetch(self, command, delete):
        out = self.path("messages")
        os.makedirs(out, exist_ok=True)
        printed = self.run_client(command + ["127.0.0.1", str(self.client_port), USER, PASSWORD, out,
                                             "delete" if delete else "keep"]
                                  + [str(self.library_timeout())]
                                  + ([ca_file()] if self.tls == POP3S else []))
        listing = [line.split() for line in printed.splitlines() if line.strip()]
        self.assertEqual(listing, [[str(i + 1), str(len(CORPUS[n])), n] for i, n in enumerate(NAMES)])
        return read_files(out)

    def library_timeout(self):
        return CLIENT_TIMEOUT

    def retrieve(self, keep):
        return self.fetch([self.program, os.path.join(HERE, self.script)], delete=not keep)


class RubyNetPop(KeepAndDelete, ScriptedLibrary):
    """Ruby's net-pop (USER PASS STAT LIST RETR UIDL DELE QUIT): POPMail#pop
    gives the message unstuffed with its CR LF line ends, so it must be the
    file exactly (the empty file: one line end)."""

    program = "ruby"
    script = "net_pop_fetch.rb"

    def missing(self):
        reason = super().missing()
        if reason is None and subprocess.run(["ruby", "-e", "require 'net/pop'"],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            reason = "Ruby's net-pop is not installed"
        return reason



@unittest.skip("net-pop has no STLS: it speaks POP3 in the clear or TLS from the first byte")
class RubyNetPopStls(RubyNetPop):
    tls = STLS


class RubyNetPopPop3s(RubyNetPop):
    tls = POP3S


def dot_unstuffed(data):
    """The text of a multi-line reply without the extra dot in front of each
    line that begins with one."""
    return re.sub(rb"(\A|\r\n)\.", rb"\1", data)


class NodePop3(KeepAndDelete, ScriptedLibrary):
    """node-pop3 from npm (USER PASS LIST UIDL RETR DELE QUIT), found through
    NODE_PATH (scripts/test.d/clients.sh installs it outside the checkout).
    What its RETR stream gives is the reply as received: still dot-stuffed,
    and when the end mark arrives in the same read as the last line (nearly
    always) it cuts "\r\n.\r\n", that line's CR LF with it. Intact here: once
    unstuffed and with that CR LF put back where it is missing, the message is
    the file (the empty file: one line end, of which nothing is left)."""

    program = "node"
    script = "node_pop3_fetch.cjs"

    def missing(self):
        reason = super().missing()
        if reason is None and subprocess.run(["node", "-e", "require.resolve('node-pop3')"],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            reason = "node-pop3 is not installed where NODE_PATH points"
        return reason

    def library_timeout(self):
        return CLIENT_TIMEOUT * 1000  # milliseconds

    @staticmethod
    def as_file(name, delivered):
        text = dot_unstuffed(delivered)
        return text if text == wire(CORPUS[name]) else text + b"\r\n"


@unittest.skip("node-pop3 has no STLS: it speaks POP3 in the clear or TLS from the first byte")
class NodePop3Stls(NodePop3):
    tls = STLS


class NodePop3Pop3s(NodePop3):
    tls = POP3S


if __name__ == "__main__":
    unittest.main()
