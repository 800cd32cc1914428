"""End-to-end tests of what is particular to the Windows build (run under
Wine): names that Windows path rules would read as another place name no
mailbox, and names that differ in letter case name one mailbox."""

import unittest

from pop3fixture import Pop3TestCase, ServerProcess, under_wine
from test_dialogue import locked, no_mailbox, user_ok

NOT_CREATED = b"The new mailbox was not created.\n\n"
NOT_DELETED = b"The mailbox was not deleted.\n\n"
PROMPT = b"command: "


@unittest.skipUnless(under_wine(), "the Windows build's path rules")
class WindowsNames(Pop3TestCase):

    BAD_NAMES = [b"CON", b"nul.txt", b"Com1", b"lpt9.log", b"bob.", b"bob ", b"c:bob", b"bob:x"]

    def test_console_refuses_names_windows_reads_otherwise(self):
        self.store.add_mailbox("bob", password=b"secret")
        script = b"".join(b"adduser %s\ndeluser %s\n" % (n, n) for n in self.BAD_NAMES
                          if not n.endswith(b" ")) + b"exit\n"
        server = ServerProcess(self.store.path, console=script)
        self.servers.append(server)
        server.close_stdin()
        self.assertEqual(server.wait_exit(), 0)
        out = server.stdout()
        count = len([n for n in self.BAD_NAMES if not n.endswith(b" ")])
        self.assertEqual(out.count(PROMPT + NOT_CREATED), count, out)
        self.assertEqual(out.count(PROMPT + NOT_DELETED), count, out)
        self.assertEqual(self.store.list_dir(), ["bob", "conf.inf", "settings.inf"])
        self.assertEqual(self.store.list_dir("bob"), ["password.inf"])

    def test_user_names_windows_reads_otherwise_name_no_mailbox(self):
        self.store.add_mailbox("bob", password=b"secret")
        self.store.write_conf()
        self.start_server()
        client = self.connect()
        for name in self.BAD_NAMES:
            with self.subTest(name=name):
                self.assertEqual(client.command(b"USER " + name + b"\r\n"), no_mailbox(name))

    def test_names_differing_in_case_share_one_lock(self):
        self.store.add_mailbox("bob", password=b"secret")
        self.store.write_conf()
        self.start_server()
        first, second = self.connect(), self.connect()
        self.assertEqual(first.command(b"USER Bob\r\n"), user_ok(b"Bob"))
        self.assertTrue(first.command(b"PASS secret\r\n").startswith(b"+OK User Bob's maildrop has "))
        self.assertEqual(second.command(b"USER BOB\r\n"), locked(b"BOB"))
        self.assertEqual(second.command(b"USER bob\r\n"), locked(b"bob"))


if __name__ == "__main__":
    unittest.main()
