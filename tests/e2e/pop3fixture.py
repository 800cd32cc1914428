"""End-to-end fixture: runs the real pop3server binary against a throw-away
mail store and talks POP3 to it over loopback.

Which binary runs:
    POP3SERVER_CMD   if set and non-empty, a shell-style command prefix
                     (split with shlex), e.g. "wine /path/pop3server.exe";
    POP3SERVER       otherwise, the path of the built binary.

Typical use::

    from pop3fixture import Pop3TestCase

    class MyTest(Pop3TestCase):
        def test_greeting(self):
            self.store.write_conf(domain="example.org", echo=1)
            self.store.add_mailbox("alice", password=b"secret\\n",
                                   messages={"m1": b"Hello\\r\\n"})
            server = self.start_server()          # writes b"start\\n"
            client = self.connect()               # reads the greeting
            self.assertEqual(client.greeting, b"+OK POP3 example.org is ready\\r\\n")
            self.assertEqual(client.command(b"NOOP\\r\\n"), b"-ERR invalid command\\r\\n")
            server.wait_for_stdout(b"S:  NOOP\\r\\n\\n")

Pieces:
    MailStore      the temporary store directory (the server's working
                   directory): conf.inf, mailboxes, any file.
    ServerProcess  the running server: console input, captured stdout and
                   stderr, waiting for output / listening / exit, kill.
    Pop3Client     one TCP connection: raw send, exact line / multi-line /
                   N-byte reads, close detection, reset (RST).
    Pop3TestCase   unittest.TestCase that owns one store, at most one server
                   per start_server() call and every client, and cleans all of
                   them up (server killed, store removed). When a test fails,
                   the captured output of every server it started is written
                   to stderr.

Every wait has a bounded deadline (DEFAULT_TIMEOUT seconds unless given) and
fails the test with an AssertionError that shows what was seen so far.
"""

import atexit
import fcntl
import os
import shlex
import signal
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import shutil

DEFAULT_TIMEOUT = 10.0

BANNER = (b"\t\t\tThe POP3 - server program.\n\n"
          b"Type \"help\" to get help on commands.\n\n")
WAITING_LINE = b"Waiting for a client's connection..."

# Fixed texts of the server that many tests expect.
INVALID = b"-ERR invalid command\r\n"
COMPLETED = b"The mail transaction successfully completed.\n"
# The file in each mailbox that a login locks; never a message, never removed.
LOCK_FILE = "..pop3.lock"
TERMINATING = b"Terminating connection.\n\n"


# Ports this process has taken: their lock files stay locked while it runs, so
# that tests running beside it in other processes never pick them too.
_taken_ports = {}


def _claim_port(port):
    """True when no other test process holds this port's lock."""
    # The lock files stay: one removed while another process holds its lock
    # would let a third take the same port.
    folder = os.path.join(tempfile.gettempdir(), "pop3e2e-ports")
    os.makedirs(folder, exist_ok=True)
    handle = os.open(os.path.join(folder, "%d.lock" % port), os.O_WRONLY | os.O_CREAT, 0o666)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(handle)
        return False
    _taken_ports[port] = handle  # a descriptor, held until the process ends
    return True


