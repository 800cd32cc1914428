"""Three servers on three FUSE mounts of one replica 3 GlusterFS volume, behind
HAProxy: the balanced load of the HAProxy stage (a server killed midway) with
one brick killed and started again during it; deliveries through LMTP to
server 1 and through the delivery agent on mount 2 while the load runs, all
fetched through server 3; every server's transcript whole; a mailbox held
while one brick restarts and then another fails, still refused to every other
login; a message replaced and one removed through one mount under a session
on another, and a password replaced likewise.

scripts/test.d/glusterfs.sh sets the volume up and names it here:
GLUSTER_MOUNT_LIST (three mount points, colon-separated), GLUSTER_CLI (the gluster
command for its glusterd), GLUSTER_VOLUME; POP3SERVER names the server."""

import glob
import os
import re
import shlex
import signal
import smtplib
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "haproxy"))
from balanced_load import KILL_AFTER, BalancedLoad  # noqa: E402
from pop3fixture import MailStore, Pop3Client, free_port, server_command  # noqa: E402

MOUNTS = [m for m in os.environ.get("GLUSTER_MOUNT_LIST", "").split(":") if m]
DELIVERIES = 10  # by each way in: a maildrop holds ten messages
RETURN_PATH = b"Return-Path: <sender@example.org>\r\n"  # what LMTP puts in front
BRICK_DOWN_AT, BRICK_UP_AT = 10, 100  # finished jobs (of 180); from BRICK_UP_AT on the brick is back
NO_LONGER = b"-ERR message %d is no longer available\r\n"
# A whole line of a transcript of this run, its CR LF stored as CR CR LF: a
# line received or sent, tagged, or a further line of a reply that went out in
# one piece (a capability list); each a command, a status reply, a message's
# header or body line, a listing line, a capability or the end mark. Two
# pieces of lines written over each other match none, or hold a second tag.
TRANSCRIPT_LINE = re.compile(
    rb"(?:[SR]: )?(?:(?:USER|PASS|STAT|LIST|RETR|DELE|QUIT|NOOP|RSET|TOP|UIDL|CAPA)(?: [\x20-\x7e]*)?|"
    rb"[+-](?:OK|ERR)[\x20-\x7e]*|(?:line|body) \d+ of \w+|[A-Z][\w-]*: [\x20-\x7e]*|\d+ [\x21-\x7e]+|"
    rb"[A-Z][A-Z0-9 -]*|\.|)\r\r")
SECOND_TAG = re.compile(rb".[SR]: ")


def delivered_message(way, n):
    return b"From: sender@example.org\r\nSubject: %s %d\r\n\r\n" % (way, n) + b"body %d of %s\r\n" % (n, way) * 30


def unstuffed(reply):
    """The message of a RETR reply: the lines after the status, less the end mark and dot-stuffing."""
    body = reply.split(b"\r\n", 1)[1][:-3]
    return b"".join(line[1:] if line.startswith(b".") else line for line in body.splitlines(keepends=True))


