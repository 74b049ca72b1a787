"""Static-key tunnels through real proxies: tinyproxy (none, Basic, a wrong
password), squid (Digest learned from the proxy, a refused CONNECT port), a
scripted NTLM proxy checking the published vectors, and dante (SOCKS5 TCP
CONNECT and UDP ASSOCIATE, with and without a user name), and scripted
proxies that fall silent. TLS tunnels through tinyproxy, squid and a scripted
proxy whose reply headers are followed by silence, since a TLS server waits
for its client to speak first. The client and the proxy share one namespace,
the server has another; every tunnel is pinged, and the client's log at
verbosity 11 never shows a password."""
import base64
import hashlib
import hmac
import os
import pwd
import re
import socket
import struct
import threading
import time
import unittest

from netns import Namespace, run
from peers import Peer, PeerError
from pki import pki
from reachable_dir import reachable_dir
from quorvel_proc import Quorvel

BUILD = os.environ.get("QV_BUILD_DIR", "")
QUORVEL = os.path.join(BUILD, "daemon", "quorvel")
IP = "/sbin/ip"
PID = os.getpid()
LINK_A, LINK_B = "198.18.26.1", "198.18.26.2"
TUN_A, TUN_B = "198.19.26.1", "198.19.26.2"
TUNNEL_PORT = 1194
USER, PASSWORD = "alice", "Wonder-l4nd"

# Published NTLM vectors: user "User", domain "Domain", password "Password".
NTLM_USER, NTLM_DOMAIN, NTLM_PASSWORD = "User", "Domain", "Password"
NTLM_CHALLENGE = bytes.fromhex("0123456789abcdef")
NTLM_V1_RESPONSE = bytes.fromhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94")
NTLM_V2_KEY = bytes.fromhex("0c868a403bfd7a93a3001ef22ef02e3f")  # NTOWFv2 of the above
NTLM_TARGET_INFO = bytes.fromhex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000"
                                 "0000")


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class InNamespace:
    """A Debian peer started inside a namespace of the test."""

    def __init__(self, ns, directory, *args, **kwargs):
        self.ns = ns
        super().__init__(directory, *args, **kwargs)

    def command(self, port):
        return [IP, "netns", "exec", self.ns.name] + self.inner_command(port)

    def answers(self, port):
        with self.ns.entered():
            return super().answers(port)


class Tinyproxy(InNamespace, Peer):
    program = "tinyproxy"

    def __init__(self, ns, directory, basic_auth=None):
        super().__init__(ns, directory)
        self.basic_auth = basic_auth

    def inner_command(self, port):
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Timeout 60", "Allow 127.0.0.1", "LogLevel Info",
                 "MaxClients 20"]
        if self.basic_auth:
            lines.append("BasicAuth %s %s" % self.basic_auth)
        return ["tinyproxy", "-d", "-c", self.write("tinyproxy.conf", "\n".join(lines) + "\n")]


class Squid(InNamespace, Peer):
    """Digest authentication from a plain password file; CONNECT only to
    `connect_port`."""
    program = "squid"
    helper = "/usr/lib/squid/digest_file_auth"

    def __init__(self, ns, directory, connect_port):
        super().__init__(ns, directory)
        self.connect_port = connect_port

    @classmethod
    def missing(cls):
        if not os.access(cls.helper, os.X_OK):
            return "%s is not installed" % cls.helper
        return super().missing()

    def inner_command(self, port):
        user = pwd.getpwnam("proxy")
        passwords = self.write("passwd", "%s:%s\n" % (USER, PASSWORD))
        os.chmod(passwords, 0o600)
        for path in (self.dir, passwords):
            os.chown(path, user.pw_uid, user.pw_gid)
        conf = self.write("squid.conf", "\n".join([
            "http_port 127.0.0.1:%d" % port,
            "visible_hostname qv-test",
            "pid_filename %s" % self.path("squid.pid"),
            "cache_log %s" % self.path("cache.log"),
            "access_log stdio:%s" % self.path("access.log"),
            "coredump_dir %s" % self.dir,
            "cache_effective_user proxy",
            "cache deny all",
            "cache_mem 8 MB",
            "shutdown_lifetime 0 seconds",
            "pinger_enable off",
            "dns_nameservers 127.0.0.1",
            "auth_param digest program %s %s" % (self.helper, passwords),
            "auth_param digest children 2",
            "auth_param digest realm qv-realm",
            "acl authed proxy_auth REQUIRED",
            "acl tunnel_port port %d" % self.connect_port,
            "acl CONNECT method CONNECT",
            "http_access deny CONNECT !tunnel_port",
            "http_access allow authed",
            "http_access deny all",
        ]) + "\n")
        return ["squid", "-N", "-f", conf]


