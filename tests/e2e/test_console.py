"""Operator console: the command loop and its matching rule, help, the
settings commands, the mailbox commands, and the end of console input.
Standard output is compared byte for byte."""

import os
import stat
import time
import unittest

from pop3fixture import BANNER, Pop3TestCase, ServerProcess, expected_code, free_port, under_wine

PROMPT = b"command: "
EXIT = b"\n"
UNKNOWN = b"\nunknown command.\n\n"
HELP = b"".join(line + b"\n" for line in [
    b"",
    b"list - see all existent mailboxes",
    b"start - start the POP3-server",
    b"exit - exit from the program",
    b"adduser <new_user> - create a new mailbox",
    b"deluser <user> - delete a mailbox",
    b"getdom - print this server's domain name",
    b"chdom <new_domain> - reassign the new domain name to this server",
    b"getip - print the ip-address to be assigned to this POP3-server",
    b"\ton this server's startup",
    b"chip <new_ip-address> - input new ip-address to be assigned ",
    b"to this POP3-server on this server's startup",
    b"getport - print this server's POP3-accept port",
    b"chport <new_port> - reassign the new POP3-accept port to this server",
    b"getpswd <user> - print this user's password",
    b"chpswd <user> <new_password> - set new password to this user",
    b"settings - print every setting of settings.inf with its value and source",
    b"set <name> <value> - change a setting for this run",
    b"help - get this help",
]) + b"\n"
NOT_CREATED = b"The new mailbox was not created.\n\n"
NOT_DELETED = b"The mailbox was not deleted.\n\n"


def console(*replies):
    """Standard output of a run whose commands gave these replies in turn."""
    return BANNER + b"".join(PROMPT + reply for reply in replies)


def created(name):
    return b"\nThe mailbox \"" + name + b"\" was successfully created.\n\n"


def deleted(name):
    return b"\n\nThe mailbox \"" + name + b"\" was successfully deleted.\n\n"


def listing_failed(code):
    return b"FindFirstFile failed with error: %d\n\n" % code


def domain_reply(value):
    return b"The domain name is: \"" + value + b"\"\n\n"


def ip_reply(value):
    return b"The assigned ip-address of this POP3-server is: \"" + value + b"\"\n\n"


def port_reply(value):
    return b"The POP3-accept port is: \"%d\"\n\n" % value


def password_reply(name, password):
    return b"The password for the user \"" + name + b"\" is: " + password + b"\n"


def new_password_reply(name, password):
    return b"The new password for the user \"" + name + b"\" is: " + password + b"\n\n"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class ConsoleTestCase(Pop3TestCase):

    def run_console(self, script, cwd=None):
        """Run the server on a console script that ends the process (by exit
        or by its end); returns (exit status, stdout)."""
        status, out = self._run_console_once(script, cwd)
        # Under load, Wine now and then starts a process that never runs the
        # program (no banner, nothing at all): that run says nothing of the server.
        if under_wine() and out == b"":
            status, out = self._run_console_once(script, cwd)
        return status, out

    def _run_console_once(self, script, cwd):
        server = ServerProcess(cwd or self.store.path, console=script)
        self.servers.append(server)
        server.close_stdin()
        status = server.wait_exit()
        return status, server.stdout()

    def assert_owner_only(self, rel, mode):
        """rel has the owner-only mode; Windows has no such modes (the store
        directory's access rules apply there), so under Wine this checks nothing."""
        if not under_wine():
            self.assertEqual(mode_of(self.store.abspath(rel)), mode)

    def assert_console(self, script, *replies):
        status, out = self.run_console(script)
        self.assertEqual(out, console(*replies))
        self.assertEqual(status, 0)


