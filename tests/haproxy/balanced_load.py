"""Three servers on one store behind HAProxy (tcp mode, send-proxy-v2, a POP3
health check), and a load of 200 sessions of stock clients (poplib, curl) over
many mailboxes, some mailboxes hit by two clients at once, with events (a
server killed, ...) at given points of the run. Afterwards every message that
no client deleted is still in the store, every deleted one was retrieved whole
by the client that deleted it, no mailbox had two sessions at once, and every
session was served by one server that saw the client's own address.

Used by the HAProxy stage (a store on local disk) and the GlusterFS stage (one
store on a replicated volume, each server on a mount of its own)."""

import concurrent.futures
import os
import poplib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from pop3fixture import MailStore, ServerProcess, free_port  # noqa: E402

MAILBOXES = 80
MESSAGES = 6
SESSIONS = 200
PAIRS = 20  # of the sessions, this many pairs start on one mailbox at the same moment
KILL_AFTER = 80  # sessions finished before one server is killed

HAPROXY_CFG = """global
    log stdout format raw local0
    stats socket {stats} level admin
    maxconn 2000

defaults
    mode tcp
    log global
    option tcplog
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch 1

frontend pop3
    bind 127.0.0.1:{front}
    default_backend pop3servers

backend pop3servers
    balance roundrobin
    option tcp-check
    tcp-check expect string +OK
{servers}
"""
SERVER_LINE = "    server s{n} 127.0.0.1:{port} send-proxy-v2 check inter 200 fall 2 rise 1\n"


def message_bytes(box, number):
    return (b"From: test@example.org\r\nSubject: %s message %d\r\n\r\n" % (box.encode(), number)
            + b"line %d of %s\r\n" % (number, box.encode()) * (number * 40))


class SourcePOP3(poplib.POP3):
    """poplib from a source address of its own, as HAProxy's PROXY header then shows it."""

    def __init__(self, host, port, source, timeout):
        self._source = source
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self._source, 0))


class Record:
    def __init__(self, box, client, source):
        self.box, self.client, self.source = box, client, source
        self.port = None
        self.outcome = "failed"   # ok, locked, failed (cut off, refused, ...)
        # (PASS +OK received, QUIT sent): inside the time the server held the
        # mailbox, which takes it before that reply and frees it after QUIT.
        self.held = None
        self.retrieved = {}       # unique-id -> bytes
        self.deleted = []         # unique-ids deleted and confirmed by QUIT +OK
        self.attempted = []       # unique-ids marked, QUIT not confirmed
        self.error = None


