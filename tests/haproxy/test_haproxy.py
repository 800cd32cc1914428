"""HAProxy (tcp mode, send-proxy-v2, a POP3 health check) in front of three
servers on one store: 200 sessions of stock clients (poplib, curl) over many
mailboxes, some mailboxes hit by two clients at once, one server killed with
SIGKILL in the middle of the run. Afterwards every message that no client
deleted is still in the store, every deleted one was retrieved whole by the
client that deleted it, no mailbox had two sessions at once, and every
session was served by one server that saw the client's own address. Then
POP3S through HAProxy (TLS passed through, the PROXY header in front of it):
whatever HAProxy sends with the header, every handshake completes and every
message arrives whole.

HAPROXY names the binary (default: haproxy on PATH); POP3SERVER the server."""

import concurrent.futures
import os
import poplib
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from balanced_load import KILL_AFTER, BalancedLoad, HaproxyCase, message_bytes  # noqa: E402
from pop3fixture import ServerProcess, free_port  # noqa: E402


class HaproxyStage(BalancedLoad):

    def setUp(self):
        super().setUp()
        self.start_balanced([self.store.path] * 3)

    def test_sessions_through_haproxy_with_a_server_killed(self):
        records, elapsed = self.run_load({KILL_AFTER: lambda: self.kill_server(1)})
        self.check_load(records, elapsed)


POP3S_CFG = """global
    maxconn 200

defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s

frontend pop3s
    bind 127.0.0.1:{front}
    default_backend pop3s

backend pop3s
    server s1 127.0.0.1:{port} send-proxy-v2
"""
POP3S_SESSIONS = 40


class SourcePOP3SSL(poplib.POP3_SSL):
    """poplib over TLS from a source address of its own, verifying the server."""

    def __init__(self, host, port, source, context, timeout):
        self._source = source
        super().__init__(host, port, context=context, timeout=timeout)

    def _create_socket(self, timeout):
        raw = socket.create_connection((self.host, self.port), timeout, source_address=(self._source, 0))
        return self.context.wrap_socket(raw, server_hostname=self.host)


class HaproxyPop3s(HaproxyCase):

    def setUp(self):
        super().setUp()
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run(["sh", os.path.join(here, "..", "platform", "make_tls_certs.sh"), self.workdir], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.originals = {}
        for b in range(POP3S_SESSIONS):  # a mailbox a session: no session meets another's lock
            box = "tls%d" % b
            self.originals[box] = {"m01": message_bytes(box, 1), "m02": message_bytes(box, 2)}
            self.store.add_mailbox(box, password=b"pw%d\n" % b, messages=self.originals[box])
        self.store.write_conf(echo=0)
        tls_port = free_port()
        self.store.write_settings(proxy_trusted_networks="127.0.0.1", pop3s_port=tls_port,
                                  tls_certificate=os.path.join(self.workdir, "server.pem"),
                                  tls_private_key=os.path.join(self.workdir, "server.key"))
        self.server = ServerProcess(self.store.path, console=b"start\n")
        self.addCleanup(self.server.kill)
        self.server.wait_listening(tls_port)
        self.front = free_port()
        self.start_haproxy(POP3S_CFG.format(front=self.front, port=tls_port))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.front), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.fail("HAProxy never listened")
                time.sleep(0.05)

    def test_pop3s_sessions_through_haproxy(self):
        context = ssl.create_default_context(cafile=os.path.join(self.workdir, "ca.pem"))
        failures, sources = [], []

        def session(i):
            box, source = "tls%d" % i, "127.0.2.%d" % (i + 2)
            sources.append(source)
            try:
                if i % 2:
                    got = subprocess.run(["curl", "-s", "--max-time", "20", "--interface", source,
                                          "--cacert", os.path.join(self.workdir, "ca.pem"),
                                          "-u", "%s:pw%d" % (box, i), "pop3s://127.0.0.1:%d/2" % self.front],
                                         stdout=subprocess.PIPE, timeout=30).stdout
                else:
                    pop = SourcePOP3SSL("127.0.0.1", self.front, source, context, 20)
                    pop.user(box)
                    pop.pass_("pw%d" % i)
                    got = b"".join(line + b"\r\n" for line in pop.retr(2)[1])
                    pop.quit()
                if got != self.originals[box]["m02"]:
                    failures.append((i, box, got[:80]))
            except (OSError, poplib.error_proto, ssl.SSLError, subprocess.TimeoutExpired) as e:
                failures.append((i, box, repr(e)))

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(session, range(POP3S_SESSIONS)))
        self.assertEqual(failures, [], self.server.output())
        out = self.server.stdout()
        self.assertEqual(out.count(b"TLS started: "), POP3S_SESSIONS)
        for source in sources:
            self.assertIn(b"from IP address: %s port: " % source.encode(), out)

if __name__ == "__main__":
    unittest.main()
