"""The program's arguments: --version and --help, the refusal of anything
else, and under Wine the Windows service: install, start through the service
manager, a POP3 dialogue with a stock client, stop, remove."""

import os
import poplib
import re
import shlex
import subprocess
import time
import unittest

from pop3fixture import (DEFAULT_TIMEOUT, WAITING_LINE, Pop3TestCase, server_command,
                         skip_under_wine, under_wine)

USAGE_ERROR = 2


def run_program(args, cwd=None, timeout=DEFAULT_TIMEOUT):
    """Runs the server with args to its end; returns (status, stdout, stderr)."""
    done = subprocess.run(server_command() + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


class VersionAndHelp(Pop3TestCase):

    def test_version_names_the_project_version(self):
        status, out, err = run_program(["--version"])
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rb"^pop3server \d+\.\d+\.\d+( \(git [0-9a-f]{7,}(-modified)?\))?\n$")
        self.assertEqual(err, b"")

    def test_help_shows_the_usage_and_touches_no_store(self):
        status, out, err = run_program(["--help"], cwd=self.store.path)
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith(b"Usage: pop3server\n"), out)
        for argument in (b"--version", b"--help", b"--service install STORE"):
            self.assertIn(argument, out)
        self.assertEqual(self.store.list_dir(), ["settings.inf"], "--help must not start the server")


class RefusedArguments(Pop3TestCase):

    # (arguments, what the refusal line must say)
    CASES = [
        (["--frobnicate"], b'unknown argument "--frobnicate"'),
        (["start"], b'unknown argument "start"'),
        (["-v"], b'unknown argument "-v"'),
        (["--version", "extra"], b'unexpected argument "extra"'),
        (["--help", "--version"], b'unexpected argument "--version"'),
        (["--service"], b"--service needs an action"),
        (["--service", "restart"], b'unknown --service action "restart"'),
        (["--service", "install"], b"need the store directory"),
        (["--service", "run"], b"need the store directory"),
        (["--service", "remove", "extra"], b'unexpected argument "extra"'),
    ]

    def test_each_refusal_is_one_clear_line_and_status_2(self):
        for args, says in self.CASES:
            with self.subTest(args=args):
                status, out, err = run_program(args, cwd=self.store.path)
                self.assertEqual(status, USAGE_ERROR, (out, err))
                self.assertEqual(out, b"")
                self.assertIn(says, err)
                self.assertTrue(err.startswith(b"pop3server: ") and err.count(b"\n") == 1, err)
                self.assertEqual(self.store.list_dir(), ["settings.inf"], "a refusal must not start the server")

    @skip_under_wine("--service is what the Windows build does")
    def test_service_is_refused_off_windows(self):
        for action in (["install", self.store.path], ["remove"], ["run", self.store.path]):
            with self.subTest(action=action[0]):
                status, out, err = run_program(["--service"] + action)
                self.assertEqual(status, USAGE_ERROR)
                self.assertEqual(err, b"pop3server: --service is for Windows; on this system run the "
                                      b"server as a systemd service (systemctl enable --now pop3server)\n")

    @unittest.skipUnless(under_wine(), "the Windows service")
    def test_service_store_must_exist(self):
        missing = self.store.server_path() + "\\no-such-store"
        for action in ("install", "run"):
            with self.subTest(action=action):
                status, _, err = run_program(["--service", action, missing])
                self.assertEqual(status, USAGE_ERROR)
                self.assertIn(b'the store directory "%s" does not exist' % missing.encode(), err)

    @unittest.skipUnless(under_wine(), "the Windows service")
    def test_service_run_at_a_console_says_what_it_is_for(self):
        # Wine's dispatcher waits 10 s for a service manager before it gives up.
        status, _, err = run_program(["--service", "run", self.store.server_path()], timeout=40)
        self.assertEqual(status, USAGE_ERROR)
        self.assertIn(b"--service run is what the service manager starts", err)


ERROR_SERVICE_SPECIFIC_ERROR = 1066


def wine_tool(name, *args):
    """Runs a Wine program (sc.exe, reg.exe) with the loader the server runs under."""
    loader = shlex.split(os.environ["POP3SERVER_CMD"])[0]
    return subprocess.run([loader, name] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)