class CommandLoop(ConsoleTestCase):

    def test_every_prompt_and_reply_is_shown_before_the_console_waits_on_a_pipe(self):
        server = ServerProcess(self.store.path, console=b"")
        self.servers.append(server)
        server.wait_for_stdout(BANNER + PROMPT)
        server.write_stdin(b"help\n")
        server.wait_for_stdout(BANNER + PROMPT + HELP + PROMPT)
        server.write_stdin(b"adduser\n")
        time.sleep(0.3)  # adduser now waits for its name on the next line
        server.write_stdin(b"bob\n")
        server.wait_for_stdout(BANNER + PROMPT + HELP + PROMPT + created(b"bob") + PROMPT)
        server.write_stdin(b"exit\n")
        self.assertEqual(server.wait_exit(), 0)

    def test_help_and_helpme_show_the_help_text(self):
        self.assert_console(b"help\nhelpme\nexit\n", HELP, HELP, EXIT)

    def test_words_matched_whole_or_by_their_start(self):
        # An empty store: list shows the line break before nothing and the
        # loop's line break.
        cases = [
            (b"lists\nexit\n", [UNKNOWN, EXIT]),
            (b"list all\nexit\n", [b"\n\n", UNKNOWN, EXIT]),
            (b"exiting\n", [EXIT]),
            (b"LIST\nexit\n", [UNKNOWN, EXIT]),
        ]
        for script, replies in cases:
            with self.subTest(script=script):
                self.assert_console(script, *replies)

    def test_two_commands_on_one_line_each_get_a_prompt(self):
        self.store.write_conf(domain="one.example", ip="127.0.0.1")
        self.assert_console(b"getdom getip\nexit\n",
                            domain_reply(b"one.example"), ip_reply(b"127.0.0.1"), EXIT)

    def test_argument_on_the_next_line_without_a_prompt(self):
        self.assert_console(b"adduser\nbob\nexit\n", created(b"bob"), EXIT)
        self.assertTrue(os.path.isdir(self.store.abspath("bob")))

    def test_start_words_start_the_server_and_nothing_more_is_read(self):
        for script in (b"start now\n", b"startup\n", b"'x\n"):
            with self.subTest(script=script):
                port = self.store.write_conf()
                server = self.start_server(console=script, port=port)
                # A command read after the start would print a prompt, and
                # "exit" would end the process.
                server.write_stdin(b"exit\n")
                time.sleep(0.3)
                self.assertTrue(server.alive(), server.output())
                self.assertTrue(server.stdout().startswith(BANNER + PROMPT + b"\n"), server.output())
                self.assertEqual(server.stdout().count(PROMPT), 1, server.output())
                server.kill()


