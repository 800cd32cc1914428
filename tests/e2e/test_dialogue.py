"""The POP3 dialogue end to end: every reply of USER, PASS and QUIT, the
mailbox lock between sessions, mailbox names that must not reach outside the
store, the commands of a logged-in session, which directory entries become
messages, and what QUIT removes."""

import os
import unittest

from pop3fixture import Pop3TestCase, INVALID, COMPLETED, TERMINATING, under_wine

BAD_PASSWORD = b"-ERR invalid password\r\n"
BYE_AUTH = b"+OK terminating connection\r\n"
BYE = b"+OK POP3-server signing off (maildrop empty)\r\n"
NO_CR = b"The search symbol \rwas not found.\n"
NO_BLANK = b"The search symbol  was not found.\n"
COULD_NOT_DELETE = b"Could not delete sent e-mail\n"


def no_mailbox(name):
    return b"-ERR sorry, no mailbox for " + name + b" exists\r\n"


def locked(name):
    return b"-ERR sorry, the mailbox for " + name + b" is currently locked\r\n"


def user_ok(name):
    return b"+OK User " + name + b" exists\r\n"


def logged_in(name, count, octets):
    return b"+OK User %s's maildrop has %d message(s) (%d octets)\r\n" % (name, count, octets)


def no_such_message(count):
    return b"-ERR no such message, only %d messages in maildrop\r\n" % count


def snapshot(root):
    """Every entry under root with its size and modification time, except the
    transcript, which every session appends to."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if rel == "pop3_report.txt":
                continue
            st = os.lstat(path)
            seen[rel] = (st.st_size, st.st_mtime_ns)
    return seen


class Dialogue(Pop3TestCase):

    def serve(self, echo=0):
        self.store.write_conf(domain="test.example", echo=echo)
        return self.start_server()

    def login(self, client, name=b"alice", password=b"secret"):
        self.assertEqual(client.command(b"USER " + name + b"\r\n"), user_ok(name))
        reply = client.command(b"PASS " + password + b"\r\n")
        self.assertTrue(reply.startswith(b"+OK User " + name + b"'s maildrop has "), reply)
        return reply

    def quit(self, client, reply=BYE):
        self.assertEqual(client.command(b"QUIT\r\n"), reply)
        client.assert_closed()

    def wait_count(self, text, n):
        """Wait until the server's stdout holds `text` at least n times."""
        return self.server.wait_for_stdout(lambda out: out.count(text) >= n)