class Dante(InNamespace, Peer):
    """SOCKS5 on 127.0.0.1, going out through `external`; with `user`, only
    the user of a private password file, seen through a private mount
    namespace so the machine's own users stay untouched."""
    program = "danted"

    def __init__(self, ns, directory, external, user=None):
        super().__init__(ns, directory)
        self.external = external
        self.user = user

    def inner_command(self, port):
        method = "username" if self.user else "none"
        conf = self.write("danted.conf", "\n".join([
            "logoutput: stderr",
            "internal: 127.0.0.1 port = %d" % port,
            "external: %s" % self.external,
            "clientmethod: none",
            "socksmethod: %s" % method,
            "user.privileged: root",
            "user.unprivileged: nobody",
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
            "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect udpassociate\n"
            " log: connect error\n}",
            "socks pass {\n from: 0.0.0.0/0 to: 127.0.0.0/8\n command: udpreply\n log: connect error\n}",
        ]) + "\n")
        danted = ["danted", "-f", conf, "-N", "1", "-p", self.path("danted.pid")]
        if not self.user:
            return danted
        name, password = self.user
        hashed = run("openssl", "passwd", "-6", password).stdout.strip()
        passwd = self.write("passwd", read_text("/etc/passwd") + "%s:x:64026:64026::/nonexistent:/usr/sbin/nologin\n"
                            % name)
        shadow = self.write("shadow", read_text("/etc/shadow") + "%s:%s:19000:0:99999:7:::\n" % (name, hashed))
        os.chmod(shadow, 0o600)
        script = "mount --bind %s /etc/passwd && mount --bind %s /etc/shadow && exec %s" % (
            passwd, shadow, " ".join(danted))
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script]


