"""AUTH against the real binary: PLAIN with and without an initial response,
LOGIN, the refusals (cancel, bad base64, another user's authorization identity,
an over-long line), the failed-login delay and count, the console lines, the
transcript and echo without the responses, CAPA's SASL line under each
plaintext policy before and after STLS, a yescrypt mailbox and poplib."""

import base64
import poplib
import time

from pop3fixture import Pop3TestCase
from test_hashed_passwords import HashedPasswordTestCase
from test_tls import REFUSED, TlsTestCase

MESSAGE = b"Subject: sasl\r\n\r\nbody\r\n"
LOGGED_IN = b"+OK User alice's maildrop has 1 message(s) (%d octets)\r\n" % len(MESSAGE)
WRONG = b"-ERR invalid password\r\n"
NOT_BASE64 = b"-ERR the response is not valid base64\r\n"
CANCELLED = b"-ERR authentication cancelled\r\n"
SASL_LINE = b"SASL PLAIN LOGIN\r\n"


def b64(data):
    return base64.b64encode(data)


PLAIN = b64(b"\0alice\0secret")
USER_NAME = b64(b"alice")
PASSWORD = b64(b"secret")


class SaslCase(Pop3TestCase):

    def serve(self, password=b"secret\n", echo=0, **settings):
        self.store.add_mailbox("alice", password=password, messages={"m1": MESSAGE})
        self.store.write_conf(echo=echo)
        self.store.write_settings(detailed_log="on", **settings)
        return self.start_server()

    def exchange(self, client, steps):
        """Sends each line and checks the reply to it."""
        for line, reply in steps:
            self.assertEqual(client.command(line + b"\r\n"), reply, line)


class Logins(SaslCase):

    def test_plain_with_and_without_initial_response_and_login(self):
        server = self.serve(echo=1)
        exchanges = [
            [(b"AUTH PLAIN " + PLAIN, LOGGED_IN)],
            [(b"AUTH PLAIN", b"+ \r\n"), (PLAIN, LOGGED_IN)],
            [(b"AUTH PLAIN " + b64(b"alice\0alice\0secret"), LOGGED_IN)],
            [(b"AUTH LOGIN", b"+ VXNlcm5hbWU6\r\n"), (USER_NAME, b"+ UGFzc3dvcmQ6\r\n"), (PASSWORD, LOGGED_IN)],
            [(b"AUTH LOGIN " + USER_NAME, b"+ UGFzc3dvcmQ6\r\n"), (PASSWORD, LOGGED_IN)],
        ]
        for steps in exchanges:
            with self.subTest(first=steps[0][0]):
                client = self.connect()
                self.exchange(client, steps)
                self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 %d\r\n" % len(MESSAGE))
                self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK"))
                server.wait_for_stdout(b'Login: user "alice" from 127.0.0.1 port %d.\n' % client.local_port)
        server.wait_for_stdout(lambda out: out.count(b"The mail transaction successfully completed.") == 5)
        out = server.stdout()
        for shown in (b"S:  AUTH PLAIN ****\r\n", b"S:  AUTH PLAIN\r\n", b"S:  ****\r\n", b"S:  AUTH LOGIN ****\r\n"):
            self.assertIn(shown, out)
        transcript = self.store.settled_transcript()
        self.assertIn(b"S: AUTH PLAIN ****\r\r\n", transcript)
        self.assertIn(b"S: AUTH LOGIN ****\r\r\n", transcript)
        self.assertIn(b"S: ****\r\r\n", transcript)
        for secret in (PLAIN, USER_NAME, PASSWORD, b64(b"alice\0alice\0secret"), b"secret"):
            self.assertNotIn(secret, transcript)
            self.assertNotIn(secret, out)

    def test_refusals_log_nobody_in(self):
        self.serve(max_auth_failures=10, auth_failure_delay_ms=0)
        client = self.connect()
        self.exchange(client, [
            (b"AUTH PLAIN", b"+ \r\n"), (b"*", CANCELLED),
            (b"AUTH LOGIN", b"+ VXNlcm5hbWU6\r\n"), (USER_NAME, b"+ UGFzc3dvcmQ6\r\n"), (b"*", CANCELLED),
            (b"AUTH PLAIN AGFsaWNlAHNlY3JldA", NOT_BASE64),
            (b"AUTH PLAIN", b"+ \r\n"), (b"AGFsaWNl\tAHNlY3JldA==", NOT_BASE64),
            (b"AUTH PLAIN " + b64(b"bob\0alice\0secret"), b"-ERR not authorized to log in as another user\r\n"),
            (b"AUTH PLAIN " + b64(b"\0alice\0wrong"), WRONG),
            (b"AUTH PLAIN " + b64(b"\0nobody\0secret"), WRONG),
            (b"AUTH CRAM-MD5", b"-ERR unknown authentication mechanism\r\n"),
            (b"STAT", b"-ERR invalid command\r\n"),
        ])
        client.send(b"AUTH\r\n")
        self.assertEqual(client.read_multiline(), b"+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n")
        self.exchange(client, [(b"AUTH PLAIN " + PLAIN, LOGGED_IN), (b"AUTH PLAIN " + PLAIN, b"-ERR invalid command\r\n")])

    def test_a_continuation_over_the_line_limit_is_refused_whole(self):
        self.serve()
        client = self.connect()
        long_plain = b64(b"\0alice\0secret" + b"\0" + b"x" * 150)  # valid base64 of a malformed message
        self.assertEqual(client.command(b"AUTH PLAIN\r\n"), b"+ \r\n")
        # One reply for the whole line, then the dialogue goes on with commands.
        client.send(long_plain + b"\r\nNOOP\r\n")
        self.assertEqual(client.read_line(), b"-ERR the line is too long\r\n")
        self.assertEqual(client.read_line(), b"-ERR invalid command\r\n")
        client.send(b"AUTH PLAIN " + long_plain + b"\r\n")
        self.assertEqual(client.read_line(), b"-ERR the line is too long\r\n")
        self.exchange(client, [(b"AUTH PLAIN " + PLAIN, LOGGED_IN)])
        transcript = self.store.settled_transcript()
        self.assertNotIn(long_plain[:40], transcript)
        self.assertNotIn(long_plain[-40:], transcript)

    def test_failed_logins_wait_and_end_the_session_when_too_many(self):
        server = self.serve(max_auth_failures=2, auth_failure_delay_ms=400)
        client = self.connect()
        started = time.monotonic()
        self.assertEqual(client.command(b"AUTH PLAIN " + b64(b"\0alice\0guess") + b"\r\n"), WRONG)
        self.assertGreaterEqual(time.monotonic() - started, 0.35)
        server.wait_for_stdout(b'Login failed: user "alice" from 127.0.0.1 port %d: wrong password.\n'
                               % client.local_port)
        self.exchange(client, [(b"AUTH LOGIN", b"+ VXNlcm5hbWU6\r\n"), (USER_NAME, b"+ UGFzc3dvcmQ6\r\n")])
        self.assertEqual(client.command(b64(b"guess") + b"\r\n"), WRONG)
        client.assert_closed()
        server.wait_for_stdout(b'Login failed: user "alice" from 127.0.0.1 port %d: too many failures.\n'
                               % client.local_port)

    def test_poplib_logs_in_by_auth_plain(self):
        self.serve()
        pop = poplib.POP3("127.0.0.1", self.port, timeout=10)
        self.addCleanup(pop.close)
        self.assertEqual(pop.capa()["SASL"], ["PLAIN", "LOGIN"])
        self.assertEqual(pop._shortcmd("AUTH PLAIN " + PLAIN.decode()), LOGGED_IN.rstrip(b"\r\n"))
        self.assertEqual(pop.retr(1)[1], MESSAGE.rstrip(b"\r\n").split(b"\r\n"))
        pop.quit()