class SettingsCommands(ConsoleTestCase):

    def test_changed_values_are_shown_as_stored(self):
        long_domain = b"d" * 60 + b"ABCDEFGHIJ"
        cases = [
            (b"chip 0 getip", [b"The newly assigned ip-address of this POP3-server is: \"0.0.0.0\"\n\n",
                               ip_reply(b"0.0.0.0")]),
            (b"chip 0.0 getip", [b"The newly assigned ip-address of this POP3-server is: \"0.0\"\n\n",
                                 ip_reply(b"0.0")]),
            (b"chdom " + long_domain + b" getdom",
             [b"The new domain name is: \"" + long_domain[:63] + b"\"\n\n", domain_reply(long_domain[:63])]),
            (b"chport 0x6E getport", [b"The new POP3-accept port is: \"110\"\n\n", port_reply(110)]),
            (b"chport 0110 getport", [b"The new POP3-accept port is: \"72\"\n\n", port_reply(72)]),
            # A port out of range is refused and the old one stays.
            (b"chport -5 getport", [b"port -5 is out of range 1-65535.\n\n", port_reply(110)]),
            (b"chport 65536 getport", [b"port 65536 is out of range 1-65535.\n\n", port_reply(110)]),
            (b"chport 99999999999", [b"port 2147483647 is out of range 1-65535.\n\n"]),
            (b"chport 65535 getport", [b"The new POP3-accept port is: \"65535\"\n\n", port_reply(65535)]),
            # The character the number refuses begins the next command word.
            (b"chport abc getport", [b"port 0 is out of range 1-65535.\n\n", UNKNOWN, port_reply(110)]),
            (b"chport 80abc", [b"The new POP3-accept port is: \"80\"\n\n", UNKNOWN]),
            (b"chport\n\n  8080\tgetport", [b"The new POP3-accept port is: \"8080\"\n\n", port_reply(8080)]),
        ]
        self.store.write_conf(domain="old.example", ip="127.0.0.1", port=110)
        for script, replies in cases:
            with self.subTest(script=script):
                self.assert_console(script + b"\nexit\n", *replies, EXIT)

    def test_changes_are_not_written_to_conf_inf(self):
        self.store.write_conf(domain="old.example", ip="127.0.0.1", port=110)
        before = self.store.read_file("conf.inf")
        status, _ = self.run_console(b"chdom new.example chip 0 chport 995 exit\n")
        self.assertEqual(status, 0)
        self.assertEqual(self.store.read_file("conf.inf"), before)

    def test_changed_settings_are_served_after_start(self):
        # conf.inf names an address nobody can bind; only the console's
        # values let the server start, and a client sees the new domain.
        self.store.write_conf(domain="old.example", ip="192.0.2.1", port=free_port())
        new_port = free_port()
        script = b"chdom new.example\nchip 127.0.0.1\nchport %d\nstart\n" % new_port
        self.start_server(console=script, port=new_port)
        client = self.connect()
        self.assertEqual(client.greeting, b"+OK POP3 new.example is ready\r\n")
        self.assertEqual(self.store.read_file("conf.inf")[:11], b"old.example")


class EndOfInput(ConsoleTestCase):

    def test_end_of_input_ends_the_process_once(self):
        # Each case: console input, then the replies before the prompt at
        # which the input ran out; a line break follows that prompt.
        cases = [
            (b"", []),
            (b"getport\n", [port_reply(0)]),
            (b"help", [HELP]),
            (b"chpswd", []),
            (b"adduser bob\nchpswd bob\n", [created(b"bob")]),
            (b"chport \n", []),
            (b"adduser", []),
        ]
        for script, replies in cases:
            with self.subTest(script=script):
                self.assert_console(script, *replies, b"\n")
        self.assertEqual(self.store.list_dir("bob"), [])


