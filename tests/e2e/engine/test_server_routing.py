"""The server routing between its clients and its device: the server in a
network namespace of its own, up to three TLS clients each in another, joined
to it by veth pairs; clients run with static tunnel addresses. Covered:
client-to-client on and off (seen on the server's tun), a subnet behind a
client through its internal route and the cached host route, tap bridging
with broadcasts to every client, the route quota for a second MAC and the
broadcast queue dropping under a flood, the stale-route check (an idle
internal route goes, a quiet client keeps its address), and the packet
filter loaded by the controller. Everything is removed on failure."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from quorvel_proc import QUORVEL, Quorvel
import test_server_admit as admit
from test_server_admit import OPENSSL, cert, extra_certs, run
from test_tls_tunnel import pki
from test_tunnel import _libc, CLONE_NEWNET

IP = "/sbin/ip"
PID = os.getpid()
PORT = 1194
DEADLINE = 30
NET = "198.19.82"
SERVER_TUN = NET + ".1"
# net30: client i (from 1) is the pool's entry i-1: .4i+2 with the server end .4i+1.
ADDR = {i: (f"{NET}.{4 * i + 2}", f"{NET}.{4 * i + 1}") for i in (1, 2, 3)}
# A network behind client 1 and one behind the server, both reached through the tunnel.
BEHIND_CLIENT = "198.19.90"
BEHIND_SERVER = "198.19.91"
TAP_NET = "198.19.83"
UDP_PORT = 5353

_client3 = None


def client3_cert():
    """A third client's certificate ("client3") from the test CA."""
    global _client3
    if _client3 is None:
        d = extra_certs()
        ca = pki()
        key, csr, crt = (os.path.join(d, "cli3" + s) for s in (".key", ".csr", ".crt"))
        ext = os.path.join(d, "cli3.ext")
        with open(ext, "w") as f:
            f.write("keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n")
        run(OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key, timeout=60)
        run(OPENSSL, "req", "-new", "-key", key, "-subj", "/CN=client3", "-out", csr, timeout=60)
        run(OPENSSL, "x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.crt"), "-CAkey",
            os.path.join(ca, "ca.key"), "-CAcreateserial", "-CAserial", os.path.join(d, "ca3.srl"), "-days", "30",
            "-sha256", "-extfile", ext, "-out", crt, timeout=60)
        _client3 = (crt, key)
    return _client3


def client_cert(i):
    return cert("cli") if i == 1 else cert("cli2") if i == 2 else client3_cert()


# Waits for one datagram on the port and prints its text (or nothing at the timeout).
LISTENER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1])))
s.settimeout(float(sys.argv[2]))
print("ready", flush=True)
try:
    print(s.recv(2048).decode(), flush=True)
except socket.timeout:
    pass
"""

# Sends count broadcasts out of the device, each with the text.
BROADCASTER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())
for _ in range(int(sys.argv[4])):
    s.sendto(sys.argv[3].encode(), ("255.255.255.255", int(sys.argv[2])))
"""


