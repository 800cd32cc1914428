"""End-to-end tests of how many messages a session's maildrop holds: ten by
default, up to max_messages when that is raised, oldest first; a cut maildrop
is said on the console, and every command works on every row of a large one."""

import os
import unittest

from pop3fixture import COMPLETED, Pop3TestCase, under_wine
from test_dialogue import BYE, logged_in, no_such_message


def message_name(i):
    """Delivery-style names: byte order is delivery order."""
    return "%016d.P42Q%d.host" % (1700000000000000 + i, i)


def message_body(i):
    return b"Subject: message %d\r\n\r\nbody of message %d\r\n" % (i, i)


def cut_line(name, kept, messages):
    return (b"Maildrop of %s holds %d of %d messages; raise max_messages to serve them all.\n"
            % (name, kept, messages))


def sanitized(pid):
    """The server runs with a sanitizer's runtime, which holds freed memory back."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class MaildropSize(Pop3TestCase):

    def serve(self, count, mailbox="alice", **settings):
        self.store.write_settings(**settings)
        self.store.add_mailbox(mailbox, password=b"secret",
                               messages={message_name(i): message_body(i) for i in range(1, count + 1)})
        self.store.write_conf()
        self.start_server()

    def login(self, mailbox=b"alice"):
        client = self.connect()
        client.command(b"USER %s\r\n" % mailbox)
        return client, client.command(b"PASS secret\r\n")

    def test_how_many_rows_a_session_takes_and_when_the_console_says_so(self):
        # (messages in the mailbox, settings, rows served); a server and a mailbox each
        cases = [(12, {}, 10), (10, {}, 10), (12, {"max_messages": 12}, 12),
                 (12, {"max_messages": 11}, 11), (12, {"max_messages": 1}, 1)]
        for n, (count, settings, served) in enumerate(cases):
            with self.subTest(count=count, settings=settings):
                mailbox = "box%d" % n
                self.serve(count, mailbox, **settings)
                client, reply = self.login(mailbox.encode())
                octets = sum(len(message_body(i)) for i in range(1, served + 1))
                self.assertEqual(reply, logged_in(mailbox.encode(), served, octets))
                listing = client.command(b"LIST\r\n") + client.read_multiline()
                expected = b"".join(b"%d %d\r\n" % (i, len(message_body(i))) for i in range(1, served + 1))
                self.assertEqual(listing, b"+OK %d message(s) (%d octets)\r\n%s.\r\n" % (served, octets, expected))
                self.assertEqual(client.command(b"LIST %d\r\n" % (served + 1)), no_such_message(served))
                self.assertEqual(client.command(b"QUIT\r\n"), BYE)
                out = self.server.wait_for_stdout(COMPLETED)
                if served < count:
                    # just before the maildrop's empty line, once
                    self.assertIn(cut_line(mailbox.encode(), served, count) + b"\n", out)
                    self.assertEqual(out.count(b"Maildrop of"), 1)
                else:
                    self.assertNotIn(b"Maildrop of", out)
                self.server.kill()

    def test_every_command_reaches_the_rows_past_ten(self):
        self.serve(12, max_messages=100)
        client, reply = self.login()
        self.assertEqual(reply, logged_in(b"alice", 12, sum(len(message_body(i)) for i in range(1, 13))))
        self.assertEqual(client.command(b"UIDL\r\n"), b"+OK unique-id listing follows\r\n")
        self.assertEqual(client.read_multiline(),
                         b"".join(b"%d %s\r\n" % (i, message_name(i).encode()) for i in range(1, 13)) + b".\r\n")
        self.assertEqual(client.command(b"UIDL 12\r\n"), b"+OK 12 %s\r\n" % message_name(12).encode())
        self.assertEqual(client.command(b"LIST 11\r\n"), b"+OK 11 %d\r\n" % len(message_body(11)))
        self.assertEqual(client.command(b"RETR 12\r\n"), b"+OK %d octets\r\n" % len(message_body(12)))
        self.assertEqual(client.read_multiline(), message_body(12) + b".\r\n")
        self.assertEqual(client.command(b"TOP 11 0\r\n"), b"+OK top of message follows\r\n")
        self.assertEqual(client.read_multiline(), b"Subject: message 11\r\n\r\n.\r\n")
        self.assertEqual(client.command(b"LAST\r\n"), b"+OK 12\r\n")
        self.assertEqual(client.command(b"DELE 11\r\n"), b"+OK message 11 deleted\r\n")
        self.assertEqual(client.command(b"RSET\r\n"), b"+OK\r\n")  # 11 stays
        self.assertEqual(client.command(b"LAST\r\n"), b"+OK 0\r\n")
        self.assertEqual(client.command(b"DELE 12\r\n"), b"+OK message 12 deleted\r\n")
        self.assertEqual(client.command(b"DELE 3\r\n"), b"+OK message 3 deleted\r\n")
        self.assertEqual(client.command(b"QUIT\r\n"), BYE)
        client.assert_closed()
        left = [n for n in self.store.list_dir("alice") if n != "password.inf"]
        self.assertEqual(left, [message_name(i) for i in range(1, 13) if i not in (3, 12)])
        self.assertNotIn(b"Maildrop of", self.server.stdout())

    def test_a_hundred_thousand_messages_in_one_session(self):
        count = 100000
        box = self.store.add_mailbox("alice", password=b"secret")
        body = b"Subject: m\r\n\r\nx\r\n"
        for i in range(count):
            with open(os.path.join(box, message_name(i)), "wb") as f:
                f.write(body)
        self.store.write_settings(max_messages=1000000)
        self.store.write_conf()
        self.start_server()
        measure = not under_wine() and not sanitized(self.server.pid)
        if measure:
            before = rss_kib(self.server.pid)
        client, reply = self.login()
        self.assertEqual(reply, logged_in(b"alice", count, count * len(body)))
        # Read as exactly the bytes expected: one line at a time is too slow here.
        listing = b"".join(b"%d %d\r\n" % (i + 1, len(body)) for i in range(count)) + b".\r\n"
        client.send(b"LIST\r\n")
        self.assertEqual(client.read_line(timeout=60),
                         b"+OK %d message(s) (%d octets)\r\n" % (count, count * len(body)))
        self.assertEqual(client.read_exact(len(listing), timeout=60), listing)
        ids = b"".join(b"%d %s\r\n" % (i + 1, message_name(i).encode()) for i in range(count)) + b".\r\n"
        self.assertEqual(client.command(b"UIDL\r\n", timeout=60), b"+OK unique-id listing follows\r\n")
        self.assertEqual(client.read_exact(len(ids), timeout=60), ids)
        if measure:
            # The rows of a hundred thousand messages with their names take a few
            # MiB; a full path per row alone would take 25.
            grown = rss_kib(self.server.pid) - before
            self.assertLess(grown, 16 * 1024, "the server grew by %d KiB" % grown)
        self.assertEqual(client.command(b"RETR %d\r\n" % count), b"+OK %d octets\r\n" % len(body))
        self.assertEqual(client.read_multiline(), body + b".\r\n")
        self.assertEqual(client.command(b"QUIT\r\n"), BYE)
        self.assertNotIn(b"Maildrop of", self.server.stdout())


if __name__ == "__main__":
    unittest.main()