class MailboxCommands(ConsoleTestCase):

    def test_adduser_creates_a_private_directory_once(self):
        self.assert_console(b"adduser bob\nadduser bob\nexit\n", created(b"bob"), NOT_CREATED, EXIT)
        self.assertEqual(self.store.list_dir("bob"), [])
        self.assert_owner_only("bob", 0o700)

    def test_names_that_are_no_mailbox_touch_nothing(self):
        # The server runs one level down, so that ".." is a directory of
        # the test's own with a file in it.
        main = self.store.abspath("main")
        os.mkdir(main)
        self.store.write_file("keep.txt", b"keep")
        self.store.write_file("main/keep.txt", b"keep")
        self.store.write_file("main/a/keep.txt", b"keep")
        bad_names = [b".", b"..", b"a/keep.txt", b"../main", b"a\\b"]
        script = b"".join(b"adduser " + n + b"\ndeluser " + n + b"\n" for n in bad_names) + b"exit\n"
        status, out = self.run_console(script, cwd=main)
        self.assertEqual(out, console(*[NOT_CREATED, NOT_DELETED] * len(bad_names), EXIT))
        self.assertEqual(status, 0)
        self.assertEqual(self.store.list_dir(), ["keep.txt", "main", "settings.inf"])
        self.assertEqual(self.store.list_dir("main"), ["a", "conf.inf", "keep.txt"])
        self.assertEqual(self.store.list_dir("main/a"), ["keep.txt"])

    def test_mailbox_name_whose_password_file_path_is_too_long(self):
        # <MainPath>/<name>/password.inf may hold at most 259 characters.
        main_path = self.store.server_path()
        longest = 259 - len(main_path) - len("/") - len("/password.inf")
        fits, too_long = b"f" * longest, b"t" * (longest + 1)
        self.assert_console(b"adduser " + too_long + b"\nadduser " + fits + b"\nexit\n",
                            NOT_CREATED, created(fits), EXIT)
        self.assertFalse(self.store.exists(too_long.decode()))
        self.assertTrue(self.store.exists(fits.decode()))

    def test_deluser_removes_messages_and_password_file(self):
        self.store.add_mailbox("bob", password=b"secret", messages={"m1": b"Hi\r\n", "m2": b""})
        self.assert_console(b"deluser bob\nexit\n", deleted(b"bob"), EXIT)
        self.assertFalse(self.store.exists("bob"))

    def test_deluser_keeps_sub_directory_and_the_mailbox(self):
        self.store.add_mailbox("bob", password=b"secret", messages={"m1": b"Hi\r\n", "sub/m2": b"x"})
        self.assert_console(b"deluser bob\nlist\nexit\n", b"\n" + NOT_DELETED, b"\nbob\n\n", EXIT)
        self.assertEqual(self.store.list_dir("bob"), ["sub"])
        self.assertEqual(self.store.list_dir("bob/sub"), ["m2"])

    def test_deluser_of_what_cannot_be_listed(self):
        self.store.write_conf()
        conf = self.store.read_file("conf.inf")
        self.assert_console(b"deluser nobody\ndeluser conf.inf\nexit\n",
                            listing_failed(expected_code("ENOENT")), listing_failed(expected_code("ENOTDIR")),
                            EXIT)
        self.assertEqual(self.store.read_file("conf.inf"), conf)

    def test_list_shows_plain_mailbox_directories_only(self):
        self.store.add_mailbox("bob")
        self.store.add_mailbox("alice", messages={"m1": b"x"})
        self.store.add_mailbox(".hidden")
        read_only = self.store.add_mailbox("readonly")
        os.chmod(read_only, 0o500)
        self.addCleanup(os.chmod, read_only, 0o700)
        self.store.write_file("zfile", b"not a mailbox")
        self.assert_console(b"list\nexit\n", b"\nalice\nbob\n\n", EXIT)

    def test_passwords_set_and_shown(self):
        self.store.add_mailbox("bob", password=b"a-much-longer-old-password\r\n")
        long_password = b"p" * 60 + b"0123456789"
        script = (b"getpswd nobody\nchpswd bob secret\ngetpswd bob\n"
                  b"chpswd\nbob\n" + long_password + b"\ngetpswd bob\nexit\n")
        self.assert_console(script,
                            password_reply(b"nobody", b""),
                            new_password_reply(b"bob", b"secret"),
                            password_reply(b"bob", b"secret"),
                            new_password_reply(b"bob", long_password),
                            password_reply(b"bob", long_password),
                            EXIT)
        self.assertEqual(self.store.read_file("bob/password.inf"), long_password)
        self.assert_owner_only("bob/password.inf", 0o600)

    def test_new_password_file_holds_exactly_the_password(self):
        self.store.add_mailbox("bob")
        self.assert_console(b"getpswd bob\nchpswd bob secret\nexit\n",
                            password_reply(b"bob", b""), new_password_reply(b"bob", b"secret"), EXIT)
        self.assertEqual(self.store.read_file("bob/password.inf"), b"secret")
        self.assert_owner_only("bob/password.inf", 0o600)

    def test_chpswd_for_a_missing_mailbox_creates_nothing(self):
        self.assert_console(b"chpswd ghost boo\nexit\n", new_password_reply(b"ghost", b"boo"), EXIT)
        self.assertEqual(self.store.list_dir(), ["conf.inf", "settings.inf"])


if __name__ == "__main__":
    unittest.main()
