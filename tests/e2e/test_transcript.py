"""The transcript, pop3_report.txt: private to the server's user, written in
whole lines however many sessions write at once, on disk before the process
ends by a signal, flushed while a session waits, never holding a session up
when its writes stall (what its queue dropped counted in the file), and
bounded in size with one older generation kept; kept as the older generation at the next start, never
touched by a run that does not serve, off with transcript = off, and named by
transcript_file."""

import os
import re
import signal
import stat
import threading
import time
import unittest

from pop3fixture import free_port, skip_under_wine, INVALID
from test_console import ConsoleTestCase
from test_metrics import http_get, samples

GREETING = b"+OK POP3 test.example is ready\r\n"
BYE = b"+OK terminating connection\r\n"
REPORT = "pop3_report.txt"
OLD_REPORT = "pop3_report.old.txt"

# Every line of the file as stored: a tag, the line as sent or received, and
# its LF written as CR LF.
FILE_LINE = re.compile(rb"(?:S: NOOP s(\d+) n(\d+) (p*)|S: QUIT|S: PASS |R: -ERR invalid command|"
                       rb"R: -ERR invalid password|R: \+OK POP3 test\.example is ready|"
                       rb"R: \+OK terminating connection)\r\r")


def noop_line(session, number):
    """A line of its own for each session and number, whose length a cut would change."""
    return b"NOOP s%d n%d %s\r\n" % (session, number, b"p" * ((session * 7 + number * 13) % 61))


def stored(line):
    return line.replace(b"\n", b"\r\n")


class TranscriptCase(ConsoleTestCase):

    def serve(self, env=None, **settings):
        self.store.write_settings(**settings)
        self.store.write_conf(domain="test.example", echo=0)
        return self.start_server(env=env)

    def parse(self, data):
        """The numbers of each session's NOOP lines in file order; fails on any
        line that is not whole."""
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        numbers = {}
        for line in data.split(b"\n")[:-1]:
            match = FILE_LINE.fullmatch(line)
            self.assertIsNotNone(match, "a line that is not whole: %r" % line[:200])
            if match.group(1) is not None:
                session, number = int(match.group(1)), int(match.group(2))
                self.assertEqual(len(match.group(3)), (session * 7 + number * 13) % 61, line)
                numbers.setdefault(session, []).append(number)
        return numbers

    def converse(self, client, session, numbers):
        client.send(b"".join(noop_line(session, n) for n in numbers))
        for _ in numbers:
            self.assertEqual(client.read_line(), INVALID)

    def dialogue(self, session, name=REPORT):
        """One whole session of three NOOP lines, over once the server says so
        and, unless name is None, once its end is in that transcript file."""
        ended = self.server.stdout().count(b"The mail transaction successfully completed.\n")
        client = self.connect()
        self.converse(client, session, range(3))
        self.assertEqual(client.command(b"QUIT\r\n"), BYE)
        client.assert_closed()
        self.server.wait_for_stdout(
            lambda out: out.count(b"The mail transaction successfully completed.\n") > ended)
        if name is not None:
            self.wait_until(lambda: (self.store.read_file(name) or b"").endswith(stored(b"R: " + BYE)),
                            message="the session's end in %s" % name)


@skip_under_wine("Windows gives files no POSIX mode")
class Privacy(TranscriptCase):

    def test_transcript_is_private_also_when_an_open_one_was_there(self):
        for earlier in (None, 0o644):
            with self.subTest(earlier=earlier):
                path = self.store.abspath(REPORT)
                if earlier is not None:
                    self.store.write_file(REPORT, b"left by an earlier run\r\n")
                    os.chmod(path, earlier)
                server = self.serve()
                client = self.connect()
                self.assertEqual(client.command(b"QUIT\r\n"), BYE)
                client.assert_closed()
                self.wait_until(lambda: self.store.transcript().endswith(stored(b"R: " + BYE)))
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                if earlier is not None:  # it became the older generation, private as well
                    self.assertEqual(self.store.read_file(OLD_REPORT), b"left by an earlier run\r\n")
                    self.assertEqual(stat.S_IMODE(os.stat(self.store.abspath(OLD_REPORT)).st_mode), 0o600)
                server.kill()
                os.remove(path)


