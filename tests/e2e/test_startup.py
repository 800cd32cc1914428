"""Start-up: banner, conf.inf reading, transcript reset, the listening socket
and the console lines written for every accepted connection."""

import re
import socket
import time
import unittest

from pop3fixture import BANNER, Pop3TestCase, expected_code, free_port


def conf_lines(*lines, end=b"\n"):
    return b"".join(line + end for line in lines)


class BannerAndConfFile(Pop3TestCase):

    def test_banner_starts_stdout(self):
        self.store.write_conf()
        server = self.start_server()
        self.assertTrue(server.stdout().startswith(BANNER), server.stdout())

    def test_missing_conf_inf_is_created_empty_and_defaults_apply(self):
        # No conf.inf: an empty one is created and every setting keeps its
        # initial value, so the IP address is empty and bind is refused.
        server = self.start_server(wait=False)
        server.wait_for_stdout(BANNER)
        self.wait_until(lambda: self.store.read_file("conf.inf") == b"",
                        message="empty conf.inf created")
        self.assertEqual(server.wait_exit(), 255)
        self.assertTrue(server.stdout().startswith(BANNER))
        self.assertIn(b"bind() failed with error %d\n" % expected_code("EADDRNOTAVAIL"), server.stderr())
        self.assertEqual(self.store.read_file("conf.inf"), b"")

    def test_conf_inf_forms(self):
        # Each case: conf.inf bytes for a free port p, then the domain name
        # the greeting must show and whether the dialogue is echoed.
        long_domain = b"d" * 60 + b"ABCDEFGHIJ"       # 70 characters
        cases = [
            ("one value per line",
             lambda p: conf_lines(b"plain.example", b"127.0.0.1", b"%d" % p, b"1"),
             b"plain.example", True),
            ("CR LF line ends",
             lambda p: conf_lines(b"crlf.example", b"127.0.0.1", b"%d" % p, b"1", end=b"\r\n"),
             b"crlf.example", True),
            ("comments, blank lines, leading white space",
             lambda p: (b"\n\n   commented.example   # our domain\n\n"
                        b"\t127.0.0.1 ; loopback only\n\n"
                        b"  %d the port\n \n\x0b\x0c\n1 echo on\n" % p),
             b"commented.example", True),
            ("second word on the domain line is dropped",
             lambda p: conf_lines(b"first.example second.example", b"127.0.0.1", b"%d" % p, b"0"),
             b"first.example", False),
            ("all four values on one line: only the first is taken",
             lambda p: conf_lines(b"one.example 192.0.2.1 1 1", b"127.0.0.1", b"%d" % p),
             b"one.example", False),
            ("hexadecimal port",
             lambda p: conf_lines(b"hex.example", b"127.0.0.1", b"0x%x" % p, b"1"),
             b"hex.example", True),
            ("hexadecimal port, upper-case prefix",
             lambda p: conf_lines(b"hex2.example", b"127.0.0.1", b"0X%X" % p, b"0"),
             b"hex2.example", False),
            ("octal port",
             lambda p: conf_lines(b"oct.example", b"127.0.0.1", b"0%o" % p, b"1"),
             b"oct.example", True),
            ("number ends at a semicolon",
             lambda p: conf_lines(b"semi.example", b"127.0.0.1", b"%d;5" % p, b"1"),
             b"semi.example", True),
            ("70-character domain keeps 63",
             lambda p: conf_lines(long_domain, b"127.0.0.1", b"%d" % p, b"0"),
             long_domain[:63], False),
            ("last line without line end",
             lambda p: b"nolf.example\n127.0.0.1\n%d\n1" % p,
             b"nolf.example", True),
            ("port on the last line without line end",
             lambda p: b"nolf2.example\n127.0.0.1\n%d" % p,
             b"nolf2.example", False),
            ("address 0.0.0.0 binds every interface",
             lambda p: conf_lines(b"any.example", b"0.0.0.0", b"%d" % p, b"0"),
             b"any.example", False),
            # The rest of the domain line after the word is " " + 258 ';' and
            # then the address: only 259 characters are skipped, so the word
            # right after them is the IP address and the next line the port.
            ("over-long comment after the domain",
             lambda p: (b"long.example " + b";" * 258 + b"127.0.0.1 trailing words\n"
                        b"%d\n1\n" % p),
             b"long.example", True),
        ]
        for name, make, domain, echo in cases:
            with self.subTest(name):
                port = free_port()
                self.store.write_conf_raw(make(port))
                server = self.start_server(port=port)
                self.assert_settings(server, port, domain, echo)
                server.kill()

    def assert_settings(self, server, port, domain, echo):
        client = self.connect(port=port)
        self.assertEqual(client.greeting, b"+OK POP3 " + domain + b" is ready\r\n")
        self.assertEqual(client.command(b"NOOP\r\n"), b"-ERR invalid command\r\n")
        self.assertEqual(client.command(b"QUIT\r\n"), b"+OK terminating connection\r\n")
        client.assert_closed()
        out = server.wait_for_stdout(b"The mail transaction successfully completed.\n")
        if echo:
            self.assertIn(b"S:  NOOP\r\n\nR:  -ERR invalid command\r\n\n", out)
        else:
            self.assertNotIn(b"S:  ", out)
            self.assertNotIn(b"R:  ", out)

    def test_greeting_without_domain_name(self):
        # No conf.inf: the domain stays empty. The address and port are set
        # at the console so that the server can listen.
        port = free_port()
        self.start_server(console=b"chip 127.0.0.1\nchport %d\nstart\n" % port, port=port)
        client = self.connect()
        self.assertEqual(client.greeting, b"+OK POP3  is ready\r\n")


