#!/usr/bin/env python3
"""Load and endurance runs against the real server, over loopback only.

    held     N sessions logged in at the same time (one server thread each),
             held by several client processes, then every one ended by QUIT;
             every reply checked exactly; threads and descriptors back to the
             baseline; the server's PSS per idle logged-in session measured
             (and checked against --max-pss-kib). A logged-in session holds
             two of the server's descriptors (its connection and its
             mailbox's lock file), so the descriptor limit caps N.
    connected  the same with sessions that have not logged in (one
             descriptor each): as many as the descriptor limit allows.
    churn    M sessions one after another on several client threads
             (connect, USER, PASS, STAT, QUIT); afterwards the server's open
             descriptors (/proc/PID/fd) and working threads (/proc/PID/task,
             apart from the at most 4 the thread layer keeps waiting for the
             next connection and the console writer) are back at their
             starting counts.
    faults   clients that vanish (close without QUIT, also mid-RETR), reset
             (RST mid-RETR), stall mid-RETR (stop reading a large message) or
             send half a line, while well-behaved clients retrieve messages
             and check them byte for byte; afterwards every mailbox of a
             misbehaving client can be logged into again, and descriptors and
             threads are back at their starting counts.
    flood    bad clients (never reading a flood of pipelined commands,
             garbage bytes, half lines and slow drips, connecting and closing
             or resetting as fast as they can) beside good clients that each
             get every message byte for byte; afterwards descriptors and
             threads are back at their starting counts.
    exhaustion  a second server under an address-space limit that admits only
             a few session threads: the connection whose thread cannot start
             is closed at once after the error number line, the running
             sessions go on, and the server serves again once they end.

These are bounded runs, not timed tests: every wait has a generous deadline
and only correctness is judged. The server's console output is drained by the
fixture's reader threads.

    tests/stress/stress.py                 the short version (CI): 2,000 held
    tests/stress/stress.py --full          as many held and connected as the
                                           descriptor limit allows (20,000 asked),
                                           100,000 churned
    tests/stress/stress.py --held 100 --churn 1000 --fault-rounds 1 --exhaustion-as 0   (sanitizer builds)
    STRESS_DEADLINE=N   seconds any one wait may take (default 120)

POP3SERVER names the binary (as for the end-to-end tests).
"""

import argparse
import multiprocessing
import os
import random
import re
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from pop3fixture import MailStore, ServerProcess  # noqa: E402

PASSWORD = b"pw"
GREETING = b"+OK POP3 stress.example is ready\r\n"
INVALID = b"-ERR invalid command\r\n"
BYE = b"+OK POP3-server signing off (maildrop empty)\r\n"
SMALL = b"Subject: small\r\n\r\nhello\r\n"
# Threads that wait on a condition variable of their own and are no session:
# the at most 4 the thread layer keeps waiting for the next connection, and the
# console writer waiting for lines.
IDLE_THREADS = 4 + 1
DEADLINE = float(os.environ.get("STRESS_DEADLINE", "120"))


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# --------------------------------------------------------------------------
# A lean client: the churn runs many thousands of these.


