"""End-to-end tests of what the store opens and refuses: only regular files
reached without a link are messages or passwords, whatever a careless operator
or another local program puts into a mailbox; no console command writes or
removes anything through a link; one mailbox is open in one session at a time
under every name of its directory and across server processes on one store;
and files that change under a session give clear replies."""

import os
import re
import signal
import socket
import stat
import unittest

from pop3fixture import (Pop3TestCase, ServerProcess, COMPLETED, LOCK_FILE, free_port,
                         skip_under_wine, under_wine)
from test_console import EXIT, console, deleted, new_password_reply, password_reply
from test_dialogue import BYE, COULD_NOT_DELETE, locked, logged_in, user_ok

OUTSIDE_SECRET = b"outside the store\n"
NOT_AVAILABLE = b"-ERR message %s is no longer available\r\n"
NOT_REMOVED = b"-ERR some deleted messages not removed\r\n"


class StoreCase(Pop3TestCase):

    def setUp(self):
        super().setUp()
        # Files of another user elsewhere on the machine, private to them.
        self.outside = os.path.join(self.store.path, "..", os.path.basename(self.store.path) + "-outside")
        self.outside = os.path.normpath(self.outside)
        os.makedirs(os.path.join(self.outside, "dir"))
        self.secret = os.path.join(self.outside, "secret")
        with open(self.secret, "wb") as f:
            f.write(OUTSIDE_SECRET)
        os.chmod(self.secret, 0o600)
        with open(os.path.join(self.outside, "dir", "kept"), "wb") as f:
            f.write(b"kept\n")
        self.addCleanup(self._remove_outside)

    def _remove_outside(self):
        import shutil
        shutil.rmtree(self.outside, ignore_errors=True)

    def assert_outside_untouched(self):
        with open(self.secret, "rb") as f:
            self.assertEqual(f.read(), OUTSIDE_SECRET)
        self.assertEqual(stat.S_IMODE(os.stat(self.secret).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.outside)), ["dir", "secret"])
        self.assertEqual(os.listdir(os.path.join(self.outside, "dir")), ["kept"])

    def make_entry(self, path, kind):
        """Puts an entry of the kind at path (a store path, relative)."""
        full = self.store.abspath(path)
        if kind == "regular":
            with open(full, "wb") as f:
                f.write(b"regular\r\n")
        elif kind == "link inside":
            os.symlink(self.store.abspath("alice/0-regular"), full)
        elif kind == "link outside":
            os.symlink(self.secret, full)
        elif kind == "link to a directory":
            os.symlink(os.path.join(self.outside, "dir"), full)
        elif kind == "fifo":
            os.mkfifo(full, 0o600)
        elif kind == "socket":
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(full)
            self.addCleanup(listener.close)
        elif kind == "link to /dev/zero":
            os.symlink("/dev/zero", full)
        elif kind == "dangling link":
            os.symlink(self.store.abspath("alice/gone"), full)
        else:
            raise ValueError(kind)

    def serve(self, console=b"start\n", env=None):
        self.store.write_conf()
        return self.start_server(console, env=env)

    def login(self, client, name=b"alice", password=b"secret"):
        self.assertEqual(client.command(b"USER " + name + b"\r\n"), user_ok(name))
        reply = client.command(b"PASS " + password + b"\r\n")
        self.assertTrue(reply.startswith(b"+OK User " + name + b"'s maildrop has "), reply)
        return reply


NO_MESSAGE_KINDS = ["link inside", "link outside", "link to a directory", "fifo", "socket",
                    "link to /dev/zero", "dangling link"]