def service_state():
    """The service's STATE word and WIN32_EXIT_CODE, or None when it is unknown."""
    done = wine_tool("sc.exe", "query", "pop3server")
    state = re.search(rb"STATE\s+:\s+\d+\s+(\w+)", done.stdout)
    code = re.search(rb"WIN32_EXIT_CODE\s+:\s+(\d+)", done.stdout)
    return (state.group(1), int(code.group(1))) if state and code else None


@unittest.skipUnless(under_wine(), "the Windows service under Wine's service manager")
class WindowsService(Pop3TestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: run_program(["--service", "remove"]))

    def wait_for(self, predicate, what):
        self.wait_until(predicate, message=what)

    def log(self):
        return self.store.read_file("pop3server.log") or b""

    def test_install_start_dialogue_stop_remove(self):
        port = self.store.write_conf(domain="svc.example")
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": b"Subject: s\n\nbody\n"})

        status, out, err = run_program(["--service", "install", self.store.server_path()])
        self.assertEqual(status, 0, err)
        self.assertIn(b"is installed", out)
        key = "HKLM\\System\\CurrentControlSet\\Services\\pop3server"
        image = wine_tool("reg.exe", "query", key, "/v", "ImagePath")
        self.assertIn(b'--service run "%s"' % self.store.server_path().encode(), image.stdout)

        self.assertEqual(wine_tool("sc.exe", "start", "pop3server").returncode, 0)
        self.wait_for(lambda: WAITING_LINE in self.log(), "the service listens")
        self.assertEqual(service_state(), (b"RUNNING", 0))

        mail = poplib.POP3("127.0.0.1", port, timeout=DEFAULT_TIMEOUT)
        self.assertEqual(mail.getwelcome(), b"+OK POP3 svc.example is ready")
        mail.user("alice")
        mail.pass_("secret")
        self.assertEqual(mail.retr(1)[1], [b"Subject: s", b"", b"body"])
        mail.quit()
        self.wait_for(lambda: b"The mail transaction successfully completed." in self.log(),
                      "the session ends")

        self.assertEqual(wine_tool("sc.exe", "stop", "pop3server").returncode, 0)
        self.wait_for(lambda: service_state() == (b"STOPPED", 0), "the service stops with code 0")
        self.assertTrue(self.log().endswith(b"The service is stopped.\n"), self.log())
        self.assertIn(b"S: USER alice", self.store.settled_transcript(lambda t: b"S: USER alice" in t))

        status, out, err = run_program(["--service", "remove"])
        self.assertEqual(status, 0, err)
        self.assertEqual(wine_tool("reg.exe", "query", key).returncode, 1)
        self.assertIsNone(service_state())


    @unittest.skipUnless(os.environ.get("POP3_SERVICE_CONTROL"), "needs the stage's service_control.exe")
    def test_paramchange_reads_settings_inf_again(self):
        self.store.write_conf()
        self.store.write_file("settings.inf", b"max_sessions_per_address = 5\n")
        self.assertEqual(run_program(["--service", "install", self.store.server_path()])[0], 0)
        self.assertEqual(wine_tool("sc.exe", "start", "pop3server").returncode, 0)
        self.wait_for(lambda: WAITING_LINE in self.log(), "the service listens")
        self.store.write_file("settings.inf", b"max_sessions_per_address = 7\n")
        self.assertEqual(wine_tool(os.environ["POP3_SERVICE_CONTROL"], "pop3server", "paramchange").returncode, 0)
        self.wait_for(lambda: b"Settings reloaded: max_sessions_per_address changed." in self.log(),
                      "the reload's line")
        self.assertEqual(service_state(), (b"RUNNING", 0))
        self.assertEqual(wine_tool("sc.exe", "stop", "pop3server").returncode, 0)
        self.wait_for(lambda: service_state() == (b"STOPPED", 0), "the service stops with code 0")

    def test_the_server_ending_itself_shows_as_stopped_with_its_code(self):
        # An address of no interface here: the server's start ends the process.
        self.store.write_conf(ip="192.0.2.1")
        self.assertEqual(run_program(["--service", "install", self.store.server_path()])[0], 0)
        self.assertEqual(wine_tool("sc.exe", "start", "pop3server").returncode, 0)
        self.wait_for(lambda: service_state() == (b"STOPPED", ERROR_SERVICE_SPECIFIC_ERROR),
                      "the service stops with the server's own code")
        self.assertIn(b"bind() failed with error", self.log())

if __name__ == "__main__":
    unittest.main()
