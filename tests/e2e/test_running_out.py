"""Running out: a connection whose memory runs out ends alone, told where a
reply can still go, and a file that cannot be opened for want of descriptors is
a temporary failure. The server's own limits are lowered from outside while it
runs (prlimit), then raised again: the process lives through it and serves the
next client as before. POSIX only."""
import os
import shutil
import smtplib
import subprocess
import sys
import unittest

from pop3fixture import Pop3Client, Pop3TestCase, ServerProcess, free_port, under_wine

OUT_OF_MEMORY = b"-ERR [SYS/TEMP] out of memory\r\n"
MAILBOX_NOT_NOW = b"-ERR [SYS/TEMP] cannot read the mailbox now\r\n"
MESSAGE_NOT_NOW = b"-ERR [SYS/TEMP] cannot read the message now\r\n"
MESSAGE = b"Subject: kept\r\n\r\n" + b"line of the message\r\n" * 200

needs_prlimit = unittest.skipUnless(
    sys.platform.startswith("linux") and not under_wine() and shutil.which("prlimit"),
    "needs Linux and prlimit (the limits are lowered on the running server)")


def vm_size(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize for %d" % pid)


def lowest_free_descriptor(pid):
    used = {int(name) for name in os.listdir("/proc/%d/fd" % pid)}
    return next(n for n in range(len(used) + 1) if n not in used)


def set_soft_limit(pid, resource, value):
    subprocess.run(["prlimit", "--pid", str(pid), "--%s=%s:" % (resource, value)], check=True)


@needs_prlimit
class RunningOut(Pop3TestCase):

    def setUp(self):
        super().setUp()
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": MESSAGE})
        self.store.add_mailbox("bob", password=b"secret\n", messages={"m1": MESSAGE})

    def start(self, **settings):
        self.store.write_conf(echo=0)
        self.store.write_settings(auth_failure_delay_ms=0, **settings)
        # One malloc arena for every thread: memory beyond the address-space
        # limit then fails at once, instead of coming out of the space a
        # thread's own arena reserved before the limit was lowered.
        server = ServerProcess(self.store.path, env=dict(os.environ, MALLOC_ARENA_MAX="1"))
        self.servers.append(server)
        self.server = server
        self.port = server.wait_listening(self.store.port)
        return server

    def login(self, name):
        client = self.connect()
        self.assertEqual(client.command(b"USER %s\r\n" % name), b"+OK User %s exists\r\n" % name)
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK"))
        return client

    def assert_served_again(self, name):
        """A new client logs in to the mailbox and retrieves its message whole."""
        client = self.login(name)
        client.send(b"RETR 1\r\n")
        self.assertTrue(client.read_multiline().endswith(b"line of the message\r\n.\r\n"))
        self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK"))

    def lower_address_space(self):
        """Leaves the idle server a little room, far less than a reply buffer."""
        size = vm_size(self.server.pid)
        if size > 1 << 40:
            self.skipTest("a sanitizer's shadow memory: its allocator ends the process at the limit")
        set_soft_limit(self.server.pid, "as", size + 64 * 1024)

    def test_pipelined_sessions_without_memory_end_alone_and_the_server_goes_on(self):
        self.start()
        before_login = [self.connect() for _ in range(6)]
        after_login = [self.login(b"alice")]
        bystander = self.login(b"bob")  # sends nothing while memory is short
        self.lower_address_space()
        for client in before_login:
            client.send(b"CAPA\r\nCAPA\r\nCAPA\r\n")
        for client in after_login:
            client.send(b"LIST\r\nUIDL\r\nRETR 1\r\n")
        # A session that ends gives its memory back, so a later one may find
        # enough again: each is either told and closed, or answered (a message
        # that cannot be read now is answered so too).
        ended, answered = 0, []
        for client in before_login + after_login:
            for _ in range(3):
                first = client.read_line()
                if first == OUT_OF_MEMORY:
                    client.assert_closed()
                    ended += 1
                    break
                if first.startswith(b"+OK"):
                    client.read_multiline()
            else:
                answered.append(client)
        self.assertGreaterEqual(ended, 1)
        set_soft_limit(self.server.pid, "as", "unlimited")
        for client in answered:
            self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK"))  # alice's mailbox too
        self.assertTrue(self.server.alive())
        self.assertEqual(bystander.command(b"NOOP\r\n"), b"+OK\r\n")
        self.assertTrue(bystander.command(b"QUIT\r\n").startswith(b"+OK"))
        self.assert_served_again(b"alice")  # its mailbox was given back
        self.server.wait_for_stdout(b"A session ran out of memory and was ended.\n")
        self.wait_until(lambda: b"R: " + OUT_OF_MEMORY.rstrip() in self.store.transcript()
                        and b"R: +OK POP3-server signing off" in self.store.transcript(),
                        message="the transcript holds the sessions before and after")

    def test_an_lmtp_message_to_many_recipients_without_memory(self):
        lmtp_port = free_port()
        self.start(lmtp_port=lmtp_port)
        lmtp = Pop3Client(lmtp_port)
        self.clients.append(lmtp)
        self.assertTrue(lmtp.read_line().startswith(b"220 "))
        lmtp.send(b"LHLO client.example\r\n")
        while not lmtp.read_line().startswith(b"250 "):
            pass
        self.lower_address_space()
        lmtp.send(b"MAIL FROM:<s@example.org>\r\n" + b"RCPT TO:<bob@test.example>\r\n" * 100)
        replies = [lmtp.read_line() for _ in range(101)]
        accepted = sum(1 for reply in replies[1:] if reply.startswith(b"250 "))
        self.assertTrue(all(reply[:3] in (b"250", b"452") for reply in replies), replies)
        if accepted > 0:
            lmtp.send(b"DATA\r\n")
            self.assertTrue(lmtp.read_line().startswith(b"354 "))
            lmtp.send(MESSAGE + b".\r\n")
            # One reply per recipient, or the connection ends with one that says why.
            for _ in range(accepted):
                reply = lmtp.read_line()
                self.assertIn(reply[:4], (b"250 ", b"452 ", b"451 "), reply)
                if reply.startswith((b"451 ", b"452 4.3.1 Out of memory")):
                    lmtp.assert_closed()
                    break
        set_soft_limit(self.server.pid, "as", "unlimited")
        self.assertTrue(self.server.alive())
        with smtplib.LMTP("127.0.0.1", lmtp_port, timeout=10) as again:
            self.assertEqual(again.sendmail("s@example.org", ["alice@test.example"], MESSAGE), {})
        leftovers = [name for name in self.store.list_dir("bob") if name.startswith("..")]
        self.assertEqual(leftovers, [])

    def test_without_descriptors_a_login_and_a_retrieval_are_for_now(self):
        self.start()
        reader = self.login(b"alice")
        late = self.connect()
        self.assertEqual(late.command(b"USER bob\r\n"), b"+OK User bob exists\r\n")
        set_soft_limit(self.server.pid, "nofile", lowest_free_descriptor(self.server.pid))
        self.assertEqual(reader.command(b"RETR 1\r\n"), MESSAGE_NOT_NOW)
        self.assertEqual(reader.command(b"LAST\r\n"), b"+OK 0\r\n")  # no access
        refused = late.command(b"PASS secret\r\n")
        set_soft_limit(self.server.pid, "nofile", 1024)
        self.assertEqual(refused, MAILBOX_NOT_NOW)
        self.assertTrue(late.command(b"PASS secret\r\n").startswith(b"+OK User bob"))
        reader.send(b"RETR 1\r\n")
        self.assertTrue(reader.read_multiline().endswith(b"line of the message\r\n.\r\n"))
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    unittest.main()