class NtlmProxy:
    """A CONNECT proxy that demands NTLM, answers with the published server
    challenge and checks the client's type-3 message (version 1 against the
    published response, version 2 recomputed from the client's blob) before
    it relays to the server."""

    def __init__(self, case, ns, target, version):
        self.target = target
        self.version = version
        self.problems = []
        self.done = threading.Event()
        with ns.entered():
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(4)
            self.ns = ns
            self.outgoing = socket.socket()
        self.port = self.listener.getsockname()[1]
        case.addCleanup(self.close)
        threading.Thread(target=self.serve, daemon=True).start()

    def close(self):
        self.done.set()
        for s in (self.listener, self.outgoing):
            s.close()

    @staticmethod
    def type2():
        flags = 0x00000202 | 0x00800000
        return (b"NTLMSSP\0" + struct.pack("<I", 2) + b"\0" * 8 + struct.pack("<I", flags) + NTLM_CHALLENGE
                + b"\0" * 8 + struct.pack("<HHI", len(NTLM_TARGET_INFO), len(NTLM_TARGET_INFO), 48)
                + NTLM_TARGET_INFO)

    @staticmethod
    def read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                raise EOFError
            data += chunk
        return data.decode(errors="replace").split("\r\n")

    @staticmethod
    def auth(lines):
        for line in lines:
            if line.startswith("Proxy-Authorization: NTLM "):
                return line.split(" ", 2)[2]
        return None

    def check_type3(self, text):
        m = base64.b64decode(text)

        def field(header):
            length, _, offset = struct.unpack("<HHH", m[header:header + 6])
            return m[offset:offset + length]
        if m[:8] != b"NTLMSSP\0" or m[8] != 3 or m[60:62] != b"\x02\x02":
            return "bad type-3 header"
        for at in (16, 48, 56):
            if struct.unpack("<H", m[at:at + 2])[0] != len(m):
                return "length at %d is not the message length" % at
        if field(36) != NTLM_USER.encode() or field(28) != NTLM_DOMAIN.encode():
            return "user %r domain %r" % (field(36), field(28))
        nt = field(20)
        if self.version == 1:
            return None if nt == NTLM_V1_RESPONSE else "NTLMv1 response %s" % nt.hex()
        proof, blob = nt[:16], nt[16:]
        if hmac.new(NTLM_V2_KEY, NTLM_CHALLENGE + blob, hashlib.md5).digest() != proof:
            return "NTLMv2 proof does not match the blob"
        stamp = struct.unpack("<Q", blob[8:16])[0] / 1e7 - 11644473600
        if blob[:8] != b"\x01\x01" + b"\0" * 6 or abs(stamp - time.time()) > 3600:
            return "NTLMv2 blob header or time"
        if blob[28:28 + len(NTLM_TARGET_INFO)] != NTLM_TARGET_INFO:
            return "NTLMv2 blob lacks the target info"
        return None

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with conn:
            try:
                first = self.read_request(conn)
                if self.auth(first) != "TlRMTVNTUAABAAAAAgIAAA==":
                    self.problems.append("phase 1: %r" % first)
                    return
                conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM "
                             + base64.b64encode(self.type2()) + b"\r\nContent-Length: 0\r\n\r\n")
                third = self.read_request(conn)
                problem = self.check_type3(self.auth(third) or "")
                if third[0] != "CONNECT %s:%d HTTP/1.0" % self.target:
                    problem = "phase 3 request %r" % third[0]
                if problem:
                    self.problems.append(problem)
                    conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
                    return
                self.outgoing.connect(self.target)
                conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
                relay(conn, self.outgoing)
            except (OSError, EOFError, ValueError, struct.error) as e:
                self.problems.append(repr(e))


class ScriptedProxy:
    """A CONNECT proxy that answers with `header` and then relays to
    `target`. With `server_first` it waits for the server's first bytes and
    sends them right behind the header; otherwise the header is followed by
    silence until the client speaks. With `split` every byte of that answer
    goes in a segment of its own. It records how long after the header the
    client's first tunnel bytes came."""

    def __init__(self, case, ns, target, header, server_first, split):
        self.target = target
        self.header = header
        self.server_first = server_first
        self.split = split
        self.client_spoke_after = None
        self.problems = []
        with ns.entered():
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            self.outgoing = socket.socket()
        self.port = self.listener.getsockname()[1]
        for s in (self.listener, self.outgoing):
            case.addCleanup(s.close)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            try:
                conn.settimeout(30)
                self.outgoing.settimeout(30)
                NtlmProxy.read_request(conn)
                self.outgoing.connect(self.target)
                answer = self.header + (self.outgoing.recv(65536) if self.server_first else b"")
                self.send(conn, answer)
                sent = time.monotonic()
                first = conn.recv(65536)
                self.client_spoke_after = time.monotonic() - sent
                self.outgoing.sendall(first)
                conn.settimeout(None)
                self.outgoing.settimeout(None)
                relay(conn, self.outgoing)
            except (OSError, EOFError) as e:
                self.problems.append(repr(e))

    def send(self, conn, answer):
        if not self.split:
            conn.sendall(answer)
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(answer)):
            conn.sendall(answer[i:i + 1])
            time.sleep(0.002)


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(5)


class SilentProxy:
    """A proxy that answers each of its scripted replies to what the client
    sent, then says nothing more; it records how long the client kept the
    connection open once it fell silent."""

    def __init__(self, case, ns, replies):
        self.replies = replies
        self.silent_for = None
        self.done = threading.Event()
        with ns.entered():
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        case.addCleanup(self.listener.close)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            try:
                for reply in self.replies:
                    conn.recv(4096)
                    conn.sendall(reply)
                silent = time.monotonic()
                while conn.recv(4096):
                    pass
                self.silent_for = time.monotonic() - silent
            except OSError:
                pass
        self.done.set()


