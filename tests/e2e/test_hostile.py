"""Clients that do not play fair: silent ones are logged out, ones that stop
reading or vanish mid-retrieval end their session at once, password guessing
is slowed and cut off, connections are bounded in all and per address, and a
console nobody reads holds no session back."""

import os
import re
import socket
import time
import unittest

from pop3fixture import Pop3TestCase, skip_under_wine, INVALID, LOCK_FILE

GREETING = b"+OK POP3 test.example is ready\r\n"
AUTOLOGOUT = b"-ERR autologout: idle for too long\r\n"
IDLE_LINE = b"Autologout: the client was idle for too long.\n"
STALLED_LINE = b"Autologout: the client read nothing for too long.\n"
BAD_PASSWORD = b"-ERR invalid password\r\n"
TOO_MANY = b"-ERR [SYS/TEMP] too many connections\r\n"
TERMINATING = b"Terminating connection.\n"
BYE = b"+OK POP3-server signing off (maildrop empty)\r\n"
MiB = 1 << 20


def logged_in(name, count, octets):
    return b"+OK User %s's maildrop has %d message(s) (%d octets)\r\n" % (name, count, octets)


def big_message(size):
    """About `size` bytes in lines of 72, each of which is sent dot-stuffed."""
    line = b"." + b"y" * 69 + b"\r\n"
    return b"Subject: big\r\n\r\n" + line * (size // len(line))


def refused_count(out):
    return sum(int(n) for n in re.findall(rb"Refused (\d+) connection\(s\): too many connections\.\n", out))


class HostileCase(Pop3TestCase):

    def serve(self, echo=0, **settings):
        self.store.write_settings(**settings)
        self.store.write_conf(domain="test.example", echo=echo)
        return self.start_server()

    def login(self, client, name=b"alice", password=b"secret"):
        self.assertEqual(client.command(b"USER " + name + b"\r\n"), b"+OK User " + name + b" exists\r\n")
        reply = client.command(b"PASS " + password + b"\r\n")
        self.assertTrue(reply.startswith(b"+OK User "), reply)
        return reply


class Autologout(HostileCase):

    def test_silent_clients_are_logged_out_without_update(self):
        # The limit before login and the one after it are apart, so each is
        # seen to govern its own state.
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n", "m2": b"two\r\n"})
        server = self.serve(echo=1, login_timeout_seconds=1, autologout_seconds=3)
        started = time.monotonic()
        anonymous = self.connect()
        user = self.connect()
        self.assertEqual(self.login(user), logged_in(b"alice", 2, 10))
        self.assertEqual(user.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(anonymous.read_until_closed(timeout=8), AUTOLOGOUT)
        anonymous_after = time.monotonic() - started
        self.assertEqual(user.read_until_closed(timeout=8), AUTOLOGOUT)
        user_after = time.monotonic() - started
        self.assertGreaterEqual(anonymous_after, 0.9)
        self.assertLess(anonymous_after, 2.9)
        self.assertGreaterEqual(user_after, 2.9)
        out = server.wait_for_stdout(lambda data: data.count(TERMINATING) >= 2)
        self.assertEqual(out.count(IDLE_LINE), 2)
        self.assertIn(b"R:  " + AUTOLOGOUT, out)
        # No UPDATE: the message marked for deletion is still there, and the
        # mailbox is free for the next session.
        self.assertIn("m1", self.store.list_dir("alice"))
        again = self.connect()
        self.assertEqual(self.login(again), logged_in(b"alice", 2, 10))
        recorded = AUTOLOGOUT.replace(b"\n", b"\r\n")
        self.assertIn(b"R: " + recorded, self.store.settled_transcript(lambda t: b"R: " + recorded in t))


@skip_under_wine("the kernel's buffer sizes and SO_RCVBUF of a Linux peer are what bound these")
class BrokenRetrieval(HostileCase):

    SIZE = 40 * MiB

    def setUp(self):
        super().setUp()
        self.big = big_message(self.SIZE)
        self.store.add_mailbox("alice", password=b"secret\n", messages={"big": self.big})
        self.reply = b"+OK %d octets\r\n" % len(self.big)

    def retrieval_transcript(self):
        """The transcript from the RETR on; the retrieval is the only one."""
        transcript = self.store.settled_transcript()
        at = transcript.find(b"S: RETR 1\r\r\n")
        self.assertGreaterEqual(at, 0, transcript[:500])
        return transcript[at:]

    @staticmethod
    def in_flight_bound(receive_buffer):
        """The most a client that stopped reading can have had handed to it: the
        server's send buffer at its largest, what the client's buffer holds and
        room for the window's rounding."""
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            send_max = int(f.read().split()[2])
        return send_max + 4 * receive_buffer + MiB

    def test_client_that_stops_reading_is_ended_within_the_idle_limit(self):
        server = self.serve(echo=0, autologout_seconds=2)
        receive_buffer = 4096
        client = self.connect(receive_buffer=receive_buffer)
        self.login(client)
        client.send(b"RETR 1\r\n")
        started = time.monotonic()
        # The client reads nothing more; the server's sends stall until the limit.
        out = server.wait_for_stdout(TERMINATING, timeout=15)
        took = time.monotonic() - started
        self.assertIn(STALLED_LINE, out)
        # One line for the end, and no error for a connection the system already ended.
        self.assertEqual(server.stderr(), b"")
        self.assertLess(took, 2 + 6, "the stalled session lasted %.1f s" % took)
        # What the transcript holds of the retrieval, stored as "R: " + line with
        # each LF as CR LF, is no more than the network can have taken.
        recorded = self.retrieval_transcript()
        self.assertTrue(recorded.startswith(b"S: RETR 1\r\r\nR: " + self.reply.replace(b"\n", b"\r\n")), recorded[:200])
        lines = recorded.count(b"\n")
        sent_at_most = len(recorded) - 4 * lines
        self.assertLessEqual(sent_at_most, self.in_flight_bound(receive_buffer))
        self.assertLess(len(recorded), len(self.big) // 4)
        # The lock is free again: the next session gets the mailbox.
        client.close()
        again = self.connect()
        self.assertEqual(self.login(again), logged_in(b"alice", 1, len(self.big)))

    def test_client_that_closes_after_1_kb_stops_the_retrieval(self):
        server = self.serve(echo=0)
        client = self.connect()
        self.login(client)
        client.send(b"RETR 1\r\n")
        self.assertEqual(client.read_line(), self.reply)
        client.read_exact(1024)
        client.close()  # with data unread: the kernel sends a reset
        server.wait_for_stdout(TERMINATING, timeout=15)
        err = server.wait_for_stderr(b"send() failed: error ")
        self.assertNotIn(b"shutdown() failed", err)
        recorded = len(self.retrieval_transcript())
        self.assertLess(recorded, self.in_flight_bound(64 * 1024))
        # The file is read no further: nothing more is recorded afterwards.
        time.sleep(0.3)
        self.assertEqual(len(self.retrieval_transcript()), recorded)
        again = self.connect()
        self.assertEqual(self.login(again), logged_in(b"alice", 1, len(self.big)))


class PasswordGuessing(HostileCase):

    def test_delays_grow_per_address_and_the_third_failure_closes(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        self.serve(auth_failure_delay_ms=200, max_auth_failures=3)
        guesser = self.connect()
        self.assertEqual(guesser.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        delays = []
        for n in range(3):
            started = time.monotonic()
            guesser.send(b"PASS guess%d\r\n" % n)
            if n == 2:
                # While the guesser waits, a client from another address logs in
                # to the same mailbox at once: the delay holds no lock and no one else.
                other = self.connect(source="127.0.0.2")
                self.assertEqual(self.login(other), logged_in(b"alice", 1, 5))
                self.assertLess(time.monotonic() - started, 0.4)
                self.assertEqual(other.command(b"QUIT\r\n"), BYE)
            self.assertEqual(guesser.read_line(), BAD_PASSWORD)
            delays.append(time.monotonic() - started)
        for expected, took in zip((0.2, 0.4, 0.8), delays):
            self.assertGreaterEqual(took, 0.8 * expected, delays)
        self.assertLess(delays[0], delays[1], delays)
        self.assertLess(delays[1], delays[2], delays)
        # Closed right after the third reply.
        guesser.assert_closed()

    def test_right_password_after_failures_is_accepted(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        self.serve(auth_failure_delay_ms=200, max_auth_failures=3)
        client = self.connect()
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        for wrong in (b"wrong1", b"wrong2"):
            self.assertEqual(client.command(b"PASS " + wrong + b"\r\n"), BAD_PASSWORD)
        started = time.monotonic()
        self.assertEqual(client.command(b"PASS secret\r\n"), logged_in(b"alice", 1, 5))
        self.assertLess(time.monotonic() - started, 0.3)
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 5\r\n")


class ConnectionLimits(HostileCase):

    def test_connections_over_a_limit_are_refused_and_others_served(self):
        self.store.add_mailbox("alice", password=b"secret\n")
        server = self.serve(max_sessions_per_address=3, max_sessions=5)
        first = [self.connect() for _ in range(3)]
        for client in first:
            self.assertEqual(client.greeting, GREETING)
        # Over the limit of one address, then over the limit in all.
        over_address = self.connect(greeting=False)
        self.assertEqual(over_address.read_until_closed(), TOO_MANY)
        second = [self.connect(source="127.0.0.2") for _ in range(2)]
        over_all = self.connect(greeting=False, source="127.0.0.3")
        self.assertEqual(over_all.read_until_closed(), TOO_MANY)
        # The admitted sessions are served as ever.
        for client in first + second:
            self.assertEqual(client.command(b"NOOP\r\n"), INVALID)
        self.assertGreaterEqual(refused_count(server.wait_for_stdout(b"Refused ")), 1)
        # A session that ends gives its place back; the accept loop goes on.
        self.assertEqual(first[0].command(b"QUIT\r\n"), b"+OK terminating connection\r\n")
        first[0].assert_closed()
        self.wait_until(lambda: self.try_greeting() == GREETING, message="a place freed by QUIT")
        # Every refusal is counted on the console.
        server.wait_for_stdout(lambda data: refused_count(data) >= 2, timeout=3)

    def try_greeting(self):
        client = self.connect(greeting=False)
        line = client.read_line()
        if line == TOO_MANY:
            client.close()
        return line


class ConsoleEcho(HostileCase):

    def test_lone_carriage_return_is_shown_escaped(self):
        server = self.serve(echo=1)
        client = self.connect()
        forged = b"NOOP\rR:  +OK forged\r\n"
        self.assertEqual(client.command(forged), INVALID)
        out = server.wait_for_stdout(b"S:  NOOP\\x0DR:  +OK forged\r\n\n")
        self.assertNotIn(b"NOOP\r", out)

    @skip_under_wine("the fixture finds the listening socket in /proc")
    def test_console_nobody_reads_holds_no_session_back(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        self.store.write_settings(echo_queue_lines=20)
        self.store.write_conf(domain="test.example", echo=1)
        server = self.start_server(read_stdout=False)
        # Far more echo than the pipe takes (about 400 KB against 64 KiB).
        count = 3000
        client = self.connect()
        client.send(b"".join(b"NOOP %04d %s\r\n" % (n, b"z" * 90) for n in range(count)))
        for n in range(count):
            self.assertEqual(client.read_line(), INVALID, n)
        other = self.connect()
        self.assertEqual(other.greeting, GREETING)
        self.assertEqual(self.login(other), logged_in(b"alice", 1, 5))
        self.assertEqual(other.command(b"QUIT\r\n"), BYE)
        server.start_reading_stdout()
        out = server.wait_for_stdout(re.compile(rb"\[\d+ lines not shown\]\n").search)
        dropped = int(re.search(rb"\[(\d+) lines not shown\]\n", out).group(1))
        self.assertGreater(dropped, 0)
        # Once the console reads again, the echo goes on.
        self.assertEqual(client.command(b"NOOP again\r\n"), INVALID)
        server.wait_for_stdout(b"S:  NOOP again\r\n\n")


if __name__ == "__main__":
    unittest.main()
