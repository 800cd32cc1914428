"""Debian's Prometheus scrapes the server every second while clients log in,
retrieve and delete: through its HTTP API the target is up, every family the
server serves is stored, and the logins Prometheus last saw are the ones the
clients made. promtool finds the server's text clean, with the load's counts
in it. Prometheus runs on loopback with its own configuration and data
directory in a temporary folder, and is stopped by its PID.

PROMETHEUS and PROMTOOL name the binaries (default: on PATH); POP3SERVER the server."""

import json
import os
import poplib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from pop3fixture import MailStore, ServerProcess, free_port  # noqa: E402

MAILBOXES = 8
LOAD_SECONDS = 6
CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: pop3server
    static_configs:
      - targets: ["127.0.0.1:%d"]
"""


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.read().decode()


class PrometheusScrapesTheServer(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pop3-prometheus-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.store = MailStore()
        self.addCleanup(self.store.remove)
        self.store.write_conf()
        for i in range(MAILBOXES):
            self.store.add_mailbox("u%d" % i, password=b"secret\n",
                                   messages={"%d.eml" % n: b"Subject: %d\r\n\r\nbody\r\n" % n for n in range(50)})
        self.metrics_port = free_port()
        self.store.write_settings(metrics_port=self.metrics_port)
        self.server = ServerProcess(self.store.path)
        self.addCleanup(self.server.kill)
        self.server.wait_listening(self.store.port)
        self.prometheus_port = free_port()
        self.start_prometheus()

    def start_prometheus(self):
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write(CONFIG % self.metrics_port)
        log = open(os.path.join(self.folder, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        self.prometheus = subprocess.Popen(
            [os.environ.get("PROMETHEUS", "prometheus"), "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.prometheus_port],
            stdout=log, stderr=subprocess.STDOUT, cwd=self.folder)
        self.addCleanup(self.stop_prometheus)

    def stop_prometheus(self):
        if self.prometheus.poll() is None:
            self.prometheus.send_signal(signal.SIGTERM)
            try:
                self.prometheus.wait(20)
            except subprocess.TimeoutExpired:
                self.prometheus.kill()
                self.prometheus.wait()

    def query(self, expression):
        """The instant vector of a PromQL expression as [(labels, value)]."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.prometheus_port, urllib.parse.urlencode({"query": expression}))
        reply = json.loads(get(url))
        self.assertEqual(reply["status"], "success", reply)
        return [(item["metric"], float(item["value"][1])) for item in reply["data"]["result"]]

    def wait_for(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if predicate():
                    return
            except OSError:
                pass
            time.sleep(0.5)
        with open(os.path.join(self.folder, "prometheus.log"), "rb") as f:
            self.fail("%s: not within %d s\n%s" % (what, timeout, f.read()[-3000:].decode(errors="replace")))

    def load(self):
        """Sessions in eight threads for a few seconds; the logins made."""
        logins = []
        end = time.monotonic() + LOAD_SECONDS

        def client(box):
            made = 0
            while time.monotonic() < end:
                pop = poplib.POP3("127.0.0.1", self.store.port, timeout=10)
                pop.user("u%d" % box)
                pop.pass_("secret")
                made += 1
                pop.retr(1)
                pop.quit()
            logins.append(made)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(MAILBOXES)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return sum(logins)

    def test_prometheus_stores_every_family_and_the_logins_made(self):
        self.wait_for(lambda: self.query('up{job="pop3server"}') == [(
            {"__name__": "up", "instance": "127.0.0.1:%d" % self.metrics_port, "job": "pop3server"}, 1.0)],
            "up = 1")
        made = self.load()
        self.assertGreater(made, 0)
        logins = 'pop3server_logins_total{method="user",result="ok"}'
        self.wait_for(lambda: [value for _, value in self.query(logins)] == [float(made)],
                      "Prometheus to see %d logins" % made)
        self.assertEqual(self.query('up{job="pop3server"}')[0][1], 1.0)

        text = get("http://127.0.0.1:%d/metrics" % self.metrics_port)
        families = sorted({line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")})
        stored = self.query('count by (__name__) ({__name__=~"pop3server_.+"})')
        names = {labels["__name__"] for labels, _ in stored}
        for family in families:
            kind = next(line.split()[3] for line in text.splitlines() if line.startswith("# TYPE %s " % family))
            self.assertIn(family + "_count" if kind == "histogram" else family, names)
        self.assertEqual([value for _, value in self.query("pop3server_messages_retrieved_total")], [float(made)])

        checked = subprocess.run([os.environ.get("PROMTOOL", "promtool"), "check", "metrics"],
                                 input=text.encode(), capture_output=True, timeout=30)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