class Authorization(Dialogue):

    def setUp(self):
        super().setUp()
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"Hello\r\n"})
        self.store.add_mailbox("alice smith", password=b"pw\n")
        self.serve()

    def test_user_replies(self):
        client = self.connect()
        cases = [
            # Keywords in any letter case; the argument keeps its case.
            (b"user alice\r\n", user_ok(b"alice")),
            # Mailbox names are case-blind where the file system is (Windows).
            (b"User ALICE\r\n", user_ok(b"ALICE") if under_wine() else no_mailbox(b"ALICE")),
            (b"USERS alice\r\n", INVALID),
            (b"USER\r\n", INVALID),
            (b"PASS\r\n", INVALID),
            (b"STAT\r\n", INVALID),
            (b"\r\n", INVALID),
            (b"USER alice\r\n", user_ok(b"alice")),
            (b"USER bob\r\n", no_mailbox(b"bob")),
            # The name is everything between the first blank and the CR.
            (b"USER  alice\r\n", no_mailbox(b" alice")),
            (b"USER alice smith\r\n", user_ok(b"alice smith")),
            (b"USER alice smithers\r\n", no_mailbox(b"alice smithers")),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(client.command(line), reply)
        self.quit(client, BYE_AUTH)

    def test_user_ended_by_lf_alone_has_empty_name(self):
        client = self.connect()
        self.assertEqual(client.command(b"USER alice\n"), no_mailbox(b""))
        self.server.wait_for_stdout(NO_CR)
        # The empty name is no mailbox, so the right password does not log in.
        self.assertEqual(client.command(b"PASS secret\r\n"), BAD_PASSWORD)
        self.quit(client, BYE_AUTH)
        out = self.server.wait_for_stdout(COMPLETED)
        self.assertEqual(out.count(NO_CR), 1)
        self.assertNotIn(NO_BLANK, out)

    def test_pass_replies(self):
        client = self.connect()
        # Before any USER, after a negative USER, and after a negative USER
        # that followed a positive one for another name.
        self.assertEqual(client.command(b"PASS secret\r\n"), BAD_PASSWORD)
        self.assertEqual(client.command(b"USER bob\r\n"), no_mailbox(b"bob"))
        self.assertEqual(client.command(b"PASS secret\r\n"), BAD_PASSWORD)
        self.assertEqual(client.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(client.command(b"USER bob\r\n"), no_mailbox(b"bob"))
        self.assertEqual(client.command(b"PASS secret\r\n"), BAD_PASSWORD)
        # Wrong passwords, then the right one without a new USER.
        self.assertEqual(client.command(b"USER alice\r\n"), user_ok(b"alice"))
        for wrong in (b"Secret", b"secre", b"secrets", b"secret x", b"", b" secret"):
            with self.subTest(wrong=wrong):
                self.assertEqual(client.command(b"PASS " + wrong + b"\r\n"), BAD_PASSWORD)
        self.assertEqual(client.command(b"PASS secret\r\n"), logged_in(b"alice", 1, 7))
        # A logged-in session refuses USER and PASS.
        self.assertEqual(client.command(b"USER alice\r\n"), INVALID)
        self.assertEqual(client.command(b"PASS secret\r\n"), INVALID)
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 7\r\n")
        self.quit(client)

    def test_login_console_lines(self):
        client = self.connect()
        self.login(client)
        self.quit(client)
        out = self.server.wait_for_stdout(COMPLETED)
        # Loading the maildrop writes one empty line, and nothing else is
        # written between the accept lines and the end of the session.
        self.assertTrue(out.endswith(b" port: %d\n\n\n" % client.local_port + COMPLETED), out)

    def test_quit_variants(self):
        for line in (b"QUIT\r\n", b"QUITTING\r\n", b"QUIT now\n"):
            with self.subTest(line=line):
                client = self.connect()
                self.quit_with(client, line, BYE_AUTH)
                client = self.connect()
                self.login(client)
                self.quit_with(client, line, BYE)

    def quit_with(self, client, line, reply):
        done = self.server.stdout().count(COMPLETED)
        client.send(line)
        # The session reads nothing after QUIT: a NOOP already on its way
        # gets no answer.
        client.send(b"NOOP\r\n")
        self.assertEqual(client.read_line(), reply)
        client.assert_closed()
        self.wait_count(COMPLETED, done + 1)


class EmptyStoredPassword(Dialogue):

    def test_mailbox_without_password_admits_nobody(self):
        self.store.add_mailbox("nofile", messages={"m1": b"x\r\n"})
        self.store.add_mailbox("empty", password=b"", messages={"m1": b"x\r\n"})
        self.store.add_mailbox("blank", password=b"  \r\n\r\n", messages={"m1": b"x\r\n"})
        self.serve()
        client = self.connect()
        for name in (b"nofile", b"empty", b"blank"):
            self.assertEqual(client.command(b"USER " + name + b"\r\n"), user_ok(name))
            for line in (b"PASS \r\n", b"PASS x\r\n", b"PASS  \r\n"):
                with self.subTest(name=name, line=line):
                    self.assertEqual(client.command(line), BAD_PASSWORD)
        # Still in AUTHORIZATION.
        self.assertEqual(client.command(b"STAT\r\n"), INVALID)
        self.quit(client, BYE_AUTH)
        self.assertFalse(self.store.exists("nofile/password.inf"))
        self.assertEqual(self.store.read_file("empty/password.inf"), b"")


class LongUserNames(Dialogue):

    def test_replies_with_long_names_are_sent_whole(self):
        # 95 characters is the longest name whose CR still lies within the
        # 101 characters that are searched.
        longest = b"n" * 95
        self.store.add_mailbox(longest.decode(), password=b"pw\n", messages={"m1": b"Hello\r\n"})
        self.serve()
        first = self.connect()
        self.assertEqual(first.command(b"USER " + longest + b"\r\n"), user_ok(longest))
        reply = first.command(b"PASS pw\r\n")
        self.assertEqual(reply, logged_in(longest, 1, 7))
        self.assertGreater(len(reply), 127)
        other = self.connect()
        self.assertEqual(other.command(b"USER " + longest + b"\r\n"), locked(longest))
        missing = b"m" * 95
        self.assertEqual(other.command(b"USER " + missing + b"\r\n"), no_mailbox(missing))
        # A name of 120 characters puts the CR beyond the searched part of
        # the line: the name is empty.
        self.assertEqual(other.command(b"USER " + b"n" * 120 + b"\r\n"), no_mailbox(b""))
        self.server.wait_for_stdout(NO_CR)
        self.assertEqual(other.command(b"NOOP\r\n"), INVALID)
        self.quit(other, BYE_AUTH)
        self.quit(first)


class MailboxLock(Dialogue):

    def setUp(self):
        super().setUp()
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"Hello\r\n"})
        self.serve()

    def test_first_pass_wins_and_the_mailbox_is_freed_by_quit_and_by_a_drop(self):
        a, b = self.connect(), self.connect()
        self.assertEqual(a.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(b.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(a.command(b"PASS secret\r\n"), logged_in(b"alice", 1, 7))
        self.assertEqual(b.command(b"PASS secret\r\n"), locked(b"alice"))
        # b stays in AUTHORIZATION, its USER still accepted: no USER needed later.
        self.assertEqual(b.command(b"STAT\r\n"), INVALID)
        c = self.connect()
        self.assertEqual(c.command(b"USER alice\r\n"), locked(b"alice"))
        self.assertEqual(c.command(b"PASS secret\r\n"), BAD_PASSWORD)

        self.quit(a)
        self.wait_count(COMPLETED, 1)
        self.assertEqual(b.command(b"PASS secret\r\n"), logged_in(b"alice", 1, 7))
        self.assertEqual(c.command(b"USER alice\r\n"), locked(b"alice"))

        # b's connection is dropped without QUIT: the mailbox becomes free.
        b.close()
        self.wait_count(TERMINATING, 1)
        self.login(c)
        self.assertEqual(c.command(b"STAT\r\n"), b"+OK 1 7\r\n")
        self.quit(c)

    def test_reset_connection_frees_the_mailbox(self):
        a = self.connect()
        self.login(a)
        a.reset()
        self.wait_count(TERMINATING, 1)
        b = self.connect()
        self.login(b)
        self.quit(b)


class NamesOutsideTheStore(Dialogue):

    def test_names_that_are_no_mailbox(self):
        # Traps: directories and password files that a name joined without
        # care would reach.
        self.store.write_file("password.inf", b"pw\n")
        self.store.add_mailbox("a", password=b"pw\n")
        self.store.add_mailbox("a/b", password=b"pw\n", messages={"m1": b"x\r\n"})
        self.store.add_mailbox("a\\b", password=b"pw\n", messages={"m1": b"x\r\n"})
        self.store.add_mailbox("alice", password=b"pw\n", messages={"m1": b"x\r\n"})
        self.serve()
        before = snapshot(self.store.path)
        client = self.connect()
        names = [b".", b"..", b"a/b", b"a\\b", b"", b"conf.inf", b"../" +
                 os.path.basename(self.store.path).encode() + b"/alice", b"alice/"]
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(client.command(b"USER " + name + b"\r\n"), no_mailbox(name))
                self.assertEqual(client.command(b"PASS pw\r\n"), BAD_PASSWORD)
        self.quit(client, BYE_AUTH)
        out = self.server.wait_for_stdout(COMPLETED)
        self.assertEqual(snapshot(self.store.path), before)
        self.assertNotIn(b"MainPath not found.", out)


class Transaction(Dialogue):

    def setUp(self):
        super().setUp()
        self.m1 = b"A" * 298 + b"\r\n"
        self.m2 = b"B" * 498 + b"\r\n"
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": self.m1, "m2": self.m2})
        self.serve()
        self.client = self.connect()
        self.assertEqual(self.login(self.client), logged_in(b"alice", 2, 800))

    def test_stat_list_last(self):
        c = self.client
        listing = b"+OK 2 message(s) (800 octets)\r\n1 300\r\n2 500\r\n.\r\n"
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        self.assertEqual(c.command(b"STAT\r\n"), b"+OK 2 800\r\n")
        self.assertEqual(c.command(b"STATUS\r\n"), b"+OK 2 800\r\n")
        # STAT counts nothing as accessed.
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        for line in (b"LIST\r\n", b"LISTING\r\n", b"LIST\t2\r\n", b"LIST\n"):
            with self.subTest(line=line):
                c.send(line)
                self.assertEqual(c.read_multiline(), listing)
        # The listing is sent in one go, also with commands already waiting.
        c.send(b"LIST\r\nNOOP\r\n")
        self.assertEqual(c.read_multiline(), listing)
        self.assertEqual(c.read_line(), b"+OK\r\n")
        cases = [
            (b"LIST 2\r\n", b"+OK 2 500\r\n"),
            (b"LIST 1\r\n", b"+OK 1 300\r\n"),
            (b"LIST 02\r\n", b"+OK 02 500\r\n"),
            (b"LIST +1\r\n", b"+OK +1 300\r\n"),
            (b"LIST 2 x\r\n", b"+OK 2 x 500\r\n"),
            (b"LIST 3\r\n", no_such_message(2)),
            (b"LIST 0\r\n", no_such_message(2)),
            (b"LIST -1\r\n", no_such_message(2)),
            (b"LIST x\r\n", no_such_message(2)),
            (b"LIST \r\n", no_such_message(2)),
            (b"LIST    \r\n", no_such_message(2)),
            (b"LIST 4294967297\r\n", no_such_message(2)),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(c.command(line), reply)
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        self.assertEqual(c.command(b"RETR 2\r\n"), b"+OK 500 octets\r\n")
        self.assertEqual(c.read_multiline(), self.m2 + b".\r\n")
        self.assertEqual(c.command(b"RETR 1\r\n"), b"+OK 300 octets\r\n")
        self.assertEqual(c.read_multiline(), self.m1 + b".\r\n")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 2\r\n")
        self.assertEqual(c.command(b"RSET\r\n"), b"+OK\r\n")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        self.assertEqual(c.command(b"NOOP\r\n"), b"+OK\r\n")
        self.quit(c)

    def test_refused_commands(self):
        c = self.client
        for line in (b"STA\r\n", b"sta\r\n", b"USER alice\r\n", b"user alice\r\n",
                     b"PASS secret\r\n", b"\r\n", b" STAT\r\n", b" stat\r\n"):
            with self.subTest(line=line):
                self.assertEqual(c.command(line), INVALID)
        for line in (b"RETR 3\r\n", b"RETR\r\n", b"DELE 0\r\n", b"DELE x\r\n"):
            with self.subTest(line=line):
                self.assertEqual(c.command(line), no_such_message(2))
        # None of these marked anything.
        self.quit(c)
        self.assertEqual(self.store.list_dir("alice"), ["m1", "m2", "password.inf"])

    def test_keywords_in_lower_and_mixed_case(self):
        # What load testers and some clients send: a whole session in lower case.
        c = self.client
        self.assertEqual(c.command(b"stat\r\n"), b"+OK 2 800\r\n")
        c.send(b"list\r\n")
        self.assertEqual(c.read_multiline(), b"+OK 2 message(s) (800 octets)\r\n1 300\r\n2 500\r\n.\r\n")
        self.assertEqual(c.command(b"Retr 2\r\n"), b"+OK 500 octets\r\n")
        self.assertEqual(c.read_multiline(), self.m2 + b".\r\n")
        self.assertEqual(c.command(b"dElE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"noop\r\n"), b"+OK\r\n")
        self.assertEqual(c.command(b"quit\r\n"), BYE)
        c.assert_closed()
        self.assertEqual(self.store.list_dir("alice"), ["m2", "password.inf"])

    def test_dele_twice_keeps_the_message_visible(self):
        c = self.client
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 01\r\n"), b"+OK message 01 deleted\r\n")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 1\r\n")
        self.assertEqual(c.command(b"STAT\r\n"), b"+OK 2 800\r\n")
        c.send(b"LIST\r\n")
        self.assertEqual(c.read_multiline(), b"+OK 2 message(s) (800 octets)\r\n1 300\r\n2 500\r\n.\r\n")
        self.assertEqual(c.command(b"RETR 1\r\n"), b"+OK 300 octets\r\n")
        self.assertEqual(c.read_multiline(), self.m1 + b".\r\n")
        self.quit(c)
        self.assertEqual(self.store.list_dir("alice"), ["m2", "password.inf"])

    def test_dele_rset_quit_removes_nothing(self):
        c = self.client
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 2\r\n"), b"+OK message 2 deleted\r\n")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 2\r\n")
        self.assertEqual(c.command(b"RSET\r\n"), b"+OK\r\n")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        self.quit(c)
        self.assertEqual(self.store.list_dir("alice"), ["m1", "m2", "password.inf"])

    def test_session_without_quit_removes_nothing_and_frees_the_mailbox(self):
        c = self.client
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        c.close()
        self.wait_count(TERMINATING, 1)
        self.assertEqual(self.store.list_dir("alice"), ["m1", "m2", "password.inf"])
        again = self.connect()
        self.assertEqual(self.login(again), logged_in(b"alice", 2, 800))
        self.quit(again)
        self.assertEqual(self.store.list_dir("alice"), ["m1", "m2", "password.inf"])


class Removal(Dialogue):

    def test_dele_2_and_5_of_6_removes_exactly_those_before_the_reply(self):
        messages = {"m%d" % i: b"message %d\r\n" % i for i in range(1, 7)}
        self.store.add_mailbox("alice", password=b"secret\n", messages=messages)
        self.serve()
        c = self.connect()
        self.assertEqual(self.login(c), logged_in(b"alice", 6, 66))
        self.assertEqual(c.command(b"DELE 2\r\n"), b"+OK message 2 deleted\r\n")
        self.assertEqual(c.command(b"DELE 5\r\n"), b"+OK message 5 deleted\r\n")
        c.send(b"QUIT\r\nNOOP\r\n")
        self.assertEqual(c.read_line(), BYE)
        # The files are gone by the time the reply arrives.
        self.assertEqual(self.store.list_dir("alice"), ["m1", "m3", "m4", "m6", "password.inf"])
        c.assert_closed()
        out = self.server.wait_for_stdout(COMPLETED)
        self.assertNotIn(COULD_NOT_DELETE, out)

    def test_file_removed_by_other_software(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={
            "m1": b"Hello\r\nWorld\r\n", "m2": b"two\r\n", "m3": b"three\r\n"})
        self.serve()
        c = self.connect()
        self.assertEqual(self.login(c), logged_in(b"alice", 3, 26))
        os.unlink(self.store.abspath("alice/m1"))
        self.assertEqual(c.command(b"RETR 1\r\n"), b"-ERR message 1 is no longer available\r\n")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        self.assertFalse(self.store.exists("alice/m1"))
        self.assertEqual(c.command(b"RETR 2\r\n"), b"+OK 5 octets\r\n")
        self.assertEqual(c.read_multiline(), b"two\r\n.\r\n")
        # Removing the vanished file fails and counts as removed; the other
        # marked file still goes.
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 3\r\n"), b"+OK message 3 deleted\r\n")
        self.quit(c)
        self.assertEqual(self.store.list_dir("alice"), ["m2", "password.inf"])
        out = self.server.wait_for_stdout(COMPLETED)
        self.assertEqual(out.count(COULD_NOT_DELETE), 1)
        self.assertLess(out.index(COULD_NOT_DELETE), out.index(COMPLETED))


class MaildropContents(Dialogue):

    def test_twelve_files_give_the_first_ten_by_name(self):
        # Written out of order; sizes tell the selected files apart.
        names = ["m%02d" % i for i in range(1, 13)]
        messages = {n: b"x" * (i + 1) for i, n in enumerate(names)}
        order = names[6:] + names[:6]
        self.store.add_mailbox("alice", password=b"secret\n",
                               messages={n: messages[n] for n in order})
        self.serve()
        c = self.connect()
        self.assertEqual(self.login(c), logged_in(b"alice", 10, sum(range(1, 11))))
        c.send(b"LIST\r\n")
        self.assertEqual(c.read_multiline(), b"+OK 10 message(s) (55 octets)\r\n" +
                         b"".join(b"%d %d\r\n" % (i, i) for i in range(1, 11)) + b".\r\n")
        self.assertEqual(c.command(b"LIST 11\r\n"), no_such_message(10))
        for i in range(1, 11):
            self.assertEqual(c.command(b"DELE %d\r\n" % i), b"+OK message %d deleted\r\n" % i)
        self.quit(c)
        self.assertEqual(self.store.list_dir("alice"), ["m11", "m12", "password.inf"])

    def test_which_entries_are_messages(self):
        box = self.store.add_mailbox("alice", password=b"secret\n", messages={
            "password": b"skip1", "password.bak": b"skip2", "passwordX": b"skip3",
            "..x": b"skip4", "...": b"skip5",
            ".x": b"k" * 3, "Password": b"k" * 5, "PASSWORD.inf": b"k" * 7, "m": b"k" * 11,
        })
        # No directory is a message: plain, hidden, read-only, empty or not.
        os.mkdir(os.path.join(box, "sub"))
        os.mkdir(os.path.join(box, ".d"))
        os.mkdir(os.path.join(box, ".full"))
        with open(os.path.join(box, ".full", "inner"), "wb") as inner:
            inner.write(b"inner")
        os.mkdir(os.path.join(box, "ro"), 0o500)
        self.addCleanup(os.chmod, os.path.join(box, "ro"), 0o700)
        self.serve()
        c = self.connect()
        # Byte order: ".x", "PASSWORD.inf", "Password", "m".
        sizes = [3, 7, 5, 11]
        self.assertEqual(self.login(c), logged_in(b"alice", 4, sum(sizes)))
        c.send(b"LIST\r\n")
        self.assertEqual(c.read_multiline(), b"+OK 4 message(s) (%d octets)\r\n" % sum(sizes) +
                         b"".join(b"%d %d\r\n" % (i + 1, s) for i, s in enumerate(sizes)) + b".\r\n")
        self.assertEqual(c.command(b"RETR 1\r\n"), b"+OK 3 octets\r\n")
        self.assertEqual(c.read_multiline(), b"kkk\r\n.\r\n")
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 3\r\n"), b"+OK message 3 deleted\r\n")
        self.quit(c)
        self.assertEqual(self.store.list_dir("alice"), [
            "...", "..x", ".d", ".full", "PASSWORD.inf", "m", "password", "password.bak",
            "password.inf", "passwordX", "ro", "sub"])

    def test_mailbox_with_only_its_password(self):
        self.store.add_mailbox("alice", password=b"secret\n")
        self.serve()
        c = self.connect()
        self.assertEqual(self.login(c), logged_in(b"alice", 0, 0))
        self.assertEqual(c.command(b"STAT\r\n"), b"+OK 0 0\r\n")
        c.send(b"LIST\r\n")
        self.assertEqual(c.read_multiline(), b"+OK 0 message(s) (0 octets)\r\n.\r\n")
        self.assertEqual(c.command(b"RETR 1\r\n"), no_such_message(0))
        self.quit(c)


if __name__ == "__main__":
    unittest.main()
