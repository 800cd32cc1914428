"""detailed_log = on: one console line per failed login (with its reason), per
login and per session, and the reason of a bind failure; none of them with the
setting off. A password.inf that cannot be read is no wrong password."""

import os
import re
import resource
import socket
import sys
import time
import unittest

from pop3fixture import Pop3Client, Pop3TestCase, free_port, skip_under_wine
from test_network import needs_ipv6, proxy_v1
from test_tls import LineClient, TlsTestCase, client_context

MESSAGES = {"m1": b"Subject: one\r\n\r\nHello\r\n",  # sent as it is: 23 octets
            "m2": b"a\n.b\n"}  # sent with CR LF and the dot stuffed: "a\r\n..b\r\n", 8 octets
DURATION = rb"\d+\.\d s\.\n"


def failed_line(name, address, port, reason):
    return b'Login failed: user "%s" from %s port %d: %s.\n' % (name, address.encode(), port, reason)


def ended_line(user, address, port, retrieved, octets, deleted):
    """A pattern of the summary line; user is b"-" or the quoted name."""
    return re.compile(re.escape(b"Session ended: user %s from %s port %d: %d retrieved (%d octets), %d deleted, "
                                % (user, address.encode(), port, retrieved, octets, deleted)) + DURATION)


class DetailedLogCase(Pop3TestCase):

    def serve(self, echo=0, detailed_log="on", **settings):
        self.store.add_mailbox("alice", password=b"secret\n", messages=MESSAGES)
        self.store.write_conf(echo=echo)
        self.store.write_settings(detailed_log=detailed_log, **settings)
        return self.start_server()

    def logged_in(self, **connect):
        client = self.connect(**connect)
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK"))
        return client


class LoginFailures(DetailedLogCase):

    def fails(self, lines, name, reason):
        """A client sends the lines; the console names it, the name and the reason."""
        client = self.connect()
        for line in lines:
            client.command(line + b"\r\n")
        return client, self.server.wait_for_stdout(failed_line(name, "127.0.0.1", client.local_port, reason))

    def test_each_reason_with_the_echo_on_and_off(self):
        for echo in (0, 1):
            with self.subTest(echo=echo):
                self.serve(echo=echo, max_auth_failures=2)
                self.fails([b"USER alice", b"PASS guess"], b"alice", b"wrong password")
                self.fails([b"USER bob"], b"bob", b"no such mailbox")
                self.fails([b"PASS guess"], b"", b"wrong password")
                self.fails([b"USER bob", b"PASS guess"], b"bob", b"wrong password")
                # The failure that ends the connection says so instead of "wrong password".
                client, out = self.fails([b"USER alice", b"PASS one", b"PASS two"], b"alice", b"too many failures")
                client.assert_closed()
                self.assertEqual(out.count(failed_line(b"alice", "127.0.0.1", client.local_port,
                                                       b"wrong password")), 1)
                # Locked at USER, and at PASS after a USER that came before the login.
                late = self.connect()
                self.assertEqual(late.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
                self.logged_in()
                self.fails([b"USER alice"], b"alice", b"mailbox locked")
                late.command(b"PASS secret\r\n")
                self.server.wait_for_stdout(failed_line(b"alice", "127.0.0.1", late.local_port, b"mailbox locked"))
                self.server.kill()

    def test_a_hostile_name_cannot_forge_the_line(self):
        self.serve()
        name = b'x" from 9.9.9.9 port 1: wrong password.\x1b[2J\t\\' + b"y" * 40
        client = self.connect()
        client.command(b"USER " + name + b"\r\n")
        # Its first 64 bytes, with the quote, the escape, the tab and the backslash as \xHH.
        shown = b'x\\x22 from 9.9.9.9 port 1: wrong password.\\x1B[2J\\x09\\x5C' + b"y" * 19
        self.server.wait_for_stdout(failed_line(shown, "127.0.0.1", client.local_port, b"no such mailbox"))
        # 5,000 bytes: no line end within the argument's window, so no name at all.
        long_client = self.connect()
        long_client.send(b"USER " + b"\x07z" * 2500 + b"\r\n")
        long_client.command(b"NOOP\r\n")
        out = self.server.wait_for_stdout(failed_line(b"", "127.0.0.1", long_client.local_port,
                                                      b"no such mailbox"))
        logged = [line for line in out.split(b"\n") if line.startswith(b"Login failed")]
        self.assertEqual(len(logged), 2, logged)
        self.assertTrue(all(b"\x07" not in line and b"\x1b" not in line for line in logged), logged)

    @skip_under_wine("the descriptor limit is set through Linux's prlimit")
    @unittest.skipUnless(sys.platform.startswith("linux"), "prlimit on another process is Linux's")
    def test_a_password_that_cannot_be_read_now_is_no_failed_login(self):
        # A limit on descriptors hits root too, where a file's mode would not.
        server = self.serve(auth_failure_delay_ms=5000, max_auth_failures=1)
        client = self.connect()
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        soft, hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)
        open_now = {int(fd) for fd in os.listdir("/proc/%d/fd" % server.pid)}
        lowest_free = min(set(range(len(open_now) + 1)) - open_now)
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        try:
            began = time.monotonic()
            reply = client.command(b"PASS secret\r\n")
            took = time.monotonic() - began
        finally:
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(reply, b"-ERR [SYS/TEMP] cannot read the mailbox now\r\n")
        self.assertLess(took, 2.5)  # no delay of a failed login
        server.wait_for_stderr(b"The password of alice cannot be read: Too many open files.\n")
        server.wait_for_stdout(failed_line(b"alice", "127.0.0.1", client.local_port, b"mailbox unreadable"))
        # Not counted: with max_auth_failures = 1 the connection is still open.
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK User alice's maildrop has 2 "))


