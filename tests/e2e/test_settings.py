"""settings.inf and the console's settings and set commands: values, their
sources, refused lines and values, and a start that waits for a sound file."""

import os
import unittest

from pop3fixture import ServerProcess, skip_under_wine
from test_console import ConsoleTestCase


def setting_line(name, value, source):
    return b"%s = %s (%s)\n" % (name, value, source)


class SettingsFile(ConsoleTestCase):

    def listing(self, script=b"settings\nexit\n"):
        status, out = self.run_console(script)
        self.assertEqual(status, 0, out)
        return out

    def test_without_settings_inf_every_setting_has_its_default(self):
        self.store.write_conf()
        os.remove(self.store.abspath("settings.inf"))
        out = self.listing()
        for name, value in [(b"autologout_seconds", b"600"), (b"max_auth_failures", b"3"),
                            (b"max_sessions_per_address", b"50"), (b"transcript_max_bytes", b"1073741824"),
                            (b"plaintext_login", b"loopback"), (b"max_messages", b"10")]:
            self.assertIn(setting_line(name, value, b"default"), out)

    def test_values_from_the_file_and_the_console(self):
        self.store.write_conf()
        self.store.write_file("settings.inf", b"# comment\n\n  max_sessions = 7  \r\nautologout_seconds=900\n"
                                              b"listen_addresses = ::1, 127.0.0.2\n")
        out = self.listing(b"set max_sessions 9\nsettings\nexit\n")
        self.assertIn(setting_line(b"max_sessions", b"9", b"console"), out)
        self.assertIn(setting_line(b"autologout_seconds", b"900", b"settings.inf"), out)
        self.assertIn(setting_line(b"listen_addresses", b"::1, 127.0.0.2", b"settings.inf"), out)
        self.assertNotIn(b"Warning", out)

    def test_the_file_is_read_whole_or_refused(self):
        # Past 64 KiB a value is read whole; a NUL byte or a file past 1 MiB is
        # a refused line, never a silent cut.
        # Comment lines so long that the old 64 KiB cut fell after "= 2".
        head = 65535 - len(b"auth_failure_delay_ms = 2")
        cut_value = (b"#" + b"x" * 98 + b"\n") * (head // 100) + b"#" * (head % 100 - 1) + b"\n"
        cases = [
            ("a value across 64 KiB", cut_value + b"auth_failure_delay_ms = 20000\n", None,
             setting_line(b"auth_failure_delay_ms", b"20000", b"settings.inf")),
            ("a NUL byte", b"max_sessions = 7\nmax_auth_failures = 5\x00 junk\nautologout_seconds = 900\n",
             b"settings.inf line 2: the line holds a NUL byte.\n",
             setting_line(b"autologout_seconds", b"900", b"settings.inf")),
            ("past 1 MiB", (b"# filler line\n" * 80000) + b"max_sessions = 7\n",
             b"settings.inf line 74899: the file goes on past 1048576 bytes.\n",
             setting_line(b"max_sessions", b"20000", b"default")),
        ]
        for name, text, refusal, shown in cases:
            with self.subTest(name):
                self.store.write_conf()
                self.store.write_file("settings.inf", text)
                out = self.listing()
                self.assertIn(shown, out)
                if refusal is None:
                    self.assertNotIn(b"settings.inf line", out)
                else:
                    self.assertIn(refusal, out)

    def test_refused_lines_are_reported_with_their_numbers_and_block_the_start(self):
        self.store.write_conf(port=None)
        self.store.write_file("settings.inf", b"bogus_name = 1\nmax_sessions = -4\nmax_sessions = 99999999999\n"
                                              b"max_auth_failures\nplaintext_login = sometimes\n"
                                              b"max_auth_failures = 5\nautologout_seconds = 12abc\n")
        server = ServerProcess(self.store.path, console=b"start\n")
        self.servers.append(server)
        out = server.wait_for_stdout(b"has refused lines.\n")
        for number, why in [(1, b'unknown setting "bogus_name"'), (2, b"-4 is out of range 1-1000000"),
                            (3, b"99999999999 is out of range 1-1000000"),
                            (4, b'"max_auth_failures" is not of the form name = value'),
                            (5, b'"sometimes" is none of loopback|allowed|never'),
                            (7, b'"12abc" is not a whole number')]:
            self.assertIn(b"settings.inf line %d: %s.\n" % (number, why), out)
        self.assertNotIn(b"line 6", out)
        self.assertNotIn(b"Waiting for a client", out)
        # Fixed while the console waits, the file is read again at the next start.
        self.store.write_file("settings.inf", b"max_auth_failures = 5\n")
        server.write_stdin(b"settings\nstart\n")
        server.wait_for_stdout(b"Waiting for a client's connection")
        self.assertIn(setting_line(b"max_auth_failures", b"5", b"settings.inf"), server.stdout())

    @skip_under_wine("Wine makes no symbolic links")
    def test_a_linked_settings_inf_is_read_and_an_unreadable_one_holds_the_start_back(self):
        # The package links the store's settings.inf to its conffile in /etc.
        self.store.write_conf()
        self.store.write_file("elsewhere/settings.inf", b"max_sessions = 7\n")
        os.remove(self.store.abspath("settings.inf"))
        os.symlink(self.store.abspath("elsewhere/settings.inf"), self.store.abspath("settings.inf"))
        self.assertIn(setting_line(b"max_sessions", b"7", b"settings.inf"), self.listing())
        os.remove(self.store.abspath("settings.inf"))
        os.mkdir(self.store.abspath("settings.inf"))
        out = self.listing(b"start\nexit\n")
        self.assertIn(b"settings.inf cannot be read as a regular file.\n", out)
        self.assertNotIn(b"Waiting for a client", out)

    def test_set_refuses_what_the_file_would_refuse(self):
        self.store.write_conf()
        out = self.listing(b"set max_sessions 0\nset nothing 1\nset autologout_seconds 2\n"
                           b"set tls_min_version 1.1\n"
                           # cut at the console's buffer, it would have named other networks
                           b"set proxy_trusted_networks " + b"10.0.0.0/8, " * 90 + b"192.168.100.0/24\n"
                           b"settings\nexit\n")
        self.assertIn(b"max_sessions: 0 is out of range 1-1000000.\n", out)
        self.assertIn(b'nothing: unknown setting "nothing".\n', out)
        self.assertIn(setting_line(b"autologout_seconds", b"2", b"console")
                      + b"Warning: autologout_seconds is below 600", out)
        self.assertIn(b'tls_min_version: "1.1" is none of 1.2|1.3.\n', out)
        self.assertIn(b"proxy_trusted_networks: the value is longer than 1023 characters.\n", out)
        self.assertNotIn(b"192.168.1", out)


if __name__ == "__main__":
    unittest.main()