def free_port():
    """A TCP port on 127.0.0.1 that nothing uses right now and no other test
    process will pick, below the ephemeral range (32768 and up): a port the
    kernel handed out would also be the local port of some client connection
    of a test running beside this one, and the server's bind would then fail."""
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        if port in _taken_ports or not _claim_port(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port in 20000-31999")


def server_command():
    """The argument list that starts the server (see the module docstring)."""
    prefix = os.environ.get("POP3SERVER_CMD", "").strip()
    if prefix:
        return shlex.split(prefix)
    binary = os.environ.get("POP3SERVER", "")
    if not binary:
        here = os.path.dirname(os.path.abspath(__file__))
        guess = os.path.normpath(os.path.join(here, "..", "..", "build", "pop3server"))
        if os.path.exists(guess):
            binary = guess
    if not binary:
        raise AssertionError("set POP3SERVER to the path of the built pop3server "
                             "(or POP3SERVER_CMD to a command prefix)")
    return [binary]


_binary_for_every_user = None


def binary_every_user_can_run():
    """A copy of the built binary in a folder everybody may enter, made once
    and removed when the tests end: the binary itself may lie below a
    directory only its owner can enter (a checkout in a mktemp -d folder)."""
    global _binary_for_every_user
    if _binary_for_every_user is None:
        binary = server_command()[0]
        folder = tempfile.mkdtemp(prefix="pop3e2e-bin-")
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _binary_for_every_user = os.path.join(folder, os.path.basename(binary))
        shutil.copy2(binary, _binary_for_every_user)
        os.chmod(_binary_for_every_user, 0o755)
    return _binary_for_every_user


def server_command_for(user):
    """server_command(), for a server run as user=(uid, gid) (None: this
    process's user)."""
    cmd = server_command()
    if user is None or os.environ.get("POP3SERVER_CMD", "").strip():
        return cmd
    return [binary_every_user_can_run()] + cmd[1:]


def under_wine():
    """True when the server under test is a Windows build run through Wine
    (POP3SERVER_CMD starts with wine or wine64)."""
    prefix = os.environ.get("POP3SERVER_CMD", "").strip()
    if not prefix:
        return False
    return os.path.basename(shlex.split(prefix)[0]).startswith("wine")


# Error codes the server prints, by their POSIX name: (Linux errno, the code
# the Windows build prints under Wine). Add a row when a test needs another.
_ERROR_CODES = {
    "EADDRINUSE": (98, 10048),     # bind: WSAEADDRINUSE
    "EADDRNOTAVAIL": (99, 10049),  # bind: WSAEADDRNOTAVAIL
    "ECONNRESET": (104, 10054),    # recv after the peer's reset: WSAECONNRESET
    "ENOENT": (2, 3),              # listing a missing directory: ERROR_PATH_NOT_FOUND
    "ENOTDIR": (20, 123),          # listing a file as a directory: Wine's ERROR_INVALID_NAME
}


def expected_code(name):
    """The code the server under test prints for the POSIX error `name`
    ("EADDRINUSE", ...): the errno on Linux, the Windows code under Wine."""
    if name not in _ERROR_CODES:
        raise KeyError("no error code known for %r: add it to _ERROR_CODES" % name)
    return _ERROR_CODES[name][1 if under_wine() else 0]


def skip_under_wine(reason):
    """Decorator: skip a test (or class) that cannot work with the Windows
    build under Wine, giving the reason."""
    return unittest.skipIf(under_wine(), "under Wine: " + reason)


def directory_size(path):
    """The size the server reports for a directory entry: st_size on POSIX,
    0 on Windows, which gives directories no size."""
    return 0 if under_wine() else os.stat(path).st_size


def _wait(predicate, timeout, describe):
    """Poll predicate() until it is true; fail with describe() after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs: %s" % (timeout, describe()))
        time.sleep(0.01)


# --------------------------------------------------------------------------
# Mail store


class MailStore:
    """A temporary directory that serves as MainPath (the server's cwd).

    All paths given to the helpers are relative to the store root and use
    '/' as separator. Contents are bytes and are written exactly.
    """

    # Tests that are not about failed logins must not wait for their delays or
    # be cut off after three of them; the tests of those limits write their own.
    DEFAULT_SETTINGS = {"auth_failure_delay_ms": 0, "max_auth_failures": 1000}

    def __init__(self, parent=None):
        """parent: the directory to make the store in (default: the system's temporary one)."""
        self.path = tempfile.mkdtemp(prefix="pop3e2e-", dir=parent)
        self.port = None  # the port chosen by the last write_conf()
        self.write_settings()

    def write_settings(self, **settings):
        """Write settings.inf: the fixture's defaults, overridden by these."""
        values = dict(self.DEFAULT_SETTINGS, **settings)
        text = "".join("%s = %s\n" % item for item in values.items())
        self.write_file("settings.inf", text.encode("latin-1"))

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def server_path(self):
        """The store root as the server names it (its MainPath): the real
        path, or under Wine its drive form Z:\\... with backslashes."""
        real = os.path.realpath(self.path)
        return "Z:" + real.replace("/", "\\") if under_wine() else real

    def abspath(self, rel):
        return os.path.join(self.path, *rel.split("/"))

    def write_conf(self, domain="test.example", ip="127.0.0.1", port=None, echo=0):
        """Write conf.inf with one value per line; port None picks a free one.

        Returns the port (also kept as self.port). Values are written with
        str(), so port may be a text such as "0x6E".
        """
        if port is None:
            port = free_port()
        self.port = port if isinstance(port, int) else None
        text = "%s\n%s\n%s\n%s\n" % (domain, ip, port, echo)
        self.write_file("conf.inf", text.encode("latin-1"))
        return port

    def write_conf_raw(self, data):
        """Write conf.inf as the given bytes, exactly."""
        self.write_file("conf.inf", data)

    def add_mailbox(self, name, password=None, messages=None):
        """Create mailbox directory `name`.

        password: bytes written exactly as password.inf, or None for no file.
        messages: {file name: bytes} written into the mailbox.
        Returns the mailbox's absolute path.
        """
        box = self.abspath(name)
        os.makedirs(box, exist_ok=True)
        if password is not None:
            self.write_file(name + "/password.inf", password)
        for fname, data in (messages or {}).items():
            self.write_file(name + "/" + fname, data)
        return box

    def write_file(self, rel, data):
        p = self.abspath(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def read_file(self, rel):
        """The file's bytes, or None when it does not exist."""
        try:
            with open(self.abspath(rel), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def exists(self, rel):
        return os.path.lexists(self.abspath(rel))

    def list_dir(self, rel="", with_lock_file=False):
        """Sorted entry names of a directory of the store ("" = the root),
        without the lock file that a login leaves in a mailbox unless asked."""
        names = os.listdir(self.abspath(rel) if rel else self.path)
        return sorted(n for n in names if with_lock_file or n != LOCK_FILE)

    def transcript(self):
        """Contents of pop3_report.txt (b"" when missing)."""
        return self.read_file("pop3_report.txt") or b""

    def settled_transcript(self, until=None, timeout=DEFAULT_TIMEOUT):
        """The transcript once the server's writer, which runs apart from the
        sessions, has caught up: once until(transcript) holds, or without until
        once it stays the same for a while. At the timeout it is given as it is,
        for the caller's assertion to show."""
        deadline = time.monotonic() + timeout
        last = self.transcript()
        while time.monotonic() < deadline:
            if until is not None and until(last):
                break
            time.sleep(0.1 if until is None else 0.01)
            now = self.transcript()
            if until is None and now == last:
                break
            last = now
        return last


# --------------------------------------------------------------------------
# Server process


class _Capture:
    """Collects everything a pipe delivers, on a reader thread."""

    def __init__(self, pipe, start=True):
        self._pipe = pipe
        self._data = bytearray()
        self._cond = threading.Condition()
        self.closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        if start:
            self.start()

    def start(self):
        if not self._thread.is_alive() and not self.closed:
            self._thread.start()

    def _run(self):
        fd = self._pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self.closed = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    def data(self):
        with self._cond:
            return bytes(self._data)

    def wait_for(self, predicate, timeout):
        """Wait until predicate(data) holds; returns (ok, data)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                data = bytes(self._data)
                if predicate(data):
                    return True, data
                if self.closed:
                    return False, data
                left = deadline - time.monotonic()
                if left <= 0:
                    return False, data
                self._cond.wait(min(left, 0.2))

    def join(self, timeout):
        if self._thread.is_alive():
            self._thread.join(timeout)


def _as_predicate(cond):
    if callable(cond):
        return cond
    if isinstance(cond, str):
        cond = cond.encode("latin-1")
    return lambda data: cond in data


class ServerProcess:
    """The server, started in `cwd` with no controlling terminal.

    stdin is a pipe: `console` bytes are written at once and stdin stays
    open (write more with write_stdin, end it with close_stdin). stdout and
    stderr are read continuously; stdout()/stderr() give what arrived so far.
    """

    def __init__(self, cwd, console=b"start\n", env=None, read_stdout=True, user=None):
        self.cwd = cwd
        self.cmd = server_command_for(user)
        # Under Wine, ports the wineserver held before this server started
        # belong to other Windows processes.
        self.pid = None
        self._ports_before = set()
        if under_wine():
            self._ports_before = self.listening_ports() or set()
        self.proc = subprocess.Popen(
            self.cmd, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True,
            env=env if env is not None else os.environ.copy(),
            **self._identity(user))
        self.pid = self.proc.pid
        # read_stdout=False leaves the console pipe unread (a console nobody
        # reads) until start_reading_stdout().
        self._out = _Capture(self.proc.stdout, start=read_stdout)
        self._err = _Capture(self.proc.stderr)
        if console:
            self.write_stdin(console)

    @staticmethod
    def _identity(user):
        """user=(uid, gid) runs the server as that user, with no further
        groups (the caller must be root)."""
        if user is None:
            return {}
        return {"user": user[0], "group": user[1], "extra_groups": []}

    def start_reading_stdout(self):
        self._out.start()

    # console input -------------------------------------------------------
    def write_stdin(self, data):
        """Write bytes to the server's stdin (ignored if it is gone)."""
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    # output --------------------------------------------------------------
    def stdout(self):
        return self._out.data()

    def stderr(self):
        return self._err.data()

    def output(self):
        """Both streams as one text, for failure messages."""
        return "exit status: %r\n--- stdout ---\n%r\n--- stderr ---\n%r" % (
            self.proc.poll(), self.stdout(), self.stderr())

    def wait_for_stdout(self, cond, timeout=DEFAULT_TIMEOUT):
        """Wait until stdout contains `cond` (bytes/str) or cond(stdout) is
        true; returns stdout so far. Fails at timeout or when stdout ends
        without the condition."""
        return self._wait_stream(self._out, cond, timeout, "stdout")

    def wait_for_stderr(self, cond, timeout=DEFAULT_TIMEOUT):
        """As wait_for_stdout, on stderr."""
        return self._wait_stream(self._err, cond, timeout, "stderr")

    def _wait_stream(self, cap, cond, timeout, name):
        ok, data = cap.wait_for(_as_predicate(cond), timeout)
        if not ok:
            raise AssertionError("%s never showed %r\n%s" % (
                name, cond if not callable(cond) else "<predicate>", self.output()))
        return data

    # process -------------------------------------------------------------
    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Wait for the process to end; returns its exit status (0..255, or
        negative for a signal). Output readers are drained first."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server did not exit within %.1fs\n%s"
                                 % (timeout, self.output()))
        self._out.join(2)
        self._err.join(2)
        return status

    def kill(self):
        """Kill the server's process group (ours, made at start) if running."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                try:
                    self.proc.kill()
                except ProcessLookupError:
                    pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.close_stdin()
        self._out.join(2)
        self._err.join(2)
        for pipe in (self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    # listening -----------------------------------------------------------
    def listening_ports(self):
        """TCP ports on which a process of the server's group listens (IPv4),
        or None when /proc is not available."""
        if not os.path.exists("/proc/net/tcp"):
            return None
        inodes = set()
        for pid in self._group_pids():
            fddir = "/proc/%d/fd" % pid
            try:
                names = os.listdir(fddir)
            except OSError:
                continue
            for n in names:
                try:
                    link = os.readlink(os.path.join(fddir, n))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        ports = set()
        try:
            with open("/proc/net/tcp") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].split(":")[1], 16))
        except OSError:
            return None
        return ports - self._ports_before

    def _group_pids(self):
        pids = self._wineserver_pids() if under_wine() else []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            rest = stat.rsplit(")", 1)[-1].split()
            # rest[0] is the state, rest[1] ppid, rest[2] pgrp
            if len(rest) > 2 and int(rest[2]) == self.pid:
                pids.append(int(entry))
        return pids

    @staticmethod
    def _wineserver_pids():
        """Under Wine the server's sockets are held by the wineserver of its
        prefix (shared by every Windows process of the prefix: run the
        suite with a prefix of its own, one test at a time)."""
        prefix = os.environ.get("WINEPREFIX")
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % entry) as f:
                    if not f.read().startswith("wineserver"):
                        continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if prefix is None or ("WINEPREFIX=" + prefix).encode() in env:
                pids.append(int(entry))
        return pids

    def wait_listening(self, port=None, timeout=DEFAULT_TIMEOUT):
        """Wait until the server listens, without connecting (a probe
        connection would be a session of its own). With `port`, until it
        listens on that port; without, on any port. Returns the port.

        Uses the server's sockets in /proc and the "Waiting for a client's
        connection..." console line (enough when the port is known)."""
        found = []

        def ready():
            if not self.alive():
                raise AssertionError("server exited before listening\n" + self.output())
            ports = self.listening_ports()
            if ports is None:
                if WAITING_LINE in self.stdout():
                    found.append(port)
                    return True
                return False
            if port is not None and ((port & 0xFFFF) in ports or WAITING_LINE in self.stdout()):
                # The console line is written only once the socket listens;
                # it also covers set-ups (wine) whose sockets /proc does not
                # show among the server's own descriptors.
                found.append(port & 0xFFFF)
                return True
            if port is None and ports:
                found.append(min(ports))
                return True
            return False

        _wait(ready, timeout, lambda: "server not listening on %r\n%s" % (port, self.output()))
        return found[0]


# --------------------------------------------------------------------------
# Client


class Pop3Client:
    """One TCP connection to the server on 127.0.0.1.

    Reads are exact: read_line returns the bytes up to and including the
    first LF, nothing more; whatever follows stays buffered for later reads.
    Every read fails the test (AssertionError) at its deadline or when the
    connection ends first.
    """

    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, source=None, receive_buffer=None):
        """source: the local address to connect from (127.0.0.2, ...);
        receive_buffer: SO_RCVBUF set before connecting, which bounds how
        much the server can have in flight to a client that stops reading."""
        self.timeout = timeout
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if receive_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source is not None:
            self.sock.bind((source, 0))
        try:
            self.sock.connect((host, port))
        except OSError:
            self.sock.close()
            raise
        self.local_port = self.sock.getsockname()[1]
        self._buf = bytearray()
        self._eof = False
        self.greeting = None

    # sending -------------------------------------------------------------
    def send(self, data):
        """Send raw bytes, all of them."""
        self.sock.sendall(data)

    def command(self, line, timeout=None):
        """Send `line` (raw bytes, give the line end yourself) and return the
        one reply line."""
        self.send(line)
        return self.read_line(timeout)

    # receiving -----------------------------------------------------------
    def _fill(self, deadline):
        """Receive more into the buffer; False at EOF. Fails at deadline."""
        if self._eof:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("timed out waiting for data; received so far: %r"
                                 % bytes(self._buf))
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError("timed out waiting for data; received so far: %r"
                                 % bytes(self._buf))
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self._eof = True
            return False
        self._buf += chunk
        return True

    def _take(self, n):
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def read_line(self, timeout=None):
        """One line: bytes up to and including LF."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            i = self._buf.find(b"\n")
            if i >= 0:
                return self._take(i + 1)
            if not self._fill(deadline):
                raise AssertionError("connection closed before a full line; got %r"
                                     % bytes(self._buf))

    def read_multiline(self, timeout=None):
        """Lines up to and including the line ".\\r\\n"; returns all of it."""
        deadline = time.monotonic() + (timeout or self.timeout)
        out = b""
        while True:
            line = self.read_line(max(deadline - time.monotonic(), 0.001))
            out += line
            if line == b".\r\n":
                return out

    def read_exact(self, n, timeout=None):
        """Exactly n bytes."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self._buf) < n:
            if not self._fill(deadline):
                raise AssertionError("connection closed after %d of %d bytes: %r"
                                     % (len(self._buf), n, bytes(self._buf)))
        return self._take(n)

    def read_until_closed(self, timeout=None):
        """Wait until the server ends the connection (EOF or reset); returns
        the bytes that arrived before that and were not read yet."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while self._fill(deadline):
            pass
        return self._take(len(self._buf))

    def assert_closed(self, timeout=None):
        """The server ends the connection and sends nothing more first."""
        rest = self.read_until_closed(timeout)
        if rest:
            raise AssertionError("expected the connection to close, got %r" % rest)

    # ending --------------------------------------------------------------
    def close(self):
        """Orderly close (FIN)."""
        try:
            self.sock.close()
        except OSError:
            pass

    def shutdown_write(self):
        """Half-close: send FIN but keep reading."""
        self.sock.shutdown(socket.SHUT_WR)

    def reset(self):
        """Abort the connection: SO_LINGER 0, then close, which sends RST."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
        finally:
            self.close()


# --------------------------------------------------------------------------
# Test case base


class Pop3TestCase(unittest.TestCase):
    """Base class: self.store is a fresh MailStore for every test.

    start_server() and connect() register their objects for clean-up; at the
    end of the test every client is closed, every server killed, the store
    removed, and on failure the servers' output is written to stderr.
    Set POP3_E2E_VERBOSE=1 to see the output of passing tests too.
    """

    def setUp(self):
        super().setUp()
        self.store = MailStore()
        self.servers = []
        self.clients = []
        self.server = None  # the server started last
        self.port = None    # the port it listens on
        self.addCleanup(self._cleanup)

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        if not getattr(outcome, "success", True):
            return True
        result = getattr(outcome, "result", None)
        for kind in ("failures", "errors"):
            for entry in getattr(result, kind, []) or []:
                test = entry[0]
                if test is self or getattr(test, "test_case", None) is self:
                    return True
        return False

    def _cleanup(self):
        for c in self.clients:
            c.close()
        for s in self.servers:
            s.kill()
        if self.servers and (self._failed() or os.environ.get("POP3_E2E_VERBOSE")):
            for i, s in enumerate(self.servers):
                sys.stderr.write("\n=== server %d of %s ===\n%s\n" % (i + 1, self.id(), s.output()))
        self.store.remove()

    def start_server(self, console=b"start\n", wait=True, port=None,
                     timeout=DEFAULT_TIMEOUT, read_stdout=True, env=None):
        """Start the server in the store with `console` on its stdin.

        wait=True: wait until it listens on `port` (default: the store's
        port from write_conf; when that is unknown, any port) and set
        self.port to the port it listens on. env: the process's environment
        in place of this one's. Returns the ServerProcess.
        """
        server = ServerProcess(self.store.path, console=console, read_stdout=read_stdout, env=env)
        self.servers.append(server)
        self.server = server
        if wait:
            want = port if port is not None else self.store.port
            self.port = server.wait_listening(want, timeout)
        return server

    def connect(self, port=None, greeting=True, timeout=DEFAULT_TIMEOUT, source=None, receive_buffer=None):
        """Open a client on `port` (default self.port); with greeting=True the
        first line is read into client.greeting. source and receive_buffer
        as for Pop3Client."""
        client = Pop3Client(port if port is not None else self.port, timeout=timeout,
                            source=source, receive_buffer=receive_buffer)
        self.clients.append(client)
        if greeting:
            client.greeting = client.read_line(timeout)
        return client

    def wait_until(self, predicate, timeout=DEFAULT_TIMEOUT, message="condition"):
        """Poll predicate() until true, failing after timeout."""
        _wait(predicate, timeout, lambda: message + "\n" + "\n".join(
            s.output() for s in self.servers))
