"""A TLS server over tcp-server sharing its one port with nginx serving
HTTPS on another port, all in a namespace of the test's own: HTTPS clients
get nginx's pages byte for byte through the shared port (a large file, many
connections at once), the journal file names the real client and goes at
close, a link planted under a journal name is not followed, nginx going
away stops only the relayed connections, a quorvel client's handshake on
the same port completes, and SIGTERM ends the relay with the daemon.
Everything is removed on failure."""
import hashlib
import itertools
import os
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
from netns import Namespace  # noqa: E402  (the namespace helpers of the net tests)
from quorvel_proc import Quorvel  # noqa: E402
from test_tls_tunnel import pki  # noqa: E402

QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "daemon", "quorvel")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
OPENSSL = shutil.which("openssl")
SHARED_PORT = 443
WEB_PORT = 8443
DEADLINE = 30
LARGE = 8 * 1024 * 1024
# The relay's ports toward nginx, narrowed where a test plants links under
# the journal names it will use; clients bind ports outside this range.
RELAY_PORTS = (40000, 40001)
# A tunnel client's own namespace reaches the server's over a veth pair.
SERVER_LINK, CLIENT_LINK = "198.18.82.1", "198.18.82.2"
TUNNEL_NET = "198.19.82"

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 512; }}
http {{
    log_format peer "$remote_addr:$remote_port $request $status";
    access_log {d}/access.log peer;
    client_body_temp_path {d}/tmp;
    proxy_temp_path {d}/tmp;
    fastcgi_temp_path {d}/tmp;
    uwsgi_temp_path {d}/tmp;
    scgi_temp_path {d}/tmp;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {pki}/srv.crt;
        ssl_certificate_key {pki}/srv.key;
        root {www};
        keepalive_timeout 60;
    }}
}}
"""


@unittest.skipIf(OPENSSL is None, "the openssl command is needed to make certificates")
@unittest.skipIf(NGINX is None, "nginx is not installed")
class PortShare(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-ps-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.journal = os.path.join(self.dir, "journal")
        os.mkdir(self.journal)
        self.ns = Namespace(self, "ps")
        self.ns.ip("link", "set", "lo", "up")
        self.pki = pki()
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        self.index = b"<html>shared port</html>\n"
        self.large = os.urandom(LARGE)
        for name, data in (("index.html", self.index), ("large.bin", self.large)):
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        self.nginx = None
        self.start_nginx()
        self.source_ports = itertools.count(50000)

    # ---- peers

    def start_nginx(self):
        d = os.path.join(self.dir, "nginx")
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(d=d, www=os.path.join(self.dir, "www"), port=WEB_PORT, pki=self.pki))
        pidfile = os.path.join(d, "nginx.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        log = open(os.path.join(d, "stdout.log"), "ab")
        self.addCleanup(log.close)
        self.nginx = subprocess.Popen(["/sbin/ip", "netns", "exec", self.ns.name, NGINX, "-p", d, "-e",
                                       os.path.join(d, "error.log"), "-c", conf], stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop_nginx)
        # The pid file is written once the listening socket is bound.
        end = time.monotonic() + DEADLINE
        while not os.path.exists(pidfile):
            if self.nginx.poll() is not None or time.monotonic() > end:
                self.fail("nginx did not start:\n" + self.nginx_text("error.log"))
            time.sleep(0.05)

    def stop_nginx(self):
        proc, self.nginx = self.nginx, None
        if proc is None or proc.poll() is not None:
            return
        proc.terminate()
        try:
            proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def nginx_text(self, name):
        try:
            with open(os.path.join(self.dir, "nginx", name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def server(self, *extra, tunnel=("--ifconfig", "198.19.81.1", "198.19.81.2")):
        q = Quorvel(self, self.ns.name, "server", [
            "--mode", "server", "--tls-server", "--dev", "tun", *tunnel,
            "--ca", os.path.join(self.pki, "ca.crt"), "--cert", os.path.join(self.pki, "srv.crt"),
            "--key", os.path.join(self.pki, "srv.key"), "--dh", os.path.join(self.pki, "dh.pem"),
            "--proto", "tcp-server", "--port", str(SHARED_PORT),
            "--port-share", "127.0.0.1", str(WEB_PORT), self.journal, "--verb", "3", *extra])
        q.wait_for("Initialization Sequence Completed")
        q.wait_for("PORT SHARE PROXY: proxy starting")
        return q

    def relay_pid(self, q):
        with open(f"/proc/{q.proc.pid}/task/{q.proc.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
        self.assertEqual(len(children), 1, q.text())
        return children[0]

    # ---- HTTPS clients, their sockets made in the namespace


    def tls_connect(self, host="127.0.0.1", ns=None):
        with (ns or self.ns).entered():
            raw = socket.socket()
        raw.settimeout(DEADLINE)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        raw.bind(("", next(self.source_ports)))
        raw.connect((host, SHARED_PORT))
        ctx = ssl.create_default_context(cafile=os.path.join(self.pki, "ca.crt"))
        ctx.check_hostname = False
        return ctx.wrap_socket(raw)

    @staticmethod
    def get(s, path, close=True):
        """Status and body of one request on s."""
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: test\r\nConnection: {'close' if close else 'keep-alive'}"
                  "\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("connection closed in the headers: %r" % data)
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = int(next(v for k, _, v in (line.partition(": ") for line in lines) if k.lower() == "content-length"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return lines[0], body

    def fetch(self, path, host="127.0.0.1", ns=None):
        with self.tls_connect(host, ns) as s:
            return self.get(s, path)

    def assert_page(self, path, expected, host="127.0.0.1", ns=None):
        status, body = self.fetch(path, host, ns)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(len(body), len(expected))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(expected).digest())

    def wait_until(self, cond, what, q):
        end = time.monotonic() + DEADLINE
        while not cond():
            if time.monotonic() > end:
                self.fail(what + "; log:\n" + q.text())
            time.sleep(0.05)

    # ---- cases

    def test_pages_large_file_and_many_connections_through_the_shared_port(self):
        q = self.server()
        self.assert_page("/index.html", self.index)
        q.wait_for("Non-Quorvel client protocol detected")
        q.wait_for("SIGTERM[soft,port-share-redirect] received, client-instance exiting")
        self.assert_page("/large.bin", self.large)

        with ThreadPoolExecutor(max_workers=24) as pool:
            results = list(pool.map(lambda i: self.fetch("/large.bin" if i % 6 == 0 else "/index.html"),
                                    range(48)))
        for i, (status, body) in enumerate(results):
            with self.subTest(i=i):
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(body, self.large if i % 6 == 0 else self.index)
        # nginx saw every request come from the relay, none from elsewhere.
        self.assertEqual(self.nginx_text("access.log").count("GET /"), 50)
        self.assertIsNone(q.proc.poll())

    def test_journal_names_the_real_client_and_goes_at_close(self):
        q = self.server()
        s = self.tls_connect()
        client = "[AF_INET]127.0.0.1:%d" % s.getsockname()[1]
        status, body = self.get(s, "/index.html", close=False)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", self.index))
        # nginx logs the relay's own port; the journal entry of that name
        # holds the client's address.
        access = self.nginx_text("access.log").split()
        relay_port = access[0].rsplit(":", 1)[1]
        entry = os.path.join(self.journal, "[AF_INET]127.0.0.1:" + relay_port)
        self.assertEqual(os.listdir(self.journal), [os.path.basename(entry)])
        st = os.lstat(entry)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640 & ~umask)
        with open(entry) as f:
            self.assertEqual(f.read(), client)
        s.close()
        self.wait_until(lambda: not os.listdir(self.journal), "journal entry not removed", q)

    def test_a_link_planted_under_a_journal_name_is_not_followed(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.chmod(victim, 0o600)
        names = ["[AF_INET]127.0.0.1:%d" % p for p in RELAY_PORTS]
        for name in names:
            os.symlink(victim, os.path.join(self.journal, name))
        self.ns.run("sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=%d %d" % RELAY_PORTS)
        q = self.server()
        s = self.tls_connect()
        client = "[AF_INET]127.0.0.1:%d" % s.getsockname()[1]
        self.assertEqual(self.get(s, "/index.html", close=False)[1], self.index)
        used = [n for n in names if not os.path.islink(os.path.join(self.journal, n))]
        self.assertEqual(len(used), 1, os.listdir(self.journal))
        with open(os.path.join(self.journal, used[0])) as f:
            self.assertEqual(f.read(), client)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        s.close()
        self.wait_until(lambda: not os.path.lexists(os.path.join(self.journal, used[0])),
                        "journal entry not removed", q)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
        self.assertNotIn("unable to write journal file", q.text())

    def test_backend_away_quorvel_client_on_the_same_port_and_sigterm_ends_the_relay(self):
        q = self.server()
        relay = self.relay_pid(q)
        self.assert_page("/index.html", self.index)

        # Without nginx a relayed client is closed; the server goes on.
        self.stop_nginx()
        with self.assertRaises((ssl.SSLError, OSError)):
            self.fetch("/index.html")
        q.wait_for("PORT SHARE PROXY: connect to port-share server failed")
        self.assertIsNone(q.proc.poll())

        # A quorvel client still completes its handshake on the shared port.
        client = Quorvel(self, self.ns.name, "client", [
            "--tls-client", "--dev", "tun", "--ifconfig", "198.19.81.2", "198.19.81.1",
            "--ca", os.path.join(self.pki, "ca.crt"), "--cert", os.path.join(self.pki, "cli.crt"),
            "--key", os.path.join(self.pki, "cli.key"), "--proto", "tcp-client", "--remote", "127.0.0.1",
            "--rport", str(SHARED_PORT), "--nobind", "--verb", "3"])
        client.wait_for(f"[server] Peer Connection Initiated with [AF_INET]127.0.0.1:{SHARED_PORT}")
        q.wait_for("[client1] Peer Connection Initiated with [AF_INET]127.0.0.1:")

        # nginx back: pages flow again through the same relay, beside the
        # tunnel client.
        self.start_nginx()
        self.assert_page("/index.html", self.index)
        self.assertEqual(self.relay_pid(q), relay)
        self.assertNotIn("client1 SIGTERM", q.text())

        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait_exit(), 0, client.text())
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(), 0, q.text())
        self.assertIn("PORT SHARE PROXY: RECEIVED COMMAND_EXIT", q.text())
        self.assertIn("PORT SHARE PROXY: proxy exiting", q.text())
        self.assertFalse(os.path.exists(f"/proc/{relay}"), "relay still running")

    def test_a_client_pings_through_the_tunnel_beside_https_on_the_shared_port(self):
        # The client's namespace reaches the server's over a veth pair.
        cli = Namespace(self, "psc")
        cli.ip("link", "set", "lo", "up")
        pid = os.getpid()
        s, c = f"qvpss{pid}", f"qvpsc{pid}"
        subprocess.run(["/sbin/ip", "link", "add", s, "netns", self.ns.name, "type", "veth", "peer", "name", c,
                        "netns", cli.name], check=True, capture_output=True, timeout=DEADLINE)
        self.ns.ip("addr", "add", SERVER_LINK + "/24", "dev", s)
        self.ns.ip("link", "set", s, "up")
        cli.ip("addr", "add", CLIENT_LINK + "/24", "dev", c)
        cli.ip("link", "set", c, "up")

        q = self.server(tunnel=("--server", TUNNEL_NET + ".0", "255.255.255.0"))
        client = Quorvel(self, cli.name, "client", [
            "--tls-client", "--dev", "tun", "--ifconfig", TUNNEL_NET + ".6", TUNNEL_NET + ".5",
            "--route", TUNNEL_NET + ".0", "255.255.255.0",
            "--ca", os.path.join(self.pki, "ca.crt"), "--cert", os.path.join(self.pki, "cli.crt"),
            "--key", os.path.join(self.pki, "cli.key"), "--proto", "tcp-client", "--remote", SERVER_LINK,
            "--rport", str(SHARED_PORT), "--nobind", "--verb", "3"])
        client.wait_for("Initialization Sequence Completed")
        q.wait_for("MULTI: primary virtual IP for client1")

        # HTTPS from the client's namespace meanwhile shares the port.
        results = []
        fetcher = threading.Thread(target=lambda: results.append(
            self.fetch("/large.bin", SERVER_LINK, cli)))
        fetcher.start()
        r = cli.run("ping", "-c", "5", "-i", "0.2", "-W", "2", TUNNEL_NET + ".1", check=False)
        fetcher.join(DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + q.text())
        self.assertEqual(results, [("HTTP/1.1 200 OK", self.large)])
        self.assert_page("/index.html", self.index, SERVER_LINK, cli)
        self.assertNotIn("client1 SIGTERM", q.text())


if __name__ == "__main__":
    unittest.main()
