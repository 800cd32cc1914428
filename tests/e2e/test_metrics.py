"""The metrics endpoint: what a dialogue adds to its counters, the HTTP it
speaks (404, 405, the formats), clients that are slow or many, and the
settings that keep it to loopback or to named networks."""

import os
import re
import resource
import shutil
import smtplib
import socket
import time
import unittest
import urllib.error
import urllib.request

from pop3fixture import Pop3TestCase, expected_code, free_port, under_wine
from test_tls import LineClient, certificates, for_server

MESSAGE = b"Subject: one\r\n\r\nfirst body\r\n"
SAMPLE = re.compile(r"^([a-z_0-9]+(?:\{[^}]*\})?) (\S+)$")
# Counts that a dialogue does not set exactly: when the process started, the
# build, how long sessions took.
NOT_EXACT = re.compile(r"^pop3server_(start_time_seconds|build_info|session_duration_seconds_(bucket|sum))")


def http_get(port, path="/metrics", method="GET", accept=None, timeout=5):
    """(status, content type, body) of one request."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    if accept:
        request.add_header("Accept", accept)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode()


def samples(text):
    """Every sample of an exposition as {"name{labels}": value}."""
    found = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        found[match.group(1)] = float(match.group(2))
    return found


class MetricsTest(Pop3TestCase):
    def start(self, wait=True, **settings):
        self.store.write_conf(echo=0)
        self.store.add_mailbox("alice", password=b"secret\n",
                               messages={"1.eml": MESSAGE, "2.eml": b"Subject: two\r\n\r\nx\r\n"})
        self.metrics_port = free_port()
        self.store.write_settings(metrics_port=self.metrics_port, detailed_log="on", **settings)
        server = self.start_server()
        if wait:
            self.wait_until(lambda: self.scrape_or_none() is not None, message="the metrics endpoint answers")
        return server

    def scrape_or_none(self):
        try:
            return samples(http_get(self.metrics_port)[2])
        except OSError:
            return None

    def scrape(self):
        status, _, body = http_get(self.metrics_port)
        self.assertEqual(status, 200)
        return samples(body)

    def wait_for_value(self, key, value):
        self.wait_until(lambda: self.scrape().get(key) == value, message="%s to be %s" % (key, value))

    def assert_deltas(self, before, after, expected):
        """Every exact sample moved by exactly what `expected` says, the rest not at all."""
        moved = {key: after[key] - before.get(key, 0) for key in after
                 if not NOT_EXACT.match(key) and after[key] != before.get(key, 0)}
        self.assertEqual(moved, expected)

    def login(self, client, password=b"secret"):
        self.assertTrue(client.command(b"USER alice\r\n").startswith(b"+OK"))
        return client.command(b"PASS " + password + b"\r\n")

    def test_a_dialogue_moves_the_counters_by_exactly_what_it_did(self):
        lmtp_port = free_port()
        server = self.start(lmtp_port=lmtp_port, autologout_seconds=2, max_sessions_per_address=2)
        before = self.scrape()

        good = self.connect()
        self.assertTrue(self.login(good).startswith(b"+OK"))
        good.send(b"RETR 1\r\n")
        self.assertEqual(good.read_multiline(), b"+OK %d octets\r\n" % len(MESSAGE) + MESSAGE + b".\r\n")
        self.assertTrue(good.command(b"DELE 2\r\n").startswith(b"+OK"))
        self.assertTrue(good.command(b"QUIT\r\n").startswith(b"+OK"))
        good.assert_closed()

        wrong = self.connect()
        self.assertTrue(self.login(wrong, b"guess").startswith(b"-ERR"))
        self.assertTrue(wrong.command(b"QUIT\r\n").startswith(b"+OK"))
        wrong.assert_closed()

        # Two sessions from this address are the limit: the third is refused.
        idle = self.connect()
        self.assertTrue(self.login(idle).startswith(b"+OK"))
        second = self.connect()
        self.wait_for_value('pop3server_sessions{service="pop3"}', 2)
        refused = self.connect()
        self.assertEqual(refused.greeting, b"-ERR [SYS/TEMP] too many connections\r\n")
        second.close()
        # The logged-in one says nothing: it is logged out.
        self.assertEqual(idle.read_line(timeout=10), b"-ERR autologout: idle for too long\r\n")
        self.wait_for_value('pop3server_sessions{service="pop3"}', 0)

        with smtplib.LMTP("127.0.0.1", lmtp_port, timeout=10) as lmtp:
            self.assertEqual(lmtp.sendmail("s@example.org", ["alice@test.example"], b"Subject: 3\r\n\r\nthree\r\n"), {})
        delivered = [name for name in self.store.list_dir("alice") if name not in ("1.eml", "password.inf")]
        self.assertEqual(len(delivered), 1, delivered)
        stored = len(self.store.read_file("alice/" + delivered[0]))
        self.wait_for_value('pop3server_sessions{service="lmtp"}', 0)
        summary = re.compile(rb"Session ended: user \"alice\" .*: 1 retrieved \(%d octets\), 1 deleted" % len(MESSAGE))
        server.wait_for_stdout(lambda out: summary.search(out) is not None)

        after = self.scrape()
        self.assert_deltas(before, after, {
            'pop3server_connections_accepted_total{service="pop3"}': 4,
            'pop3server_connections_accepted_total{service="lmtp"}': 1,
            'pop3server_connections_refused_total{reason="address_limit"}': 1,
            'pop3server_logins_total{method="user",result="ok"}': 2,
            'pop3server_logins_total{method="user",result="failed"}': 1,
            'pop3server_login_failures_total{method="user",reason="wrong_password"}': 1,
            'pop3server_autologouts_total{service="pop3"}': 1,
            'pop3server_messages_retrieved_total': 1,
            'pop3server_message_bytes_sent_total': len(MESSAGE),
            'pop3server_messages_deleted_total': 1,
            'pop3server_deliveries_total{path="lmtp",result="250"}': 1,
            'pop3server_delivered_bytes_total{path="lmtp"}': stored,
            'pop3server_session_duration_seconds_count': 4,
        })
        self.assertEqual(after['pop3server_session_duration_seconds_bucket{le="+Inf"}'], 4 + before.get(
            'pop3server_session_duration_seconds_bucket{le="+Inf"}', 0))
        # The autologged-out session took two seconds at least.
        self.assertGreaterEqual(after["pop3server_session_duration_seconds_sum"]
                                - before["pop3server_session_duration_seconds_sum"], 2.0)

    def test_sasl_logins_count_under_their_method(self):
        self.start()
        before = self.scrape()
        client = self.connect()
        # PLAIN with a wrong password, then LOGIN with the right one.
        self.assertTrue(client.command(b"AUTH PLAIN AGFsaWNlAGd1ZXNz\r\n").startswith(b"-ERR"))
        self.assertEqual(client.command(b"AUTH LOGIN YWxpY2U=\r\n"), b"+ UGFzc3dvcmQ6\r\n")
        self.assertTrue(client.command(b"c2VjcmV0\r\n").startswith(b"+OK"))
        self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK"))
        client.assert_closed()
        self.wait_for_value('pop3server_sessions{service="pop3"}', 0)
        self.assert_deltas(before, self.scrape(), {
            'pop3server_connections_accepted_total{service="pop3"}': 1,
            'pop3server_logins_total{method="plain",result="failed"}': 1,
            'pop3server_login_failures_total{method="plain",reason="wrong_password"}': 1,
            'pop3server_logins_total{method="login",result="ok"}': 1,
            'pop3server_session_duration_seconds_count': 1,
        })

    @unittest.skipIf(shutil.which("openssl") is None, "the openssl command makes the test certificates")
    def test_tls_handshakes_and_sessions_over_tls(self):
        certs = certificates()
        self.start(tls_certificate=for_server(os.path.join(certs, "server.pem")),
                   tls_private_key=for_server(os.path.join(certs, "server.key")))
        before = self.scrape()
        good = LineClient(self.port)
        self.addCleanup(lambda: good.sock.close())
        self.assertTrue(good.line().startswith(b"+OK"))
        self.assertEqual(good.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
        good.start_tls()
        version = good.sock.version()
        self.wait_for_value("pop3server_tls_sessions", 1)
        bad = LineClient(self.port)
        self.addCleanup(bad.sock.close)
        self.assertTrue(bad.line().startswith(b"+OK"))
        self.assertEqual(bad.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
        bad.sock.sendall(b"this is no TLS record\r\n" * 4)
        self.assertTrue(bad.closed())
        self.assertTrue(good.command(b"QUIT\r\n").startswith(b"+OK"))
        self.wait_for_value('pop3server_sessions{service="pop3"}', 0)
        self.assert_deltas(before, self.scrape(), {
            'pop3server_connections_accepted_total{service="pop3"}': 2,
            'pop3server_tls_handshakes_total{result="ok",version="%s"}' % version: 1,
            'pop3server_tls_handshakes_total{result="failed",version="none"}': 1,
            'pop3server_session_duration_seconds_count': 2,
        })

    def test_other_paths_and_methods_and_the_two_formats(self):
        self.start()
        self.assertEqual(http_get(self.metrics_port, "/")[0], 404)
        self.assertEqual(http_get(self.metrics_port, "/metrics/x")[0], 404)
        for method in ("POST", "PUT", "DELETE"):
            self.assertEqual(http_get(self.metrics_port, method=method)[0], 405, method)
        status, kind, body = http_get(self.metrics_port)
        self.assertEqual((status, kind), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertNotIn("# EOF", body)
        self.assertIn("# TYPE pop3server_logins_total counter\n", body)
        status, kind, body = http_get(self.metrics_port, accept="application/openmetrics-text;version=1.0.0")
        self.assertEqual((status, kind), (200, "application/openmetrics-text; version=1.0.0; charset=utf-8"))
        self.assertTrue(body.endswith("\n# EOF\n"))
        self.assertIn("# TYPE pop3server_logins counter\n", body)

    def test_a_client_that_stops_half_way_is_closed_and_holds_nothing_up(self):
        self.start()
        slow = socket.create_connection(("127.0.0.1", self.metrics_port))
        self.addCleanup(slow.close)
        slow.sendall(b"GET /metr")
        started = time.monotonic()
        # Meanwhile scrapes and POP3 are served as ever.
        self.assertEqual(http_get(self.metrics_port)[0], 200)
        self.assertTrue(self.connect().greeting.startswith(b"+OK"))
        slow.settimeout(15)
        self.assertEqual(slow.recv(100), b"")  # closed without an answer
        waited = time.monotonic() - started
        self.assertGreater(waited, 3)
        self.assertLess(waited, 12)
        self.assertEqual(http_get(self.metrics_port)[0], 200)

    def test_a_thousand_connections_at_once_are_bounded_and_pop3_goes_on(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        server = self.start()
        many = []
        self.addCleanup(lambda: [s.close() for s in many])
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.metrics_port))
            many.append(s)
        started = time.monotonic()
        client = self.connect()
        self.assertTrue(client.greeting.startswith(b"+OK"))
        self.assertTrue(self.login(client).startswith(b"+OK"))
        self.assertLess(time.monotonic() - started, 3)
        # The endpoint holds its bounded number and closes the others at once,
        # long before the idle ones' timeout; a scrape gets through once the
        # idle ones it holds have timed out.
        time.sleep(1)
        if not under_wine():  # there the sockets are the wineserver's
            self.assertLess(len(os.listdir("/proc/%d/fd" % server.pid)), 80)
        closed = 0
        for s in many:
            try:
                s.setblocking(True)
                s.settimeout(0.01)
                closed += s.recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                closed += 1
        self.assertGreaterEqual(closed, 900)
        self.wait_until(lambda: self.scrape_or_none() is not None, timeout=12, message="a scrape beside the crowd")
        self.assertTrue(server.alive())

    def test_a_peer_outside_the_allowed_networks_gets_nothing(self):
        self.start(wait=False, metrics_allowed_networks="192.0.2.0/24")
        self.assertTrue(self.connect().greeting.startswith(b"+OK"))
        self.assertRaises(OSError, http_get, self.metrics_port)
        self.assertTrue(self.server.alive())

    def test_an_address_beyond_loopback_needs_allowed_networks(self):
        self.store.write_conf()
        self.store.write_settings(metrics_port=free_port(), metrics_address="0.0.0.0")
        server = self.start_server(console=b"start\n", wait=False)
        server.close_stdin()
        server.wait_for_stdout(b'settings.inf line 4: metrics_address "0.0.0.0" is not loopback and '
                               b"metrics_allowed_networks is empty.\n")
        server.wait_for_stdout(b"The server does not start while settings.inf has refused lines.\n")
        self.assertEqual(server.wait_exit(), 78)

    def test_a_taken_metrics_port_ends_the_start_up_as_other_listeners_do(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        self.store.write_conf()
        self.store.write_settings(metrics_port=port, detailed_log="on")
        server = self.start_server(wait=False)
        self.assertNotEqual(server.wait_exit(), 0)
        self.assertTrue(server.stderr().startswith(
            b"bind() to 127.0.0.1 port %d (metrics) failed with error %d\nCannot listen on 127.0.0.1 port %d: "
            % (port, expected_code("EADDRINUSE"), port)), server.stderr())


if __name__ == "__main__":
    unittest.main()