class ProxyCase(unittest.TestCase):
    def setUp(self):
        self.dir = reachable_dir(self, "qv-e2e-proxy-")  # squid runs as user proxy
        self.client_ns = Namespace(self, "pxa")
        self.server_ns = Namespace(self, "pxb")
        self.veth = ("qvpxa%d" % PID, "qvpxb%d" % PID)
        run(IP, "link", "add", self.veth[0], "type", "veth", "peer", "name", self.veth[1])
        self.addCleanup(run, IP, "link", "del", self.veth[0], check=False)
        for ns, dev, addr in ((self.client_ns, self.veth[0], LINK_A), (self.server_ns, self.veth[1], LINK_B)):
            run(IP, "link", "set", dev, "netns", ns.name)
            ns.ip("addr", "add", addr + "/24", "dev", dev)
            ns.ip("link", "set", dev, "up")
            ns.ip("link", "set", "lo", "up")
        self.key = os.path.join(self.dir, "key")
        run(QUORVEL, "--genkey", "--secret", self.key)
        self.port = TUNNEL_PORT

    def peer(self, cls, *args, **kwargs):
        why = cls.missing()
        if why:
            self.fail(why)  # a proxy test that cannot run must not pass
        p = cls(*args, **kwargs)
        try:
            p.start()
        except PeerError as e:
            self.fail(str(e))
        self.addCleanup(p.stop)
        return p

    def auth_file(self, user=USER, password=PASSWORD):
        path = os.path.join(self.dir, "proxy-auth")
        with open(path, "w") as f:
            f.write("%s\n%s\n" % (user, password))
        os.chmod(path, 0o600)
        return path

    def keys(self, tls, server):
        """The static key in the peer's direction, or TLS with the test
        certificates, the server speaking only once its client has."""
        if not tls:
            return ["--secret", self.key, "1" if server else "0"]
        d = pki()
        role = ["--tls-server", "--dh", os.path.join(d, "dh.pem")] if server else ["--tls-client"]
        name = "srv" if server else "cli"
        return [*role, "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, name + ".crt"),
                "--key", os.path.join(d, name + ".key"), "--cipher", "AES-256-CBC"]

    def server(self, proto, tls=False):
        """The tunnel's far end, ready for its client."""
        server = Quorvel(self, self.server_ns.name, "server", [
            "--dev", "tun", "--verb", "3", "--proto", proto, "--local", LINK_B, "--lport", str(self.port),
            "--ifconfig", TUN_B, TUN_A, *self.keys(tls, server=True), "--ping", "1"])
        server.wait_for("Listening for incoming TCP connection" if proto == "tcp-server" else "link local")
        return server

    def client(self, proto, proxy_args, verb=11, tty_answers=None, tls=False):
        return Quorvel(self, self.client_ns.name, "client", [
            "--dev", "tun", "--verb", str(verb), "--proto", proto, "--remote", LINK_B, "--rport", str(self.port),
            "--ifconfig", TUN_A, TUN_B, *self.keys(tls, server=False), "--ping", "1",
            *(["--connect-retry", "1"] if proto.startswith("tcp") else []), *proxy_args],
            tty_answers=tty_answers)

    def ping(self):
        r = self.client_ns.run("ping", "-c", "3", "-i", "0.2", "-W", "3", TUN_B, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def assert_tunnel(self, client, user=USER, password=PASSWORD):
        client.wait_for("Initialization Sequence Completed")
        self.ping()
        self.assert_no_secret(client, user, password)

    def assert_no_wait_after_the_header(self, client):
        """The client's next log line follows the proxy's 200 status line at
        once: it did not wait for more once the header had ended."""
        lines = client.text().splitlines()
        at = next(i for i, line in enumerate(lines) if "HTTP proxy returned: 'HTTP/1." in line and " 200 " in line)

        def stamp(line):
            date, micro = re.match(r"(\w+ \w+ +\d+ [\d:]+ \d+) us=(\d+) ", line).groups()
            return time.mktime(time.strptime(date, "%a %b %d %H:%M:%S %Y")) + int(micro) / 1e6
        self.assertLess(stamp(lines[at + 1]) - stamp(lines[at]), 1.5, "\n".join(lines[at:at + 2]))

    def assert_no_secret(self, client, user=USER, password=PASSWORD):
        text = client.text()
        basic = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        for secret in (password, basic):
            for line in text.splitlines():
                self.assertNotIn(secret, line)


class HttpProxy(ProxyCase):
    def tinyproxy_without_auth(self, tls):
        proxy = self.peer(Tinyproxy, self.client_ns, os.path.join(self.dir, "tinyproxy"))
        self.server("tcp-server", tls)
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port)], tls=tls)
        self.assert_tunnel(client)
        text = client.text()
        self.assertIn("Send to HTTP proxy: 'CONNECT %s:%d HTTP/1.0'" % (LINK_B, self.port), text)
        self.assertIn("HTTP proxy returned: 'HTTP/1.0 200 Connection established'", text)
        self.assertEqual(client.stop(), 0)  # a SIGTERM from outside is no failure
        if tls:
            self.assert_no_wait_after_the_header(client)

    def test_tinyproxy_without_auth(self):
        self.tinyproxy_without_auth(tls=False)

    def test_tinyproxy_without_auth_tls(self):
        # tinyproxy's header has a line after the status line, and the TLS
        # server speaks only after its client
        self.tinyproxy_without_auth(tls=True)

    def test_tinyproxy_basic(self):
        proxy = self.peer(Tinyproxy, self.client_ns, os.path.join(self.dir, "tinyproxy"), (USER, PASSWORD))
        self.server("tcp-server")
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port), self.auth_file(),
                                            "basic", "--http-proxy-option", "AGENT", "qv-test/1"])
        self.assert_tunnel(client)
        self.assertIn("Attempting Basic Proxy-Authorization", client.text())
        self.assertIn("Send to HTTP proxy: 'Proxy-Authorization: Basic [redacted]'", client.text())

    def test_override_sends_tcp_profiles_through_the_proxy(self):
        proxy = self.peer(Tinyproxy, self.client_ns, os.path.join(self.dir, "tinyproxy"))
        self.server("tcp-server")
        conf = os.path.join(self.dir, "profiles.conf")
        with open(conf, "w") as f:
            f.write("<connection>\nremote %s %d\nproto udp\n</connection>\n"
                    "<connection>\nremote %s %d\nproto tcp-client\n</connection>\n" % (LINK_B, self.port, LINK_B,
                                                                                        self.port))
        client = Quorvel(self, self.client_ns.name, "client", [
            "--dev", "tun", "--verb", "4", "--ifconfig", TUN_A, TUN_B, "--secret", self.key, "0",
            "--ping", "1", "--config", conf, "--http-proxy-override", "127.0.0.1", str(proxy.port)])
        client.wait_for("Initialization Sequence Completed")
        self.ping()
        self.assertIn("Send to HTTP proxy: 'CONNECT %s:%d HTTP/1.0'" % (LINK_B, self.port), client.text())

    def tinyproxy_wrong_password(self, retry):
        proxy = self.peer(Tinyproxy, self.client_ns, os.path.join(self.dir, "tinyproxy"), (USER, PASSWORD))
        wrong = "not-" + PASSWORD
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port),
                                            self.auth_file(password=wrong)] + (["--http-proxy-retry"] if retry else []))
        # tinyproxy answers a wrong password with 401, not 407
        client.wait_for("HTTP proxy returned: 'HTTP/1.0 401 Unauthorized'")
        client.wait_for("HTTP proxy returned bad status")
        if retry:
            client.wait_for("SIGUSR1[soft,init_instance] received, process restarting")
            client.wait_for("Attempting Basic Proxy-Authorization", count=2)
            client.stop()
        else:
            self.assertEqual(client.wait_exit(), 1)
            self.assertIn("SIGTERM[soft,init_instance] received, process exiting", client.text())
        self.assert_no_secret(client, password=wrong)

    def test_tinyproxy_wrong_password_exits_1(self):
        self.tinyproxy_wrong_password(retry=False)

    def test_tinyproxy_wrong_password_with_retry_restarts(self):
        self.tinyproxy_wrong_password(retry=True)

    def squid_digest_learned(self, tls):
        proxy = self.peer(Squid, self.client_ns, os.path.join(self.dir, "squid"), self.port)
        self.server("tcp-server", tls)
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port), "auto"],
                             tty_answers={"Enter HTTP Proxy Username:": USER,
                                          "Enter HTTP Proxy Password:": PASSWORD}, tls=tls)
        self.assert_tunnel(client)
        text = client.text()
        self.assertIn("PROXY AUTH DIGEST: '", text)
        self.assertIn("Send to HTTP proxy: 'Proxy-Authorization: Digest [redacted]'", text)
        self.assertIn("HTTP proxy returned: 'HTTP/1.1 200 Connection established'", text)
        if tls:
            self.assert_no_wait_after_the_header(client)

    def test_squid_digest_learned(self):
        self.squid_digest_learned(tls=False)

    def test_squid_digest_learned_tls(self):
        self.squid_digest_learned(tls=True)

    def test_scripted_replies(self):
        """Only the bytes after the reply's header reach the tunnel, however
        the header ends and arrives, and the client sends at once."""
        header = (b"HTTP/1.1 200 Connection established\r\nProxy-agent: qv-scripted/1\r\nVia: 1.1 qv-test\r\n"
                  b"X-Padding: " + b"x" * 40 + b"\r\n\r\n")
        rows = [  # (case, header, TLS: the server waits for the client, else it speaks first; split)
            ("several header lines, then silence", header, True, False),
            ("lines ended by LF alone", header.replace(b"\r\n", b"\n"), True, False),
            ("the header byte by byte, then silence", header, True, True),
            ("the header and the server's first bytes in one segment", header, False, False),
            ("the header and the server's first bytes byte by byte", header, False, True),
        ]
        for i, (case, text, tls, split) in enumerate(rows):
            with self.subTest(case):
                self.port = TUNNEL_PORT + i
                server = self.server("tcp-server", tls)
                proxy = ScriptedProxy(self, self.client_ns, (LINK_B, self.port), text, not tls, split)
                client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port)], verb=4,
                                     tls=tls)
                try:
                    self.assert_tunnel(client)
                    self.assertEqual(proxy.problems, [])
                    self.assertNotIn("Bad encapsulated packet length", client.text())
                    if tls:
                        # no wait for more once the header has ended
                        self.assertLess(proxy.client_spoke_after, 1.5)
                finally:
                    client.stop()
                    server.stop()

    def test_squid_refuses_the_port(self):
        proxy = self.peer(Squid, self.client_ns, os.path.join(self.dir, "squid"), self.port + 1)
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port), "auto"],
                             tty_answers={"Username:": USER, "Password:": PASSWORD})
        self.assertEqual(client.wait_exit(), 1)
        self.assertIn("HTTP proxy returned: 'HTTP/1.1 403 Forbidden'", client.text())
        self.assertIn("HTTP proxy returned bad status", client.text())
        self.assert_no_secret(client)

    def ntlm(self, version, method):
        self.server("tcp-server")
        proxy = NtlmProxy(self, self.client_ns, (LINK_B, self.port), version)
        user = "%s\\%s" % (NTLM_DOMAIN, NTLM_USER)
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port),
                                            self.auth_file(user, NTLM_PASSWORD), method])
        try:
            self.assert_tunnel(client, user, NTLM_PASSWORD)
        finally:
            self.assertEqual(proxy.problems, [])
        text = client.text()
        for line in ("Attempting NTLM Proxy-Authorization phase 1",
                     "Received NTLM Proxy-Authorization phase 2 response",
                     "Attempting NTLM Proxy-Authorization phase 3"):
            self.assertIn(line, text)

    def test_ntlm_v1(self):
        self.ntlm(1, "ntlm")

    def test_ntlm_v2(self):
        self.ntlm(2, "ntlm2")