class Client:
    def __init__(self, port, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Connects and replies get a generous deadline: only a dead or stuck
        # server comes near it.
        self.sock.settimeout(DEADLINE)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buf = bytearray()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        try:
            chunk = self.sock.recv(262144)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Failure("connection closed; unread: %r" % bytes(self.buf[:200]))
        self.buf += chunk

    def line(self):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                out = bytes(self.buf[:i + 1])
                del self.buf[:i + 1]
                return out
            self._more()

    def expect(self, want, what):
        got = self.line()
        if got != want:
            raise Failure("%s: got %r, want %r" % (what, got, want))

    def multiline(self):
        """The lines of a multi-line reply up to ".\\r\\n", un-stuffed and
        joined with CR LF as the client sees the message."""
        end = self.buf.find(b"\r\n.\r\n")
        while end < 0 and not self.buf.startswith(b".\r\n"):
            self._more()
            end = self.buf.find(b"\r\n.\r\n")
        if self.buf.startswith(b".\r\n"):
            del self.buf[:3]
            return b""
        text = bytes(self.buf[:end + 2])
        del self.buf[:end + 5]
        lines = text.split(b"\r\n")[:-1]
        return b"".join((l[1:] if l.startswith(b".") else l) + b"\r\n" for l in lines)

    def closed(self):
        """True once the server has ended the connection with nothing unread."""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return not self.buf
            if not chunk:
                return not self.buf
            self.buf += chunk

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            self.close()


def login(client, name, octets, count=1):
    client.expect(GREETING, "greeting")
    client.send(b"USER " + name + b"\r\nPASS " + PASSWORD + b"\r\n")
    client.expect(b"+OK User " + name + b" exists\r\n", "USER " + name.decode())
    client.expect(b"+OK User %s's maildrop has %d message(s) (%d octets)\r\n" % (name, count, octets),
                  "PASS " + name.decode())


def login_in_steps(client, name, octets, count=1):
    """As login, waiting for each reply before the next command, as a client
    does when the server announces no PIPELINING."""
    client.expect(GREETING, "greeting")
    client.send(b"USER " + name + b"\r\n")
    client.expect(b"+OK User " + name + b" exists\r\n", "USER " + name.decode())
    client.send(b"PASS " + PASSWORD + b"\r\n")
    client.expect(b"+OK User %s's maildrop has %d message(s) (%d octets)\r\n" % (name, count, octets),
                  "PASS " + name.decode())


def quit_and_close(client, what):
    client.send(b"QUIT\r\n")
    client.expect(BYE, what + ": QUIT")
    check(client.closed(), what + ": the server did not close after QUIT")
    client.close()


# --------------------------------------------------------------------------
# The server and its resources.


class Server:
    def __init__(self, store):
        self.store = store
        self.port = store.write_conf(domain="stress.example", echo=0)
        self.proc = ServerProcess(store.path)
        self.proc.wait_listening(self.port, timeout=60)
        self.warm_up()

    def warm_up(self):
        """One session before any count is taken: a sanitizer runtime starts
        helper threads of its own with the first thread of the program, and
        the first session opens the transcript, which stays open."""
        c = Client(self.port)
        c.expect(GREETING, "warm-up greeting")
        c.send(b"QUIT\r\n")
        c.expect(b"+OK terminating connection\r\n", "warm-up QUIT")
        check(c.closed(), "warm-up: not closed after QUIT")
        c.close()
        deadline = time.monotonic() + DEADLINE
        # The session's thread ends just after its socket is closed.
        last, steady = self.counts(), 0
        while steady < 10 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.counts()
            steady = steady + 1 if now == last else 0
            last = now

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def descriptor_limit(self):
        """The server's soft limit on open descriptors (raised to the hard one at its start)."""
        with open("/proc/%d/limits" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None

    def pss_kib(self):
        try:
            with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def thread_states(self):
        """(working, idle): idle threads are those the thread layer keeps
        waiting for the next connection and the console writer (at most
        IDLE_THREADS, blocked on their condition variables); every other
        thread is working: the accept
        loop, sessions (blocked in a socket call at worst) and any helper
        thread of a sanitizer runtime."""
        working = idle = 0
        task = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(task):
            try:
                with open(os.path.join(task, tid, "wchan")) as f:
                    wchan = f.read().strip()
            except OSError:
                continue  # the thread just ended
            if wchan == "futex_do_wait" or wchan.startswith("futex_wait"):
                idle += 1
            else:
                working += 1
        return working, idle

    def threads(self):
        return self.thread_states()[0]

    def all_threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def counts(self):
        """(open descriptors, working threads)."""
        return self.fds(), self.threads()

    def wait_counts(self, want, what):
        """Polls until (fds, working threads) is `want` and no more than
        IDLE_THREADS threads wait for connections; sessions end a moment after
        their clients see the close."""
        deadline = time.monotonic() + DEADLINE
        while True:
            fds, (working, idle) = self.fds(), self.thread_states()
            now = (fds, working)
            if now == want and idle <= IDLE_THREADS:
                return now
            if not self.proc.alive():
                raise Failure("%s: the server died\n%s" % (what, self.proc.output()[-2000:]))
            if time.monotonic() > deadline:
                raise Failure("%s: descriptors/working threads %r, want %r; %d idle threads (at most %d)\n%s"
                              % (what, now, want, idle, IDLE_THREADS, self.describe_threads()))
            time.sleep(0.05)

    def describe_threads(self):
        """Name, state and kernel wait channel of every thread, for a failure message."""
        lines = []
        task = "/proc/%d/task" % self.proc.pid
        for tid in sorted(os.listdir(task), key=int):
            fields = []
            for item in ("comm", "wchan", "syscall"):
                try:
                    with open(os.path.join(task, tid, item)) as f:
                        fields.append(f.read().strip())
                except OSError:
                    fields.append("?")
            lines.append("  thread %s: %s" % (tid, " | ".join(fields)))
        return "\n".join(lines)

    def check_alive(self, what):
        if not self.proc.alive():
            raise Failure("%s: the server died\n%s" % (what, self.proc.output()[-2000:]))

    def stop(self):
        self.proc.kill()


def sockets_of(client):
    """Both ends of a client's connection as the kernel sees them, for a
    failure message: a client that waits for ever on a connection the server
    never accepted shows only its own end."""
    try:
        here = client.sock.getsockname()
    except (OSError, AttributeError):
        return ""
    try:
        out = subprocess.run(["ss", "-tanH", "( sport = :%d or dport = :%d )" % (here[1], here[1])],
                             capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    return "\n  sockets of %s:%d:\n%s" % (here[0], here[1], out)


def source_address(n):
    """The client source address of the n-th connection: spreading the
    connections over 10,000 loopback addresses keeps a new connection from
    meeting the server's TIME_WAIT entry of an old one with the same ports."""
    return "127.0.%d.%d" % (1 + (n // 250) % 40, 1 + n % 250)


def report(fmt, *args):
    sys.stdout.write((fmt % args) + "\n")
    sys.stdout.flush()


# --------------------------------------------------------------------------
# Runs


def hold_sessions(conn, port, indices, logged_in):
    """One client process of the held runs: opens its sessions, then checks
    one command on each and ends each by QUIT, step by step as the parent asks."""
    clients = []
    try:
        for i in indices:
            c = Client(port, source=source_address(i))
            clients.append(c)
            if logged_in:
                login_in_steps(c, b"u%05d" % i, len(SMALL))
            else:
                c.expect(GREETING, "greeting %d" % i)
        conn.send(("held", len(clients)))
        conn.recv()
        command, reply = (b"STAT\r\n", b"+OK 1 %d\r\n" % len(SMALL)) if logged_in else (b"NOOP\r\n", INVALID)
        for c in clients:
            c.send(command)
        for i, c in zip(indices, clients):
            c.expect(reply, "held %d" % i)
        conn.send(("checked", len(clients)))
        conn.recv()
        bye = BYE if logged_in else b"+OK terminating connection\r\n"
        for c in clients:
            c.send(b"QUIT\r\n")
        for i, c in zip(indices, clients):
            c.expect(bye, "held QUIT %d" % i)
            check(c.closed(), "held %d: not closed after QUIT" % i)
            c.close()
        conn.send(("done", len(clients)))
    except Exception as e:  # noqa: BLE001 - reported by the parent
        conn.send(("failed", "%r" % e))
    finally:
        for c in clients:
            c.close()


def session_room(server, per_session, requested):
    """How many sessions the server's descriptor limit leaves room for, each
    taking per_session descriptors, beside those it holds now and a margin."""
    limit = server.descriptor_limit()
    room = (limit - server.fds() - 32) // per_session if limit else requested
    return min(requested, room)


def run_held(server, requested, processes, logged_in, max_pss_kib):
    kind = "held" if logged_in else "connected"
    count = session_room(server, 2 if logged_in else 1, requested)
    base = server.counts()
    pss_base = server.pss_kib()
    context = multiprocessing.get_context("fork")
    workers = []
    started = time.monotonic()
    try:
        for p in range(processes):
            parent, child = context.Pipe()
            proc = context.Process(target=hold_sessions, args=(child, server.port, range(p, count, processes), logged_in))
            proc.start()
            workers.append((proc, parent))

        def step(what, go=True):
            for proc, parent in workers:
                if go:
                    parent.send(what)
            for proc, parent in workers:
                check(parent.poll(DEADLINE * 4), "%s: a client process did not answer (%s)" % (kind, what))
                answer = parent.recv()
                check(answer[0] != "failed", "%s: %s" % (kind, answer[1:]))

        step("hold", go=False)
        held_after = time.monotonic() - started
        time.sleep(0.5)  # the last sessions settle into their wait
        peak = server.counts()
        pss_peak = server.pss_kib()
        check(peak[1] == base[1] + count, "%s: %d working threads for %d sessions (base %d)" % (kind, peak[1], count, base[1]))
        check(peak[0] >= base[0] + count, "%s: only %d descriptors for %d sessions" % (kind, peak[0], count))
        step("check")
        step("quit")
    finally:
        for proc, parent in workers:
            proc.join(DEADLINE)
            if proc.is_alive():
                proc.kill()
    after = server.wait_counts(base, kind)
    pss = (pss_peak - pss_base) / count if pss_base is not None and pss_peak is not None else None
    report("%s: %d sessions at once (%d asked) on %d client processes, all open after %.1f s; fds/working threads "
           "before %r, at the peak %r, after %r; PSS %s KiB before, %s KiB at the peak: %s KiB per session",
           kind, count, requested, processes, held_after, base, peak, after, pss_base, pss_peak,
           "%.1f" % pss if pss is not None else "?")
    # Below a thousand sessions the process's own growth (malloc's arenas for
    # the new threads) outweighs what each session costs.
    if logged_in and max_pss_kib and pss is not None and count >= 1000:
        check(pss <= max_pss_kib, "held: %.1f KiB PSS per idle logged-in session, more than %d" % (pss, max_pss_kib))


def run_churn(server, total, workers):
    base = server.counts()
    base_all = server.all_threads()
    errors = []
    done = [0] * workers
    lock = threading.Lock()

    def worker(w):
        name = b"u%05d" % w
        c = step = None
        try:
            for n in range(w, total, workers):
                step = "connect"
                c = Client(server.port, source=source_address(n))
                try:
                    step = "login from port %d" % c.sock.getsockname()[1]
                    login(c, name, len(SMALL))
                    step = "STAT"
                    c.send(b"STAT\r\n")
                    c.expect(b"+OK 1 %d\r\n" % len(SMALL), "churn STAT")
                    step = "QUIT"
                    quit_and_close(c, "churn %d" % n)
                except Exception as e:  # noqa: BLE001 - reported below
                    raise Failure("%r%s" % (e, sockets_of(c)))
                finally:
                    c.close()
                done[w] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            with lock:
                errors.append("worker %d after %d sessions, at %s: %s" % (w, done[w], step, e))

    started = time.monotonic()
    threads = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    check(not errors, "churn: " + "; ".join(errors[:5]))
    check(sum(done) == total, "churn: %d of %d sessions" % (sum(done), total))
    after = server.wait_counts(base, "churn")
    report("churn: %d sessions on %d client threads in %.1f s; fds/working threads before %r, after %r; "
           "all threads (idle ones included) before %d, after %d",
           total, workers, elapsed, base, after, base_all, server.all_threads())


def big_message(size):
    """A message of about `size` bytes with lines that need dot-stuffing."""
    line = b"." + b"x" * 70 + b"\r\n"
    body = line * (size // len(line))
    return b"Subject: big\r\n\r\n" + body


def serve_good_client(server, w, sessions, medium, first_source, errors, lock):
    """Good client w: `sessions` sessions one after another, each retrieving its
    message and checking it byte for byte, then LIST and QUIT."""
    name = b"g%03d" % w
    try:
        for n in range(sessions):
            c = Client(server.port, source=source_address(first_source + w * sessions + n))
            try:
                login(c, name, len(medium))
                c.send(b"RETR 1\r\n")
                c.expect(b"+OK %d octets\r\n" % len(medium), "good RETR")
                got = c.multiline()
                check(got == medium, "good %d/%d: message differs (%d bytes, want %d)" % (w, n, len(got), len(medium)))
                c.send(b"LIST\r\n")
                c.expect(b"+OK 1 message(s) (%d octets)\r\n" % len(medium), "good LIST")
                check(c.multiline() == b"1 %d\r\n" % len(medium), "good LIST lines")
                quit_and_close(c, "good %d/%d" % (w, n))
            finally:
                c.close()
    except Exception as e:  # noqa: BLE001
        with lock:
            errors.append("good client %d: %r" % (w, e))


def run_faults(server, rounds, good_workers, good_sessions):
    store = server.store
    base = server.counts()
    big = big_message(8 * 1024 * 1024)
    medium = big_message(300 * 1024)
    errors = []
    lock = threading.Lock()

    def good(w):
        serve_good_client(server, w, good_sessions, medium, 0, errors, lock)

    kinds = ["stall", "reset", "vanish", "vanish_login", "connect_only", "half_line", "reset_login"]
    bad_names = []
    stalled = []
    for r in range(rounds):
        for k, kind in enumerate(kinds):
            bad_names.append((b"f%02d%02d" % (r, k), kind))

    good_threads = [threading.Thread(target=good, args=(w,)) for w in range(good_workers)]
    for t in good_threads:
        t.start()
    try:
        for name, kind in bad_names:
            c = Client(server.port)
            if kind == "connect_only":
                c.close()
                continue
            if kind == "half_line":
                c.expect(GREETING, "half line greeting")
                c.send(b"USER " + name[:2])
                c.close()
                continue
            login(c, name, len(big))
            if kind == "vanish_login":
                c.close()
                continue
            if kind == "reset_login":
                c.reset()
                continue
            c.send(b"RETR 1\r\n")
            c.expect(b"+OK %d octets\r\n" % len(big), kind + " RETR")
            c._more()  # some of the message, far from all of it
            if kind == "stall":
                stalled.append(c)  # reads nothing more until the good clients are done
            elif kind == "reset":
                c.reset()
            else:
                c.close()
        for t in good_threads:
            t.join()
        check(not errors, "faults: " + "; ".join(errors[:5]))
        server.check_alive("faults")
        # A stalled session blocks in its send; it ends once its client goes.
        mid = server.counts()
        check(mid[1] >= base[1] + len(stalled), "faults: stalled sessions not running (%r)" % (mid,))
    finally:
        for c in stalled:
            c.close()
    server.wait_counts(base, "faults, after the misbehaving clients went")
    # Every mailbox of a misbehaving client is free again.
    for name, kind in bad_names:
        if kind in ("connect_only", "half_line"):
            continue
        c = Client(server.port)
        try:
            login(c, name, len(big))
            quit_and_close(c, "re-login " + name.decode())
        finally:
            c.close()
    after = server.wait_counts(base, "faults")
    report("faults: %d misbehaving clients (%s; %d stalled mid-RETR of %d bytes) beside %d good clients x %d "
           "sessions of RETR %d bytes, all served exactly; fds/working threads before %r, while stalled %r, after %r",
           len(bad_names), ", ".join(kinds), len(stalled), len(big), good_workers, good_sessions, len(medium),
           base, mid, after)


class BadClients:
    """Misbehaving clients on threads of their own, each kind in a loop until
    stopped. They take whatever the server does (a greeting, a refusal over the
    limit of one address, a reset) and only count their connections."""

    def __init__(self, port, never_reading):
        self.port = port
        self.never_reading = never_reading
        self.stop = threading.Event()
        self.counts = {}
        self.lock = threading.Lock()
        self.held = []  # never-reading connections, closed at the end
        self.threads = []

    def start(self):
        for kind in ("garbage", "half_line", "drip", "reconnect", "reconnect_reset"):
            t = threading.Thread(target=self.loop, args=(kind,))
            t.start()
            self.threads.append(t)
        for n in range(self.never_reading):
            self.flood_never_reading(n)

    def connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(DEADLINE)
        sock.connect(("127.0.0.1", self.port))
        return sock

    def flood_never_reading(self, n):
        """Pipelined commands that each get a long reply, sent while the socket
        takes them; nothing is ever read."""
        sock = self.connect()
        sock.setblocking(False)
        flood = (b"CAPA\r\n" if n % 2 else b"USER nobody\r\nLIST\r\n") * 20000
        try:
            while flood:
                flood = flood[sock.send(flood):]
        except (BlockingIOError, ConnectionError):
            pass
        self.held.append(sock)
        self.count("never_reading")

    def count(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def loop(self, kind):
        rng = random.Random(kind)
        while not self.stop.is_set():
            try:
                sock = self.connect()
            except OSError:
                continue
            try:
                if kind == "garbage":
                    sock.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 4096))))
                    sock.recv(4096)
                elif kind == "half_line":
                    sock.recv(4096)
                    sock.sendall(b"USER ab")
                elif kind == "drip":
                    for byte in b"USER slow-client-without-a-line-end":
                        sock.send(bytes([byte]))
                        time.sleep(0.002)
                elif kind == "reconnect_reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            finally:
                sock.close()
            self.count(kind)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for sock in self.held:
            sock.close()


def run_flood(server, never_reading, good_workers, good_sessions, seconds):
    base = server.counts()
    medium = big_message(300 * 1024)
    errors = []
    lock = threading.Lock()
    bad = BadClients(server.port, never_reading)
    started = time.monotonic()
    bad.start()
    try:
        end = time.monotonic() + seconds

        def good_rounds(w):
            # Rounds of sessions until the flood has run its time.
            round_ = 0
            while not errors and (round_ == 0 or time.monotonic() < end):
                first = 5000 + (round_ * good_workers * good_sessions) % 5000
                serve_good_client(server, w, good_sessions, medium, first, errors, lock)
                round_ += 1
            with lock:
                rounds.append(round_)

        rounds = []
        good = [threading.Thread(target=good_rounds, args=(w,)) for w in range(good_workers)]
        for t in good:
            t.start()
        for t in good:
            t.join()
        server.check_alive("flood")
    finally:
        bad.finish()
    elapsed = time.monotonic() - started
    check(not errors, "flood: " + "; ".join(errors[:5]))
    after = server.wait_counts(base, "flood, after the bad clients went")
    report("flood: %d good clients x %d sessions of RETR %d bytes, all served exactly in %.1f s, beside bad clients %s; "
           "fds/working threads before %r, after %r",
           good_workers, sum(rounds) * good_sessions // max(good_workers, 1), len(medium), elapsed,
           ", ".join("%s %d" % item for item in sorted(bad.counts.items())), base, after)


def run_exhaustion(store, address_space):
    """A server whose address space is too small for more than a few session
    threads: a connection whose thread cannot start is closed at once (no
    hanging client, no leaked socket) after the error number line, the
    sessions already running go on, and once they end the server serves again."""
    binary = os.environ.get("POP3SERVER", "")
    check(binary, "POP3SERVER is not set")
    # Every session here comes from one address: its limit must not be what
    # refuses the connection before the threads run out.
    store.write_settings(max_sessions_per_address=100000)
    saved = os.environ.get("POP3SERVER_CMD")
    os.environ["POP3SERVER_CMD"] = "prlimit --as=%d -- %s" % (address_space, binary)
    try:
        server = Server(store)
    finally:
        if saved is None:
            del os.environ["POP3SERVER_CMD"]
        else:
            os.environ["POP3SERVER_CMD"] = saved
    try:
        base = server.counts()
        held, refused = [], None
        for i in range(500):
            c = Client(server.port)
            try:
                first = c.line()
            except Failure:
                refused = c
                break
            check(first == GREETING, "exhaustion: greeting %r" % first)
            c.send(b"USER u00000\r\n")
            c.expect(b"+OK User u00000 exists\r\n", "exhaustion USER")
            held.append(c)
        check(refused is not None, "exhaustion: 500 sessions started within the address space limit")
        check(held, "exhaustion: not even one session could start")
        refused.close()
        out = server.proc.wait_for_stdout(lambda data: re.search(rb"\n\n\d+\n", data) is not None, timeout=DEADLINE)
        code = re.search(rb"\n\n(\d+)\n", out).group(1).decode()
        peak = server.counts()
        for i, c in enumerate(held):
            c.send(b"NOOP\r\n")
            c.expect(b"-ERR invalid command\r\n", "exhaustion: held session %d after the refusal" % i)
        for c in held:
            c.send(b"QUIT\r\n")
            c.expect(b"+OK terminating connection\r\n", "exhaustion QUIT")
            check(c.closed(), "exhaustion: not closed after QUIT")
            c.close()
        server.wait_counts(base, "exhaustion")
        c = Client(server.port)
        login(c, b"u00000", len(SMALL))
        quit_and_close(c, "exhaustion: after the held sessions ended")
        after = server.wait_counts(base, "exhaustion, at the end")
        report("exhaustion: address space %d MB admits %d sessions; the next connection was closed at once "
               "(thread start error %s); fds/working threads before %r, at the limit %r, after %r; served again afterwards",
               address_space >> 20, len(held), code, base, peak, after)
    finally:
        server.stop()


def build_store(held, workers, good_workers, fault_rounds):
    store = MailStore()
    small_path = None
    for i in range(max(held, workers)):
        box = store.add_mailbox("u%05d" % i, password=PASSWORD + b"\n")
        if small_path is None:
            small_path = os.path.join(box, "1")
            with open(small_path, "wb") as f:
                f.write(SMALL)
        else:
            os.link(small_path, os.path.join(box, "1"))
    medium = big_message(300 * 1024)
    big = big_message(8 * 1024 * 1024)
    for w in range(good_workers):
        store.add_mailbox("g%03d" % w, password=PASSWORD + b"\n", messages={"1": medium})
    big_path = None
    for r in range(fault_rounds):
        for k in range(7):
            box = store.add_mailbox("f%02d%02d" % (r, k), password=PASSWORD + b"\n")
            if big_path is None:
                big_path = os.path.join(box, "1")
                with open(big_path, "wb") as f:
                    f.write(big)
            else:
                os.link(big_path, os.path.join(box, "1"))
    return store


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true",
                        help="20,000 held and connected asked (as many as the descriptor limit allows), "
                             "100,000 churned, 4 fault rounds")
    parser.add_argument("--held", type=int, default=2000, help="logged-in sessions held at once")
    parser.add_argument("--connected", type=int, default=0, help="sessions held at once before login")
    parser.add_argument("--client-processes", type=int, default=4, help="client processes of the held runs")
    parser.add_argument("--max-pss-kib", type=int, default=27,
                        help="the most PSS per idle logged-in session (KiB), checked from 1,000 held "
                             "sessions on; 0 does not check (sanitizer builds take far more)")
    parser.add_argument("--never-reading", type=int, default=8, help="never-reading clients of the flood")
    parser.add_argument("--flood-seconds", type=float, default=3, help="how long the flood runs at least")
    parser.add_argument("--churn", type=int, default=5000)
    # Sixteen clients connect at the same time. Should the listen backlog ever
    # be smaller than that, the kernel may drop the last ACK of a handshake
    # while the accept queue is full: the client then holds a connection the
    # server never accepts and, as the server speaks first, waits for a
    # greeting that never comes; a churn failure "at login" shows it.
    parser.add_argument("--workers", type=int, default=16, help="client threads of the churn")
    parser.add_argument("--fault-rounds", type=int, default=2)
    parser.add_argument("--good-workers", type=int, default=8)
    parser.add_argument("--good-sessions", type=int, default=5)
    parser.add_argument("--exhaustion-as", type=int, default=300 << 20,
                        help="address space limit (bytes) of the thread-exhaustion run; 0 skips it "
                             "(sanitizer builds reserve far more than any such limit)")
    args = parser.parse_args()
    if args.full:
        args.held, args.connected, args.churn, args.fault_rounds, args.good_sessions = 20000, 20000, 100000, 4, 20

    # A logged-in session takes two of the server's descriptors: no more
    # mailboxes than the limit lets sessions log in at once.
    mailboxes = min(args.held, resource.getrlimit(resource.RLIMIT_NOFILE)[1] // 2)
    store = build_store(mailboxes, args.workers, args.good_workers, args.fault_rounds)
    server = None
    try:
        server = Server(store)
        run_held(server, args.held, args.client_processes, True, args.max_pss_kib)
        if args.connected:
            run_held(server, args.connected, args.client_processes, False, 0)
        run_churn(server, args.churn, args.workers)
        run_faults(server, args.fault_rounds, args.good_workers, args.good_sessions)
        run_flood(server, args.never_reading, args.good_workers, args.good_sessions, args.flood_seconds)
        server.check_alive("end")
        err = server.proc.stderr()
        if args.exhaustion_as:
            run_exhaustion(store, args.exhaustion_as)
        report("server stderr: %d lines (send/recv failures of the misbehaving clients)", err.count(b"\n"))
        for marker in (b"ThreadSanitizer", b"AddressSanitizer", b"runtime error"):
            check(marker not in err, "sanitizer report on the server's stderr:\n" + err.decode("latin-1")[-4000:])
    except Failure as e:
        sys.stderr.write("STRESS FAILED: %s\n" % e)
        if server is not None:
            sys.stderr.write(server.proc.output()[-3000:] + "\n")
        return 1
    finally:
        if server is not None:
            server.stop()
        store.remove()
    report("stress: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
