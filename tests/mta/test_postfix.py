"""Mail in through Debian's postfix: a private instance on loopback (its own
config and queue directories under a temporary folder; the machine's mail is
never touched) with two virtual domains, lmtp.test delivered by LMTP to the
server and pipe.test by the pipe transport to `pop3server --deliver`.

Python's smtplib sends a corpus to both; fetchmail and poplib then fetch every
message over POP3 and each must be what was sent, behind nothing but the
headers Postfix and the store put in front. An unknown recipient in each
domain is bounced to the sender, and the queue ends empty. A store that
refuses writes for a while makes Postfix defer, then deliver every message
once.

Needs root (postfix -c with no default main.cf) and the postfix package, as
scripts/test.d/postfix.sh provides; otherwise it is skipped.
"""

import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
if not os.environ.get("POP3SERVER") and not os.environ.get("POP3SERVER_CMD"):
    os.environ["POP3SERVER"] = os.path.normpath(os.path.join(HERE, "..", "..", "build", "pop3server"))

from pop3fixture import Pop3TestCase, free_port, binary_every_user_can_run  # noqa: E402

PASSWORD = "pw"
SENDER = "sender@pipe.test"
LMTP_BOXES = ["ann", "bob", "cat", "deb", "eli"]
PIPE_BOXES = ["dan", "eve", "fay", "gus", "hal"]
DELIVERY_USER = "nobody"
WAIT = 90  # seconds for Postfix to empty its queue
CLIENT_TIMEOUT = 60
POSTFIX_BIN = "/usr/sbin/postfix"

# Headers that Postfix (Received), the store (Return-Path) or an MTA's local
# delivery (Delivered-To, X-Original-To) may put in front of a message.
ADDED_HEADER = re.compile(rb"(?:Return-Path|Received|Delivered-To|X-Original-To):[^\r\n]*\r\n(?:[ \t][^\r\n]*\r\n)*",
                          re.I)


def message(tag, body, to="list@lmtp.test", extra=b""):
    """A CR LF message with every header Postfix would otherwise add."""
    return (b"From: Sender <" + SENDER.encode() + b">\r\nTo: <" + to.encode() + b">\r\n"
            b"Subject: " + tag.encode() + b"\r\nMessage-ID: <" + tag.encode() + b"@corpus.test>\r\n"
            b"Date: Mon, 01 Jan 2024 00:00:00 +0000\r\n" + extra + b"\r\n" + body)


