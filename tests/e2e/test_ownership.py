"""Root and ownership: run as root, what the server, its console, LMTP and the
delivery agent create in the store belongs to the store's owner; a mailbox or
message the server may not open gives the system's reason on the console; a TLS
file the server may not read says so and names the user; the certbot deploy
hook installs a pair that a running server then serves."""

import grp
import os
import pwd
import shutil
import smtplib
import stat
import subprocess
import tempfile
import time
import unittest

import test_tls
from pop3fixture import Pop3TestCase, ServerProcess, free_port, server_command, under_wine

HERE = os.path.dirname(os.path.abspath(__file__))
HOOK = os.path.join(HERE, "..", "..", "packaging", "examples", "tls-renew-hook")
# No user or group of these numbers need exist: the files only carry them.
STORE_OWNER = (12345, 12346)

posix_only = unittest.skipIf(os.name != "posix" or under_wine(), "POSIX owners and modes")
root_only = unittest.skipIf(os.name != "posix" or under_wine() or os.geteuid() != 0,
                            "needs root, to give files away and to run the server as another user")
with_openssl = unittest.skipIf(shutil.which("openssl") is None, "the openssl command makes the test certificates")


def nobody():
    """(uid, gid) of the unprivileged user nobody, and that user's name."""
    entry = pwd.getpwnam("nobody")
    return (entry.pw_uid, entry.pw_gid), entry.pw_name


