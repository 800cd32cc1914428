"""password.inf holding "{CRYPT}" and a crypt(3) hash: logins on each scheme,
what getpswd shows, chpswd at the console and from the command line writing
per password_scheme, --hash-password's word, words that cannot be verified,
passwords longer than the stored one, and many logins at once under a small
hash_workers. They are skipped for a build without a crypt library, which
says so when asked for a hash."""

import functools
import subprocess
import threading
import unittest

from pop3fixture import DEFAULT_TIMEOUT, Pop3TestCase, server_command

LOGGED_IN = b"+OK User alice's maildrop has"
WRONG = b"-ERR invalid password\r\n"


def hash_password(password, scheme=None, cwd=None):
    args = ["--hash-password"] + (["--scheme", scheme] if scheme else [])
    done = subprocess.run(server_command() + args, input=password + b"\n", capture_output=True,
                          timeout=DEFAULT_TIMEOUT, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


@functools.cache
def built_without_crypt_library():
    """True only when the server refuses to hash for want of a crypt library;
    any other answer lets the tests run (and fail if it is wrong)."""
    _, _, err = hash_password(b"probe")
    return b"this build has no crypt library to hash it" in err


class HashedPasswordTestCase(Pop3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if built_without_crypt_library():
            raise unittest.SkipTest("the server under test is built without a crypt library")

    def word(self, password, scheme):
        status, out, err = hash_password(password, scheme, cwd=self.store.path)
        self.assertEqual((status, err), (0, b""), err)
        self.assertTrue(out.startswith(b"{CRYPT}$") and out.endswith(b"\n"), out)
        return out.rstrip(b"\n")

    def pass_reply(self, name, password):
        client = self.connect()
        client.command(b"USER " + name + b"\r\n")
        reply = client.command(b"PASS " + password + b"\r\n")
        # QUIT frees the mailbox before its reply, so the next login of the
        # same name never finds it still held by this one.
        client.command(b"QUIT\r\n")
        client.close()
        return reply


class Logins(HashedPasswordTestCase):

    def test_each_scheme_logs_in_with_the_right_password_only(self):
        prefixes = {"yescrypt": b"{CRYPT}$y$", "bcrypt": b"{CRYPT}$2b$", "sha512crypt": b"{CRYPT}$6$"}
        for scheme, prefix in prefixes.items():
            word = self.word(b"s3cret", scheme)
            self.assertTrue(word.startswith(prefix), word)
            self.store.add_mailbox("u" + scheme, password=word + b"\n")
        self.store.write_conf()
        self.start_server()
        for scheme in prefixes:
            with self.subTest(scheme=scheme):
                name = ("u" + scheme).encode()
                self.assertTrue(self.pass_reply(name, b"s3cret").startswith(b"+OK User " + name), scheme)
                self.assertEqual(self.pass_reply(name, b"s3cret!"), WRONG)
                self.assertEqual(self.pass_reply(name, b"s3cre"), WRONG)

    def test_words_the_server_cannot_verify_admit_nobody_and_say_so(self):
        for name, word in [(b"bare", b"{CRYPT}"), (b"unknown", b"{CRYPT}$9$salt$hash"),
                           (b"malformed", b"{CRYPT}$y$not-a-hash")]:
            self.store.add_mailbox(name.decode(), password=word + b"\n")
        self.store.write_conf()
        self.start_server()
        for name in (b"bare", b"unknown", b"malformed"):
            with self.subTest(name=name):
                self.assertEqual(self.pass_reply(name, b"{CRYPT}"), WRONG)
                line = b"The password of " + name + b" is no hash the server can verify."
                self.server.wait_for_stderr(lambda text, line=line: line in text)

    def test_a_longer_password_that_begins_with_the_right_one_is_refused(self):
        right = b"r" * 63
        self.store.add_mailbox("alice", password=right + b"\n")
        self.store.write_conf()
        self.start_server()
        self.assertEqual(self.pass_reply(b"alice", right + b"x"), WRONG)
        self.assertTrue(self.pass_reply(b"alice", right).startswith(LOGGED_IN))
        # As long as a PASS line may carry (its argument ends within the
        # line's first 101 characters), whole.
        longest = b"L" * 95
        self.store.write_file("alice/password.inf", longest + b"\n")
        self.assertTrue(self.pass_reply(b"alice", longest).startswith(LOGGED_IN))
        self.assertEqual(self.pass_reply(b"alice", longest + b"L"), WRONG)

    def test_fifty_logins_at_once_with_two_workers_are_all_served(self):
        word = self.word(b"s3cret", "yescrypt")
        names = [("m%02d" % i).encode() for i in range(50)]
        for name in names:
            self.store.add_mailbox(name.decode(), password=word + b"\n")
        self.store.write_settings(hash_workers=2, auth_cache_seconds=0, max_sessions_per_address=100)
        self.store.write_conf()
        self.start_server()
        replies = {}

        def login(name):
            replies[name] = self.pass_reply(name, b"s3cret")

        threads = [threading.Thread(target=login, args=(name,)) for name in names]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEFAULT_TIMEOUT)
        for name in names:
            self.assertTrue(replies.get(name, b"").startswith(b"+OK User " + name), (name, replies.get(name)))


class Writing(HashedPasswordTestCase):

    def test_getpswd_of_a_hash_and_chpswd_at_the_console_with_yescrypt(self):
        self.store.add_mailbox("alice", password=self.word(b"old", "sha512crypt") + b"\n")
        self.store.write_settings(password_scheme="yescrypt")
        self.store.write_conf()
        server = self.start_server(console=b"getpswd alice\nchpswd alice n3w-pass\ngetpswd alice\nstart\n")
        out = server.wait_for_stdout(b"Waiting for a client's connection")
        self.assertEqual(out.count(b"The password of alice is stored as a hash.\n"), 2)
        self.assertIn(b'The new password for the user "alice" is: n3w-pass\n\n', out)
        stored = self.store.read_file("alice/password.inf")
        self.assertTrue(stored.startswith(b"{CRYPT}$y$"), stored)
        self.assertTrue(self.pass_reply(b"alice", b"n3w-pass").startswith(LOGGED_IN))
        self.assertEqual(self.pass_reply(b"alice", b"old"), WRONG)
        self.assertNotIn(b"n3w-pass", self.store.settled_transcript())

    def test_the_administration_chpswd_follows_password_scheme(self):
        self.store.add_mailbox("alice", password=b"old\n")
        for scheme, prefix in [("bcrypt", b"{CRYPT}$2b$"), ("plain", b"pw-bcrypt")]:
            self.store.write_settings(password_scheme=scheme)
            done = subprocess.run(server_command() + ["chpswd", "alice"], cwd=self.store.path, input=b"pw-bcrypt\n",
                                  capture_output=True, timeout=DEFAULT_TIMEOUT)
            self.assertEqual((done.returncode, done.stdout), (0, b'The new password for the user "alice" is set.\n'))
            self.assertTrue(self.store.read_file("alice/password.inf").startswith(prefix))
        self.store.write_settings(password_scheme="bcrypt")
        self.store.write_conf()
        subprocess.run(server_command() + ["chpswd", "alice"], cwd=self.store.path, input=b"pw-bcrypt\n",
                       capture_output=True, timeout=DEFAULT_TIMEOUT, check=True)
        self.start_server()
        self.assertTrue(self.pass_reply(b"alice", b"pw-bcrypt").startswith(LOGGED_IN))

    def test_the_administration_chpswd_refuses_a_settings_inf_with_refused_lines(self):
        self.store.add_mailbox("alice", password=b"old\n")
        self.store.write_file("settings.inf", b"password_scheme = md5\n")
        done = subprocess.run(server_command() + ["chpswd", "alice"], cwd=self.store.path, input=b"new\n",
                              capture_output=True, timeout=DEFAULT_TIMEOUT)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"settings.inf line 1: ", done.stdout)
        self.assertTrue(done.stdout.endswith(b"The password was not changed: settings.inf has refused lines.\n"),
                        done.stdout)
        self.assertEqual(self.store.read_file("alice/password.inf"), b"old\n")

    def test_hash_password_output_logs_in_and_bad_arguments_are_refused(self):
        self.store.add_mailbox("alice", password=self.word(b"from-a-script", None) + b"\n")
        self.assertTrue(self.store.read_file("alice/password.inf").startswith(b"{CRYPT}$y$"))
        self.store.write_conf()
        self.start_server()
        self.assertTrue(self.pass_reply(b"alice", b"from-a-script").startswith(LOGGED_IN))
        status, out, err = hash_password(b"x", "plain")
        self.assertEqual((status, out), (2, b""))
        self.assertIn(b'--scheme takes yescrypt, bcrypt or sha512crypt, not "plain"', err)
        status, out, err = hash_password(b"two words")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err.strip(), b"pop3server --hash-password: the password was not hashed: it holds white space.")


if __name__ == "__main__":
    unittest.main()