class HaproxyCase(unittest.TestCase):
    """A store, a scratch folder and HAProxy started on a configuration of the test's."""

    def setUp(self):
        self.haproxy_bin = os.environ.get("HAPROXY") or shutil.which("haproxy") or "/usr/sbin/haproxy"
        if not os.path.exists(self.haproxy_bin):
            self.fail("haproxy is not installed (scripts/test.d/haproxy.sh installs it)")
        self.store = self.make_store()
        self.addCleanup(self.store.remove)
        self.workdir = tempfile.mkdtemp(prefix="pop3-haproxy-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def make_store(self):
        return MailStore()

    def start_haproxy(self, config):
        cfg = os.path.join(self.workdir, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(config)
        self.haproxy = subprocess.Popen([self.haproxy_bin, "-db", "-f", cfg], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop_haproxy)

    def stop_haproxy(self):
        if self.haproxy.poll() is None:
            os.killpg(self.haproxy.pid, signal.SIGKILL)
        self.haproxy.wait(5)
        self.haproxy.stdout.close()


class BalancedLoad(HaproxyCase):
    """The mailboxes of the load, three servers and HAProxy in front of them."""

    SESSION_HOLD = 0.05  # a session waits up to this long (seconds) before its QUIT

    def start_balanced(self, store_paths, console_extra=(b"", b"", b"")):
        """One server in each of store_paths (three names of one store), each
        with a transcript of its own and console_extra before its start."""
        self.originals = {}
        for b in range(MAILBOXES):
            box = "box%02d" % b
            messages = {"m%02d" % n: message_bytes(box, n) for n in range(1, MESSAGES + 1)}
            self.store.add_mailbox(box, password=b"pw%02d\n" % b, messages=messages)
            self.originals[box] = messages
        self.store.write_conf(echo=0)
        self.store.write_settings(proxy_trusted_networks="127.0.0.1")
        self.servers, self.ports = [], []
        for n, path in enumerate(store_paths):
            port = free_port()
            # Servers on one store each write a transcript of their own.
            console = b"chport %d\nset transcript_file s%d.txt\n%sstart\n" % (port, n + 1, console_extra[n])
            server = ServerProcess(path, console=console)
            self.addCleanup(server.kill)
            server.wait_listening(port)
            self.servers.append(server)
            self.ports.append(port)
        self.front = free_port()
        self.stats = os.path.join(self.workdir, "stats.sock")
        self.start_haproxy(HAPROXY_CFG.format(stats=self.stats, front=self.front, servers="".join(
            SERVER_LINE.format(n=i + 1, port=p) for i, p in enumerate(self.ports))))
        self.wait_for_checks()

    def show_stat(self):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.stats)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.decode()

    def wait_for_checks(self):
        """Every server passed its POP3 check (L7OK), not merely UP before its first check."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                lines = self.show_stat().splitlines()
            except OSError:
                time.sleep(0.1)
                continue
            header = lines[0].lstrip("# ").split(",")
            rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
            checks = [r.get("check_status") for r in rows if r.get("svname", "").startswith("s")]
            if len(checks) == 3 and all(c == "L7OK" for c in checks):
                return
            time.sleep(0.1)
        self.fail("HAProxy's checks never passed:\n" + "\n".join(s.output() for s in self.servers))

    def kill_server(self, index):
        os.killpg(self.servers[index].pid, signal.SIGKILL)

    # one session ------------------------------------------------------------
    def poplib_session(self, record, password, start_together=None):
        if start_together is not None:
            start_together.wait()
        try:
            pop = SourcePOP3("127.0.0.1", self.front, record.source, 20)
        except (OSError, poplib.error_proto) as e:  # no greeting: the killed server's connection
            record.error = "connect: %r" % e
            return
        record.port = pop.sock.getsockname()[1]
        try:
            try:
                # USER already says so when the mailbox is held, PASS when it was taken meanwhile.
                pop.user(record.box)
                pop.pass_(password)
            except poplib.error_proto as e:
                # poplib gives a reply as bytes, its own "-ERR EOF" as text.
                reply = e.args[0] if isinstance(e.args[0], bytes) else str(e.args[0]).encode()
                record.outcome = "locked" if b"locked" in reply else "failed"
                record.error = reply
                if record.outcome == "locked":
                    pop.quit()
                else:
                    pop.close()
                return
            logged_in = time.monotonic()
            ids = dict(line.decode().split(" ", 1) for line in pop.uidl()[1])
            chosen = random.sample(sorted(ids), min(2, len(ids)))
            for number in chosen:
                lines = pop.retr(int(number))[1]
                record.retrieved[ids[number]] = b"".join(line + b"\r\n" for line in lines)
            to_delete = chosen[:1] if random.random() < 0.6 else []
            for number in to_delete:
                pop.dele(int(number))
                record.attempted.append(ids[number])
            time.sleep(random.uniform(0, self.SESSION_HOLD))
            quit_sent = time.monotonic()
            pop.quit()
            record.held = (logged_in, quit_sent)
            record.deleted, record.attempted = record.attempted, []
            record.outcome = "ok"
        except (OSError, poplib.error_proto, EOFError) as e:
            record.error = repr(e)
            pop.close()

    def curl_session(self, record, password):
        url = "pop3://127.0.0.1:%d/1" % self.front
        try:
            result = subprocess.run(["curl", "-s", "--max-time", "20", "--interface", record.source,
                                     "-u", "%s:%s" % (record.box, password), url],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        except subprocess.TimeoutExpired:
            record.error = "curl timed out"
            return
        if result.returncode == 0:
            record.outcome = "ok"
            record.retrieved["first"] = result.stdout
        else:
            record.error = "curl exit %d" % result.returncode
            # curl reports a refused PASS (the mailbox locked) as a login failure
            if result.returncode == 67:
                record.outcome = "locked"

    # the run ------------------------------------------------------------------
    def run_load(self, events):
        """The 200 sessions; events maps a count of finished sessions to what
        happens then (once each). Returns (records, seconds)."""
        random.seed(18)
        records = []
        sources = iter("127.0.%d.%d" % (a, b) for a in range(1, 100) for b in range(2, 250))
        plan = []
        for i in range(SESSIONS - 2 * PAIRS):
            b = random.randrange(MAILBOXES)
            plan.append([("curl" if i % 5 == 0 else "poplib", b)])
        for _ in range(PAIRS):
            b = random.randrange(MAILBOXES)
            plan.insert(random.randrange(len(plan)), [("poplib", b), ("poplib", b)])
        done = [0]
        done_lock = threading.Lock()
        pending = dict(events)

        def run(job):
            barrier = threading.Barrier(len(job)) if len(job) > 1 else None
            threads = []
            for kind, b in job:
                record = Record("box%02d" % b, kind, next(sources))
                records.append(record)
                password = "pw%02d" % b
                target = self.curl_session if kind == "curl" else self.poplib_session
                args = (record, password) if kind == "curl" else (record, password, barrier)
                threads.append(threading.Thread(target=target, args=args))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            with done_lock:
                done[0] += 1
                event = pending.pop(done[0], None)
            if event is not None:
                event()

        began = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            list(pool.map(run, plan))
        elapsed = time.monotonic() - began
        self.assertEqual(pending, {}, "events that never came")
        return records, elapsed

    def check_load(self, records, elapsed, most_failed=16):
        self.check_store(records)
        self.check_exclusive(records)
        self.check_console_lines(records)
        ok = sum(r.outcome == "ok" for r in records)
        locked = sum(r.outcome == "locked" for r in records)
        failed = [r for r in records if r.outcome == "failed"]
        sys.stderr.write("\n%d sessions in %.1fs: %d ok, %d refused as locked, %d cut off or failed\n"
                         % (len(records), elapsed, ok, locked, len(failed)))
        # Only the sessions on the killed server may fail, a few at most.
        self.assertLessEqual(len(failed), most_failed, [(r.box, r.error) for r in failed])
        self.assertGreaterEqual(ok, SESSIONS // 2)

    def check_store(self, records):
        deleted = {}
        uncertain = set()
        for r in records:
            for uid in r.deleted:
                self.assertNotIn((r.box, uid), deleted, "deleted twice: %s %s" % (r.box, uid))
                deleted[(r.box, uid)] = r
                # Deleted only after it was retrieved whole.
                self.assertEqual(r.retrieved[uid], self.originals[r.box][uid])
            uncertain.update((r.box, uid) for uid in r.attempted)
            for uid, data in r.retrieved.items():
                if uid == "first":
                    self.assertIn(data, self.originals[r.box].values())
                else:
                    self.assertEqual(data, self.originals[r.box][uid], (r.box, uid))
        for box, messages in self.originals.items():
            # A listing, not a look-up of each name: a FUSE mount's kernel keeps
            # a name that another mount removed for a moment, its listing never.
            listed = set(self.store.list_dir(box))
            for uid in messages:
                present = uid in listed
                if (box, uid) in deleted:
                    self.assertFalse(present, "%s/%s deleted but still there" % (box, uid))
                elif (box, uid) not in uncertain:
                    self.assertTrue(present, "%s/%s lost without a delete" % (box, uid))

    def check_exclusive(self, records):
        by_box = {}
        for r in records:
            if r.held:
                by_box.setdefault(r.box, []).append(r.held)
        for box, spans in by_box.items():
            spans.sort()
            for (a_start, a_end), (b_start, b_end) in zip(spans, spans[1:]):
                self.assertLessEqual(a_end, b_start, "two sessions on %s at once" % box)
        self.assertTrue(any(r.outcome == "locked" for r in records),
                        "no pair of clients ever met on one mailbox: the run tests no lock")

    def check_console_lines(self, records):
        seen = {}
        for n, server in enumerate(self.servers):
            for address, port in re.findall(rb"from IP address: ([0-9.]+) port: (\d+)\n", server.stdout()):
                seen.setdefault((address.decode(), int(port)), []).append(n)
        for r in records:
            if r.port is None or r.outcome != "ok":
                continue
            self.assertEqual(len(seen.get((r.source, r.port), [])), 1,
                             "session of %s:%d not seen by exactly one server" % (r.source, r.port))