def large_body(size):
    line = b"0123456789abcdefghijklmnopqrstuvwxyz" * 2 + b"\r\n"
    lines = [(b"." if i % 101 == 0 else b"") + b"%06d " % i + line for i in range(size // len(line))]
    return b"".join(lines)


def strip_added(received):
    """The message behind the headers added in transit."""
    at = 0
    while True:
        found = ADDED_HEADER.match(received, at)
        if not found:
            return received[at:]
        at = found.end()


def message_id(data):
    found = re.search(rb"^Message-ID: <([^>]*)>", data, re.M | re.I)
    return found.group(1).decode() if found else None


def write_text(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class PostfixInstance:
    """A private Postfix: config, queue, data directories and its log under
    `root`, SMTP on 127.0.0.1:smtp_port, lmtp.test to the LMTP port (when
    given) and pipe.test to the delivery agent through `wrapper`."""

    def __init__(self, root, smtp_port, lmtp_port, wrapper):
        self.root = root
        self.config = os.path.join(root, "etc")
        self.log = os.path.join(root, "postfix.log")
        self.smtp_port = smtp_port
        for sub in ("etc", "queue", "data"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        shutil.chown(os.path.join(root, "data"), "postfix", "postfix")
        write_text(os.path.join(self.config, "main.cf"), self.main_cf(lmtp_port))
        write_text(os.path.join(self.config, "master.cf"), self.master_cf(wrapper))

    def main_cf(self, lmtp_port):
        transports = ["pipe.test = pop3deliver:"]
        domains = ["pipe.test"]
        if lmtp_port:
            transports.append("lmtp.test = lmtp:inet:127.0.0.1:%d" % lmtp_port)
            domains.append("lmtp.test")
        return "\n".join([
            "compatibility_level = 3.6",
            "queue_directory = %s/queue" % self.root,
            "data_directory = %s/data" % self.root,
            "maillog_file = %s" % self.log,
            "maillog_file_prefixes = %s" % self.root,
            "inet_interfaces = 127.0.0.1",
            "inet_protocols = ipv4",
            "myhostname = mta.test",
            "mydomain = mta.test",
            "myorigin = mta.test",
            "mydestination =",
            "mynetworks = 127.0.0.0/8",
            "relay_domains =",
            "alias_maps =",
            "alias_database =",
            "local_transport = error:no local delivery",
            "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination",
            # The mailboxes decide who exists: unknown recipients are refused by
            # the server or the agent and bounced by Postfix.
            "smtpd_reject_unlisted_recipient = no",
            "virtual_mailbox_domains = %s" % ", ".join(domains),
            "transport_maps = inline:{ %s }" % ", ".join("{ %s }" % t for t in transports),
            "recipient_delimiter = +",
            "pop3deliver_destination_recipient_limit = 1",
            "pop3deliver_time_limit = 60s",
            "message_size_limit = 67108864",
            "mailbox_size_limit = 0",
            "virtual_mailbox_limit = 0",
            "smtputf8_enable = no",
            "smtp_dns_support_level = disabled",
            "lmtp_dns_support_level = disabled",
            "disable_dns_lookups = yes",
            "in_flow_delay = 0",
            "queue_run_delay = 2s",
            "minimal_backoff_time = 2s",
            "maximal_backoff_time = 4s",
            "command_time_limit = 60s",
            "lmtp_connect_timeout = 10s",
            "lmtp_lhlo_timeout = 30s",
            "lmtp_mail_timeout = 30s",
            "lmtp_rcpt_timeout = 30s",
            "lmtp_data_init_timeout = 30s",
            "lmtp_data_xfer_timeout = 60s",
            "lmtp_data_done_timeout = 60s",
            "lmtp_quit_timeout = 30s",
            "delay_warning_time = 0",
            "biff = no",
            "",
        ])

    def master_cf(self, wrapper):
        # Every service unchrooted: the instance's directories are no chroot jail.
        services = [
            "127.0.0.1:%d inet n - n - - smtpd" % self.smtp_port,
            "pickup unix n - n 60 1 pickup",
            "cleanup unix n - n - 0 cleanup",
            "qmgr unix n - n 300 1 qmgr",
            "rewrite unix - - n - - trivial-rewrite",
            "bounce unix - - n - 0 bounce",
            "defer unix - - n - 0 bounce",
            "trace unix - - n - 0 bounce",
            "verify unix - - n - 1 verify",
            "flush unix n - n 1000? 0 flush",
            "proxymap unix - - n - - proxymap",
            "proxywrite unix - - n - 1 proxymap",
            "smtp unix - - n - - smtp",
            "showq unix n - n - - showq",
            "error unix - - n - - error",
            "retry unix - - n - - error",
            "discard unix - - n - - discard",
            "lmtp unix - - n - - lmtp",
            "anvil unix - - n - 1 anvil",
            "scache unix - - n - 1 scache",
            "postlog unix-dgram n - n - 1 postlogd",
            "pop3deliver unix - n n - - pipe",
            "  user=%s argv=%s ${user} -f ${sender}" % (DELIVERY_USER, wrapper),
        ]
        return "\n".join(services) + "\n"

    def command(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=60)

    def start(self):
        done = self.command(POSTFIX_BIN, "-c", self.config, "start")
        if done.returncode != 0:
            raise AssertionError("postfix start failed:\n%s%s\n%s" % (done.stdout, done.stderr, self.log_text()))

    def stop(self):
        self.command(POSTFIX_BIN, "-c", self.config, "stop")
        pid_file = os.path.join(self.root, "queue", "pid", "master.pid")
        deadline = time.monotonic() + 15
        while os.path.exists(pid_file) and time.monotonic() < deadline:
            time.sleep(0.1)

    def flush(self):
        self.command("postqueue", "-c", self.config, "-f")

    def queue_listing(self):
        return self.command("postqueue", "-c", self.config, "-p").stdout

    def queue_empty(self):
        return "Mail queue is empty" in self.queue_listing()

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def statuses(self, recipient):
        """Every status= word the log shows for deliveries to `recipient`."""
        pattern = re.compile(r"\bto=<%s>.*?\bstatus=(\w+)" % re.escape(recipient))
        return [m.group(1) for m in pattern.finditer(self.log_text())]


def immutable_supported(directory):
    """chattr +i keeps even root from writing: true when this file system has it."""
    probe = os.path.join(directory, "probe")
    os.mkdir(probe)
    try:
        if subprocess.run(["chattr", "+i", probe], capture_output=True).returncode != 0:
            return False
        try:
            open(os.path.join(probe, "x"), "w").close()
            return False
        except OSError:
            return True
        finally:
            subprocess.run(["chattr", "-i", probe], capture_output=True)
    except FileNotFoundError:
        return False
    finally:
        shutil.rmtree(probe, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "a private postfix instance needs root")
@unittest.skipUnless(os.path.exists(POSTFIX_BIN), "postfix is not installed (scripts/test.d/postfix.sh installs it)")
class PostfixTestCase(Pop3TestCase):
    """A store with every mailbox, the server, and a Postfix in front of it."""

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="pop3postfix-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # mkdtemp folders are 0700: Postfix's daemons and the delivery user must pass.
        os.chmod(self.work, 0o755)
        os.chmod(self.store.path, 0o755)
        nobody = subprocess.run(["id", "-u", DELIVERY_USER], capture_output=True, text=True)
        uid = int(nobody.stdout)
        for box in LMTP_BOXES + PIPE_BOXES + ["sender"]:
            path = self.store.add_mailbox(box, password=PASSWORD.encode() + b"\n")
            os.chown(path, uid, -1)
        self.lmtp_port = free_port()
        self.store.write_settings(lmtp_port=self.lmtp_port, lmtp_address="127.0.0.1")
        self.store.write_conf()
        self.start_server()
        self.lmtp = self.lmtp_answers()
        self.assertTrue(self.lmtp, "the server's LMTP listener does not answer on port %d" % self.lmtp_port)
        self.postfix = PostfixInstance(self.work, free_port(), self.lmtp_port if self.lmtp else 0,
                                       self.agent_wrapper())
        self.postfix.start()
        self.addCleanup(self.report_on_failure)
        self.addCleanup(self.postfix.stop)

    def report_on_failure(self):
        if self._failed():
            sys.stderr.write("\n=== postfix log ===\n%s\n=== queue ===\n%s\n"
                             % (self.postfix.log_text(), self.postfix.queue_listing()))

    def lmtp_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.lmtp_port), timeout=5) as s:
                greeting = s.recv(512)
                s.sendall(b"QUIT\r\n")
                s.recv(512)
                return greeting.startswith(b"220")
        except OSError:
            return False

    def agent_wrapper(self):
        """The pipe transport has no working directory: a script enters the
        store and runs a copy of the binary that the delivery user can reach."""
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        os.chmod(bin_dir, 0o755)
        binary = binary_every_user_can_run()
        wrapper = os.path.join(bin_dir, "deliver")
        write_text(wrapper, "#!/bin/sh\ncd '%s' || exit 75\nexec '%s' --deliver \"$@\"\n"
                   % (self.store.path, binary), 0o755)
        return wrapper

    def boxes(self):
        return (LMTP_BOXES if self.lmtp else []) + PIPE_BOXES

    def address(self, box, detail=""):
        domain = "lmtp.test" if box in LMTP_BOXES else "pipe.test"
        return "%s%s@%s" % (box, "+" + detail if detail else "", domain)

    def send(self, data, recipients):
        with smtplib.SMTP("127.0.0.1", self.postfix.smtp_port, timeout=CLIENT_TIMEOUT) as smtp:
            refused = smtp.sendmail(SENDER, recipients, data, mail_options=["BODY=8BITMIME"])
        self.assertEqual(refused, {})

    def wait_for_empty_queue(self):
        deadline = time.monotonic() + WAIT
        while not self.postfix.queue_empty():
            if time.monotonic() > deadline:
                self.fail("the queue is not empty after %d s:\n%s" % (WAIT, self.postfix.queue_listing()))
            self.postfix.flush()
            time.sleep(0.5)

    def retrieve(self, box, delete):
        """Every message of a mailbox over POP3 (poplib), CR LF lines."""
        import poplib
        conn = poplib.POP3("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
        try:
            conn.user(box)
            conn.pass_(PASSWORD)
            count, _ = conn.stat()
            messages = []
            for n in range(1, count + 1):
                messages.append(b"".join(line + b"\r\n" for line in conn.retr(n)[1]))
                if delete:
                    conn.dele(n)
        finally:
            conn.quit()
        return messages

    def assert_delivered(self, box, received, expected):
        """received: the messages of `box`; expected: the sent ones, each
        exactly once, in any order (Postfix delivers in parallel)."""
        by_id = {}
        for data in received:
            by_id.setdefault(message_id(data), []).append(data)
        want = {message_id(data): data for data in expected}
        self.assertEqual(sorted(by_id, key=str), sorted(want, key=str), "messages in " + box)
        for key, copies in by_id.items():
            self.assertEqual(len(copies), 1, "copies of %s in %s" % (key, box))
            with self.subTest(box=box, message=key):
                self.assertEqual(strip_added(copies[0]), want[key])
                self.assertTrue(copies[0].startswith(b"Return-Path: <%s>\r\n" % SENDER.encode())
                                or b"\r\nReturn-Path: <%s>\r\n" % SENDER.encode() in copies[0])


class CorpusThroughPostfix(PostfixTestCase):
    def corpus(self):
        """[(message, recipients)]: no mailbox gets more than ten."""
        everyone = [self.address(b, "list" if i % 2 else "") for i, b in enumerate(self.boxes())]
        one_each = lambda index: [self.address(LMTP_BOXES[index])] * self.lmtp + [self.address(PIPE_BOXES[index])]
        dots = b"first\r\n.\r\n.leading dot\r\n..two dots\r\n...\r\n. dot blank\r\nlast\r\n"
        eight_bit = ("Gr\u00fc\u00dfe, \u00e9t\u00e9, \u65e5\u672c\r\n".encode("utf-8")
                     + b"latin-1 \xe9\xe8\xff\r\n")
        mime = b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
        return [
            (message("dots", dots), one_each(0)),
            (message("8bit", eight_bit, extra=mime), one_each(0)),
            (message("long-line", b"x" * 990 + b"\r\n" + b"." + b"y" * 900 + b"\r\n"), one_each(2)),
            (message("large", large_body(10 * 1024 * 1024)), one_each(1)),
            (message("everyone", b"one message, every mailbox\r\n"), everyone),
            (message("unknown", b"two recipients are unknown\r\n"),
             ["nosuchbox@pipe.test", self.address(PIPE_BOXES[2])]
             + ["nosuchbox@lmtp.test", self.address(LMTP_BOXES[2])] * self.lmtp),
        ]

    def test_corpus_arrives_whole_and_unknown_recipients_bounce(self):
        corpus = self.corpus()
        for data, recipients in corpus:
            self.send(data, recipients)
        self.wait_for_empty_queue()

        expected = {box: [] for box in self.boxes()}
        for data, recipients in corpus:
            for rcpt in recipients:
                box = rcpt.split("@")[0].split("+")[0]
                if box in expected:
                    expected[box].append(data)

        fetched = self.fetchmail_all(list(expected))
        for box, messages in expected.items():
            self.assert_delivered(box, fetched[box], messages)
            self.assert_delivered(box, self.retrieve(box, delete=False), messages)
            self.assertFalse([n for n in self.store.list_dir(box) if n.startswith("..")],
                             "temporary file left in " + box)

        unknown = ["nosuchbox@pipe.test"] + ["nosuchbox@lmtp.test"] * self.lmtp
        for rcpt in unknown:
            self.assertEqual(self.postfix.statuses(rcpt), ["bounced"], rcpt)
        bounces = b"".join(self.retrieve("sender", delete=False))
        for rcpt in unknown:
            self.assertIn(rcpt.encode(), bounces, "the bounce names the unknown recipient")
        self.assertNotIn("status=deferred", self.postfix.log_text())
        self.assertTrue(self.postfix.queue_empty())

    def fetchmail_all(self, boxes):
        """fetchmail with keep: {mailbox: [messages as handed to its MDA]}."""
        inbox = os.path.join(self.work, "fetchmail")
        deliver = os.path.join(HERE, "..", "clients", "deliver.sh")
        users = []
        for box in boxes:
            os.makedirs(os.path.join(inbox, box))
            users.append("  user '%s' password '%s' is '%s' here\n"
                         "  sslproto '' no stripcr no rewrite keep\n  mda '%s %s'\n"
                         % (box, PASSWORD, box, deliver, os.path.join(inbox, box)))
        rc = os.path.join(self.work, "fetchmailrc")
        write_text(rc, "set no syslog\nset invisible\npoll 127.0.0.1 protocol pop3 port %d timeout %d\n%s"
                   % (self.port, CLIENT_TIMEOUT, "".join(users)), 0o600)
        done = subprocess.run(["fetchmail", "--nodetach", "-f", rc], capture_output=True,
                              env=dict(os.environ, HOME=self.work, FETCHMAILHOME=self.work, LC_ALL="C"),
                              timeout=CLIENT_TIMEOUT * 2)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        fetched = {}
        for box in boxes:
            folder = os.path.join(inbox, box)
            fetched[box] = []
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    fetched[box].append(f.read())
        return fetched


class StoreRefusingWrites(PostfixTestCase):
    """While the mailboxes cannot be written Postfix keeps the mail (the agent
    exits 75, LMTP answers 452); once they can, every message arrives once."""

    def make_read_only(self, boxes):
        """chattr +i where the file system has it (root ignores modes); else
        mode 555, which stops the delivery user only."""
        paths = [self.store.abspath(b) for b in boxes]
        if immutable_supported(self.work):
            for path in paths:
                subprocess.run(["chattr", "+i", path], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-i", path])
            return lambda: [subprocess.run(["chattr", "-i", p], check=True) for p in paths]
        print("\npostfix: no chattr +i here; only the delivery agent's mailbox is made read-only",
              file=sys.stderr)
        self.lmtp = False
        for path in paths:
            os.chmod(path, 0o555)
        return lambda: [os.chmod(p, 0o755) for p in paths]

    def test_deferred_then_delivered_once(self):
        boxes = [LMTP_BOXES[3], PIPE_BOXES[3]]
        make_writable = self.make_read_only(boxes)
        if not self.lmtp:
            boxes = boxes[1:]
        sent = [message("refused-%d" % i, b"sent while the store refuses writes %d\r\n" % i) for i in range(3)]
        for data in sent:
            self.send(data, [self.address(b) for b in boxes])

        def all_deferred():
            return all(self.postfix.statuses(self.address(b)).count("deferred") >= len(sent) for b in boxes)
        deadline = time.monotonic() + WAIT
        while not all_deferred():
            if time.monotonic() > deadline:
                self.fail("Postfix never deferred every delivery")
            time.sleep(0.2)
        self.assertFalse(self.postfix.queue_empty())
        for box in boxes:
            self.assertEqual(self.store.list_dir(box), ["password.inf"], box)
            self.assertNotIn("bounced", self.postfix.statuses(self.address(box)))

        make_writable()
        self.wait_for_empty_queue()
        for box in boxes:
            self.assert_delivered(box, self.retrieve(box, delete=False), sent)
            self.assertEqual(self.postfix.statuses(self.address(box)).count("sent"), len(sent), box)
            self.assertNotIn("bounced", self.postfix.statuses(self.address(box)))


if __name__ == "__main__":
    unittest.main()