class LoginsAndSessions(DetailedLogCase):

    def test_retrieval_deletion_and_quit(self):
        self.serve()
        client = self.logged_in()
        port = client.local_port
        self.server.wait_for_stdout(b'Login: user "alice" from 127.0.0.1 port %d.\n' % port)
        client.send(b"TOP 1 0\r\n")
        client.read_multiline()
        for number in (1, 2):
            client.send(b"RETR %d\r\n" % number)
            client.read_multiline()
        client.command(b"DELE 1\r\n")
        client.command(b"QUIT\r\n")
        self.server.wait_for_stdout(ended_line(b'"alice"', "127.0.0.1", port, 2, 31, 1).search)
        out = self.server.wait_for_stdout(b"The mail transaction successfully completed.")
        self.assertLess(out.index(b"Session ended:"), out.index(b"The mail transaction successfully completed."))

    def test_a_reset_and_a_session_without_login(self):
        self.serve()
        client = self.logged_in()
        client.send(b"RETR 2\r\n")
        client.read_multiline()
        client.command(b"DELE 2\r\n")
        client.reset()
        self.server.wait_for_stdout(ended_line(b'"alice"', "127.0.0.1", client.local_port, 1, 8, 0).search)
        anonymous = self.connect()
        anonymous.command(b"USER alice\r\n")
        anonymous.command(b"QUIT\r\n")
        self.server.wait_for_stdout(ended_line(b"-", "127.0.0.1", anonymous.local_port, 0, 0, 0).search)

    def test_a_proxied_client_is_named_by_its_header(self):
        self.serve(proxy_trusted_networks="127.0.0.1")
        client = self.connect(greeting=False)
        client.send(proxy_v1("192.0.2.7", 4000) + b"USER alice\r\nPASS guess\r\nQUIT\r\n")
        self.assertTrue(client.read_line().startswith(b"+OK POP3"))
        self.server.wait_for_stdout(failed_line(b"alice", "192.0.2.7", 4000, b"wrong password"))
        self.server.wait_for_stdout(ended_line(b"-", "192.0.2.7", 4000, 0, 0, 0).search)

    @needs_ipv6
    def test_an_ipv6_client(self):
        self.serve(listen_addresses="::1")
        six = Pop3Client(self.port, host="::1")
        self.clients.append(six)
        six.read_line()
        six.command(b"USER alice\r\n")
        six.command(b"PASS secret\r\n")
        six.command(b"QUIT\r\n")
        self.server.wait_for_stdout(b'Login: user "alice" from ::1 port %d.\n' % six.local_port)
        self.server.wait_for_stdout(ended_line(b'"alice"', "::1", six.local_port, 0, 0, 0).search)

    def test_none_of_the_lines_with_the_setting_off(self):
        self.serve(detailed_log="off", echo=1)
        client = self.logged_in()
        client.send(b"RETR 1\r\n")
        client.read_multiline()
        client.command(b"QUIT\r\n")
        failed = self.connect()
        failed.command(b"USER bob\r\n")
        failed.command(b"PASS guess\r\n")
        failed.command(b"QUIT\r\n")
        self.server.wait_for_stdout(lambda out: out.count(b"The mail transaction successfully completed.") == 2)
        self.server.kill()
        for text in (b"Login failed:", b"Login:", b"Session ended:"):
            self.assertNotIn(text, self.server.stdout() + self.server.stderr())


