"""Administration from the command line, pop3server list | adduser NAME |
deluser NAME | chpswd NAME, run in the store: each command's replies and exit
status, chpswd's password from a pipe and at a terminal (never from the
arguments), deluser beside a server whose session holds the mailbox, and that
no run reads or makes conf.inf or touches the transcript."""

import os
import select
import signal
import subprocess
import time
import unittest

from pop3fixture import DEFAULT_TIMEOUT, Pop3TestCase, expected_code, server_command, under_wine

DONE, REFUSED, USAGE_ERROR = 0, 1, 2


def created(name):
    return b'The mailbox "%s" was successfully created.\n' % name


def deleted(name):
    return b'The mailbox "%s" was successfully deleted.\n' % name


def password_set(name):
    return b'The new password for the user "%s" is set.\n' % name


def not_changed(why):
    return b"The password was not changed: %s.\n" % why


NOT_CREATED = b"The new mailbox was not created.\n"


class AdminTestCase(Pop3TestCase):

    def admin(self, *args, data=b""):
        """Runs pop3server ARGS in the store with data on standard input;
        returns (exit status, stdout, stderr)."""
        done = subprocess.run(server_command() + list(args), cwd=self.store.path, input=data,
                              capture_output=True, timeout=DEFAULT_TIMEOUT)
        return done.returncode, done.stdout, done.stderr

    def assert_admin(self, args, status, out, data=b""):
        got_status, got_out, err = self.admin(*args, data=data)
        self.assertEqual((got_status, got_out), (status, out), err)
        self.assertEqual(err, b"")

    def login(self, name, password):
        client = self.connect()
        client.command(b"USER " + name + b"\r\n")
        return client, client.command(b"PASS " + password + b"\r\n")