@unittest.skipIf(OPENSSL is None, "the openssl command is needed to make certificates")
class ServerRouting(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-routing-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.srv_ns = f"qvrs{PID}"
        self.cli_ns = {i: f"qvrc{i}{PID}" for i in (1, 2, 3)}
        for ns in [self.srv_ns, *self.cli_ns.values()]:
            run(IP, "netns", "add", ns)
            self.addCleanup(run, IP, "netns", "del", ns, check=False)
            run(IP, "-n", ns, "link", "set", "lo", "up")
        # Client i reaches the server at 198.18.9i.1 from 198.18.9i.2.
        for i, ns in self.cli_ns.items():
            s, c = f"qvrs{i}{PID}", f"qvrc{i}{PID}"
            run(IP, "link", "add", s, "netns", self.srv_ns, "type", "veth", "peer", "name", c, "netns", ns)
            run(IP, "-n", self.srv_ns, "addr", "add", f"198.18.9{i}.1/24", "dev", s)
            run(IP, "-n", ns, "addr", "add", f"198.18.9{i}.2/24", "dev", c)
            run(IP, "-n", self.srv_ns, "link", "set", s, "up")
            run(IP, "-n", ns, "link", "set", c, "up")
        self.exec(self.srv_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.mgmt = os.path.join(self.dir, "mgmt.sock")
        self.status = os.path.join(self.dir, "status")
        self.runs = 0

    # ---- peers

    def exec(self, ns, *cmd, check=True, timeout=DEADLINE):
        return run(IP, "netns", "exec", ns, *cmd, check=check, timeout=timeout)

    def server(self, *extra, dev="tun", proto="udp"):
        d = pki()
        self.runs += 1
        where = (["--server", NET + ".0", "255.255.255.0"] if dev == "tun" else
                 ["--server-bridge", TAP_NET + ".1", "255.255.255.0", TAP_NET + ".100", TAP_NET + ".150",
                  "--ifconfig", TAP_NET + ".1", "255.255.255.0"])
        q = Quorvel(self, self.srv_ns, f"server{self.runs}", [
            "--dev", dev, *where,
            "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "srv.crt"),
            "--key", os.path.join(d, "srv.key"), "--dh", os.path.join(d, "dh.pem"),
            "--proto", proto, "--port", str(PORT), "--ping", "1", "--verb", "4", *extra])
        q.wait_for("Initialization Sequence Completed")
        return q

    def client(self, i, *extra, dev="tun", proto="udp"):
        crt, key = client_cert(i)
        self.runs += 1
        where = (["--ifconfig", *ADDR[i], "--route", NET + ".0", "255.255.255.0"] if dev == "tun" else
                 ["--ifconfig", f"{TAP_NET}.{100 + i}", "255.255.255.0"])
        return Quorvel(self, self.cli_ns[i], f"client{i}-{self.runs}", [
            "--tls-client", "--dev", dev, *where, "--ca", os.path.join(pki(), "ca.crt"), "--cert", crt,
            "--key", key, "--proto", "tcp-client" if proto == "tcp-server" else proto, "--remote", f"198.18.9{i}.1", "--rport", str(PORT), "--nobind",
            "--ping", "1", "--ping-restart", "10", "--verb", "4", *extra])

    def clients(self, server, *which, dev="tun", proto="udp"):
        cs = {}
        for i in which:
            cs[i] = self.client(i, dev=dev, proto=proto)
            cs[i].wait_for("Initialization Sequence Completed")
        for i in which:
            if dev == "tun":
                server.wait_for(f"MULTI: primary virtual IP for client{i}/")
        return cs

    def ping(self, ns, dest, source=None, count=3):
        extra = ["-I", source] if source else []
        r = self.exec(ns, "ping", "-c", str(count), "-i", "0.2", "-W", "2", *extra, dest, check=False)
        return r.returncode == 0

    def assert_ping(self, ns, dest, source=None, reaches=True):
        """A path that works answers within the deadline; one that does not, never once."""
        if not reaches:
            self.assertFalse(self.ping(ns, dest, source, count=1), f"{ns} -> {dest} from {source}")
            return
        end = time.monotonic() + DEADLINE
        while not self.ping(ns, dest, source, count=1):
            self.assertLess(time.monotonic(), end, f"{ns} -> {dest} from {source} never answered")

    # the admission tests' controller connection and file wait
    manage = admit.ServerAdmit.manage
    wait_file = admit.ServerAdmit.wait_file

    def tun_capture(self, ns, dev):
        """A raw socket that sees every packet on the device in that namespace."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            self.assertEqual(_libc.setns(theirs, CLONE_NEWNET), 0)
            try:
                sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
            finally:
                self.assertEqual(_libc.setns(own, CLONE_NEWNET), 0)
        finally:
            os.close(theirs)
            os.close(own)
        self.addCleanup(sock.close)
        sock.bind((dev, 0))
        sock.setblocking(False)
        return sock

    @staticmethod
    def icmp_to(sock, dest, link_header=0):
        """How many ICMP packets for dest the socket has seen so far (after a link header of that size)."""
        want = socket.inet_aton(dest)
        n = 0
        while True:
            try:
                p = sock.recv(65536)[link_header:]
            except BlockingIOError:
                return n
            n += len(p) >= 20 and p[0] >> 4 == 4 and p[9] == 1 and p[16:20] == want

    def listeners(self, which, seconds):
        procs = {}
        for i in which:
            p = subprocess.Popen([IP, "netns", "exec", self.cli_ns[i], sys.executable, "-c", LISTENER,
                                  str(UDP_PORT), str(seconds)], stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda p=p: p.poll() is None and p.kill())
            self.assertEqual(p.stdout.readline().strip(), "ready")
            procs[i] = p
        return procs

    def broadcast(self, ns, dev, text, count=1):
        self.exec(ns, sys.executable, "-c", BROADCASTER, dev, str(UDP_PORT), text, str(count))

    def stop(self, q):
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(), 0, q.text())

    # ---- cases

    def test_client_to_client_off_crosses_the_server_tun_and_on_does_not(self):
        for proto, c2c in (("udp", False), ("udp", True), ("tcp-server", False), ("tcp-server", True)):
            with self.subTest(proto=proto, client_to_client=c2c):
                q = self.server(*(["--client-to-client"] if c2c else []), proto=proto)
                cs = self.clients(q, 1, 2, proto=proto)
                cap = self.tun_capture(self.srv_ns, "tun0")
                self.assert_ping(self.cli_ns[1], ADDR[2][0])
                self.assert_ping(self.cli_ns[2], ADDR[1][0])
                seen = self.icmp_to(cap, ADDR[2][0])
                if c2c:
                    self.assertEqual(seen, 0)
                else:
                    self.assertGreater(seen, 0)
                for c in cs.values():
                    self.stop(c)
                self.stop(q)

    def test_subnet_behind_a_client_and_its_cached_host_route(self):
        ccd = os.path.join(self.dir, "ccd")
        os.mkdir(ccd)
        with open(os.path.join(ccd, "client1"), "w") as f:
            f.write(f"iroute {BEHIND_CLIENT}.0 255.255.255.0\n")
        self.exec(self.cli_ns[1], IP, "addr", "add", f"{BEHIND_CLIENT}.3/32", "dev", "lo")
        q = self.server("--client-config-dir", ccd, "--route", BEHIND_CLIENT + ".0", "255.255.255.0",
                        "--status", self.status, "1", "--verb", "5")
        self.clients(q, 1, 2)
        q.wait_for(f"MULTI: internal route {BEHIND_CLIENT}.0/24 -> client1/")
        self.assert_ping(self.srv_ns, BEHIND_CLIENT + ".3")
        q.wait_for(f"MULTI: Learn: {BEHIND_CLIENT}.3 -> client1/")
        status = self.wait_file(self.status, rf"^{BEHIND_CLIENT}\.3C,client1,")
        self.assertRegex(status, rf"(?m)^{BEHIND_CLIENT}\.0/24,client1,198\.18\.91\.2:\d+,")
        # The host's replies pass the source check: the subnet is client1's.
        self.assertNotIn("bad source address", q.text())
        # Nobody else owns that subnet: client2 sending from it is dropped.
        self.exec(self.cli_ns[2], IP, "addr", "add", f"{BEHIND_CLIENT}.9/32", "dev", "tun0")
        self.assert_ping(self.cli_ns[2], SERVER_TUN, source=f"{BEHIND_CLIENT}.9", reaches=False)
        q.wait_for(f"MULTI: bad source address from client [{BEHIND_CLIENT}.9], packet dropped")

    def test_tap_bridge_broadcasts_reach_every_client_and_a_second_mac_hits_the_quota(self):
        q = self.server("--client-to-client", "--max-routes-per-client", "1", "--status", self.status, "1",
                        dev="tap")
        self.clients(q, 1, 2, 3, dev="tap")
        for i in (1, 2, 3):
            self.assert_ping(self.cli_ns[i], TAP_NET + ".1")
        # From the server's side to all three clients.
        ls = self.listeners((1, 2, 3), DEADLINE)
        self.broadcast(self.srv_ns, "tap0", "from-server")
        for i, p in ls.items():
            self.assertEqual(p.communicate(timeout=DEADLINE)[0].strip(), "from-server", f"client {i}")
        # From client 1 to the other clients, by client-to-client.
        ls = self.listeners((2, 3), DEADLINE)
        self.broadcast(self.cli_ns[1], "tap0", "from-client1")
        for i, p in ls.items():
            self.assertEqual(p.communicate(timeout=DEADLINE)[0].strip(), "from-client1", f"client {i}")
        # Client 2 to client 3 directly: the server's tap sees none of it.
        cap = self.tun_capture(self.srv_ns, "tap0")
        self.assert_ping(self.cli_ns[2], f"{TAP_NET}.103")
        self.assertEqual(self.icmp_to(cap, f"{TAP_NET}.103", link_header=14), 0)

        # A second MAC of client 1 exceeds its quota of one route.
        mac = "02:00:00:00:00:99"
        for args in (("down",), ("address", mac), ("up",)):
            self.exec(self.cli_ns[1], IP, "link", "set", "dev", "tap0", *args)
        self.assert_ping(self.cli_ns[1], TAP_NET + ".1", reaches=False)
        q.wait_for("MULTI ROUTE: route quota (1) exceeded for client1/198.18.91.2:")
        self.assertRegex(q.text(), r"MULTI ROUTE: route quota \(1\) exceeded for client1/198\.18\.91\.2:\d+ "
                                   r"\(see --max-routes-per-client option\)")
        q.wait_for(f"MULTI: bad source address from client [{mac}], packet dropped")
        self.assert_ping(self.cli_ns[2], TAP_NET + ".1")

    def test_a_broadcast_flood_overruns_a_small_queue(self):
        q = self.server("--bcast-buffers", "2", "--status", self.status, "1", dev="tap")
        self.clients(q, 1, 2, 3, dev="tap")
        # Three copies of each broadcast meet a ring of two.
        self.broadcast(self.srv_ns, "tap0", "flood", count=200)
        q.wait_for("MBUF: mbuf packet dropped")
        self.wait_file(self.status, r"^Max bcast/mcast queue length,2$")
        for i in (1, 2, 3):
            self.assert_ping(self.cli_ns[i], TAP_NET + ".1")

    def test_the_stale_route_check_drops_an_idle_route_but_keeps_a_quiet_clients_address(self):
        ccd = os.path.join(self.dir, "ccd")
        os.mkdir(ccd)
        with open(os.path.join(ccd, "client1"), "w") as f:
            f.write(f"iroute {BEHIND_CLIENT}.0 255.255.255.0\n")
        script = os.path.join(self.dir, "learn.sh")
        calls = os.path.join(self.dir, "learn.calls")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho \"$*\" >> {calls}\n")
        os.chmod(script, 0o755)
        q = self.server("--client-config-dir", ccd, "--stale-routes-check", "3", "1", "--status", self.status, "1",
                        "--script-security", "2", "--learn-address", script, "--verb", "7")
        q.wait_for("Initializing stale route check timer to run every 1 seconds and to removing routes with "
                   "activity timeout older than 3 seconds")
        self.clients(q, 1)
        q.wait_for("MULTI: Checking stale routes")
        q.wait_for(f"MULTI: Deleting stale route for address '{BEHIND_CLIENT}.0/24'")
        self.wait_file(calls, rf"^delete {BEHIND_CLIENT}\.0/24$")
        # Quiet for more than the ageing time: nothing from the device reached client1.
        time.sleep(5)
        self.assertFalse(f"Deleting stale route for address '{ADDR[1][0]}'" in q.text(), "primary address dropped")
        status = self.wait_file(self.status, rf"^{re.escape(ADDR[1][0])},client1,")
        self.assertNotRegex(status, rf"(?m)^{BEHIND_CLIENT}\.0/24,")
        self.assert_ping(self.cli_ns[1], SERVER_TUN)

    # ---- the packet filter

    def authorized_client(self, q, m, i, *extra):
        """Client i let in by the controller; returns its cid."""
        c = self.client(i, *extra)
        m.expect(">CLIENT:CONNECT,")
        cid, kid = m.expect("\r\n").strip().split(",")[:2]
        self.assertIn(f">CLIENT:ENV,common_name=client{i}\r\n", m.expect(">CLIENT:ENV,END\r\n"))
        self.assertTrue(m.command(f"client-auth-nt {cid} {kid}", "command succeeded\r\n").endswith(
            "SUCCESS: client-auth command succeeded\r\n"))
        # The learned address is announced, marked primary.
        m.expect(f">CLIENT:ADDRESS,{cid},{ADDR[i][0]},1\r\n")
        c.wait_for("Initialization Sequence Completed")
        q.wait_for(f"MULTI: primary virtual IP for client{i}/")
        return cid

    def client_pf(self, m, cid, lines, ok=True):
        m.send("".join(f"{line}\n" for line in [f"client-pf {cid}", *lines, "END"]))
        reply = "SUCCESS: client-pf command succeeded\r\n" if ok else "ERROR: client-pf command failed\r\n"
        got = m.expect(" client-pf command ") + m.expect("\r\n")
        self.assertTrue(got.endswith(reply), (lines, got))

    def test_packet_filter_fails_closed_holds_both_ways_and_rejects_bad_texts_whole(self):
        self.exec(self.srv_ns, IP, "addr", "add", f"{BEHIND_SERVER}.1/32", "dev", "lo")
        q = self.server("--client-to-client", "--management", self.mgmt, "unix", "--management-client-pf",
                        "--auth-user-pass-optional")
        m = self.manage()
        cids = {f"client{i}": self.authorized_client(q, m, i, "--route", BEHIND_SERVER + ".0", "255.255.255.0")
                for i in (1, 2, 3)}

        # No filter loaded: nothing passes either way.
        self.assert_ping(self.cli_ns[1], SERVER_TUN, reaches=False)
        q.wait_for(f"PF: client -> addr[{SERVER_TUN}] packet dropped by TUN packet filter")
        self.assert_ping(self.srv_ns, ADDR[1][0], reaches=False)
        q.wait_for(f"PF: addr[{SERVER_TUN}] -> client packet dropped by packet filter")
        self.assert_ping(self.cli_ns[2], ADDR[3][0], reaches=False)
        q.wait_for("PF: client -> client[client3/198.18.93.2:")

        # client1: no client2, and of the addresses behind the server only the tun's.
        self.client_pf(m, cids["client1"], ["[clients accept]", "-client2", "[subnets drop]", f"+{SERVER_TUN}",
                                            "[END]"])
        for cn in ("client2", "client3"):
            self.client_pf(m, cids[cn], ["[clients accept]", "[subnets accept]", "[end]"])
        self.assert_ping(self.cli_ns[1], SERVER_TUN)
        self.assert_ping(self.srv_ns, ADDR[1][0])
        self.assert_ping(self.cli_ns[2], BEHIND_SERVER + ".1")
        self.assert_ping(self.cli_ns[1], BEHIND_SERVER + ".1", reaches=False)
        q.wait_for(f"PF: client -> addr[{BEHIND_SERVER}.1] packet dropped by TUN packet filter")
        self.assert_ping(self.srv_ns, ADDR[1][0], source=BEHIND_SERVER + ".1", reaches=False)
        q.wait_for(f"PF: addr[{BEHIND_SERVER}.1] -> client packet dropped by packet filter")
        self.assert_ping(self.cli_ns[1], ADDR[3][0])
        self.assert_ping(self.cli_ns[3], ADDR[1][0])
        self.assert_ping(self.cli_ns[2], ADDR[3][0])
        for a, b in ((1, 2), (2, 1)):
            self.assert_ping(self.cli_ns[a], ADDR[b][0], reaches=False)
            q.wait_for(f"PF: client -> client[client{b}/198.18.9{b}.2:")

        # Each bad text fails whole: the allow line for client2 in some of them never applies.
        bad = [
            (["[clients accept]", "+client2"], ["PF: [SERVER-PF]: missing [end]"]),
            (["[clients accept]", "+client2", "foo", "[end]"],
             ["PF: [SERVER-PF]/3 line must begin with '+', '-', or '[' : 'foo'"]),
            (["[bogus]", "[end]"], ["PF: [SERVER-PF]/1 unknown tag: '[bogus]'"]),
            (["[clients accept]", "+", "[end]"], ["PF: [SERVER-PF]/2: no data after +/-: '+'"]),
            (["[subnets accept]", "+10.0.0.0/33", "[end]"],
             ["PF: [SERVER-PF]/2: bad '/n' subnet specifier: must be between 0 and 32: '33'"]),
            (["[subnets accept]", "+10.0.0.0/x", "[end]"], ["PF: [SERVER-PF]/2: bad '/n' subnet specifier: 'x'"]),
            (["[subnets accept]", "+10.0.0", "[end]"], ["PF: [SERVER-PF]/2: bad network address: '10.0.0'"]),
            (["[clients accept]", "+client2", "-client2", "[end]"],
             ["PF: [SERVER-PF]: duplicate common name in [clients] section: 'client2'"]),
        ]
        for lines, messages in bad:
            before = q.text().count("PF: [SERVER-PF] rejected due to 1 error(s)")
            self.client_pf(m, cids["client1"], lines, ok=False)
            q.wait_for("PF: [SERVER-PF] rejected due to 1 error(s)", count=before + 1)
            for text in messages:
                self.assertIn(text, q.text())
        self.client_pf(m, 99, ["[clients accept]", "[end]"], ok=False)
        self.assert_ping(self.cli_ns[1], ADDR[2][0], reaches=False)
        self.assert_ping(self.cli_ns[1], ADDR[3][0])

        # A subnet given with host bits is corrected and warned about.
        self.client_pf(m, cids["client1"], ["[subnets drop]", f"+{BEHIND_SERVER}.7/24", "[clients drop]", "[end]"])
        q.wait_for(f"WARNING: PF: [SERVER-PF]/2: incorrect subnet {BEHIND_SERVER}.7/24 changed to "
                   f"{BEHIND_SERVER}.0/24")
        self.assert_ping(self.cli_ns[1], BEHIND_SERVER + ".1")
        self.assert_ping(self.cli_ns[1], SERVER_TUN, reaches=False)
        self.assert_ping(self.cli_ns[1], ADDR[3][0], reaches=False)


if __name__ == "__main__":
    unittest.main()