class GlusterStage(BalancedLoad):
    # Sessions that last long enough for a killed brick to come back while they run.
    SESSION_HOLD = 1.0

    def make_store(self):
        if len(MOUNTS) != 3:
            self.fail("GLUSTER_MOUNT_LIST names no three mounts (scripts/test.d/glusterfs.sh sets them up)")
        return MailStore(parent=MOUNTS[0])

    def setUp(self):
        super().setUp()
        self.store.add_mailbox("lmtpbox", password=b"pl\n")
        self.store.add_mailbox("agentbox", password=b"pa\n")
        self.lmtp_port = free_port()
        name = os.path.basename(self.store.path)
        self.paths = [os.path.join(mount, name) for mount in MOUNTS]
        self.start_balanced(self.paths, console_extra=(b"set lmtp_port %d\n" % self.lmtp_port, b"", b""))
        self.began = time.monotonic()

    # the volume ---------------------------------------------------------------
    def gluster(self, *args):
        subprocess.run(shlex.split(os.environ["GLUSTER_CLI"]) + list(args), check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    def log_event(self, what):
        sys.stderr.write("\n%.2fs: %s" % (time.monotonic() - self.began, what))

    def brick_pid(self, index):
        files = sorted(glob.glob("/run/gluster/vols/%s/*.pid" % os.environ["GLUSTER_VOLUME"]))
        self.assertEqual(len(files), 3, "not three brick PID files")
        with open(files[index]) as f:
            return int(f.read().strip())

    def kill_brick(self, index):
        pid = self.brick_pid(index)
        os.kill(pid, signal.SIGKILL)
        self.log_event("brick %d killed" % (index + 1))
        return pid

    def restart_brick(self, pid):
        """Starts the killed brick again once it is gone, and waits until every
        mount (and the self-heal daemon) is connected to every brick."""
        # glusterd takes a PID that still names a process, a zombie not yet
        # reaped among them, for a running brick, and would start nothing.
        deadline = time.monotonic() + 15
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.gluster("volume", "start", os.environ["GLUSTER_VOLUME"], "force")
        while time.monotonic() < deadline + 15:
            status = subprocess.run(shlex.split(os.environ["GLUSTER_CLI"]) +
                                    ["volume", "status", os.environ["GLUSTER_VOLUME"], "clients"],
                                    capture_output=True, timeout=30).stdout
            connected = [int(n) for n in re.findall(rb"Clients connected : (\d+)", status)]
            if len(connected) == 3 and min(connected) >= len(MOUNTS) + 1:
                self.log_event("brick started again, every client connected")
                return
            time.sleep(0.2)
        self.fail("the brick never came back with every client connected")

    # the ways in ----------------------------------------------------------------
    def deliver_all(self, failures):
        def by_lmtp():
            for n in range(DELIVERIES):
                try:
                    with smtplib.LMTP("127.0.0.1", self.lmtp_port, timeout=30) as lmtp:
                        refused = lmtp.sendmail("sender@example.org", ["lmtpbox@test.example"],
                                                delivered_message(b"lmtp", n))
                    if refused:
                        failures.append(("lmtp", n, refused))
                except (OSError, smtplib.SMTPException) as e:
                    failures.append(("lmtp", n, repr(e)))

        def by_agent():
            for n in range(DELIVERIES):
                done = subprocess.run(server_command() + ["--deliver", "agentbox"], cwd=self.paths[1],
                                      input=delivered_message(b"agent", n), capture_output=True, timeout=60)
                if done.returncode != 0:
                    failures.append(("agent", n, done.returncode, done.stderr))

        threads = [threading.Thread(target=by_lmtp), threading.Thread(target=by_agent)]
        for t in threads:
            t.start()
        return threads

    def direct(self, server):
        """A client of one server, not through HAProxy (from an address that sends no header)."""
        client = Pop3Client(self.ports[server], source="127.0.0.2", timeout=30)
        client.greeting = client.read_line()
        return client

    def login(self, server, box, password):
        client = self.direct(server)
        client.command(b"USER %s\r\n" % box)
        reply = client.command(b"PASS %s\r\n" % password)
        self.assertTrue(reply.startswith(b"+OK"), (box, reply))
        return client

    def fetch_all(self, server, box, password):
        client = self.login(server, box, password)
        count = int(client.command(b"STAT\r\n").split()[1])
        got = []
        for n in range(1, count + 1):
            client.send(b"RETR %d\r\n" % n)
            got.append(unstuffed(client.read_multiline()))
        client.command(b"QUIT\r\n")
        client.close()
        return got

    # the transcripts --------------------------------------------------------
    def check_transcript_whole(self, name, cut_at_end_allowed):
        """Every line a whole line of a dialogue, none a piece of one line and a piece of another."""
        data = self.store.read_file(name) or b""
        self.assertTrue(data, "%s is empty" % name)
        lines = data.split(b"\n")
        last = lines.pop()
        if not cut_at_end_allowed:
            self.assertEqual(last, b"", "%s ends inside a line: %r" % (name, last[-200:]))
        torn = [line[:120] for line in lines if not TRANSCRIPT_LINE.fullmatch(line) or SECOND_TAG.search(line)]
        self.assertEqual(torn, [], "lines of %s that are not whole" % name)

    def stop_server(self, index):
        server = self.servers[index]
        os.killpg(server.pid, signal.SIGTERM)
        server.wait_exit(30)

    # the run --------------------------------------------------------------------
    def test_load_deliveries_and_a_brick_restart_on_gluster(self):
        failures = []
        deliveries = self.deliver_all(failures)
        restart = []

        def brick_down():
            pid = self.kill_brick(0)
            restart.append(threading.Thread(target=self.restart_brick, args=(pid,)))
            restart[0].start()

        def brick_up():
            restart[0].join(60)
            self.log_event("%d jobs of the load done" % BRICK_UP_AT)

        records, elapsed = self.run_load({BRICK_DOWN_AT: brick_down, KILL_AFTER: lambda: self.kill_server(1),
                                          BRICK_UP_AT: brick_up})
        for t in deliveries:
            t.join(120)
        self.log_event("deliveries done")
        self.check_load(records, elapsed)
        self.assertEqual(failures, [])
        for box, password, way in ((b"lmtpbox", b"pl", b"lmtp"), (b"agentbox", b"pa", b"agent")):
            got = [m[len(RETURN_PATH):] if m.startswith(RETURN_PATH) else m for m in self.fetch_all(2, box, password)]
            self.assertEqual(sorted(got), sorted(delivered_message(way, n) for n in range(DELIVERIES)), box)
        for index in (0, 2):
            self.stop_server(index)
        self.check_transcript_whole("s1.txt", False)
        self.check_transcript_whole("s3.txt", False)
        # SIGKILL may end the killed server's last write part of the way.
        self.check_transcript_whole("s2.txt", True)

    def test_a_held_lock_outlives_a_brick_restart_and_another_brick_failing(self):
        # The order that lost a lock on replica 2 without quorum: the brick that
        # comes back knows no lock, and then another one fails.
        holder = self.login(0, b"box01", b"pw01")
        self.restart_brick(self.kill_brick(0))
        second = self.kill_brick(1)
        try:
            for server in (1, 2):
                other = self.direct(server)
                self.assertIn(b"locked", other.command(b"USER box01\r\n") + other.command(b"PASS pw01\r\n"))
                other.close()
            self.assertTrue(holder.command(b"STAT\r\n").startswith(b"+OK"))
            self.assertEqual(holder.command(b"QUIT\r\n")[:3], b"+OK")
            holder.close()
            self.login(1, b"box01", b"pw01").close()
        finally:
            self.restart_brick(second)

    def test_files_changed_through_another_mount(self):
        self.store.add_mailbox("changing", password=b"old\n",
                               messages={"m1": b"Subject: one\r\n\r\nfirst\r\n", "m2": b"Subject: two\r\n\r\nsecond\r\n",
                                         "m3": b"Subject: three\r\n\r\nthird\r\n"})
        client = self.login(2, b"changing", b"old")
        replacement = os.path.join(self.store.path, "changing", "new-m1")
        with open(replacement, "wb") as f:
            f.write(b"Subject: other\r\n\r\nreplaced\r\n")
        os.rename(replacement, os.path.join(self.store.path, "changing", "m1"))
        os.remove(os.path.join(self.store.path, "changing", "m2"))
        self.assertEqual(client.command(b"RETR 1\r\n"), NO_LONGER % 1)
        self.assertEqual(client.command(b"TOP 2 0\r\n"), NO_LONGER % 2)
        client.send(b"RETR 3\r\n")
        self.assertEqual(unstuffed(client.read_multiline()), b"Subject: three\r\n\r\nthird\r\n")
        self.assertEqual(client.command(b"QUIT\r\n")[:3], b"+OK")
        client.close()
        # A password replaced through mount 1 holds at once for a login through mount 2.
        self.store.write_file("changing/password.new", b"new\n")
        os.rename(os.path.join(self.store.path, "changing", "password.new"),
                  os.path.join(self.store.path, "changing", "password.inf"))
        stale = self.direct(1)
        stale.command(b"USER changing\r\n")
        self.assertTrue(stale.command(b"PASS old\r\n").startswith(b"-ERR"))
        stale.close()
        self.login(1, b"changing", b"new").close()


if __name__ == "__main__":
    unittest.main()
