"""The delivery agent, pop3server --deliver MAILBOX [-f SENDER]: its table of
inputs and outcomes (exit code, what is in the mailbox, no ".." file left),
many deliveries at once into one mailbox, and a delivery while a POP3 session
holds the mailbox."""

import os
import resource
import shutil
import socket
import subprocess
import threading
import time
import unittest

from pop3fixture import Pop3TestCase, server_command, skip_under_wine, under_wine

EX_OK, EX_USAGE, EX_DATAERR, EX_NOUSER, EX_TEMPFAIL = 0, 64, 65, 67, 75


def deliver(store, args, data=b"", preexec=None, user=None):
    """Runs the agent in the store; returns (exit code, stderr)."""
    command = server_command() + ["--deliver"] + args
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    done = subprocess.run(command, cwd=store.path, input=data, capture_output=True,
                          timeout=60, preexec_fn=preexec)
    return done.returncode, done.stderr


class DeliveryAgentTest(Pop3TestCase):
    def setUp(self):
        super().setUp()
        self.store.add_mailbox("alice", password=b"pw\n")

    def messages(self, box="alice"):
        """Contents of the mailbox's messages in name order; fails on a ".." file."""
        names = [n for n in self.store.list_dir(box) if n != "password.inf"]
        self.assertFalse([n for n in names if n.startswith("..")], "temporary file left behind")
        return [self.store.read_file(box + "/" + n) for n in names]

    def test_table_of_inputs(self):
        line_5000 = b"X" * 5000 + b"\n"
        big = (b"0123456789" * 102 + b"\r\n") * 10240  # about 10 MiB
        cases = [
            ("normal", ["alice"], b"Subject: a\r\n\r\nbody\r\n", b"Subject: a\r\n\r\nbody\r\n"),
            ("empty input", ["alice"], b"", b""),
            ("10 MiB", ["alice"], big, big),
            ("a line of 5,000 bytes", ["alice"], line_5000, line_5000),
            ("NUL bytes", ["alice"], b"a\0b\r\n\0\r\n", b"a\0b\r\n\0\r\n"),
            ("LF input", ["alice"], b"A: b\n\nc\n", b"A: b\n\nc\n"),
            ("-f with CRLF input", ["alice", "-f", "s@x.test"], b"A: b\r\n",
             b"Return-Path: <s@x.test>\r\nA: b\r\n"),
            ("-f before the mailbox, LF input", ["-f", "s@x.test", "alice"], b"A: b\n",
             b"Return-Path: <s@x.test>\nA: b\n"),
            ("-f with the empty sender", ["alice", "-f", ""], b"", b"Return-Path: <>\r\n"),
        ]
        for name, args, data, stored in cases:
            with self.subTest(name):
                before = self.messages()
                code, err = deliver(self.store, args, data)
                self.assertEqual(code, EX_OK, err)
                after = self.messages()
                self.assertEqual(after[:len(before)], before)
                self.assertEqual(after[len(before):], [stored])

    def test_refusals(self):
        os.symlink("alice", self.store.abspath("linked"))
        self.store.write_file("settings.inf", b"# bound for the test\nmax_message_bytes = 100\n")
        cases = [
            ("missing mailbox", ["nobody"], b"m\n", EX_NOUSER),
            ("linked mailbox", ["linked"], b"m\n", EX_NOUSER),
            ("a path, not a name", ["../alice"], b"m\n", EX_NOUSER),
            ("over max_message_bytes", ["alice"], b"x" * 101, EX_DATAERR),
            ("no mailbox", [], b"", EX_USAGE),
            ("two mailboxes", ["alice", "bob"], b"", EX_USAGE),
            ("-f without a sender", ["alice", "-f"], b"", EX_USAGE),
            ("unknown option", ["-x", "alice"], b"", EX_USAGE),
            ("a sender with a line break", ["alice", "-f", "a\r\nX-Evil: 1"], b"m\n", EX_USAGE),
        ]
        for name, args, data, expected in cases:
            with self.subTest(name):
                code, err = deliver(self.store, args, data)
                self.assertEqual(code, expected, err)
                if expected == EX_USAGE:
                    self.assertIn(b"usage: pop3server --deliver MAILBOX [-f SENDER]", err)
                self.assertEqual(self.messages(), [])
        code, err = deliver(self.store, ["alice"], b"x" * 100)
        self.assertEqual(code, EX_OK, err)

    def test_a_settings_file_it_cannot_read_whole_defers_the_delivery(self):
        # The bound would be the default's if the file were read in part.
        cases = [("a NUL byte", b"max_message_bytes = 100\x00\n", b"line 1: the line holds a NUL byte"),
                 ("past 1 MiB", b"# filler line\n" * 80000, b"line 74899: the file goes on past 1048576 bytes")]
        for name, text, why in cases:
            with self.subTest(name):
                self.store.write_file("settings.inf", text)
                code, err = deliver(self.store, ["alice"], b"x" * 200)
                self.assertEqual(code, EX_TEMPFAIL, err)
                self.assertIn(b"pop3server --deliver: settings.inf " + why, err)
                self.assertEqual(self.messages(), [])

    @skip_under_wine("file size limits are POSIX")
    def test_file_size_limit_hit_in_the_middle(self):
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        code, err = deliver(self.store, ["alice"], b"y" * 300000, preexec=limit)
        self.assertEqual(code, EX_TEMPFAIL, err)
        self.assertEqual(self.messages(), [])

    @skip_under_wine("permissions are POSIX")
    def test_store_that_refuses_writes(self):
        user = None
        if os.geteuid() == 0:
            # root writes anywhere: refuse the write to an unprivileged user instead.
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv: root can write anyway")
            user = 65534
            path = self.store.path
            while path != "/":
                os.chmod(path, os.stat(path).st_mode | 0o055)
                path = os.path.dirname(path)
        os.chmod(self.store.abspath("alice"), 0o555)
        try:
            code, err = deliver(self.store, ["alice"], b"m\n", user=user)
        finally:
            os.chmod(self.store.abspath("alice"), 0o700)
        self.assertEqual(code, EX_TEMPFAIL, err)
        self.assertEqual(self.messages(), [])

    def test_two_hundred_at_once_all_distinct_and_in_order(self):
        count = 20 if under_wine() else 200
        record = {}

        def one(i):
            started = time.monotonic()
            code, err = deliver(self.store, ["alice"], b"Message %d\r\n" % i)
            record[i] = (started, time.monotonic(), code)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(c for _, _, c in record.values()), [EX_OK] * count)
        stored = self.messages()
        numbers = [int(m.split()[1]) for m in stored]
        self.assertEqual(sorted(numbers), list(range(count)))
        position = {n: p for p, n in enumerate(numbers)}
        # A delivery that had ended before another began sorts before it.
        for i in range(count):
            for j in range(count):
                if record[i][1] < record[j][0]:
                    self.assertLess(position[i], position[j], (i, j))

    def test_delivery_while_a_session_holds_the_mailbox(self):
        self.store.write_file("alice/0001", b"old\r\n")
        self.store.write_conf()
        self.start_server()
        client = self.connect()
        client.command(b"USER alice\r\n")
        self.assertTrue(client.command(b"PASS pw\r\n").startswith(b"+OK"))
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 5\r\n")
        code, err = deliver(self.store, ["alice"], b"new\r\n")
        self.assertEqual(code, EX_OK, err)
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 5\r\n")
        client.send(b"LIST\r\n")
        self.assertEqual(client.read_multiline(), b"+OK 1 message(s) (5 octets)\r\n1 5\r\n.\r\n")
        client.command(b"QUIT\r\n")
        client.read_until_closed()
        again = self.connect()
        again.command(b"USER alice\r\n")
        again.command(b"PASS pw\r\n")
        self.assertEqual(again.command(b"STAT\r\n"), b"+OK 2 10\r\n")
        again.send(b"RETR 2\r\n")
        self.assertEqual(again.read_multiline(), b"+OK 5 octets\r\nnew\r\n.\r\n")