@skip_under_wine("Wine makes no symbolic links and no FIFOs")
class NoLinkNoFifo(TranscriptCase):

    def test_a_link_or_a_fifo_in_its_place_is_never_written_through(self):
        outside = os.path.join(self.store.path, "..", os.path.basename(self.store.path) + "-outside")
        with open(outside, "wb") as f:
            f.write(b"keep me\n")
        os.chmod(outside, 0o644)
        self.addCleanup(os.remove, outside)
        os.symlink(outside, self.store.abspath(REPORT))
        self.serve()
        client = self.connect()
        self.assertEqual(client.command(b"QUIT\r\n"), BYE)
        self.server.wait_for_stdout(b"The mail transaction successfully completed.\n")
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"keep me\n")
        self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o644)  # not made private either
        # Nor renamed at the start: the link stays where it is.
        self.assertTrue(os.path.islink(self.store.abspath(REPORT)))
        self.assertFalse(self.store.exists(OLD_REPORT))
        self.server.kill()
        os.remove(self.store.abspath(REPORT))
        os.mkfifo(self.store.abspath(REPORT))
        self.serve()
        client = self.connect()  # served, though nothing can take its transcript
        self.assertEqual(client.command(b"QUIT\r\n"), BYE)
        self.server.wait_for_stdout(b"The mail transaction successfully completed.\n")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.store.abspath(REPORT)).st_mode))
        self.assertFalse(self.store.exists(OLD_REPORT))