class SocksProxy(ProxyCase):
    def dante(self, user=None):
        return self.peer(Dante, self.client_ns, os.path.join(self.dir, "dante"), self.veth[0], user)

    def socks_args(self, proxy, auth):
        return ["--socks-proxy", "127.0.0.1", str(proxy.port)] + ([self.auth_file()] if auth else [])

    def tcp(self, auth):
        proxy = self.dante((USER, PASSWORD) if auth else None)
        self.server("tcp-server")
        self.assert_tunnel(self.client("tcp-client", self.socks_args(proxy, auth)))

    def test_tcp(self):
        self.tcp(auth=False)

    def test_tcp_with_user(self):
        self.tcp(auth=True)

    def udp(self, auth):
        proxy = self.dante((USER, PASSWORD) if auth else None)
        self.server("udp")
        client = self.client("udp", self.socks_args(proxy, auth))
        self.assert_tunnel(client)
        self.stranger_is_dropped(client)
        self.ping()

    def test_udp_associate(self):
        self.udp(auth=False)

    def test_udp_associate_with_user(self):
        self.udp(auth=True)

    def test_wrong_password_exits_1(self):
        proxy = self.dante((USER, PASSWORD))
        client = self.client("tcp-client", ["--socks-proxy", "127.0.0.1", str(proxy.port),
                                            self.auth_file(password="not-" + PASSWORD)])
        self.assertEqual(client.wait_exit(), 1)
        self.assertIn("socks_username_password_auth: server refused the authentication", client.text())
        self.assert_no_secret(client, password="not-" + PASSWORD)

    def stranger_is_dropped(self, client):
        """A datagram with a SOCKS header naming the server, sent to the
        client's UDP port from a socket that is not the relay."""
        out = self.client_ns.run("ss", "-Huanp").stdout
        ports = [line.split()[3].rsplit(":", 1)[1] for line in out.splitlines()
                 if "quorvel" in line]
        self.assertTrue(ports, out)
        header = b"\0\0\0\1" + socket.inet_aton(LINK_B) + struct.pack("!H", self.port)
        with self.client_ns.entered():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for port in ports:
                    s.sendto(header + b"\x38" * 40, ("127.0.0.1", int(port)))
        client.wait_for("SOCKS: dropped a datagram from [AF_INET]127.0.0.1:")


