"""STLS and its settings against the real binary: verified handshakes, the
command injection case, the plaintext policy, CAPA, renewal, bad settings and
handshake faults. Python's ssl is the client, with the test CA as trust anchor."""

import atexit
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from pop3fixture import Pop3TestCase, ServerProcess, free_port, under_wine

HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"Subject: tls\r\n\r\n.dotted line\r\nbody\r\n"
STLS_CAPA = b"+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\nSTLS\r\n.\r\n"
PLAIN_CAPA = b"+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n"
NO_USER_CAPA = b"+OK Capability list follows\r\nTOP\r\nUIDL\r\nSTLS\r\n.\r\n"
REFUSED = b"-ERR [AUTH] plaintext login needs STLS or POP3S\r\n"
_certs = None


def certificates():
    """One directory of test certificates for the whole run, as this test
    names it, removed when the run ends."""
    global _certs
    if _certs is None:
        _certs = tempfile.mkdtemp(prefix="pop3certs-")
        atexit.register(shutil.rmtree, _certs, True)
        subprocess.run(["sh", os.path.join(HERE, "..", "platform", "make_tls_certs.sh"), _certs], check=True)
    return _certs


def for_server(path):
    """A path as the server names it: under Wine in its drive form Z:\\..."""
    real = os.path.realpath(path)
    return "Z:" + real.replace("/", "\\") if under_wine() else real


def client_context():
    context = ssl.create_default_context(cafile=os.path.join(certificates(), "ca.pem"))
    context.check_hostname = True
    return context