class WholeLines(TranscriptCase):

    def test_fifty_sessions_at_once_write_whole_lines_in_order(self):
        sessions, rounds, per_round = 50, 8, 25
        # Written out often, so that the sessions' writes interleave.
        self.serve(transcript_flush_ms=10)
        clients = [self.connect() for _ in range(sessions)]
        errors = []

        def talk(session):
            try:
                for r in range(rounds):
                    self.converse(clients[session], session, range(r * per_round, (r + 1) * per_round))
                    time.sleep(0.015)
                self.assertEqual(clients[session].command(b"QUIT\r\n"), BYE)
                clients[session].assert_closed()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append((session, e))

        threads = [threading.Thread(target=talk, args=(s,)) for s in range(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        want = stored(b"R: " + BYE)
        self.wait_until(lambda: self.store.transcript().count(want) == sessions, message="every session's end")
        transcript = self.store.transcript()
        numbers = self.parse(transcript)
        # The sessions' writes did interleave: many runs of one session's lines.
        order = [int(m) for m in re.findall(rb"S: NOOP s(\d+) ", transcript)]
        runs = 1 + sum(1 for a, b in zip(order, order[1:]) if a != b)
        self.assertGreater(runs, 4 * sessions)
        self.assertEqual(sorted(numbers), list(range(sessions)))
        for session, seen in numbers.items():
            self.assertEqual(seen, list(range(rounds * per_round)), "session %d" % session)
        self.assertEqual(transcript.count(stored(b"R: " + INVALID)), sessions * rounds * per_round)
        self.assertEqual(transcript.count(stored(b"R: " + GREETING)), sessions)


@skip_under_wine("signals are POSIX's")
class WrittenBeforeTheEnd(TranscriptCase):

    def test_every_line_received_before_a_signal_is_in_the_file(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                # Nothing would reach the file by the flush time within the test.
                server = self.serve(transcript_flush_ms=60000)
                clients = [self.connect() for _ in range(3)]
                for session, client in enumerate(clients):
                    self.converse(client, session, range(20))
                    self.assertEqual(client.command(b"PASS wrong\r\n"), b"-ERR invalid password\r\n")
                self.assertNotIn(b"S: NOOP", self.store.transcript())
                os.kill(server.pid, signum)
                # It ends by the signal, once everything is written.
                self.assertEqual(server.wait_exit(), -signum)
                transcript = self.store.transcript()
                self.assertEqual(self.parse(transcript), {s: list(range(20)) for s in range(3)})
                self.assertEqual(transcript.count(b"S: PASS \r\r\nR: -ERR invalid password\r\r\n"), 3)
                self.assertEqual(transcript.count(stored(b"R: " + GREETING)), 3)
                for client in clients:
                    client.close()


@skip_under_wine("signals are POSIX's")
class SlowFileSystem(TranscriptCase):
    """Every round of the transcript's writer stalls before it writes (a setting
    of the writer for tests), as on a file system that keeps writes waiting."""

    STALL_S = 3.0

    def test_sessions_end_while_writes_stall_and_what_was_queued_is_written_at_exit(self):
        line = b"x" * 998 + b"\r\n"
        message = line * (12 << 10)  # 12 MiB: three retrievals pass the writer's queue
        self.store.add_mailbox("alice", password=b"secret\n", messages={"m1": message})
        env = dict(os.environ, POP3_TEST_TRANSCRIPT_STALL_MS=str(int(self.STALL_S * 1000)))
        metrics_port = free_port()
        server = self.serve(env=env, metrics_port=metrics_port)
        started = time.monotonic()
        sessions, noops = 20, 5
        for session in range(sessions):  # the first one's end begins the writer's stalled round
            client = self.connect()
            self.converse(client, session, range(noops))
            self.assertEqual(client.command(b"QUIT\r\n"), BYE)
            client.assert_closed()
        client = self.connect()
        self.assertTrue(client.command(b"USER alice\r\n").startswith(b"+OK"))
        self.assertTrue(client.command(b"PASS secret\r\n").startswith(b"+OK"))
        retrievals = 3
        for _ in range(retrievals):
            client.send(b"RETR 1\r\n")
            self.assertEqual(client.read_line(), b"+OK %d octets\r\n" % len(message))
            self.assertEqual(client.read_exact(len(message) + 3), message + b".\r\n")
        self.assertTrue(client.command(b"QUIT\r\n").startswith(b"+OK"))
        client.assert_closed()
        server.wait_for_stdout(
            lambda out: out.count(b"The mail transaction successfully completed.\n") == sessions + 1)
        # None of them waited for the file system.
        self.assertLess(time.monotonic() - started, self.STALL_S)
        counted = samples(http_get(metrics_port)[2])["pop3server_transcript_dropped_lines_total"]
        os.kill(server.pid, signal.SIGTERM)  # while the writer still waits
        self.assertEqual(server.wait_exit(timeout=30), -signal.SIGTERM)
        transcript = self.store.transcript()
        notices = re.findall(rb"\[(\d+) lines not written\]\r\n", transcript)
        self.assertEqual(len(notices), 1, notices)
        dropped = int(notices[0])
        self.assertGreater(dropped, 0)
        self.assertEqual(counted, dropped)  # every session had handed its lines over before the scrape
        # Every line is in the file or counted: what was queued was all written.
        per_session = 1 + 2 * noops + 2  # the greeting, the NOOPs and replies, QUIT and its reply
        retrieval = 1 + 4 + retrievals * (2 + message.count(b"\n") + 1) + 2
        self.assertEqual(transcript.count(b"\n") - 1 + dropped, sessions * per_session + retrieval)
        # The short sessions came first; their lines are whole and in order.
        numbers = self.parse(transcript.split(b"S: USER alice")[0])
        self.assertEqual(numbers, {s: list(range(noops)) for s in range(sessions)})


class FlushWhileWaiting(TranscriptCase):

    def test_a_line_reaches_the_file_within_the_flush_time(self):
        entry = stored(b"S: " + noop_line(0, 0) + b"R: " + INVALID)
        for flush_ms, absent_until, present_by in ((100, 0, 1.0), (2000, 0.7, 4.0)):
            with self.subTest(flush_ms=flush_ms):
                server = self.serve(transcript_flush_ms=flush_ms)
                client = self.connect()
                self.converse(client, 0, [0])
                sent = time.monotonic()
                if absent_until:
                    time.sleep(absent_until)
                    self.assertNotIn(entry, self.store.transcript())
                self.wait_until(lambda: entry in self.store.transcript(), timeout=present_by,
                                message="the line in the file within %d ms" % flush_ms)
                self.assertLess(time.monotonic() - sent, present_by)
                server.kill()


class SizeBound(TranscriptCase):

    def test_the_file_stays_within_its_bound_and_one_older_file_is_kept(self):
        bound = 65536
        self.serve(transcript_max_bytes=bound, transcript_flush_ms=10)
        path = self.store.abspath(REPORT)
        largest = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    largest[0] = max(largest[0], os.stat(path).st_size)
                except FileNotFoundError:
                    pass
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            client = self.connect()
            # About 5 KB of transcript per round, 300 KB in all: several files' worth.
            rounds, per_round = 60, 40
            for r in range(rounds):
                self.converse(client, 0, range(r * per_round, (r + 1) * per_round))
                time.sleep(0.02)
            self.assertEqual(client.command(b"QUIT\r\n"), BYE)
            client.assert_closed()
            self.wait_until(lambda: self.store.transcript().endswith(stored(b"R: " + BYE)))
        finally:
            done.set()
            watcher.join()
        current, older = self.store.transcript(), self.store.read_file(OLD_REPORT)
        self.assertIsNotNone(older, "no %s" % OLD_REPORT)
        self.assertLessEqual(largest[0], bound)
        self.assertLessEqual(len(current), bound)
        self.assertLessEqual(len(older), bound)
        # The older file was full when the newer one began; together they hold
        # the latest lines whole and in order, up to the very last.
        self.assertGreater(len(older), bound // 2)
        numbers = self.parse(older).get(0, []) + self.parse(current).get(0, [])
        last = rounds * per_round - 1
        self.assertEqual(numbers, list(range(last - len(numbers) + 1, last + 1)))


class Generations(TranscriptCase):

    def test_each_start_keeps_the_run_before_as_the_older_generation(self):
        for name, old in ((REPORT, OLD_REPORT), ("other.txt", "other.old.txt")):
            with self.subTest(transcript_file=name):
                self.store.write_file(name, b"the run before\r\n")
                for run in (1, 2):
                    server = self.serve(transcript_file=name)
                    self.dialogue(run, name)
                    server.kill()
                    self.assertEqual(self.parse(self.store.read_file(name)), {run: [0, 1, 2]})
                older = self.store.read_file(old)
                self.assertEqual(self.parse(older), {1: [0, 1, 2]})
                self.assertEqual(older.count(stored(b"R: " + GREETING)), 1)
                if name != REPORT:
                    self.assertFalse(self.store.exists(REPORT))
                    self.assertFalse(self.store.exists(OLD_REPORT))
                os.remove(self.store.abspath(name))
                os.remove(self.store.abspath(old))

    def test_a_run_that_does_not_serve_leaves_the_transcript_alone(self):
        # Beside a server that is serving, as an operator's console would be.
        self.serve()
        self.dialogue(0)
        path = self.store.abspath(REPORT)
        before = os.stat(path)
        contents = self.store.transcript()
        time.sleep(0.05)  # a later write would show in the modification time
        status, _ = self.run_console(b"list\nexit\n")
        self.assertEqual(status, 0)
        after = os.stat(path)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.store.transcript(), contents)
        self.assertFalse(self.store.exists(OLD_REPORT))
        self.server.kill()
        # Where there is none, none is made.
        os.remove(path)
        for script in (b"list\nexit\n", b"list\n"):
            status, _ = self.run_console(script)
            self.assertEqual(status, 0)
            self.assertFalse(self.store.exists(REPORT))
            self.assertFalse(self.store.exists(OLD_REPORT))

    def test_transcript_off_writes_nothing(self):
        for existing in (None, b"the run before\r\n"):
            with self.subTest(existing=existing):
                if existing is not None:
                    self.store.write_file(REPORT, existing)
                server = self.serve(transcript="off")
                self.dialogue(0, None)
                self.assertEqual(self.store.read_file(REPORT), existing)
                self.assertFalse(self.store.exists(OLD_REPORT))
                server.kill()

    def test_a_transcript_file_outside_the_store_or_of_its_own_files_is_refused(self):
        self.store.write_conf()
        names = [b"../x.txt", b"a/b.txt", b"..", b".", b"settings.inf", b"conf.inf", b"password.inf"]
        status, out = self.run_console(b"".join(b"set transcript_file %s\n" % n for n in names) + b"exit\n")
        self.assertEqual(status, 0)
        for name in names:
            self.assertIn(b'transcript_file: "%s" is not a plain file name of the store.\n' % name, out)
        self.assertIn(b"transcript_file = pop3_report.txt (default)", self.run_console(b"settings\nexit\n")[1])


if __name__ == "__main__":
    unittest.main()