@skip_under_wine("Unix links and special files look like plain files to Windows programs")
class EntriesOfAMailbox(StoreCase):
    """Which entries of a mailbox are messages, and what each command does with each."""

    def test_only_regular_files_are_messages(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"0-regular": b"regular\r\n"})
        for i, kind in enumerate(NO_MESSAGE_KINDS, start=1):
            self.make_entry("alice/%d-%s" % (i, kind.replace(" ", "-").replace("/", "")), kind)
        self.store.write_file("alice/9-regular", b"last\r\n")
        self.serve()
        c = self.connect()
        self.assertEqual(self.login(c), logged_in(b"alice", 2, 15))
        c.send(b"LIST\r\n")
        self.assertEqual(c.read_multiline(), b"+OK 2 message(s) (15 octets)\r\n1 9\r\n2 6\r\n.\r\n")
        c.send(b"UIDL\r\n")
        self.assertEqual(c.read_multiline(), b"+OK unique-id listing follows\r\n1 0-regular\r\n2 9-regular\r\n.\r\n")
        self.assertEqual(c.command(b"RETR 2\r\n"), b"+OK 6 octets\r\n")
        self.assertEqual(c.read_multiline(), b"last\r\n.\r\n")
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 2\r\n"), b"+OK message 2 deleted\r\n")
        self.assertEqual(c.command(b"DELE 3\r\n"), b"-ERR no such message, only 2 messages in maildrop\r\n")
        self.assertEqual(c.command(b"QUIT\r\n"), BYE)
        c.assert_closed()
        left = self.store.list_dir("alice")
        self.assertEqual(len(left), len(NO_MESSAGE_KINDS) + 1, left)  # every other entry stays
        self.assertNotIn("0-regular", left)
        self.assert_outside_untouched()

    def test_an_entry_put_in_place_of_a_message_is_no_longer_available(self):
        for kind in NO_MESSAGE_KINDS:
            with self.subTest(kind=kind):
                self.store.add_mailbox("alice", password=b"secret\n",
                                       messages={"0-regular": b"regular\r\n", "m1": b"one\r\n"})
                server = self.serve()
                c = self.connect()
                self.assertEqual(self.login(c), logged_in(b"alice", 2, 14))
                os.unlink(self.store.abspath("alice/m1"))
                self.make_entry("alice/m1", kind)
                self.assertEqual(c.command(b"RETR 2\r\n"), NOT_AVAILABLE % b"2")
                self.assertEqual(c.command(b"TOP 02 0\r\n"), NOT_AVAILABLE % b"02")
                self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")  # no access
                self.assertEqual(c.command(b"RETR 1\r\n"), b"+OK 9 octets\r\n")
                self.assertEqual(c.read_multiline(), b"regular\r\n.\r\n")
                self.assertEqual(c.command(b"DELE 2\r\n"), b"+OK message 2 deleted\r\n")
                # The entry goes itself (a link, never what it points to).
                self.assertEqual(c.command(b"QUIT\r\n"), BYE)
                c.assert_closed()
                self.assertEqual(self.store.list_dir("alice"), ["0-regular", "password.inf"])
                self.assert_outside_untouched()
                # The mailbox is free again at once.
                again = self.connect()
                self.login(again)
                again.command(b"QUIT\r\n")
                server.kill()
                self.store.remove()
                self.store = type(self.store)()

    def test_console_commands_never_act_through_a_link(self):
        cases = [
            # kind of password.inf, what getpswd shows, whether PASS of the
            # outside file's word gets in
            "link outside", "link inside", "fifo", "dangling link", "link to /dev/zero",
        ]
        for kind in cases:
            with self.subTest(kind=kind):
                self.store.add_mailbox("alice", messages={"0-regular": b"secret\n"})
                self.make_entry("alice/password.inf", kind)
                server = ServerProcess(self.store.path, console=(
                    b"getpswd alice\nchpswd alice newpw\ngetpswd alice\nexit\n"))
                self.servers.append(server)
                self.assertEqual(server.wait_exit(), 0)
                self.assertEqual(server.stdout(), console(
                    password_reply(b"alice", b""), new_password_reply(b"alice", b"newpw"),
                    password_reply(b"alice", b"newpw"), EXIT))
                path = self.store.abspath("alice/password.inf")
                self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
                self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
                self.assertEqual(self.store.read_file("alice/password.inf"), b"newpw")
                self.assertEqual(self.store.read_file("alice/0-regular"), b"secret\n")
                self.assertEqual(self.store.list_dir("alice"), ["0-regular", "password.inf"])
                self.assert_outside_untouched()
                self.store.remove()
                self.store = type(self.store)()

    def test_a_password_reached_through_a_link_admits_nobody(self):
        self.store.add_mailbox("alice")
        os.symlink(self.secret, self.store.abspath("alice/password.inf"))
        self.serve()
        c = self.connect()
        self.assertEqual(c.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(c.command(b"PASS outside\r\n"), b"-ERR invalid password\r\n")

    def test_deluser_removes_nothing_through_a_linked_mailbox(self):
        os.symlink(os.path.join(self.outside, "dir"), self.store.abspath("alias"))
        self.store.add_mailbox("bob", password=b"pw\n", messages={"m1": b"x"})
        self.make_entry("bob/out", "link outside")
        self.make_entry("bob/dir", "link to a directory")
        self.make_entry("bob/fifo", "fifo")
        server = ServerProcess(self.store.path, console=b"list\ndeluser alias\ndeluser bob\nlist\nexit\n")
        self.servers.append(server)
        self.assertEqual(server.wait_exit(), 0)
        self.assertEqual(server.stdout(), console(
            b"\nalias\nbob\n\n",
            b"The mailbox was not deleted: \"alias\" is a link.\n\n",
            deleted(b"bob"),
            b"\nalias\n\n",
            EXIT))
        self.assertTrue(os.path.islink(self.store.abspath("alias")))
        self.assertFalse(self.store.exists("bob"))
        self.assert_outside_untouched()


class TheLockOfAMailbox(StoreCase):

    @skip_under_wine("Unix links to directories look like directories of their own")
    def test_two_names_of_one_directory_share_one_lock(self):
        self.store.add_mailbox("bob", password=b"secret\n", messages={"m1": b"one\r\n"})
        os.symlink("bob", self.store.abspath("bobalias"))
        self.serve()
        first, second, third = self.connect(), self.connect(), self.connect()
        self.assertEqual(third.command(b"USER bobalias\r\n"), user_ok(b"bobalias"))
        self.login(first, b"bob")
        self.assertEqual(second.command(b"USER bobalias\r\n"), locked(b"bobalias"))
        self.assertEqual(third.command(b"PASS secret\r\n"), locked(b"bobalias"))
        self.assertEqual(first.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(first.command(b"QUIT\r\n"), BYE)
        first.assert_closed()
        self.assertEqual(self.login(second, b"bobalias"), logged_in(b"bobalias", 0, 0))

    def start_second_server(self):
        """A second server process on the same store, on a port of its own."""
        port = free_port()
        server = self.start_server(b"chport %d\nstart\n" % port, port=port)
        return server, port

    def test_the_lock_holds_across_server_processes_and_dies_with_its_holder(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        first_server = self.serve()
        first_port = self.port
        _, second_port = self.start_second_server()
        holder = self.connect(first_port)
        self.login(holder)
        other = self.connect(second_port)
        self.assertEqual(other.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(other.command(b"PASS secret\r\n"), locked(b"alice"))
        self.assertEqual(holder.command(b"QUIT\r\n"), BYE)
        holder.assert_closed()
        first_server.wait_for_stdout(COMPLETED)
        self.login(other)
        # A server killed while its session holds the mailbox leaves no lock.
        back = self.connect(first_port)
        self.assertEqual(back.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(back.command(b"PASS secret\r\n"), locked(b"alice"))
        self.server.kill()
        self.login(back)
        self.assertEqual(back.command(b"STAT\r\n"), b"+OK 1 5\r\n")
        self.assertTrue(self.store.exists("alice/" + LOCK_FILE))
        if not under_wine():
            mode = stat.S_IMODE(os.lstat(self.store.abspath("alice/" + LOCK_FILE)).st_mode)
            self.assertEqual(mode, 0o600)

    def test_deluser_leaves_a_mailbox_that_a_session_of_another_server_holds(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        self.serve()
        holder = self.connect()
        self.login(holder)

        def deluser_alice():
            admin = ServerProcess(self.store.path, console=b"deluser alice\nexit\n")
            self.servers.append(admin)
            self.assertEqual(admin.wait_exit(), 0)
            return admin.stdout()

        self.assertEqual(deluser_alice(), console(b"The mailbox was not deleted: \"alice\" is in use.\n\n", EXIT))
        self.assertEqual(holder.command(b"STAT\r\n"), b"+OK 1 5\r\n")
        self.assertEqual(self.store.list_dir("alice"), ["m1", "password.inf"])
        self.assertTrue(self.store.exists("alice/" + LOCK_FILE))
        self.assertEqual(holder.command(b"QUIT\r\n"), BYE)
        holder.assert_closed()
        self.server.wait_for_stdout(COMPLETED)
        self.assertEqual(deluser_alice(), console(deleted(b"alice"), EXIT))
        self.assertFalse(self.store.exists("alice"))

    def test_a_lock_that_cannot_be_taken_refuses_the_login(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        os.mkdir(self.store.abspath("alice/" + LOCK_FILE))  # cannot be opened as the lock file
        server = self.serve()
        c = self.connect()
        self.assertEqual(c.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(c.command(b"PASS secret\r\n"), locked(b"alice"))
        self.assertEqual(c.command(b"STAT\r\n"), b"-ERR invalid command\r\n")  # not logged in
        err = server.wait_for_stderr(b"Locking the mailbox alice in the store failed: error ")
        self.assertEqual(len(re.findall(rb"Locking the mailbox alice in the store failed: error \d+\n", err)), 1)
        os.rmdir(self.store.abspath("alice/" + LOCK_FILE))
        self.assertEqual(c.command(b"PASS secret\r\n"), logged_in(b"alice", 1, 5))

    @skip_under_wine("the lock file's link is a plain file to Windows programs")
    def test_a_linked_lock_file_is_never_opened(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n"})
        os.symlink(self.secret, self.store.abspath("alice/" + LOCK_FILE))
        server = self.serve()
        c = self.connect()
        self.assertEqual(c.command(b"USER alice\r\n"), user_ok(b"alice"))
        self.assertEqual(c.command(b"PASS secret\r\n"), locked(b"alice"))
        server.wait_for_stderr(b"Locking the mailbox alice in the store failed: error ")
        self.assert_outside_untouched()


class FilesThatChangeUnderASession(StoreCase):

    def test_a_removed_message_is_no_longer_available(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"one\r\n", "m2": b"two\r\n"})
        self.serve()
        c = self.connect()
        self.login(c)
        os.unlink(self.store.abspath("alice/m1"))
        self.assertEqual(c.command(b"RETR 1\r\n"), NOT_AVAILABLE % b"1")
        self.assertEqual(c.command(b"TOP 1 5\r\n"), NOT_AVAILABLE % b"1")
        self.assertEqual(c.command(b"LAST\r\n"), b"+OK 0\r\n")
        # Marked and already gone: counts as removed, the console says it.
        self.assertEqual(c.command(b"DELE 1\r\n"), b"+OK message 1 deleted\r\n")
        self.assertEqual(c.command(b"DELE 2\r\n"), b"+OK message 2 deleted\r\n")
        self.assertEqual(c.command(b"QUIT\r\n"), BYE)
        out = self.server.wait_for_stdout(COMPLETED)
        self.assertEqual(out.count(COULD_NOT_DELETE), 1)
        self.assertEqual(self.store.list_dir("alice"), ["password.inf"])

    def test_a_message_that_shrank_sends_what_is_left(self):
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"x" * 200000 + b"\r\n"})
        self.serve()
        c = self.connect()
        self.login(c)
        with open(self.store.abspath("alice/m1"), "r+b") as f:
            f.truncate(5)
        self.assertEqual(c.command(b"RETR 1\r\n"), b"+OK 200002 octets\r\n")
        self.assertEqual(c.read_multiline(), b"xxxxx\r\n.\r\n")
        self.assertEqual(c.command(b"NOOP\r\n"), b"+OK\r\n")

    def test_where_files_may_be_stale_only_the_listed_file_is_sent(self):
        # POP3SERVER_TEST_STALE_FILES=1 has the server check this local disk as
        # it checks a network or FUSE file system, which may hand out a removed
        # or replaced file's old bytes.
        replaced, rewritten, kept = b"Subject: new\r\n\r\nreplaced\r\n", b"other size\r\n", b"three\r\n"
        for stale, replies in ((False, [(b"+OK 5 octets\r\n", replaced), (b"+OK 5 octets\r\n", rewritten)]),
                               (True, [(NOT_AVAILABLE % b"1", None), (NOT_AVAILABLE % b"2", None)])):
            with self.subTest(stale=stale):
                self.store.add_mailbox("alice", password=b"secret\n",
                                       messages={"m1": b"one\r\n", "m2": b"two\r\n", "m3": kept})
                env = dict(os.environ, POP3SERVER_TEST_STALE_FILES="1") if stale else None
                server = self.serve(env=env)
                c = self.connect()
                self.login(c)
                self.store.write_file("alice/new", replaced)
                os.replace(self.store.abspath("alice/new"), self.store.abspath("alice/m1"))
                self.store.write_file("alice/m2", rewritten)  # in place: the same file, another size
                for number, (reply, text) in zip((1, 2), replies):
                    self.assertEqual(c.command(b"RETR %d\r\n" % number), reply)
                    if text is not None:
                        self.assertEqual(c.read_multiline(), text + b".\r\n")
                self.assertEqual(c.command(b"RETR 3\r\n"), b"+OK 7 octets\r\n")
                self.assertEqual(c.read_multiline(), kept + b".\r\n")
                self.assertEqual(c.command(b"QUIT\r\n"), BYE)
                server.kill()

    def test_a_removal_that_fails_is_reported_after_the_others(self):
        self.store.add_mailbox("alice", password=b"secret\n",
                               messages={"m1": b"one\r\n", "m2": b"two\r\n", "m3": b"three\r\n"})
        self.serve()
        c = self.connect()
        self.login(c)
        for n in (1, 2, 3):
            self.assertEqual(c.command(b"DELE %d\r\n" % n), b"+OK message %d deleted\r\n" % n)
        # Something that cannot be removed as a file takes m2's place.
        os.unlink(self.store.abspath("alice/m2"))
        os.mkdir(self.store.abspath("alice/m2"))
        self.assertEqual(c.command(b"QUIT\r\n"), NOT_REMOVED)
        c.assert_closed()
        self.assertEqual(self.store.list_dir("alice"), ["m2", "password.inf"])
        out = self.server.wait_for_stdout(COMPLETED)
        self.assertEqual(out.count(COULD_NOT_DELETE), 1)


if __name__ == "__main__":
    unittest.main()