class LineClient:
    """A POP3 client that can switch to TLS on its own socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"

    def multiline(self):
        lines = [self.line()]
        while lines[-1] != b".\r\n":
            lines.append(self.line())
        return b"".join(lines)

    def command(self, text):
        self.sock.sendall(text)
        return self.line()

    def start_tls(self):
        assert self.buffer == b"", self.buffer
        self.sock = client_context().wrap_socket(self.sock, server_hostname="localhost")

    def closed(self):
        """Reads (a TLS alert, say) until the server closes; False if it never does."""
        try:
            while self.sock.recv(4096):
                pass
            return True
        except (ConnectionError, ssl.SSLError):
            return True
        except socket.timeout:
            return False


@unittest.skipIf(shutil.which("openssl") is None, "the openssl command makes the test certificates")
class TlsTestCase(Pop3TestCase):

    def serve(self, **settings):
        certs = certificates()
        values = {"tls_certificate": os.path.join(certs, "server.pem"),
                  "tls_private_key": os.path.join(certs, "server.key")}
        values.update(settings)
        values = {name: for_server(value) if name.startswith("tls_") and os.path.isabs(str(value)) else value
                  for name, value in values.items()}
        self.store.write_settings(**values)
        self.store.write_conf()
        self.store.add_mailbox("alice", b"secret\n", {"m1": MESSAGE})
        return self.start_server()

    def client(self):
        c = LineClient(self.port)
        self.addCleanup(c.sock.close)
        self.assertTrue(c.line().startswith(b"+OK POP3 "))
        return c


class Stls(TlsTestCase):

    def test_dialogue_over_stls_with_verification(self):
        server = self.serve()
        c = self.client()
        c.sock.sendall(b"CAPA\r\n")
        self.assertEqual(c.multiline(), STLS_CAPA)
        self.assertEqual(c.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertEqual(c.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
        c.start_tls()
        self.assertIn(c.sock.version(), ("TLSv1.2", "TLSv1.3"))
        c.sock.sendall(b"CAPA\r\n")
        self.assertEqual(c.multiline(), PLAIN_CAPA)
        self.assertEqual(c.command(b"STLS\r\n"), b"-ERR TLS is already active\r\n")
        # STLS begins the authorization afresh: the USER before it is forgotten.
        self.assertEqual(c.command(b"PASS secret\r\n"), b"-ERR invalid password\r\n")
        self.assertEqual(c.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertTrue(c.command(b"PASS secret\r\n").startswith(b"+OK"))
        c.sock.sendall(b"RETR 1\r\n")
        self.assertEqual(c.multiline(), b"+OK %d octets\r\n" % len(MESSAGE) +
                         MESSAGE.replace(b"\r\n.dotted", b"\r\n..dotted") + b".\r\n")
        self.assertEqual(c.command(b"QUIT\r\n"), b"+OK POP3-server signing off (maildrop empty)\r\n")
        out = server.wait_for_stdout(b"The mail transaction successfully completed.\n")
        self.assertRegex(out, rb"TLS started: TLSv1\.[23] \S+\n")
        transcript = self.store.settled_transcript(lambda t: b"S: RETR 1\r\r\n" in t)
        self.assertIn(b"S: RETR 1\r\r\n", transcript)  # decrypted, as the session saw it
        self.assertNotIn(b"secret", transcript)

    def test_commands_sent_before_the_handshake_are_never_read(self):
        self.serve()
        c = self.client()
        c.sock.sendall(b"STLS\r\nUSER alice\r\nCAPA\r\n")
        self.assertEqual(c.line(), b"+OK Begin TLS negotiation\r\n")
        time.sleep(0.2)
        c.buffer = b""
        c.start_tls()
        self.assertEqual(c.command(b"NOOP\r\n"), b"-ERR invalid command\r\n")
        self.assertEqual(c.command(b"PASS secret\r\n"), b"-ERR invalid password\r\n")

    def test_without_a_certificate_nothing_changes(self):
        self.store.write_conf()
        self.store.add_mailbox("alice", b"secret\n", {"m1": MESSAGE})
        self.start_server()
        c = self.client()
        c.sock.sendall(b"CAPA\r\n")
        self.assertEqual(c.multiline(), PLAIN_CAPA)
        self.assertEqual(c.command(b"STLS\r\n"), b"-ERR invalid command\r\n")
        self.assertEqual(c.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")


class Pop3s(TlsTestCase):

    def pop3s_client(self, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        c = LineClient.__new__(LineClient)
        c.sock = client_context().wrap_socket(raw, server_hostname="localhost")
        c.buffer = b""
        self.addCleanup(c.sock.close)
        return c

    def test_tls_from_the_first_byte_then_the_same_dialogue(self):
        tls_port = free_port()
        server = self.serve(pop3s_port=tls_port, plaintext_login="never")
        c = self.pop3s_client(tls_port)
        self.assertEqual(c.line(), b"+OK POP3 test.example is ready\r\n")
        c.sock.sendall(b"CAPA\r\n")
        self.assertEqual(c.multiline(), PLAIN_CAPA)
        self.assertEqual(c.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
        self.assertTrue(c.command(b"PASS secret\r\n").startswith(b"+OK"))
        c.sock.sendall(b"RETR 1\r\n")
        self.assertTrue(c.multiline().endswith(b"body\r\n.\r\n"))
        self.assertEqual(c.command(b"QUIT\r\n"), b"+OK POP3-server signing off (maildrop empty)\r\n")
        server.wait_for_stdout(b"The mail transaction successfully completed.\n")

    def test_pop3s_behind_a_balancer_whose_header_shares_a_segment_with_the_handshake(self):
        tls_port = free_port()
        server = self.serve(pop3s_port=tls_port, proxy_trusted_networks="127.0.0.1")
        raw = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        self.addCleanup(raw.close)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")

        def run(step):
            """Runs a TLS step, carrying its bytes over the socket until it is done."""
            while True:
                try:
                    result = step()
                    raw.sendall(outgoing.read())
                    return result
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    data = raw.recv(65536)
                    if not data:
                        raise EOFError("the server closed the connection")
                    incoming.write(data)

        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        # One send: the header and the client's first handshake bytes in one segment.
        raw.sendall(b"PROXY TCP4 192.0.2.7 192.0.2.1 4000 995\r\n" + outgoing.read())
        run(tls.do_handshake)
        self.assertEqual(run(lambda: tls.read(4096)), b"+OK POP3 test.example is ready\r\n")
        server.wait_for_stdout(b"from IP address: 192.0.2.7 port: 4000\n")
        tls.write(b"QUIT\r\n")
        run(lambda: None)
        self.assertEqual(run(lambda: tls.read(4096)), b"+OK terminating connection\r\n")

    def test_a_plain_command_on_the_pop3s_port_ends_that_connection(self):
        tls_port = free_port()
        server = self.serve(pop3s_port=tls_port, tls_handshake_timeout_seconds=2)
        plain = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        self.addCleanup(plain.close)
        plain.sendall(b"USER alice\r\n")
        c = LineClient.__new__(LineClient)
        c.sock, c.buffer = plain, b""
        self.assertTrue(c.closed())
        server.wait_for_stderr(b"TLS handshake failed")
        self.assertTrue(self.client().command(b"NOOP\r\n").startswith(b"-ERR"))

    def test_a_pop3s_port_without_a_certificate_holds_the_start_back(self):
        self.store.write_settings(pop3s_port=free_port())
        self.store.write_conf()
        server = ServerProcess(self.store.path, console=b"start\n")
        self.servers.append(server)
        server.wait_for_stderr(b"pop3s_port is set, but tls_certificate is not.")
        self.assertNotIn(b"Waiting for a client", server.stdout())


class PlaintextPolicy(TlsTestCase):

    def test_policies(self):
        for policy, refused in [("loopback", False), ("allowed", False), ("never", True)]:
            with self.subTest(policy=policy):
                server = self.serve(plaintext_login=policy)
                c = self.client()
                # CAPA lists USER only where it can be used.
                c.sock.sendall(b"CAPA\r\n")
                self.assertEqual(c.multiline(), NO_USER_CAPA if refused else STLS_CAPA)
                reply = c.command(b"USER alice\r\n")
                self.assertEqual(reply == REFUSED, refused, reply)
                if refused:
                    self.assertEqual(c.command(b"PASS secret\r\n"), REFUSED)
                    self.assertEqual(c.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
                    c.start_tls()
                    c.sock.sendall(b"CAPA\r\n")
                    self.assertEqual(c.multiline(), PLAIN_CAPA)
                    self.assertEqual(c.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")
                server.kill()


STATIC_RSA = ["AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA256", "AES256-SHA256", "AES128-SHA",
              "AES256-SHA"]
# Per certificate: the TLS 1.2 suites a client offering only that one gets, and
# those it is refused (no forward secrecy, or CBC).
SUITES = {
    "rsa": ([("ECDHE-RSA-AES128-GCM-SHA256", True), ("ECDHE-RSA-AES256-GCM-SHA384", True),
             ("ECDHE-RSA-CHACHA20-POLY1305", True), ("ECDHE-RSA-AES128-SHA256", False),
             ("ECDHE-RSA-AES256-SHA", False)] +
            [(suite, False) for suite in STATIC_RSA]),
    "server": ([("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-AES256-GCM-SHA384", True),
                ("ECDHE-ECDSA-CHACHA20-POLY1305", True), ("ECDHE-ECDSA-AES128-SHA256", False),
                ("ECDHE-ECDSA-AES128-SHA", False)] +
               [(suite, False) for suite in STATIC_RSA]),
}


def tls12_context(suite):
    """A verifying client that offers TLS 1.2 with this one suite only."""
    context = client_context()
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(suite + ":@SECLEVEL=0")
    return context


class SuiteTestCase(TlsTestCase):

    def serve_pop3s(self, certificate="server", **settings):
        tls_port = free_port()
        certs = certificates()
        server = self.serve(pop3s_port=tls_port, tls_certificate=os.path.join(certs, certificate + ".pem"),
                            tls_private_key=os.path.join(certs, certificate + ".key"), **settings)
        return server, tls_port

    def negotiate(self, port, context):
        """The suite and version negotiated, after the greeting came; None when refused."""
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            tls = context.wrap_socket(raw, server_hostname="localhost")
        except (ssl.SSLError, ConnectionError):
            raw.close()
            return None
        with tls:
            self.assertTrue(tls.recv(4096).startswith(b"+OK POP3 "))
            return tls.cipher()[0], tls.version()


class CipherPolicy(SuiteTestCase):

    def test_only_forward_secret_aead_suites_are_accepted(self):
        for certificate, cases in SUITES.items():
            server, port = self.serve_pop3s(certificate)
            for suite, accepted in cases:
                with self.subTest(certificate=certificate, suite=suite):
                    got = self.negotiate(port, tls12_context(suite))
                    self.assertEqual(got, (suite, "TLSv1.2") if accepted else None)
            with self.subTest(certificate=certificate, version="TLSv1.3"):
                # The server's order: the first of the TLS 1.3 suites.
                self.assertEqual(self.negotiate(port, client_context()), ("TLS_AES_128_GCM_SHA256", "TLSv1.3"))
            server.kill()

    def test_the_settings_replace_the_lists(self):
        _, port = self.serve_pop3s(tls_ciphers="ECDHE-ECDSA-AES256-GCM-SHA384",
                                   tls_ciphersuites="TLS_CHACHA20_POLY1305_SHA256")
        self.assertEqual(self.negotiate(port, tls12_context("ECDHE-ECDSA-AES256-GCM-SHA384")),
                         ("ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.2"))
        self.assertIsNone(self.negotiate(port, tls12_context("ECDHE-ECDSA-AES128-GCM-SHA256")))
        self.assertEqual(self.negotiate(port, client_context()), ("TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3"))

    def test_an_empty_list_is_a_refused_line(self):
        for name in ("tls_ciphers", "tls_ciphersuites"):
            with self.subTest(name=name):
                server = self.serve_refused({name: ""})
                out = server.wait_for_stdout(b"has refused lines.\n")
                self.assertRegex(out, rb"settings\.inf line \d+: the value is empty\.\n")
                self.assertNotIn(b"Waiting for a client", out)
                server.kill()

    def serve_refused(self, settings):
        certs = certificates()
        values = dict({"tls_certificate": for_server(os.path.join(certs, "server.pem")),
                       "tls_private_key": for_server(os.path.join(certs, "server.key"))}, **settings)
        self.store.write_settings(**values)
        self.store.write_conf()
        server = ServerProcess(self.store.path, console=b"start\n")
        self.servers.append(server)
        return server


# An OpenSSL configuration that would have the server prefer P-521 and P-384
# and take every suite of the library's DEFAULT list.
HOSTILE_OPENSSL_CONF = """openssl_conf = init
[init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
Groups = P-521:P-384:P-256:X25519
CipherString = DEFAULT
"""


@unittest.skipIf(shutil.which("openssl") is None, "s_client shows the key exchange group")
class KeyExchangeGroups(SuiteTestCase):

    def server_temp_key(self, port, *options):
        result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
                                 *options], input=b"", capture_output=True, timeout=30)
        for line in result.stdout.splitlines():
            if line.startswith(b"Server Temp Key: "):
                return line[len(b"Server Temp Key: "):]
        return None

    def test_x25519_first_in_the_servers_order_whatever_the_system_configuration(self):
        conf = os.path.join(self.store.path, "..", os.path.basename(self.store.path) + "-openssl.cnf")
        with open(conf, "w") as f:
            f.write(HOSTILE_OPENSSL_CONF)
        self.addCleanup(os.remove, conf)
        tls_port = free_port()
        certs = certificates()
        self.store.write_settings(pop3s_port=tls_port, tls_certificate=for_server(os.path.join(certs, "rsa.pem")),
                                  tls_private_key=for_server(os.path.join(certs, "rsa.key")))
        self.store.write_conf()
        server = ServerProcess(self.store.path, env=dict(os.environ, OPENSSL_CONF=for_server(conf)))
        self.servers.append(server)
        server.wait_listening(tls_port)
        x25519 = b"X25519, 253 bits"
        # Where the server chooses, its order holds: over TLS 1.2, and over TLS
        # 1.3 when the client's first key share is for a group it does not take.
        self.assertEqual(self.server_temp_key(tls_port, "-tls1_2", "-groups", "P-384:P-256:X25519"), x25519)
        self.assertEqual(self.server_temp_key(tls_port, "-tls1_3", "-groups", "P-521:P-384:P-256:X25519"), x25519)
        self.assertEqual(self.server_temp_key(tls_port, "-tls1_3", "-groups", "X25519:P-384"), x25519)
        # The NIST curves are there for clients without X25519; P-521 is not.
        for group, text in [("P-256", b"ECDH, prime256v1, 256 bits"), ("P-384", b"ECDH, secp384r1, 384 bits"),
                            ("P-521", None)]:
            self.assertEqual(self.server_temp_key(tls_port, "-tls1_2", "-groups", group), text)
        self.assertIsNone(self.negotiate(tls_port, tls12_context("AES128-GCM-SHA256")))


class Pop3sOverLimit(SuiteTestCase):

    def received_before_close(self, sock):
        """Every byte the server sends before it closes; ConnectionError counts as the close."""
        data = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    return data
                data += chunk
        except ConnectionError:
            return data

    def test_a_refused_pop3s_client_gets_no_bytes_in_the_clear(self):
        for proxied in (False, True):
            with self.subTest(proxied=proxied):
                settings = {"max_sessions_per_address": 1}
                if proxied:
                    settings["proxy_trusted_networks"] = "127.0.0.1"
                server, port = self.serve_pop3s(**settings)
                header = b"PROXY TCP4 192.0.2.7 192.0.2.1 4000 995\r\n" if proxied else b""
                first = socket.create_connection(("127.0.0.1", port), timeout=10)
                first.sendall(header)
                first = client_context().wrap_socket(first, server_hostname="localhost")
                self.addCleanup(first.close)
                self.assertTrue(first.recv(4096).startswith(b"+OK POP3 "))
                second = socket.create_connection(("127.0.0.1", port), timeout=10)
                self.addCleanup(second.close)
                second.sendall(header)
                self.assertEqual(self.received_before_close(second), b"")
                server.wait_for_stdout(b"Refused 1 connection(s): too many connections.")
                if not proxied:
                    # The plain port keeps its reply.
                    plain = self.connect()
                    self.assertEqual(plain.greeting, b"-ERR [SYS/TEMP] too many connections\r\n")
                first.close()
                server.kill()


class Renewal(TlsTestCase):

    def peer_subject(self):
        c = self.client()
        c.command(b"STLS\r\n")
        c.start_tls()
        return dict(item[0] for item in c.sock.getpeercert()["subject"])["commonName"]

    def test_new_connections_get_the_renewed_pair_and_a_broken_one_is_kept_out(self):
        certs = certificates()
        work = tempfile.mkdtemp(prefix="pop3renew-")
        self.addCleanup(shutil.rmtree, work, True)
        for name in ("server.pem", "server.key"):
            shutil.copy(os.path.join(certs, name), os.path.join(work, name))
        server = self.serve(tls_certificate=os.path.join(work, "server.pem"),
                            tls_private_key=os.path.join(work, "server.key"))
        self.assertEqual(self.peer_subject(), "localhost")
        time.sleep(1.1)
        shutil.copy(os.path.join(certs, "renewed.key"), os.path.join(work, "server.key"))
        shutil.copy(os.path.join(certs, "renewed.pem"), os.path.join(work, "server.pem"))
        self.wait_until(lambda: self.peer_subject() == "renewed.localhost", message="renewed certificate")
        time.sleep(1.1)
        shutil.copy(os.path.join(certs, "other.key"), os.path.join(work, "server.key"))
        # A connection is what makes the server look at the files again.
        self.wait_until(lambda: self.peer_subject() == "renewed.localhost" and b"does not match" in server.stderr(),
                        message="line about the broken pair")
        self.assertEqual(server.stderr().count(b"does not match"), 1)
        self.assertEqual(self.peer_subject(), "renewed.localhost")


class BadSettings(TlsTestCase):

    def test_each_bad_pair_holds_the_start_back_with_one_line(self):
        certs = certificates()
        cases = [
            ({"tls_certificate": os.path.join(certs, "missing.pem")}, b"missing.pem"),
            ({"tls_certificate": os.path.join(certs, "notpem.pem")}, b"not a PEM file"),
            ({"tls_private_key": os.path.join(certs, "other.key")}, b"does not match"),
            ({"tls_private_key": ""}, b"tls_private_key is not"),
            # Lists that select nothing: OpenSSL passes over names it does not know.
            ({"tls_ciphers": "NO-SUCH-SUITE"}, b'tls_ciphers "NO-SUCH-SUITE" selects no TLS 1.2 cipher suite\n'),
            ({"tls_ciphers": "!ALL"}, b'tls_ciphers "!ALL" selects no TLS 1.2 cipher suite\n'),
            ({"tls_ciphersuites": "TLS_NO_SUCH_SUITE"},
             b'tls_ciphersuites "TLS_NO_SUCH_SUITE" selects no TLS 1.3 cipher suite\n'),
        ]
        for settings, text in cases:
            with self.subTest(settings=settings):
                values = dict({"tls_certificate": os.path.join(certs, "server.pem"),
                               "tls_private_key": os.path.join(certs, "server.key")}, **settings)
                self.store.write_settings(**{name: for_server(value) if os.path.isabs(value) else value
                                             for name, value in values.items()})
                self.store.write_conf()
                server = ServerProcess(self.store.path, console=b"start\n")
                self.servers.append(server)
                server.wait_for_stderr(text)
                time.sleep(0.2)
                self.assertTrue(server.alive())
                self.assertNotIn(b"Waiting for a client", server.stdout())
                server.kill()

    def test_an_expired_certificate_is_served_with_a_warning(self):
        certs = certificates()
        server = self.serve(tls_certificate=os.path.join(certs, "expired.pem"),
                            tls_private_key=os.path.join(certs, "expired.key"))
        self.assertTrue(server.stderr().strip())


class HandshakeFaults(TlsTestCase):

    def test_faults_end_that_connection_only(self):
        server = self.serve(tls_handshake_timeout_seconds=1)
        for name, send in [("garbage", b"\x16\x03\x01\x00\x05garbage-and-more"), ("plain command", b"USER x\r\n"),
                           ("stall", b""), ("cut", b"\x16\x03\x01")]:
            with self.subTest(name):
                c = self.client()
                self.assertEqual(c.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
                c.sock.sendall(send)
                if name == "cut":
                    c.sock.shutdown(socket.SHUT_WR)
                started = time.monotonic()
                self.assertTrue(c.closed())
                self.assertLess(time.monotonic() - started, 5)
        server.wait_for_stderr(b"timed out")
        # A forged record after the handshake: the library's reason, not a socket error number.
        c = self.client()
        self.assertEqual(c.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
        c.start_tls()
        raw = socket.socket(fileno=os.dup(c.sock.fileno()))
        self.addCleanup(raw.close)
        raw.sendall(b"\x17\x03\x03\x00\x20" + bytes(range(32)))
        self.assertTrue(c.closed())
        err = server.wait_for_stderr(b"TLS receive failed: ")
        self.assertRegex(err, rb"TLS receive failed: [a-z][^\n]+\n")
        self.assertNotIn(b"recv() failed", err)
        # The server goes on serving.
        c = self.client()
        self.assertEqual(c.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")


if __name__ == "__main__":
    unittest.main()