class SilentProxies(ProxyCase):
    """A proxy that stops answering: the client gives up after the reply
    time-out (--http-proxy-timeout for HTTP, a fixed 5 seconds per byte for
    SOCKS) with the step's message, and exits."""

    def test_the_client_gives_up_after_the_timeout(self):
        http = ["--http-proxy", "127.0.0.1", "{port}", "--http-proxy-timeout", "2"]
        socks = ["--socks-proxy", "127.0.0.1", "{port}"]
        timed_out = "recv_line: TCP port read timeout expired"
        rows = [  # (case, the proxy's replies before it falls silent, options, the seconds waited, texts)
            ("HTTP, no status line", [], http, 2, [timed_out]),
            ("HTTP, status line only", [b"HTTP/1.0 200 Connection established\r\n"], http, 2,
             ["HTTP proxy returned: 'HTTP/1.0 200 Connection established'", timed_out]),
            ("SOCKS, no method", [], socks, 5, ["socks_handshake: TCP port read timeout expired"]),
            ("SOCKS, no reply", [b"\x05\x00"], socks, 5, ["recv_socks_reply: TCP port read timeout expired"]),
        ]
        for case, replies, options, seconds, texts in rows:
            with self.subTest(case):
                proxy = SilentProxy(self, self.client_ns, replies)
                client = self.client("tcp-client", [o.format(port=proxy.port) for o in options], verb=4)
                self.assertEqual(client.wait_exit(), 1)
                for text in texts:
                    self.assertIn(text, client.text())
                self.assertIn("SIGTERM[soft,init_instance] received, process exiting", client.text())
                self.assertTrue(proxy.done.wait(10))
                # the wait is the time-out, not a default or none
                self.assertGreaterEqual(proxy.silent_for, seconds - 0.2)
                self.assertLess(proxy.silent_for, seconds + 2.5)


if __name__ == "__main__":
    unittest.main()
