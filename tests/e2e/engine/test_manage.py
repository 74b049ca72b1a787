"""The management interface of a running daemon, driven by a small Python
controller: TCP and unix-domain listeners, the password, one client at a
time, peer credentials, the hold, state/log/echo histories and notices,
byte counts, credential queries, and clients that misbehave while a
static-key tunnel carries a ping. Everything is removed on failure."""
import grp
import os
import pwd
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
from netns import Namespace  # noqa: E402  (the namespace helpers of the net tests)
from reachable_dir import reachable_dir  # noqa: E402
from test_proxy import PASSWORD, USER, ProxyCase, Squid  # noqa: E402  (and their proxy peers)
from test_tunnel import BUILD, IP, TUN_A, TUN_B, LINK_B, Peer, TunnelCase

DRIVER = os.path.join(BUILD, "tests", "drivers", "qv_manage_driver")
DEADLINE = 20


def connect_retrying(sock, address):
    """sock connected to address once something listens there."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            sock.connect(address)
            return sock
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One controller connection; lines are read as they arrive."""

    def __init__(self, case, sock):
        self.sock = sock
        self.sock.settimeout(0.2)
        self.data = b""
        self.closed = False
        case.addCleanup(self.close)

    @classmethod
    def tcp(cls, case, ns, port):
        with Namespace.entered(SimpleNamespace(name=ns)):
            sock = socket.socket()
        return cls(case, connect_retrying(sock, ("127.0.0.1", port)))

    @classmethod
    def unix(cls, case, path):
        end = time.monotonic() + DEADLINE
        while not os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.1)
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(path)
        return cls(case, sock)

    def close(self):
        self.sock.close()

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def pump(self):
        try:
            d = self.sock.recv(65536)
            if d:
                self.data += d
            else:
                self.closed = True
        except socket.timeout:
            pass

    def expect(self, text, timeout=DEADLINE):
        """Everything up to and including text; fails when it does not come."""
        want = text.encode()
        end = time.monotonic() + timeout
        while want not in self.data:
            if self.closed or time.monotonic() > end:
                raise AssertionError(f"{text!r} not received; got {self.data!r}")
            self.pump()
        i = self.data.index(want) + len(want)
        got, self.data = self.data[:i], self.data[i:]
        return got.decode(errors="replace")

    def command(self, line, reply):
        self.send(line + "\n")
        return self.expect(reply)

    def quiet(self, seconds=1.0):
        """What arrives within the time (expected to be nothing)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.closed:
            self.pump()
        got, self.data = self.data, b""
        return got

    def wait_closed(self):
        end = time.monotonic() + DEADLINE
        while not self.closed and time.monotonic() < end:
            self.pump()
        return self.closed


GREETING = ">INFO:Quorvel Management Interface Version 1 -- type 'help' for more info\r\n"


class Management(TunnelCase):
    def test_hold_states_histories_and_restart(self):
        sock = os.path.join(self.dir, "a.sock")
        echo = ["--echo", "hello", "world"]
        pa, pb = self.peers(a=["--management", sock, "unix", "--management-hold", "--management-up-down", *echo])
        c = Client.unix(self, sock)
        self.assertEqual(c.expect("release\r\n"), GREETING + ">HOLD:Waiting for hold release\r\n")
        self.assertIn("Need hold release from management interface, waiting...", pa.text())
        # Owner only by default.
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o700)
        self.assertNotIn("Initialization Sequence Completed", pa.text())

        c.command("state on", "SUCCESS: real-time state notification set to ON\r\n")
        # A restart asked for while held is ignored; the answer is the hold.
        c.command("signal SIGUSR1", ">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        up = c.expect(f",CONNECTED,SUCCESS,{TUN_A},{LINK_B}\r\n")
        self.assertLess(up.index(",ASSIGN_IP,,198.19.77.1,\r\n"), up.index(">UPDOWN:UP\r\n"))
        self.assertLess(up.index(">UPDOWN:UP\r\n"), up.index(">UPDOWN:ENV,END\r\n"))
        self.assertLess(up.index(">UPDOWN:ENV,END\r\n"), up.index(",CONNECTED,"))
        self.ping(0, TUN_B)
        history = c.command("state all", "END\r\n")
        names = [line.split(",")[1] for line in history.splitlines()[:-1]]
        self.assertEqual(names, ["CONNECTING", "ASSIGN_IP", "CONNECTED"])

        self.assertRegex(c.command("echo all", "END\r\n"), r"^\d+,hello world\r\nEND\r\n$")
        log = c.command("log all", "END\r\n")
        self.assertRegex(log, r"\d+,I,Initialization Sequence Completed\r\n")
        c.command("log on", "SUCCESS: real-time log notification set to ON\r\n")
        c.command("bytecount 1", "SUCCESS: bytecount interval changed\r\n")
        self.ping(0, TUN_B)
        c.expect(">BYTECOUNT:")
        self.assertRegex(c.expect("\r\n"), r"^\d+,\d+\r\n$")

        # A restart: RECONNECTING, then held again until released.
        pa.signal(signal.SIGUSR1)
        down = c.expect(">STATE:")
        self.assertIn(">UPDOWN:DOWN\r\n", down)
        self.assertRegex(c.expect("\r\n"), r"^\d+,RECONNECTING,SIGUSR1,,\r\n$")
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        c.expect(f",CONNECTED,SUCCESS,{TUN_A},{LINK_B}\r\n")
        self.ping(0, TUN_B)
        self.assertNotIn("Restart pause", pa.text())

        c.command("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n")
        c.expect(",EXITING,SIGTERM,,\r\n")
        self.assertTrue(c.wait_closed())
        self.assertEqual(pa.proc.wait(timeout=DEADLINE), 0)
        self.assertFalse(os.path.exists(sock))

    def test_signal_during_the_first_hold_ends_the_program(self):
        sock = os.path.join(self.dir, "a.sock")
        pa, pb = self.peers(a=["--management", sock, "unix", "--management-hold"])
        pa.wait_for("Need hold release from management interface, waiting...")
        pa.signal(signal.SIGTERM)
        self.assertEqual(pa.proc.wait(timeout=DEADLINE), 0)
        self.assertIn("Signal received from management interface, exiting", pa.text())
        self.assertNotIn("TUN/TAP device", pa.text())

    def test_fatal_error_reaches_the_client(self):
        sock = os.path.join(self.dir, "a.sock")
        pa, pb = self.peers(a=["--management", sock, "unix", "--management-hold", "--script-security", "2",
                               "--up", "/bin/false"])
        c = Client.unix(self, sock)
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        c.expect(">FATAL:")
        fatal = c.expect("\r\n").strip()
        self.assertTrue(c.wait_closed())
        self.assertEqual(pa.proc.wait(timeout=DEADLINE), 1)
        self.assertTrue(fatal)
        self.assertIn(fatal, pa.text())

    def test_tcp_password_and_one_client_at_a_time(self):
        port = free_port()
        pw = os.path.join(self.dir, "pw")
        with open(pw, "w") as f:
            f.write("s3cret\n")
        os.chmod(pw, 0o600)
        pa, pb = self.peers(a=["--management", "127.0.0.1", str(port), pw])
        pa.wait_for(f"MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:{port}")
        first = Client.tcp(self, self.ns[0], port)
        self.assertEqual(first.expect("ENTER PASSWORD:"), "ENTER PASSWORD:")
        self.assertEqual(first.quiet(0.5), b"")  # no line end, nothing before the password
        first.command("guess", "ERROR: bad password\r\nENTER PASSWORD:")
        self.assertEqual(first.command("s3cret", GREETING), "SUCCESS: password is correct\r\n" + GREETING)

        second = Client.tcp(self, self.ns[0], port)
        self.assertEqual(second.quiet(1.0), b"")  # waits while the first is served
        first.command("state", "END\r\n")
        first.send("quit\n")
        self.assertTrue(first.wait_closed())
        self.assertEqual(second.expect("ENTER PASSWORD:"), "ENTER PASSWORD:")
        for word in ("a", "b"):
            second.command(word, "ERROR: bad password\r\nENTER PASSWORD:")
        second.command("c", "ERROR: bad password\r\n")
        self.assertTrue(second.wait_closed())
        pa.wait_for("MAN: client connection rejected after 3 failed password attempts")

    def test_ipv6_listener_connect_out_and_disconnect_rules(self):
        port = free_port()
        pa, pb = self.peers(a=["--management", "::1", str(port), "--management-signal"])
        pa.wait_for("MANAGEMENT: TCP Socket listening on [AF_INET6]::1")
        with Namespace.entered(SimpleNamespace(name=self.ns[0])):
            sock = socket.socket(socket.AF_INET6)
        c = Client(self, connect_retrying(sock, ("::1", port)))
        c.expect(GREETING)
        # With management-signal a client leaving restarts the tunnel.
        c.close()
        pa.wait_for("MANAGEMENT: Triggering management signal")
        pa.wait_for("SIGUSR1[soft,management-disconnect] received, process restarting")
        pa.stop()

        # Connecting out: the controller listens; its going away ends the daemon.
        with Namespace.entered(SimpleNamespace(name=self.ns[0])):
            listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(DEADLINE)
        info = os.path.join(self.dir, "peer-info")
        pc = Peer(self, self.ns[0], "c", ["--dev", "tun", "--verb", "3", "--remote", LINK_B, "--ifconfig", TUN_A,
                                         TUN_B, "--management", "127.0.0.1", str(listener.getsockname()[1]),
                                         "--management-client", info])
        conn, addr = listener.accept()
        c = Client(self, conn)
        c.expect(GREETING)
        with open(info) as f:
            self.assertEqual(f.read(), f"127.0.0.1\n{addr[1]}\n")
        c.close()
        pc.wait_for("MANAGEMENT: Triggering management exit")
        self.assertEqual(pc.proc.wait(timeout=DEADLINE), 0)

        # No controller to connect to is a failure, not a normal exit.
        closed = listener.getsockname()[1]
        listener.close()
        pd = Peer(self, self.ns[0], "d", ["--dev", "tun", "--remote", LINK_B, "--ifconfig", TUN_A, TUN_B,
                                         "--management", "127.0.0.1", str(closed), "--management-client"])
        self.assertEqual(pd.proc.wait(timeout=DEADLINE), 1)
        self.assertIn(f"MANAGEMENT: connect to [AF_INET]127.0.0.1:{closed} failed: Connection refused", pd.text())

    def test_over_the_tunnel_once_it_is_up(self):
        port = free_port()
        pa, pb = self.peers(a=["--management", "tunnel", str(port)])
        pa.wait_for("Initialization Sequence Completed")
        pa.wait_for(f"MANAGEMENT: TCP Socket listening on [AF_INET]{TUN_A}:{port}")
        with Namespace.entered(SimpleNamespace(name=self.ns[0])):
            sock = socket.socket()
        c = Client(self, connect_retrying(sock, (TUN_A, port)))
        c.expect(GREETING)
        # The listener goes with the device and comes back with it.
        pa.signal(signal.SIGUSR1)
        self.assertTrue(c.wait_closed())
        pa.wait_for("Initialization Sequence Completed", count=2)
        pa.wait_for(f"MANAGEMENT: TCP Socket listening on [AF_INET]{TUN_A}:{port}", count=2)

    def test_unix_peer_must_be_the_named_user_or_group(self):
        nobody, nogroup = pwd.getpwnam("nobody"), grp.getgrnam("nogroup")
        # (option, name, what is compared, the wanted id, the child's ids)
        rows = [("--management-client-user", "nobody", "UID", nobody.pw_uid, (nobody.pw_uid, nobody.pw_gid)),
                ("--management-client-group", "nogroup", "GID", nogroup.gr_gid, (0, nogroup.gr_gid))]
        shared = reachable_dir(self, "qv-e2e-manage-")  # the forked child runs as nobody
        for option, name, word, wanted, (uid, gid) in rows:
            with self.subTest(option):
                sock = os.path.join(shared, name + ".sock")
                pa, pb = self.peers(a=["--management", sock, "unix", option, name])
                pa.wait_for("MANAGEMENT: unix domain socket listening on " + sock)
                refused = Client.unix(self, sock)
                self.assertTrue(refused.wait_closed())
                self.assertEqual(refused.data, b"")
                pa.wait_for(f"MANAGEMENT: unix domain socket client connection rejected -- {word} of socket peer (0) "
                            f"doesn't match required value ({wanted}) as given by {option}")
                # A forked child with the named ids gets in.
                self.assertEqual(self.greeting_as(sock, uid, gid), GREETING)
                pa.stop()
                pb.stop()

    def greeting_as(self, sock, uid, gid):
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(rfd)
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                s = socket.socket(socket.AF_UNIX)
                s.settimeout(10)
                s.connect(sock)
                os.write(wfd, s.recv(200))
            finally:
                os._exit(0)
        os.close(wfd)
        with os.fdopen(rfd, "rb") as r:
            got = r.read()
        os.waitpid(pid, 0)
        return got.decode()

    def test_misbehaving_clients_leave_the_tunnel_running(self):
        port = free_port()
        # A hundred echo lines: replaying them 32 times in one read makes far
        # more output than a client may leave unread.
        echoes = [w for i in range(100) for w in ("--echo", f"line{i}")]
        pa, pb = self.peers(a=["--management", "127.0.0.1", str(port), *echoes])
        for p in (pa, pb):
            p.wait_for("Initialization Sequence Completed")
        pinger = subprocess.Popen([IP, "netns", "exec", self.ns[0], "ping", "-c", "40", "-i", "0.2", "-W", "2",
                                   TUN_B], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: pinger.poll() is None and pinger.kill())

        # Gone in the middle of a line.
        c = Client.tcp(self, self.ns[0], port)
        c.expect(GREETING)
        c.send("state o")
        c.close()
        pa.wait_for("MANAGEMENT: Client disconnected")

        # An over-long line and binary bytes: the tail of the long line never
        # runs, the session goes on.
        c = Client.tcp(self, self.ns[0], port)
        c.expect(GREETING)
        c.send("x" * 3000 + "signal SIGTERM\n")
        c.send(bytes(range(256)) + b"\n")
        c.send(os.urandom(2000).replace(b"\n", b"") + b"\n")
        c.command("hold", "SUCCESS: hold=0\r\n")
        self.assertNotIn(b"SUCCESS: signal", c.data)
        c.close()

        # A client that never reads is let go once its queue is full.
        lazy = Client.tcp(self, self.ns[0], port)
        lazy.send("echo all\n" * 2000)
        pa.wait_for("MANAGEMENT: client did not read its output")
        lazy.close()
        c = Client.tcp(self, self.ns[0], port)
        c.expect(GREETING)

        out, _ = pinger.communicate(timeout=60)
        self.assertIn(" 0% packet loss", out)
        self.assertEqual(pa.proc.poll(), None)


class ProxyCredentials(ProxyCase):
    def test_http_proxy_credentials_from_the_controller(self):
        proxy = self.peer(Squid, self.client_ns, os.path.join(self.dir, "squid"), self.port)
        self.server("tcp-server")
        port = free_port()
        client = self.client("tcp-client", ["--http-proxy", "127.0.0.1", str(proxy.port), "auto",
                                            "--management", "127.0.0.1", str(port),
                                            "--management-query-passwords"])
        with self.client_ns.entered():
            sock = socket.socket()
        c = Client(self, connect_retrying(sock, ("127.0.0.1", port)))
        c.expect(">PASSWORD:Need 'HTTP Proxy' username/password\r\n")
        c.command(f"username 'HTTP Proxy' {USER}", "SUCCESS: 'HTTP Proxy' username entered, but not yet verified\r\n")
        c.command(f"password 'HTTP Proxy' {PASSWORD}",
                  "SUCCESS: 'HTTP Proxy' password entered, but not yet verified\r\n")
        self.assert_tunnel(client)
        self.assertIn("Need password(s) from management interface, waiting...", client.text())
        self.assertIn("MANAGEMENT: CMD 'password [...]'", client.text())


class Queries(unittest.TestCase):
    """The kinds of credential query, through a driver that asks as the
    daemon's start-up does."""

    def start(self, *args):
        port = free_port()
        proc = subprocess.Popen([DRIVER, str(port), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        c = Client(self, connect_retrying(socket.socket(), ("127.0.0.1", port)))
        c.expect(GREETING)
        return proc, c

    def result(self, proc):
        out, _ = proc.communicate(timeout=DEADLINE)
        self.result_text = out
        return out

    def test_hold_then_username_and_password(self):
        proc, c = self.start("4", "Auth", "0x3")  # hold; CRED_MANAGEMENT | CRED_SENSITIVE
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("username Auth bob", "ERROR: no username is currently needed at this time\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        c.expect(">PASSWORD:Need 'Auth' username/password\r\n")
        c.command("username Foo bob", "ERROR: username of type 'Foo' entered, but we need one of type 'Auth'\r\n")
        c.command('username Auth "bob smith"', "SUCCESS: 'Auth' username entered, but not yet verified\r\n")
        c.command("password Auth s3cret", "SUCCESS: 'Auth' password entered, but not yet verified\r\n")
        out = self.result(proc)
        self.assertIn("result=1\nusername=[bob smith]\npassword=[s3cret]\n", out)
        self.assertIn("MANAGEMENT: CMD 'password [...]'", out)
        self.assertNotIn("s3cret'", out)

    def test_query_kinds(self):
        cases = [
            # (type, credential flags, static challenge, notice, answers, printed result)
            ("Private Key", "0x5", None, ">PASSWORD:Need 'Private Key' password",
             ['password "Private Key" ""'], "username=[]\npassword=[]"),
            ("Auth", "0x301", "PIN", ">PASSWORD:Need 'Auth' username/password SC:1,PIN",
             ["username Auth u", "password Auth p"], "username=[u]\npassword=[p]\n"),
            ("Token", "0x9", None, ">NEED-OK:Need 'Token' confirmation MSG:",
             ["needok Token cancel"], "username=[]\npassword=[cancel]"),
            ("Token", "0x21", None, ">NEED-STR:Need 'Token' string MSG:",
             ["needok Token ok", "needstr Token 'a b'"], "username=[]\npassword=[a b]"),
        ]
        for prefix, flags, challenge, notice, answers, printed in cases:
            with self.subTest(flags=flags):
                proc, c = self.start("0", prefix, flags, *([challenge] if challenge else []))
                c.expect(notice + "\r\n")
                for line in answers:
                    c.command(line, "\r\n")
                self.assertIn("result=1\n" + printed, self.result(proc))

    def test_late_client_sees_the_pending_query(self):
        port = free_port()
        proc = subprocess.Popen([DRIVER, str(port), "0", "HTTP Proxy", "0x1"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        time.sleep(1)
        c = Client(self, connect_retrying(socket.socket(), ("127.0.0.1", port)))
        c.expect(GREETING + ">PASSWORD:Need 'HTTP Proxy' username/password\r\n")
        c.command("username 'HTTP Proxy' me", "SUCCESS: 'HTTP Proxy' username entered, but not yet verified\r\n")
        c.command("password 'HTTP Proxy' pw", "SUCCESS: 'HTTP Proxy' password entered, but not yet verified\r\n")
        self.assertIn("result=1\nusername=[me]\npassword=[pw]\n", self.result(proc))
        self.assertIn("Need password(s) from management interface, waiting...", self.result_text)


if __name__ == "__main__":
    unittest.main()