class YescryptMailbox(SaslCase, HashedPasswordTestCase):

    def test_plain_and_login_verify_the_hash(self):
        word = self.word(b"secret", "yescrypt")
        self.assertTrue(word.startswith(b"{CRYPT}$y$"), word)
        self.serve(password=word, auth_failure_delay_ms=0)
        self.exchange(self.connect(), [(b"AUTH PLAIN " + b64(b"\0alice\0secreT"), WRONG)])
        self.exchange(self.connect(), [(b"AUTH PLAIN " + PLAIN, LOGGED_IN), (b"QUIT", b"+OK POP3-server signing off (maildrop empty)\r\n")])
        self.exchange(self.connect(), [(b"AUTH LOGIN " + USER_NAME, b"+ UGFzc3dvcmQ6\r\n"), (PASSWORD, LOGGED_IN)])


class PlaintextPolicy(TlsTestCase):

    def capa(self, client):
        client.sock.sendall(b"CAPA\r\n")
        return client.multiline()

    def test_sasl_is_listed_and_used_where_plaintext_logins_pass(self):
        for policy, refused in [("loopback", False), ("allowed", False), ("never", True)]:
            with self.subTest(policy=policy):
                server = self.serve(plaintext_login=policy)
                c = self.client()
                self.assertEqual(SASL_LINE in self.capa(c), not refused)
                c.sock.sendall(b"AUTH\r\n")
                self.assertEqual(c.multiline(), b"+OK\r\n.\r\n" if refused else b"+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n")
                if refused:
                    self.assertEqual(c.command(b"AUTH PLAIN " + PLAIN + b"\r\n"), REFUSED)
                    self.assertEqual(c.command(b"AUTH LOGIN\r\n"), REFUSED)
                self.assertEqual(c.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
                c.start_tls()
                self.assertIn(SASL_LINE, self.capa(c))
                self.assertEqual(c.command(b"AUTH PLAIN\r\n"), b"+ \r\n")
                self.assertTrue(c.command(PLAIN + b"\r\n").startswith(b"+OK User alice's maildrop has"))
                c.sock.close()
                server.kill()