class BindFailures(Pop3TestCase):

    def test_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            self.store.write_conf(port=port)
            server = self.start_server(wait=False)
            # No controlling terminal: the key wait ends at once.
            self.assertEqual(server.wait_exit(), 255)
        self.assertIn(b"bind() failed with error %d\n" % expected_code("EADDRINUSE"), server.stderr())
        self.assertTrue(server.stdout().startswith(BANNER))

    def test_address_not_usable(self):
        cases = [
            ("empty address", conf_lines(b"noip.example")),
            ("not an address", conf_lines(b"bad.example", b"not-an-address", b"%d" % free_port())),
            ("address of no local interface", conf_lines(b"far.example", b"192.0.2.1", b"%d" % free_port())),
        ]
        for name, conf in cases:
            with self.subTest(name):
                self.store.write_conf_raw(conf)
                server = self.start_server(wait=False)
                self.assertEqual(server.wait_exit(), 255)
                self.assertIn(b"bind() failed with error %d\n" % expected_code("EADDRNOTAVAIL"),
                              server.stderr())


ACCEPT_RE = re.compile(
    rb"Accepted connection on: ([A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \d{4})\n"
    rb"from IP address: 127\.0\.0\.1 port: (\d+)\n\n")


class PortOutOfRange(Pop3TestCase):

    def test_a_port_that_would_wrap_ends_the_start_up(self):
        # "abc" reads as port 0 and the reading stops there.
        for text, shown in [(b"%d" % (free_port() + 65536), None), (b"0", b"0"), (b"-110", b"-110"),
                            (b"abc", b"0")]:
            with self.subTest(port=text):
                self.store.write_conf_raw(conf_lines(b"wrap.example", b"127.0.0.1", text, b"1"))
                server = self.start_server(wait=False)
                self.assertEqual(server.wait_exit(), 255)
                self.assertRegex(server.stderr(), rb"^port %s is out of range 1-65535\.\n$" % (shown or rb"\d+"))
                self.assertNotIn(b"Waiting for a client", server.stdout())

    def test_an_unusable_address_is_reported_before_the_port(self):
        self.store.write_conf_raw(conf_lines(b"noip.example", b"not-an-address", b"0"))
        server = self.start_server(wait=False)
        self.assertEqual(server.wait_exit(), 255)
        self.assertIn(b"bind() failed with error %d\n" % expected_code("EADDRNOTAVAIL"), server.stderr())


class AcceptedConnectionLines(Pop3TestCase):

    def accept_block(self, server, client):
        """The accept block for this client's port; returns (time text, match)."""
        def has_block(out):
            return any(int(m.group(2)) == client.local_port for m in ACCEPT_RE.finditer(out))
        out = server.wait_for_stdout(has_block)
        for m in ACCEPT_RE.finditer(out):
            if int(m.group(2)) == client.local_port:
                return m.group(1).decode(), m
        raise AssertionError("unreachable")

    def assert_time_is_now(self, text):
        stamp = time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))
        self.assertEqual(time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(stamp)), text)
        self.assertLess(abs(stamp - time.time()), 10, text)

    def test_two_clients_get_a_block_each(self):
        self.store.write_conf(echo=1)
        server = self.start_server()
        first = self.connect()
        second = self.connect()
        blocks = []
        for client in (first, second):
            text, match = self.accept_block(server, client)
            self.assert_time_is_now(text)
            blocks.append(match)
        out = server.stdout()
        self.assertEqual(len(ACCEPT_RE.findall(out)), 2)
        # Every accept block is two lines and an empty line, and nothing of a
        # session comes before the first block.
        self.assertLess(min(m.start() for m in blocks), out.index(b"R:  +OK POP3 "))

    def test_block_is_complete_before_session_output(self):
        self.store.write_conf(echo=1)
        server = self.start_server()
        client = self.connect()
        _, match = self.accept_block(server, client)
        out = server.wait_for_stdout(b"R:  +OK POP3 test.example is ready\r\n\n")
        self.assertEqual(out.index(b"R:  +OK POP3 "), match.end())


if __name__ == "__main__":
    unittest.main()