def owner(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@root_only
class RootGivesTheStoreOwner(Pop3TestCase):

    def login(self, client, name, password):
        self.assertEqual(client.command(b"USER %s\r\n" % name), b"+OK User %s exists\r\n" % name)
        self.assertTrue(client.command(b"PASS %s\r\n" % password).startswith(b"+OK "))

    def test_what_root_creates_in_the_store_belongs_to_its_owner(self):
        os.chown(self.store.path, *STORE_OWNER)
        lmtp_port = free_port()
        # The smallest bound: one large retrieval makes the older generation.
        self.store.write_settings(lmtp_port=lmtp_port, transcript_max_bytes=65536)
        self.store.write_conf()
        server = self.start_server(console=b"adduser bob\nchpswd bob s3cret\nstart\n")
        large = b"Subject: large\r\n\r\n" + (b"x" * 98 + b"\r\n") * 800
        done = subprocess.run(server_command() + ["--deliver", "bob"], cwd=self.store.path, input=large,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with smtplib.LMTP("127.0.0.1", lmtp_port, timeout=10) as lmtp:
            self.assertEqual(lmtp.sendmail("s@example.org", ["bob@test.example"], b"Subject: lmtp\r\n\r\nx\r\n"), {})
        for _ in range(2):  # the second session's lines begin the transcript anew
            client = self.connect()
            self.login(client, b"bob", b"s3cret")
            client.command(b"RETR 1\r\n")
            client.read_multiline()
            self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK "))
            client.close()
        self.wait_until(lambda: self.store.exists("pop3_report.old.txt") and self.store.transcript(),
                        message="both generations of the transcript")
        messages = [n for n in self.store.list_dir("bob") if n != "password.inf"]
        self.assertEqual(len(messages), 2, messages)
        created = ["bob", "bob/password.inf", "bob/..pop3.lock", "pop3_report.txt", "pop3_report.old.txt"]
        created += ["bob/" + n for n in messages]
        for path in created:
            with self.subTest(path):
                self.assertEqual(owner(self.store.abspath(path)), STORE_OWNER)
        self.assertEqual(mode(self.store.abspath("bob")), 0o700)
        self.assertEqual(mode(self.store.abspath("bob/password.inf")), 0o600)
        self.assertNotIn("password.new", self.store.list_dir("bob"))
        server.kill()


@root_only
class PermissionsTheServerLacks(Pop3TestCase):
    """The server runs as nobody on a store of nobody's, where root left a
    mailbox and a message of its own."""

    def setUp(self):
        super().setUp()
        self.user, self.user_name = nobody()
        self.store.add_mailbox("alice", b"pw\n", {"m1": b"Subject: root's\r\n\r\nx\r\n", "m2": b"Subject: 2\r\n\r\ny\r\n"})
        self.store.add_mailbox("dave", b"pw\n")
        for path in (self.store.path, self.store.abspath("alice"), self.store.abspath("alice/password.inf"),
                     self.store.abspath("alice/m2"), self.store.abspath("dave"),
                     self.store.abspath("dave/password.inf")):
            os.chown(path, *self.user)
        os.chmod(self.store.abspath("alice/m1"), 0o600)       # root's
        os.chmod(self.store.abspath("dave"), 0o300)           # nobody may enter it, not list it
        os.chmod(self.store.add_mailbox("carol", b"pw\n"), 0o700)  # as root's adduser left it before

    def serve(self):
        self.store.write_conf()
        server = ServerProcess(self.store.path, user=self.user)
        self.servers.append(server)
        self.port = server.wait_listening(self.store.port)
        return server

    def test_the_console_says_why_the_client_is_refused(self):
        server = self.serve()
        client = self.connect()
        self.assertEqual(client.command(b"USER carol\r\n"), b"-ERR sorry, no mailbox for carol exists\r\n")
        server.wait_for_stderr(b"The mailbox carol cannot be entered: Permission denied.\n")
        client.command(b"USER alice\r\n")
        self.assertTrue(client.command(b"PASS pw\r\n").startswith(b"+OK "))
        os.unlink(self.store.abspath("alice/m2"))  # simply gone: no line
        for command, reply in ((b"RETR 1\r\n", b"-ERR message 1 is no longer available\r\n"),
                               (b"TOP 1 0\r\n", b"-ERR message 1 is no longer available\r\n"),
                               (b"RETR 2\r\n", b"-ERR message 2 is no longer available\r\n")):
            self.assertEqual(client.command(command), reply)
        self.assertEqual(client.command(b"NOOP\r\n"), b"+OK\r\n")
        line = b"Message m1 of mailbox alice cannot be read: Permission denied.\n"
        err = server.wait_for_stderr(lambda text: text.count(line) >= 2)
        self.assertEqual(err.count(line), 2, server.output())
        self.assertNotIn(b"m2", server.stderr())
        other = self.connect()
        other.command(b"USER dave\r\n")
        self.assertTrue(other.command(b"PASS pw\r\n").startswith(b"+OK User dave's maildrop has 0 message(s)"))
        server.wait_for_stderr(b"The mailbox dave cannot be listed: Permission denied.\n")

    @with_openssl
    def test_a_tls_file_it_may_not_read_names_the_reason_and_the_user(self):
        certs = test_tls.certificates()
        work = tempfile.mkdtemp(prefix="pop3tlsperm-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        closed = os.path.join(work, "live")  # as certbot's own directories: root's alone
        os.mkdir(closed, 0o700)
        for name in ("server.pem", "server.key"):
            shutil.copy(os.path.join(certs, name), os.path.join(work, name))
            os.chmod(os.path.join(work, name), 0o644)
        shutil.copy(os.path.join(certs, "server.pem"), os.path.join(closed, "server.pem"))
        os.chmod(os.path.join(work, "server.key"), 0o600)
        cases = [
            ("key", os.path.join(work, "server.pem"), os.path.join(work, "server.key"), b"TLS private key "),
            ("certificate", os.path.join(closed, "server.pem"), os.path.join(work, "server.key"),
             b"TLS certificate "),
        ]
        for name, certificate, key, what in cases:
            with self.subTest(name):
                if name == "certificate":
                    os.chmod(key, 0o644)
                self.store.write_settings(tls_certificate=certificate, tls_private_key=key)
                self.store.write_conf()
                server = ServerProcess(self.store.path, user=self.user)
                self.servers.append(server)
                unreadable = certificate if name == "certificate" else key
                server.wait_for_stderr(b"%s%s cannot be read: Permission denied; it must be readable by user %s\n"
                                       % (what, unreadable.encode(), self.user_name.encode()))
                time.sleep(0.2)
                self.assertNotIn(b"Waiting for a client", server.stdout())
                server.kill()


@posix_only
@with_openssl
class RenewalHook(test_tls.TlsTestCase):
    """The certbot deploy hook, run into temporary directories with the
    caller's own group and no service to reload."""

    def run_hook(self, lineage, target, group):
        env = dict(os.environ, RENEWED_LINEAGE=lineage, POP3SERVER_TLS_DIR=target,
                   POP3SERVER_TLS_GROUP=group, POP3SERVER_SERVICE="")
        done = subprocess.run(["sh", HOOK], env=env, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    peer_subject = test_tls.Renewal.peer_subject

    def test_the_hook_installs_the_pair_readable_by_the_group_and_the_server_serves_it(self):
        certs = test_tls.certificates()
        work = tempfile.mkdtemp(prefix="pop3hook-")
        self.addCleanup(shutil.rmtree, work, True)
        lineage = os.path.join(work, "live")
        os.mkdir(lineage)
        target = os.path.join(work, "etc", "tls")  # missing, with its parent: the hook makes both
        group = grp.getgrgid(os.getegid())
        for pem, name in (("server.pem", "fullchain.pem"), ("server.key", "privkey.pem")):
            shutil.copy(os.path.join(certs, pem), os.path.join(lineage, name))
        self.run_hook(lineage, target, group.gr_name)
        key, chain = os.path.join(target, "privkey.pem"), os.path.join(target, "fullchain.pem")
        self.assertEqual((mode(target), mode(key), mode(chain)), (0o750, 0o640, 0o644))
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(mode(os.path.dirname(target)), 0o777 & ~umask)  # the service passes through
        self.assertEqual({owner(p)[1] for p in (target, key, chain)}, {group.gr_gid})
        self.serve(tls_certificate=chain, tls_private_key=key)
        self.assertEqual(self.peer_subject(), "localhost")
        time.sleep(1.1)  # the server looks at the files at most once a second
        for pem, name in (("renewed.pem", "fullchain.pem"), ("renewed.key", "privkey.pem")):
            shutil.copy(os.path.join(certs, pem), os.path.join(lineage, name))
        self.run_hook(lineage, target, group.gr_name)
        self.assertEqual(sorted(os.listdir(target)), ["fullchain.pem", "privkey.pem"])  # no temporary left
        self.assertEqual((mode(key), mode(chain)), (0o640, 0o644))
        self.wait_until(lambda: self.peer_subject() == "renewed.localhost", message="renewed certificate")


if __name__ == "__main__":
    unittest.main()
