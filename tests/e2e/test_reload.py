"""The end of a console whose start was refused (status 78), and SIGHUP, which
reads settings.inf again while the server runs: new connections get the new
values, sessions that run keep their own, and the process never ends by it."""

import os
import shutil
import signal
import socket
import time
import unittest

from pop3fixture import Pop3TestCase, ServerProcess, free_port, under_wine
from test_tls import LineClient, certificates, for_server

TOO_MANY = b"-ERR [SYS/TEMP] too many connections\r\n"
AUTOLOGOUT = b"-ERR autologout: idle for too long\r\n"
REFUSED_START_END = b"The server did not start; ending with status 78.\n"
NOT_RELOADED = b"Settings not reloaded: nothing changed.\n"
NOTHING_CHANGED = b"Settings reloaded: nothing changed.\n"


def reloaded(*names):
    return b"Settings reloaded: %s changed.\n" % b", ".join(names)


class RefusedStart(Pop3TestCase):

    def run_console(self, script):
        server = ServerProcess(self.store.path, console=script)
        self.servers.append(server)
        server.close_stdin()
        return server.wait_exit(), server.stdout()

    def test_input_that_ends_after_a_refused_start_ends_with_status_78(self):
        certs = certificates() if shutil.which("openssl") else None
        cases = [("a refused line", {"max_sessions": 0})]
        cases.append(("trusted networks that do not parse", {"proxy_trusted_networks": "10.0.0.1/8"}))
        if certs is not None:
            cases.append(("a key that does not load", {
                "tls_certificate": for_server(os.path.join(certs, "server.pem")),
                "tls_private_key": for_server(os.path.join(certs, "other.key"))}))
        for what, settings in cases:
            with self.subTest(what):
                self.store.write_conf()
                self.store.write_settings(**settings)
                status, out = self.run_console(b"start\n")
                self.assertEqual(status, 78, out)
                self.assertTrue(out.endswith(REFUSED_START_END), out)
                self.assertNotIn(b"Waiting for a client", out)

    def test_exit_after_a_refused_start_and_input_without_start_end_with_status_0(self):
        self.store.write_conf()
        self.store.write_settings(max_sessions=0)
        for script in (b"start\nexit\n", b"list\n", b""):
            with self.subTest(script=script):
                status, out = self.run_console(script)
                self.assertEqual(status, 0, out)
                self.assertNotIn(b"did not start", out)

    def test_a_refused_start_then_one_that_succeeds_serves(self):
        self.store.write_conf()
        self.store.write_settings(max_sessions=0)
        server = self.start_server(console=b"start\n", wait=False)
        server.wait_for_stdout(b"has refused lines.\n")
        self.store.write_settings()
        server.write_stdin(b"start\n")
        self.port = server.wait_listening(self.store.port)
        server.close_stdin()
        self.assertTrue(self.connect().greeting.startswith(b"+OK"))
        self.assertTrue(server.alive())


