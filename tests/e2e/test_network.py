"""Where the server listens and whom it sees: further addresses (IPv6 too),
PROXY headers from trusted balancers, the limits and delays per real client,
and the LMTP port."""

import ipaddress
import re
import smtplib
import socket
import struct
import time
import unittest

from pop3fixture import (Pop3Client, Pop3TestCase, ServerProcess, expected_code, free_port,
                         skip_under_wine)

TOO_MANY = b"-ERR [SYS/TEMP] too many connections\r\n"
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")


def accepted_line(address, port):
    return b"from IP address: %s port: %d\n\n" % (address.encode(), port)


def proxy_v1(source, source_port, destination_port=110):
    family = b"TCP6" if ":" in source else b"TCP4"
    destination = "2001:db8::1" if ":" in source else "192.0.2.1"
    return b"PROXY %s %s %s %d %d\r\n" % (family, source.encode(), destination.encode(), source_port,
                                          destination_port)


def proxy_v2(source=None, source_port=0, command=None, family=None, tlvs=b"", length=None):
    """A v2 header: PROXY from the source, or LOCAL with an empty address block."""
    if command is None:
        command = 0x20 if source is None else 0x21
    if source is None:
        body, family = b"", 0x00 if family is None else family
    else:
        parsed = ipaddress.ip_address(source)
        destination = ipaddress.ip_address("192.0.2.1" if parsed.version == 4 else "2001:db8::1")
        body = parsed.packed + destination.packed + struct.pack("!HH", source_port, 110)
        if family is None:
            family = 0x11 if parsed.version == 4 else 0x21
    body += tlvs
    return V2_SIGNATURE + bytes([command, family]) + struct.pack("!H", len(body) if length is None else length) + body


class NetworkTestCase(Pop3TestCase):

    def setUp(self):
        super().setUp()
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"Hello\r\n"})

    def start(self, **settings):
        self.store.write_conf(echo=0)
        self.store.write_settings(**settings)
        return self.start_server()

    def raw(self, host="127.0.0.1", port=None):
        client = Pop3Client(self.port if port is None else port, host=host)
        self.clients.append(client)
        return client

    def proxied(self, header, then=b""):
        """A client that sends a header (and maybe more) before it reads anything."""
        client = self.raw()
        client.send(header + then)
        return client