def host_part():
    """This machine's name as delivered names carry it."""
    return "".join(c if c.isalnum() and c.isascii() or c in "-." else "_" for c in socket.gethostname())


@skip_under_wine("Wine's process ids are not the host's")
class Leftovers(Pop3TestCase):
    """Temporary files of deliveries whose writer is gone are removed at start
    and when a session meets them; those of a writer still running stay."""

    def dead_writer_leftover(self):
        """A ".." file as a delivery leaves it when its writer dies on this machine."""
        gone = subprocess.Popen(["true"])
        gone.wait()
        name = "..%016d.P%dQ1.%s" % (int(time.time() * 1e6), gone.pid, host_part())
        self.store.write_file("alice/" + name, b"partial")
        return name

    def test_a_killed_agent_leaves_no_message(self):
        """An agent killed in the middle of a message leaves nothing a session counts
        (where the system makes files without a name, nothing at all)."""
        self.store.add_mailbox("alice", password=b"pw\n")
        agent = subprocess.Popen(server_command() + ["--deliver", "alice"], cwd=self.store.path,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        agent.stdin.write(b"Subject: cut\r\n\r\n" + b"x" * 100000)
        agent.stdin.flush()
        mailbox = os.path.realpath(os.path.join(self.store.path, "alice"))

        def writing():
            try:
                links = [os.readlink("/proc/%d/fd/%s" % (agent.pid, fd)) for fd in os.listdir("/proc/%d/fd" % agent.pid)]
            except OSError:
                return False
            return any(link.startswith(mailbox + "/") for link in links)
        self.wait_until(writing)
        agent.kill()
        agent.wait()
        agent.stdin.close()
        self.assertFalse([n for n in self.store.list_dir("alice") if not n.startswith(".") and n != "password.inf"])

    def test_leftovers_of_writers_that_are_gone(self):
        self.store.add_mailbox("alice", password=b"pw\n")
        now = int(time.time() * 1e6)
        dead = self.dead_writer_leftover()
        live = "..%016d.P%dQ1.%s" % (now, os.getpid(), host_part())
        elsewhere = "..%016d.P1Q2.elsewhere.example" % now
        day_old = "..%016d.P1Q3.elsewhere.example" % (now - 25 * 3600 * 10**6)
        for name in (live, elsewhere, day_old):
            self.store.write_file("alice/" + name, b"partial")
        self.store.write_conf()
        self.start_server()
        out = self.server.wait_for_stdout(b"Waiting for a client's connection")
        self.assertEqual(sorted(self.store.list_dir("alice")), sorted([elsewhere, live, "password.inf"]))
        self.assertEqual(out.count(b"left by a delivery that did not finish."), 2, out)
        self.assertIn(os.path.join("alice", dead).encode(), out)
        # One left while the server runs is met by the next login.
        again = self.dead_writer_leftover()
        client = self.connect()
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertEqual(client.command(b"PASS pw\r\n"), b"+OK User alice's maildrop has 0 message(s) (0 octets)\r\n")
        self.assertNotIn(again, self.store.list_dir("alice"))
        self.server.wait_for_stdout(os.path.join("alice", again).encode())

if __name__ == "__main__":
    unittest.main()
