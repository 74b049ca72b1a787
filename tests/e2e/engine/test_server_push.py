"""Push and pull between the multi-client server and pulling clients (--client),
the server in a network namespace of its own, each client in another joined
to it by a veth pair: PUSH_REPLY over UDP and TCP (routes, ifconfig,
dhcp-option, comp-lzo) and a ping over the tunnel, a reply split into
continuation parts, a last part that never comes ("no-push-reply"),
AUTH_FAILED, a username/password script via the environment and via a file
(and a file that cannot be made), deferred authentication decided by a
management client (client-auth, client-deny, a re-authentication), the
auth token kept out of both logs, and the pushed RESTART and HALT.
Everything is removed on failure."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from quorvel_proc import QUORVEL, Quorvel
from test_manage import GREETING, Client
from test_tls_tunnel import pki

IP = "/sbin/ip"
OPENSSL = shutil.which("openssl")
PID = os.getpid()
PORT = 1194
DEADLINE = 30
NET = "198.19.82"
SERVER_TUN = NET + ".1"
FIRST_CLIENT = NET + ".6"  # net30: the first pool entry, the server end .5


def run(*cmd, check=True, timeout=DEADLINE):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout)


@unittest.skipIf(OPENSSL is None, "the openssl command is needed to make certificates")
class ServerPush(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-push-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.srv_ns = f"qvps{PID}"
        self.cli_ns = [f"qvpc{i}{PID}" for i in (1, 2)]
        for ns in [self.srv_ns, *self.cli_ns]:
            run(IP, "netns", "add", ns)
            self.addCleanup(run, IP, "netns", "del", ns, check=False)
            run(IP, "-n", ns, "link", "set", "lo", "up")
        # Client i reaches the server at 198.18.9i.1 from 198.18.9i.2.
        for i, ns in enumerate(self.cli_ns, 1):
            s, c = f"qvps{i}{PID}", f"qvpc{i}{PID}"
            run(IP, "link", "add", s, "netns", self.srv_ns, "type", "veth", "peer", "name", c, "netns", ns)
            run(IP, "-n", self.srv_ns, "addr", "add", f"198.18.9{i}.1/24", "dev", s)
            run(IP, "-n", ns, "addr", "add", f"198.18.9{i}.2/24", "dev", c)
            run(IP, "-n", self.srv_ns, "link", "set", s, "up")
            run(IP, "-n", ns, "link", "set", c, "up")
        self.mgmt = os.path.join(self.dir, "mgmt.sock")
        self.runs = 0

    # ---- peers

    def server(self, proto="udp", *extra):
        d = pki()
        self.runs += 1
        q = Quorvel(self, self.srv_ns, f"server{self.runs}", [
            "--dev", "tun", "--server", NET + ".0", "255.255.255.0",
            "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "srv.crt"),
            "--key", os.path.join(d, "srv.key"), "--dh", os.path.join(d, "dh.pem"),
            "--proto", proto, "--port", str(PORT), "--verb", "4", "--script-security", "2",
            "--management", self.mgmt, "unix", *extra])
        q.wait_for("Initialization Sequence Completed")
        return q

    def client(self, i=1, proto="udp", *extra):
        d = pki()
        self.runs += 1
        return Quorvel(self, self.cli_ns[i - 1], f"client{i}-{self.runs}", [
            "--client", "--dev", "tun", "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "cli.crt"),
            "--key", os.path.join(d, "cli.key"), "--proto", "tcp-client" if proto == "tcp-server" else proto,
            "--remote", f"198.18.9{i}.1", "--rport", str(PORT), "--nobind", "--verb", "4", *extra])

    def credentials(self, user="alice", password="secret"):
        path = os.path.join(self.dir, "up.txt")
        with open(path, "w") as f:
            f.write(f"{user}\n{password}\n")
        os.chmod(path, 0o600)
        return ["--auth-user-pass", path]

    def script(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def ping(self, i=1, dest=SERVER_TUN):
        r = run(IP, "netns", "exec", self.cli_ns[i - 1], "ping", "-c", "3", "-i", "0.2", "-W", "2", dest, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def manage(self):
        c = Client.unix(self, self.mgmt)
        c.expect(GREETING)
        return c

    def stop(self, q):
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(), 0, q.text())

    # ---- cases

    def test_pull_over_udp_and_tcp_applies_the_reply_and_pings(self):
        env_dump = os.path.join(self.dir, "up-env")
        up = self.script("up.sh", f"env > {env_dump}\n")
        for i, proto in ((1, "udp"), (2, "tcp-server")):
            with self.subTest(proto=proto):
                srv = self.server(proto, "--comp-lzo", "no", "--push", "route 198.19.90.0 255.255.255.0",
                                  "--push", "dhcp-option DNS 198.19.82.1", "--push", "comp-lzo no")
                cli = self.client(i, proto, "--comp-lzo", "adaptive", "--script-security", "2", "--up", up)
                cli.wait_for("Initialization Sequence Completed")
                srv.wait_for("send_push_reply(): safe_cap=940")
                reply = (f"PUSH_REPLY,route 198.19.90.0 255.255.255.0,dhcp-option DNS 198.19.82.1,comp-lzo no,"
                         f"route {SERVER_TUN},topology net30,ifconfig {FIRST_CLIENT} {NET}.5")
                self.assertIn("SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)", cli.text())
                self.assertIn(f"PUSH: Received control message: '{reply}'", cli.text())
                self.assertIn(f"SENT CONTROL [client1]: '{reply}' (status=1)", srv.text())
                for note in ("route options modified", "--ip-win32 and/or --dhcp-option options modified",
                             "LZO parms modified", "--ifconfig/up options modified"):
                    self.assertIn("OPTIONS IMPORT: " + note, cli.text())
                # What the client applied: its address, the pushed routes, the DHCP option for its up script.
                addr = run(IP, "-n", self.cli_ns[i - 1], "-4", "addr", "show").stdout
                self.assertIn(f"inet {FIRST_CLIENT} peer {NET}.5", addr)
                routes = run(IP, "-n", self.cli_ns[i - 1], "route").stdout
                self.assertRegex(routes, r"198\.19\.90\.0/24 via 198\.19\.82\.5 dev \S+")
                self.assertRegex(routes, r"198\.19\.82\.1 via 198\.19\.82\.5 dev \S+")
                with open(env_dump) as f:
                    self.assertIn("foreign_option_1=dhcp-option DNS 198.19.82.1", f.read())
                self.ping(i)
                self.stop(cli)
                self.stop(srv)