class FurtherAddresses(NetworkTestCase):

    @needs_ipv6
    def test_a_dialogue_over_ipv6_and_its_console_line(self):
        self.start(listen_addresses="::1")
        client = self.raw("::1")
        self.assertEqual(client.read_line(), b"+OK POP3 test.example is ready\r\n")
        self.assertEqual(client.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK"))
        self.assertEqual(client.command(b"STAT\r\n"), b"+OK 1 7\r\n")
        self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK"))
        self.server.wait_for_stdout(accepted_line("::1", client.local_port))
        # conf.inf's address is served beside it.
        self.assertEqual(self.raw().read_line(), b"+OK POP3 test.example is ready\r\n")

    @needs_ipv6
    def test_every_ipv6_address_beside_every_ipv4_address_on_one_port(self):
        self.store.write_conf(ip="0.0.0.0")
        self.store.write_settings(listen_addresses="::")
        self.start_server()
        for host in ("127.0.0.1", "::1"):
            self.assertTrue(self.raw(host).read_line().startswith(b"+OK POP3"), host)

    def test_a_further_ipv4_address(self):
        self.start(listen_addresses=" 127.0.0.2 ")
        client = self.raw("127.0.0.2")
        self.assertTrue(client.read_line().startswith(b"+OK POP3"))
        # A console line shows the client's address, which here is the one it connected from.
        self.server.wait_for_stdout(re.compile(rb"from IP address: 127\.0\.0\.\d+ port: %d\n" % client.local_port).search)

    def test_an_address_that_is_not_a_literal_ends_the_start_up(self):
        for text in ["localhost", "127.0.0.1:110", "fe80::1%lo", "127.1", "::1, nonsense"]:
            with self.subTest(text):
                self.store.write_conf()
                self.store.write_settings(listen_addresses=text)
                server = self.start_server(wait=False)
                self.assertEqual(server.wait_exit(), 255)
                shown = text.split(", ")[-1]
                self.assertEqual(server.stderr(), b'listen_addresses: "%s" is not an IPv4 or IPv6 address '
                                                  b"literal.\n" % shown.encode())
                self.assertNotIn(b"Waiting for a client", server.stdout())

    def test_an_address_that_cannot_be_bound_ends_the_start_up(self):
        port = self.store.write_conf()
        self.store.write_settings(listen_addresses="192.0.2.1")
        server = self.start_server(wait=False)
        self.assertEqual(server.wait_exit(), 255)
        self.assertEqual(server.stderr(), b"bind() to 192.0.2.1 port %d failed with error %d\n"
                         % (port, expected_code("EADDRNOTAVAIL")))

    @skip_under_wine("Windows lets a second socket bind the same address with SO_REUSEADDR")
    def test_an_address_in_use_ends_the_start_up(self):
        port = self.store.write_conf()
        self.store.write_settings(listen_addresses="127.0.0.1")
        server = self.start_server(wait=False)
        self.assertEqual(server.wait_exit(), 255)
        self.assertEqual(server.stderr(), b"bind() to 127.0.0.1 port %d failed with error %d\n"
                         % (port, expected_code("EADDRINUSE")))


class TrustedProxies(NetworkTestCase):

    def test_the_header_names_the_client_everywhere(self):
        self.start(proxy_trusted_networks="127.0.0.1", echo_queue_lines=1000)
        cases = [("v1 IPv4", proxy_v1("192.0.2.7", 4000), "192.0.2.7", 4000),
                 ("v1 IPv6", proxy_v1("2001:db8::7", 4001), "2001:db8::7", 4001),
                 ("v2 IPv4", proxy_v2("198.51.100.9", 4002), "198.51.100.9", 4002),
                 ("v2 IPv6", proxy_v2("2001:db8:0:0:1::9", 4003), "2001:db8::1:0:0:9", 4003),
                 ("v2 with TLVs", proxy_v2("192.0.2.8", 4004, tlvs=b"\x04\x00\x03abc"), "192.0.2.8", 4004)]
        for name, header, shown, port in cases:
            with self.subTest(name):
                # The client's first command comes in the same segment as the header.
                client = self.proxied(header, b"USER alice\r\n")
                self.assertEqual(client.read_line(), b"+OK POP3 test.example is ready\r\n")
                self.assertEqual(client.read_line(), b"+OK User alice exists\r\n")
                self.server.wait_for_stdout(accepted_line(shown, port))
                client.close()

    def test_local_and_unknown_keep_the_connections_own_address(self):
        self.start(proxy_trusted_networks="127.0.0.0/8, ::1")
        for name, header in [("v2 LOCAL", proxy_v2()), ("v2 LOCAL with TLVs", proxy_v2(tlvs=b"\x01\x00\x02h2")),
                             ("v1 UNKNOWN", b"PROXY UNKNOWN\r\n"),
                             ("v1 UNKNOWN with addresses", b"PROXY UNKNOWN ::1 ::1 1 2\r\n")]:
            with self.subTest(name):
                client = self.proxied(header)
                self.assertTrue(client.read_line().startswith(b"+OK POP3"))
                self.server.wait_for_stdout(accepted_line("127.0.0.1", client.local_port))

    def test_an_untrusted_peer_gets_no_header_read(self):
        self.start(proxy_trusted_networks="10.0.0.0/8, 2001:db8::/32")
        client = self.raw()
        self.assertTrue(client.read_line().startswith(b"+OK POP3"))
        self.assertEqual(client.command(proxy_v1("192.0.2.7", 4000)), b"-ERR invalid command\r\n")
        self.server.wait_for_stdout(accepted_line("127.0.0.1", client.local_port))
        self.assertNotIn(b"192.0.2.7", self.server.stdout())

    def test_a_bad_header_closes_the_connection_with_one_line(self):
        self.start(proxy_trusted_networks="127.0.0.1", login_timeout_seconds=1)
        unix = struct.pack("!108s108s", b"/tmp/a", b"/tmp/b")
        cases = [
            ("v2 truncated", proxy_v2("192.0.2.7", 4000)[:20], True, b"the connection ended inside the header"),
            ("v1 truncated", b"PROXY TCP4 192.0.2.7", True, b"the connection ended inside the header"),
            ("v2 too long", proxy_v2("192.0.2.7", 4000, tlvs=b"\x04" + struct.pack("!H", 1100) + b"x" * 1100),
             False, b"v2 header: longer than 1024 bytes"),
            ("v1 too long", b"PROXY TCP4 " + b"1" * 120 + b"\r\n", False, b"v1 header: no CR LF within 107 bytes"),
            ("bad signature", b"\r\n\r\n\x00\r\nQUIX\n!\x11\x00\x0c" + b"\x00" * 12, False,
             b"v2 header: bad signature"),
            ("bad length", proxy_v2("192.0.2.7", 4000, length=4), False,
             b"v2 header: length too short for its addresses"),
            ("TLV past the end", proxy_v2("192.0.2.7", 4000, tlvs=b"\x04\x00\x09ab"), False,
             b"v2 header: TLV longer than the header"),
            ("unknown command", proxy_v2("192.0.2.7", 4000, command=0x22), False, b"v2 header: unknown command"),
            ("unsupported version", proxy_v2("192.0.2.7", 4000, command=0x11), False,
             b"v2 header: unsupported version"),
            ("UNIX family", V2_SIGNATURE + b"\x21\x31" + struct.pack("!H", len(unix)) + unix, False,
             b"v2 header: UNIX family not supported"),
            ("v1 without CR LF", b"PROXY TCP4 192.0.2.7 192.0.2.1 4000 110\n", False,
             b"v1 header: line feed without carriage return"),
            ("v1 bad address", b"PROXY TCP4 192.0.2.700 192.0.2.1 4000 110\r\n", False,
             b"v1 header: bad source address"),
            ("v1 family and address differ", b"PROXY TCP4 2001:db8::1 192.0.2.1 4000 110\r\n", False,
             b"v1 header: bad source address"),
            ("no header", b"USER alice\r\n", False, b"no PROXY header"),
            ("nothing in time", b"", False, b"no whole header in time"),
        ]
        for name, header, then_close, why in cases:
            with self.subTest(name):
                client = self.proxied(header)
                if then_close:
                    client.shutdown_write()
                client.assert_closed(timeout=5)
                line = b"PROXY header from 127.0.0.1 port %d refused: %s.\n\n" % (client.local_port, why)
                out = self.server.wait_for_stdout(line)
                self.assertEqual(out.count(b"port %d " % client.local_port), 1, out)
                self.assertNotIn(accepted_line("127.0.0.1", client.local_port), out)
        self.assertNotIn(b"Accepted connection", self.server.stdout())

    def test_bad_trusted_networks_block_the_start(self):
        self.store.write_conf()
        self.store.write_settings(proxy_trusted_networks="127.0.0.1, 10.0.0.1/8")
        server = ServerProcess(self.store.path, console=b"start\n")
        self.servers.append(server)
        out = server.wait_for_stdout(b"the server does not start.\n")
        self.assertIn(b'proxy_trusted_networks: entry 2 "10.0.0.1/8": the address has bits set past its prefix length; '
                      b"the server does not start.\n", out)
        self.assertNotIn(b"Waiting for a client", out)
        server.write_stdin(b"set proxy_trusted_networks 127.0.0.1\nstart\n")
        server.wait_for_stdout(b"Waiting for a client's connection")


class LimitsPerRealClient(NetworkTestCase):

    def test_one_ipv6_slash_64_shares_the_per_address_limit(self):
        self.start(proxy_trusted_networks="127.0.0.1", max_sessions_per_address=1)
        first = self.proxied(proxy_v2("fd00::1", 5001))
        self.assertTrue(first.read_line().startswith(b"+OK POP3"))
        same_64 = self.proxied(proxy_v2("fd00::2", 5002))
        self.assertEqual(same_64.read_line(), TOO_MANY)
        same_64.assert_closed()
        # Another /64, and an IPv4 client, through the same balancer: the
        # balancer's own address is never what counts.
        for header in (proxy_v2("fd00:0:0:1::1", 5003), proxy_v1("192.0.2.7", 5004)):
            self.assertTrue(self.proxied(header).read_line().startswith(b"+OK POP3"))
        first.command(b"QUIT\r\n")
        first.assert_closed()
        self.wait_until(lambda: b"The mail transaction successfully completed." in self.server.stdout())
        again = self.proxied(proxy_v2("fd00::ffff", 5005))
        self.assertTrue(again.read_line().startswith(b"+OK POP3"))
        self.server.wait_for_stdout(b"Refused 1 connection(s): too many connections.")

    def test_a_balancer_counts_toward_max_sessions_from_its_first_byte(self):
        # Silent connections from a trusted address, before any header, hold
        # no more places than max_sessions gives: the rest are refused at once.
        self.start(proxy_trusted_networks="127.0.0.1", max_sessions=10)
        silent = [self.raw() for _ in range(200)]
        refused = sum(1 for client in silent[10:] if client.read_line() == TOO_MANY)
        self.assertEqual(refused, 190)
        # A header from one of the ten held ones still gives its client a session.
        silent[0].send(proxy_v1("192.0.2.7", 4000))
        self.assertTrue(silent[0].read_line().startswith(b"+OK POP3"))
        for client in silent[1:10]:
            client.close()
        self.server.wait_for_stdout(b"PROXY header from 127.0.0.1 port %d refused" % silent[9].local_port)
        late = self.proxied(proxy_v1("192.0.2.8", 4001))
        self.assertTrue(late.read_line().startswith(b"+OK POP3"))

    def test_failed_logins_slow_down_each_real_client_on_its_own(self):
        self.start(proxy_trusted_networks="127.0.0.1", auth_failure_delay_ms=300)

        def failed_login_time(client):
            client.command(b"USER alice\r\n")
            began = time.monotonic()
            self.assertEqual(client.command(b"PASS wrong\r\n"), b"-ERR invalid password\r\n")
            return time.monotonic() - began

        guesser = self.proxied(proxy_v1("192.0.2.10", 6000))
        guesser.read_line()
        for _ in range(2):
            failed_login_time(guesser)
        third = failed_login_time(guesser)       # 300 ms doubled twice
        other = self.proxied(proxy_v1("192.0.2.11", 6001))
        other.read_line()
        first_of_other = failed_login_time(other)
        self.assertGreaterEqual(third, 1.15)
        self.assertLess(first_of_other, 1.0)
        self.assertGreaterEqual(first_of_other, 0.28)


class Lmtp(NetworkTestCase):

    def start_lmtp(self, **settings):
        self.lmtp_port = free_port()
        return self.start(lmtp_port=self.lmtp_port, **settings)

    def test_a_delivery_fetched_back_over_pop3_byte_for_byte(self):
        self.store.add_mailbox("bob", password=b"secret\n")
        self.start_lmtp()
        message = (b"From: a@example.org\r\nSubject: over LMTP\r\n\r\n.a line with a dot\r\n"
                   b"8-bit \xe9\r\n\r\nlast line\r\n")
        with smtplib.LMTP("127.0.0.1", self.lmtp_port, timeout=10) as lmtp:
            refused = lmtp.sendmail("sender@example.org", ["bob+box@test.example"], message)
        self.assertEqual(refused, {})
        self.server.wait_for_stdout(b"to bob from <sender@example.org>.\n")
        client = self.connect()
        client.command(b"USER bob\r\n")
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK"))
        self.assertEqual(client.command(b"STAT\r\n")[:6], b"+OK 1 ")
        client.send(b"RETR 1\r\n")
        reply = client.read_multiline()
        body = reply.split(b"\r\n", 1)[1][:-3]
        unstuffed = b"".join(line[1:] if line.startswith(b".") else line
                             for line in body.splitlines(keepends=True))
        self.assertEqual(unstuffed, b"Return-Path: <sender@example.org>\r\n" + message)

    @needs_ipv6
    def test_an_ipv6_lmtp_address(self):
        self.start_lmtp(lmtp_address="::1")
        with smtplib.LMTP("::1", self.lmtp_port, timeout=10) as lmtp:
            self.assertEqual(lmtp.sendmail("s@example.org", ["alice@test.example"], b"Subject: 6\r\n\r\nx\r\n"), {})
        self.server.wait_for_stdout(b"to alice from <s@example.org>.\n")

    def test_autologout_and_the_connection_limits(self):
        self.start_lmtp(autologout_seconds=1, max_sessions_per_address=1)
        idle = self.raw(port=self.lmtp_port)
        self.assertTrue(idle.read_line().startswith(b"220 "))
        over = self.raw(port=self.lmtp_port)
        self.assertEqual(over.read_line(), b"421 4.3.2 too many connections, try again later\r\n")
        over.assert_closed()
        began = time.monotonic()
        self.assertEqual(idle.read_line(timeout=5), b"421 4.4.2 test.example idle for too long, closing connection\r\n")
        idle.assert_closed()
        self.assertGreaterEqual(time.monotonic() - began, 0.5)
        self.server.wait_for_stdout(b"Autologout: the LMTP client was idle for too long.\n")
        # The place is free again.
        self.assertTrue(self.raw(port=self.lmtp_port).read_line().startswith(b"220 "))

    def test_a_bad_lmtp_address_ends_the_start_up(self):
        self.store.write_conf()
        self.store.write_settings(lmtp_port=free_port(), lmtp_address="localhost")
        server = self.start_server(wait=False)
        self.assertEqual(server.wait_exit(), 255)
        self.assertEqual(server.stderr(), b'lmtp_address: "localhost" is not an IPv4 or IPv6 address literal.\n')


if __name__ == "__main__":
    unittest.main()