class MailboxCommands(AdminTestCase):

    def test_each_command_in_turn(self):
        # (arguments, exit status, standard output), run one after the other in one store
        cases = [
            (["list"], DONE, b""),
            (["adduser", "bob"], DONE, created(b"bob")),
            (["adduser", "bob"], REFUSED, NOT_CREATED),
            (["adduser", "../outside"], REFUSED, NOT_CREATED),
            (["adduser", "alice"], DONE, created(b"alice")),
            (["list"], DONE, b"alice\nbob\n"),
            (["deluser", "ghost"], REFUSED, b"FindFirstFile failed with error: %d\n" % expected_code("ENOENT")),
            (["deluser", "."], REFUSED, b"The mailbox was not deleted.\n"),
            (["deluser", "bob"], DONE, deleted(b"bob")),
            (["list"], DONE, b"alice\n"),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                self.assert_admin(args, status, out)
        self.assertFalse(self.store.exists("bob"))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.store.path), "outside")))
        self.assertEqual(self.store.list_dir("alice"), [])

    def test_deluser_removes_the_messages_and_password(self):
        self.store.add_mailbox("bob", password=b"pw", messages={"m1": b"Hi\r\n", "m2": b""})
        self.assert_admin(["deluser", "bob"], DONE, deleted(b"bob"))
        self.assertFalse(self.store.exists("bob"))

    @unittest.skipIf(under_wine(), "under Wine: Unix links to directories look like directories of their own")
    def test_deluser_of_a_linked_mailbox_removes_nothing(self):
        self.store.add_mailbox("bob", password=b"pw", messages={"m1": b"Hi\r\n"})
        os.symlink("bob", self.store.abspath("alias"))
        self.assert_admin(["deluser", "alias"], REFUSED, b'The mailbox was not deleted: "alias" is a link.\n')
        self.assertEqual(self.store.list_dir("bob"), ["m1", "password.inf"])

    def test_usage_errors(self):
        self.store.add_mailbox("bob", password=b"old")
        # (arguments, what the line on standard error says)
        cases = [
            (["adduser"], b"pop3server: adduser needs the name of the mailbox\n"),
            (["deluser"], b"pop3server: deluser needs the name of the mailbox\n"),
            (["chpswd"], b"pop3server: chpswd needs the name of the mailbox\n"),
            (["list", "x"], b'pop3server: unexpected argument "x"; pop3server --help lists the arguments\n'),
            (["adduser", "a", "b"], b'pop3server: unexpected argument "b"; pop3server --help lists the arguments\n'),
            (["chpswd", "bob", "s3cret"], None),
            (["chpswd", "bob", "s3cret", "x"], None),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                status, out, err = self.admin(*args, data=b"typed\n")
                self.assertEqual((status, out), (USAGE_ERROR, b""), err)
                if says is not None:
                    self.assertEqual(err, says)
                else:
                    # the password is neither taken nor repeated
                    self.assertTrue(err.startswith(b"pop3server: chpswd takes no password among the arguments"), err)
                    self.assertEqual(err.count(b"\n"), 1)
                    self.assertNotIn(b"s3cret", err)
        self.assertEqual(self.store.list_dir(), ["bob", "settings.inf"])
        self.assertEqual(self.store.read_file("bob/password.inf"), b"old")

    def test_no_run_reads_or_makes_conf_inf_or_the_transcript(self):
        scripts = [["adduser", "bob"], ["list"], ["chpswd", "bob"], ["deluser", "bob"], ["deluser", "bob"]]
        # A fresh store: neither file comes into being.
        for args in scripts:
            self.admin(*args, data=b"pw\n")
        self.assertEqual(self.store.list_dir(), ["settings.inf"])
        # A store with both, conf.inf one that the server would refuse: both stay as they were.
        conf = b"test.example\n127.0.0.1\n99999\n1\n"
        transcript = b"S: +OK POP3 server ready\nC: QUIT\n"
        self.store.write_conf_raw(conf)
        self.store.write_file("pop3_report.txt", transcript)
        for args in scripts[:-1]:
            status, out, err = self.admin(*args, data=b"pw\n")
            self.assertEqual(status, DONE, (args, out, err))
            self.assertNotIn(b"command: ", out)
            self.assertNotIn(b"POP3 - server", out)
        self.assertEqual(self.store.read_file("conf.inf"), conf)
        self.assertEqual(self.store.read_file("pop3_report.txt"), transcript)

    def test_help_lists_deliver_and_every_command(self):
        status, out, err = self.admin("--help")
        self.assertEqual(status, 0, err)
        lines = out.split(b"\n")
        self.assertIn(b"       pop3server --deliver MAILBOX [-f SENDER]", lines)
        self.assertIn(b"       pop3server list | adduser NAME | deluser NAME | chpswd NAME", lines)
        for start in (b"  --deliver ", b"  list ", b"  adduser NAME ", b"  deluser NAME ", b"  chpswd NAME "):
            self.assertEqual(len([line for line in lines if line.startswith(start)]), 1, start)
        self.assertTrue(all(len(line) <= 80 for line in lines))


class PasswordFromAPipe(AdminTestCase):

    def test_first_line_of_standard_input(self):
        self.store.add_mailbox("bob", password=b"old")
        # (standard input, exit status, standard output, password.inf after it)
        cases = [
            (b"n3w\n", DONE, password_set(b"bob"), b"n3w"),
            (b"crlf\r\nsecond line\n", DONE, password_set(b"bob"), b"crlf"),
            (b"no-line-end", DONE, password_set(b"bob"), b"no-line-end"),
            (b"p" * 255 + b"\n", DONE, password_set(b"bob"), b"p" * 255),
            (b"", REFUSED, not_changed(b"it is empty"), b"p" * 255),
            (b"\n", REFUSED, not_changed(b"it is empty"), b"p" * 255),
            (b"two words\n", REFUSED, not_changed(b"it holds white space"), b"p" * 255),
            (b"q" * 256 + b"\n", REFUSED, not_changed(b"it is longer than 255 characters"), b"p" * 255),
            (b"q" * 5000, REFUSED, not_changed(b"it is longer than 255 characters"), b"p" * 255),
            (b"a\0b\n", REFUSED, not_changed(b"it holds a NUL byte"), b"p" * 255),
        ]
        for data, status, out, stored in cases:
            with self.subTest(data=data[:70]):
                self.assert_admin(["chpswd", "bob"], status, out, data=data)
                self.assertEqual(self.store.read_file("bob/password.inf"), stored)
                self.assertEqual(self.store.list_dir("bob"), ["password.inf"])

    def test_a_missing_mailbox_gets_nothing(self):
        self.assert_admin(["chpswd", "ghost"], REFUSED, not_changed(b'there is no mailbox "ghost"'), data=b"pw\n")
        self.assert_admin(["chpswd", "../x"], REFUSED, not_changed(b'there is no mailbox "../x"'), data=b"pw\n")
        self.assertEqual(self.store.list_dir(), ["settings.inf"])

    def test_the_new_password_logs_in_at_a_running_server(self):
        self.store.add_mailbox("bob", password=b"old")
        self.store.write_conf()
        self.start_server()
        self.assert_admin(["chpswd", "bob"], DONE, password_set(b"bob"), data=b"n3w\n")
        client, reply = self.login(b"bob", b"n3w")
        self.assertTrue(reply.startswith(b"+OK"), reply)
        _, reply = self.login(b"bob", b"old")
        self.assertTrue(reply.startswith(b"-ERR"), reply)


class BesideARunningServer(AdminTestCase):

    def test_deluser_leaves_the_mailbox_a_session_holds(self):
        self.store.add_mailbox("alice", password=b"pw", messages={"m1": b"Hi\r\n"})
        self.store.write_conf()
        self.start_server()
        client, reply = self.login(b"alice", b"pw")
        self.assertTrue(reply.startswith(b"+OK"), reply)
        self.assert_admin(["deluser", "alice"], REFUSED, b'The mailbox was not deleted: "alice" is in use.\n')
        self.assertEqual(self.store.list_dir("alice"), ["m1", "password.inf"])
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 4\r\n")
        client.command(b"QUIT\r\n")
        client.read_until_closed()
        self.assert_admin(["deluser", "alice"], DONE, deleted(b"alice"))
        self.assertFalse(self.store.exists("alice"))
        self.assert_admin(["adduser", "alice"], DONE, created(b"alice"))
        self.assertTrue(self.server.alive())


@unittest.skipIf(under_wine() or os.name != "posix", "a pseudo-terminal")
class PasswordAtATerminal(AdminTestCase):
    """chpswd with a pseudo-terminal as its standard streams: asked twice,
    never echoed, and the terminal as it was afterwards."""

    def start_at_terminal(self, *args):
        import termios
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        # Looked at before the program starts: once started, it may already
        # have turned the echo off to ask.
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
        process = subprocess.Popen(server_command() + list(args), cwd=self.store.path, stdin=slave,
                                   stdout=slave, stderr=slave, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.shown = b""
        return process, master, slave

    def read_until(self, master, text):
        """Reads the terminal until it shows text (whose line ends it shows as CR LF)."""
        text = text.replace(b"\n", b"\r\n")
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while text not in self.shown:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "waiting for %r, the terminal shows %r" % (text, self.shown))
            ready, _, _ = select.select([master], [], [], left)
            if ready:
                self.shown += os.read(master, 4096)

    def echo_is_on(self, slave):
        import termios
        return bool(termios.tcgetattr(slave)[3] & termios.ECHO)

    def answer(self, master, slave, prompt, line):
        self.read_until(master, prompt)
        self.assertFalse(self.echo_is_on(slave), "the echo is on at " + repr(prompt))
        os.write(master, line)

    def test_asked_twice_without_echo(self):
        self.store.add_mailbox("bob", password=b"old")
        # (the two answers, exit status, the reply, password.inf after it)
        cases = [
            (b"s3cret\n", b"s3cret\n", DONE, password_set(b"bob"), b"s3cret"),
            (b"s3cret\n", b"other\n", REFUSED, not_changed(b"the two answers differ"), b"s3cret"),
        ]
        for first, second, status, reply, stored in cases:
            with self.subTest(second=second):
                process, master, slave = self.start_at_terminal("chpswd", "bob")
                self.answer(master, slave, b"New password: ", first)
                self.answer(master, slave, b"Again: ", second)
                self.assertEqual(process.wait(DEFAULT_TIMEOUT), status)
                self.read_until(master, reply)
                self.assertNotIn(second.strip(), self.shown)
                self.assertNotIn(first.strip(), self.shown)
                self.assertTrue(self.echo_is_on(slave))
                self.assertEqual(self.store.read_file("bob/password.inf"), stored)

    def test_an_empty_answer_is_refused_at_once(self):
        self.store.add_mailbox("bob", password=b"old")
        process, master, slave = self.start_at_terminal("chpswd", "bob")
        self.answer(master, slave, b"New password: ", b"\n")
        self.assertEqual(process.wait(DEFAULT_TIMEOUT), REFUSED)
        self.read_until(master, not_changed(b"it is empty"))
        self.assertNotIn(b"Again: ", self.shown)
        self.assertTrue(self.echo_is_on(slave))
        self.assertEqual(self.store.read_file("bob/password.inf"), b"old")

    def test_an_interrupted_question_gives_the_echo_back(self):
        self.store.add_mailbox("bob", password=b"old")
        process, master, slave = self.start_at_terminal("chpswd", "bob")
        self.answer(master, slave, b"New password: ", b"half")
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(DEFAULT_TIMEOUT), -signal.SIGINT)
        self.assertTrue(self.echo_is_on(slave))
        self.assertEqual(self.store.read_file("bob/password.inf"), b"old")


if __name__ == "__main__":
    unittest.main()