@unittest.skipIf(os.name == "nt" or under_wine(), "SIGHUP is a POSIX signal")
class Reload(Pop3TestCase):

    def serve(self, echo=0, **settings):
        self.store.write_conf(echo=echo)
        self.store.write_settings(**settings)
        self.store.add_mailbox("alice", b"secret\n", {"m1": b"Subject: x\r\n\r\nbody\r\n"})
        return self.start_server()

    def reload(self, expected, stream="stdout", **settings):
        """Writes settings.inf anew, sends SIGHUP and waits for the line."""
        self.store.write_settings(**settings)
        before = getattr(self.server, stream)().count(expected)
        os.kill(self.server.pid, signal.SIGHUP)
        wait = self.server.wait_for_stdout if stream == "stdout" else self.server.wait_for_stderr
        return wait(lambda out: out.count(expected) > before)

    def test_a_raised_limit_holds_for_new_connections(self):
        self.serve(max_sessions_per_address=1)
        first = self.connect()
        self.assertEqual(self.connect().greeting, TOO_MANY)
        self.reload(reloaded(b"max_sessions_per_address"), max_sessions_per_address=2)
        second = self.connect()
        self.assertTrue(second.greeting.startswith(b"+OK"))
        self.assertEqual(self.connect().greeting, TOO_MANY)
        for client in (first, second):
            self.assertEqual(client.command(b"NOOP\r\n"), b"-ERR invalid command\r\n")

    def test_a_running_session_keeps_its_own_timeout(self):
        self.serve(login_timeout_seconds=60)
        old = self.connect()
        self.reload(reloaded(b"login_timeout_seconds"), login_timeout_seconds=1)
        self.assertEqual(old.command(b"NOOP\r\n"), b"-ERR invalid command\r\n")
        new = self.connect()
        self.assertEqual(new.read_line(timeout=5), AUTOLOGOUT)
        new.assert_closed(timeout=5)
        # The old session has been idle longer than the new limit (and than the
        # transcript's flush, which wakes it up): its own 60 seconds still hold.
        time.sleep(1.5)
        self.assertEqual(old.command(b"USER alice\r\n"), b"+OK User alice exists\r\n")

    def test_a_file_with_refused_lines_changes_nothing(self):
        self.serve(max_sessions_per_address=1)
        self.connect()
        self.store.write_file("settings.inf", b"max_sessions_per_address = 2\nbogus = 1\nmax_messages = 0\n")
        os.kill(self.server.pid, signal.SIGHUP)
        out = self.server.wait_for_stdout(NOT_RELOADED)
        self.assertIn(b'settings.inf line 2: unknown setting "bogus".\n', out)
        self.assertIn(b"settings.inf line 3: 0 is out of range 1-1000000.\n", out)
        self.assertNotIn(b"Settings reloaded", out)
        self.assertEqual(self.connect().greeting, TOO_MANY)

    def test_trusted_networks_that_do_not_parse_change_nothing(self):
        self.serve(max_sessions_per_address=1)
        self.connect()
        self.store.write_settings(max_sessions_per_address=2, proxy_trusted_networks="10.0.0.1/8")
        os.kill(self.server.pid, signal.SIGHUP)
        out = self.server.wait_for_stdout(NOT_RELOADED)
        self.assertIn(b'proxy_trusted_networks: entry 1 "10.0.0.1/8"', out)
        self.assertEqual(self.connect().greeting, TOO_MANY)

    def lhlo_size(self, lmtp):
        lmtp.send(b"LHLO mta.example\r\n")
        while True:
            line = lmtp.read_line()
            if line.startswith(b"250 "):
                return line

    def test_listening_settings_keep_their_running_values(self):
        lmtp_port = free_port()
        self.serve(lmtp_port=lmtp_port, max_message_bytes=1000)
        old = self.connect(port=lmtp_port)
        other_port = free_port()
        out = self.reload(b"Settings that need a restart to change: listen_addresses, lmtp_port.\n",
                          lmtp_port=other_port, listen_addresses="127.0.0.2", max_message_bytes=2000)
        self.assertIn(reloaded(b"max_message_bytes"), out)
        new = self.connect(port=lmtp_port)
        self.assertTrue(new.greeting.startswith(b"220 "), new.greeting)
        self.assertEqual(self.lhlo_size(new), b"250 SIZE 2000\r\n")
        self.assertEqual(self.lhlo_size(old), b"250 SIZE 1000\r\n")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", other_port), timeout=2).close()

    def test_new_trusted_balancers_are_asked_for_their_header(self):
        self.serve(echo=1)
        old = self.connect()
        self.reload(reloaded(b"proxy_trusted_networks"), proxy_trusted_networks="127.0.0.1")
        new = self.connect(greeting=False)
        new.send(b"PROXY TCP4 192.0.2.7 127.0.0.1 5555 110\r\n")
        self.assertTrue(new.read_line().startswith(b"+OK"))
        self.server.wait_for_stdout(b"from IP address: 192.0.2.7 port: 5555")
        self.assertEqual(old.command(b"NOOP\r\n"), b"-ERR invalid command\r\n")

    def test_nothing_changed_twice_in_a_row_and_sessions_run_on(self):
        self.serve(autologout_seconds=900)
        idle = self.connect()
        busy = self.connect()
        self.assertTrue(busy.command(b"USER alice\r\n").startswith(b"+OK"))
        self.assertTrue(busy.command(b"PASS secret\r\n").startswith(b"+OK"))
        # Signals sent faster than a reload takes them may merge into one:
        # each waits for the reload before it.
        for _ in range(2):
            self.reload(NOTHING_CHANGED, autologout_seconds=900)
        self.reload(reloaded(b"autologout_seconds"), autologout_seconds=1000)
        stat = busy.command(b"STAT\r\n")
        self.assertTrue(stat.startswith(b"+OK 1 "), stat)
        self.assertEqual(idle.command(b"NOOP\r\n"), b"-ERR invalid command\r\n")
        self.assertTrue(self.connect().greeting.startswith(b"+OK"))
        self.assertTrue(self.server.alive())

    def test_sighup_at_the_console_before_start_is_ignored(self):
        self.store.write_conf()
        server = ServerProcess(self.store.path, console=b"")
        self.servers.append(server)
        server.wait_for_stdout(b"command: ")
        os.kill(server.pid, signal.SIGHUP)
        server.write_stdin(b"list\nexit\n")
        self.assertEqual(server.wait_exit(), 0)


@unittest.skipIf(os.name == "nt" or under_wine(), "SIGHUP is a POSIX signal")
@unittest.skipIf(shutil.which("openssl") is None, "the openssl command makes the test certificates")
class ReloadTls(Pop3TestCase):

    def tls_settings(self, certificate, key, **more):
        certs = certificates()
        return dict(tls_certificate=for_server(os.path.join(certs, certificate)),
                    tls_private_key=for_server(os.path.join(certs, key)), **more)

    def peer_subject(self):
        c = LineClient(self.port)
        try:
            c.line()
            self.assertEqual(c.command(b"STLS\r\n"), b"+OK Begin TLS negotiation\r\n")
            c.start_tls()
            return dict(item[0] for item in c.sock.getpeercert()["subject"])["commonName"]
        finally:
            c.sock.close()

    def reload(self, expected, settings, stream):
        self.store.write_settings(**settings)
        read = getattr(self.server, stream)
        before = read().count(expected)
        os.kill(self.server.pid, signal.SIGHUP)
        wait = self.server.wait_for_stdout if stream == "stdout" else self.server.wait_for_stderr
        wait(lambda out: out.count(expected) > before)

    def test_new_tls_files_serve_new_handshakes_and_a_pair_that_fails_keeps_the_old(self):
        self.store.write_conf()
        self.store.write_settings(**self.tls_settings("server.pem", "server.key"))
        self.start_server()
        self.assertEqual(self.peer_subject(), "localhost")
        self.reload(reloaded(b"tls_certificate, tls_private_key"),
                    self.tls_settings("renewed.pem", "renewed.key"), "stdout")
        self.assertEqual(self.peer_subject(), "renewed.localhost")
        self.reload(b"does not match", self.tls_settings("server.pem", "other.key", max_messages=20), "stderr")
        out = self.server.wait_for_stdout(reloaded(b"max_messages"))
        self.assertIn(b"tls_certificate, tls_private_key and tls_min_version keep their running values.\n", out)
        self.assertEqual(self.peer_subject(), "renewed.localhost")


if __name__ == "__main__":
    unittest.main()