class OverTls(TlsTestCase):

    def test_logins_over_stls_and_pop3s_and_the_refusal_in_the_clear(self):
        tls_port = free_port()
        server = self.serve(detailed_log="on", pop3s_port=tls_port, plaintext_login="never")
        plain = self.client()
        plain.command(b"USER alice\r\n")
        plain.command(b"PASS secret\r\n")
        port = plain.sock.getsockname()[1]
        out = server.wait_for_stdout(lambda data: data.count(b"plaintext login refused") == 2)
        self.assertIn(failed_line(b"alice", "127.0.0.1", port, b"plaintext login refused"), out)
        self.assertEqual(out.count(failed_line(b"alice", "127.0.0.1", port, b"plaintext login refused")), 2)
        self.assertEqual(plain.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
        plain.start_tls()
        self.addCleanup(plain.sock.close)
        plain.command(b"USER alice\r\n")
        self.assertTrue(plain.command(b"PASS secret\r\n").startswith(b"+OK"))
        server.wait_for_stdout(b'Login: user "alice" from 127.0.0.1 port %d, TLS.\n' % port)
        plain.command(b"QUIT\r\n")
        raw = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        implicit = LineClient.__new__(LineClient)
        implicit.sock = client_context().wrap_socket(raw, server_hostname="localhost")
        implicit.buffer = b""
        self.addCleanup(implicit.sock.close)
        implicit.line()
        implicit.command(b"USER alice\r\n")
        self.assertTrue(implicit.command(b"PASS secret\r\n").startswith(b"+OK"))
        server.wait_for_stdout(b'Login: user "alice" from 127.0.0.1 port %d, TLS.\n' % implicit.sock.getsockname()[1])

    def test_a_failed_handshake_ends_with_a_summary(self):
        server = self.serve(detailed_log="on")
        c = self.client()
        port = c.sock.getsockname()[1]
        c.command(b"STLS\r\n")
        c.sock.sendall(b"no handshake at all\r\n" * 20)
        server.wait_for_stdout(ended_line(b"-", "127.0.0.1", port, 0, 0, 0).search)


class BindFailure(Pop3TestCase):

    def expect_bind_failure(self, settings, bind_line, reason):
        for detailed_log in ("on", "off"):
            with self.subTest(settings=settings, detailed_log=detailed_log):
                self.store.write_settings(detailed_log=detailed_log, **settings)
                server = self.start_server(wait=False)
                self.assertEqual(server.wait_exit(), 255)
                self.assertEqual(server.stderr(), bind_line + (reason if detailed_log == "on" else b""))

    @skip_under_wine("Windows words its errors its own way")
    def test_the_reason_follows_each_bind_line(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        taken = self.store.write_conf()
        holder.bind(("127.0.0.1", taken))
        holder.listen(1)
        self.expect_bind_failure({}, b"bind() failed with error 98\n",
                                 b"Cannot listen on 127.0.0.1 port %d: Address already in use.\n" % taken)
        port = self.store.write_conf()
        self.expect_bind_failure({"listen_addresses": "192.0.2.1"},
                                 b"bind() to 192.0.2.1 port %d failed with error 99\n" % port,
                                 b"Cannot listen on 192.0.2.1 port %d: Cannot assign requested address.\n" % port)


if __name__ == "__main__":
    unittest.main()
