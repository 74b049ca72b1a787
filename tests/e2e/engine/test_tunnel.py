"""Static-key and cleartext tunnels between two network namespaces joined by
a veth pair: traffic both ways over UDP and TCP, refused keys, scripts,
restarts and the statistics outputs. Everything is removed on failure."""
import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import contextmanager

from quorvel_proc import Quorvel as Peer

BUILD = os.environ.get("QV_BUILD_DIR", "")
QUORVEL = os.path.join(BUILD, "daemon", "quorvel")
IP = "/sbin/ip"
PID = os.getpid()
DEADLINE = 20  # seconds any one expected log line may take
LINK_A, LINK_B = "198.18.7.1", "198.18.7.2"
LINK6_A, LINK6_B = "fd00:198:18:7::1", "fd00:198:18:7::2"
TUN_A, TUN_B = "198.19.77.1", "198.19.77.2"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def run(*cmd, check=True, timeout=DEADLINE):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout)


# A TCP sink and source for the tunnel's inner addresses: the sink prints the
# bytes it received; the source retries its connect while the sink starts.
SINK = """
import socket, sys
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
s.settimeout(20)
c, _ = s.accept()
c.settimeout(20)
n = 0
while True:
    d = c.recv(65536)
    if not d:
        break
    n += len(d)
print(n)
"""
SOURCE = """
import socket, sys, time
for _ in range(100):
    try:
        c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("no connection")
c.sendall(b"q" * int(sys.argv[3]))
c.close()
"""


def frames(sock):
    """Every frame a non-blocking capture socket holds now."""
    out = []
    while True:
        try:
            out.append(sock.recv(65536))
        except BlockingIOError:
            return out


def syn_mss(sock, ack):
    """The MSS options of the TCP SYNs (SYN-ACKs with ack) a tun capture holds."""
    found = []
    for ip in frames(sock):
        if ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        tcp = ip[(ip[0] & 0xF) * 4:]
        if not tcp[13] & 0x02 or bool(tcp[13] & 0x10) != ack:
            continue
        opts, i = tcp[20:(tcp[12] >> 4) * 4], 0
        while i < len(opts) and opts[i] != 0:
            if opts[i] == 1:
                i += 1
                continue
            if opts[i] == 2 and opts[i + 1] == 4:
                found.append(struct.unpack("!H", opts[i + 2:i + 4])[0])
            i += max(opts[i + 1], 2)
    return found


def fragments_from(sock, source):
    """How many IPv4 fragments from source a veth capture holds."""
    count = 0
    for frame in frames(sock):
        ip = frame[14:]
        if len(ip) >= 20 and ip[0] >> 4 == 4 and ip[12:16] == socket.inet_aton(source):
            count += (struct.unpack("!H", ip[6:8])[0] & 0x3FFF) != 0
    return count


class TunnelCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-tunnel-")
        self.addCleanup(run, "rm", "-rf", self.dir, check=False)
        self.ns = [f"qvta{PID}", f"qvtb{PID}"]
        for ns in self.ns:
            run(IP, "netns", "add", ns)
            self.addCleanup(run, IP, "netns", "del", ns, check=False)
        va, vb = f"qvva{PID}", f"qvvb{PID}"
        run(IP, "link", "add", va, "type", "veth", "peer", "name", vb)
        self.addCleanup(run, IP, "link", "del", va, check=False)
        self.veth = (va, vb)
        for ns, dev, addr, addr6 in ((self.ns[0], va, LINK_A, LINK6_A), (self.ns[1], vb, LINK_B, LINK6_B)):
            run(IP, "link", "set", dev, "netns", ns)
            run(IP, "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            run(IP, "-n", ns, "addr", "add", addr6 + "/64", "dev", dev, "nodad")
            run(IP, "-n", ns, "link", "set", dev, "up")
            run(IP, "-n", ns, "link", "set", "lo", "up")
        self.key = os.path.join(self.dir, "key")
        run(QUORVEL, "--genkey", "--secret", self.key)

    def peers(self, common=(), a=(), b=(), key_a=None, key_b=None, dev="tun", ipv6_link=False, cleartext=False):
        """Side A and side B of a point-to-point tunnel."""
        base = ["--dev", dev, "--verb", "3", *common]
        # A tap device's second address is a netmask.
        far_a, far_b = (TUN_B, TUN_A) if dev == "tun" else ("255.255.255.0", "255.255.255.0")
        remote_a, remote_b = (LINK6_B, LINK6_A) if ipv6_link else (LINK_B, LINK_A)
        secret_a = [] if cleartext else ["--secret", key_a or self.key, "0"]
        secret_b = [] if cleartext else ["--secret", key_b or self.key, "1"]
        pa = Peer(self, self.ns[0], "a", base + ["--remote", remote_a, "--ifconfig", TUN_A, far_a, *secret_a, *a])
        pb = Peer(self, self.ns[1], "b", base + ["--remote", remote_b, "--ifconfig", TUN_B, far_b, *secret_b, *b])
        return pa, pb

    def ping(self, side, addr, check=True):
        r = run(IP, "netns", "exec", self.ns[side], "ping", "-c", "3", "-i", "0.2", "-W", "2", addr,
                check=False)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.returncode == 0

    def assert_both_ways(self):
        self.ping(0, TUN_B)
        self.ping(1, TUN_A)

    @contextmanager
    def capture(self, side, dev=None):
        """A raw socket that sees every frame on side's veth end (or dev)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open(f"/run/netns/{self.ns[side]}", os.O_RDONLY)
        try:
            if _libc.setns(theirs, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(theirs)
            os.close(own)
        # Room for a whole transfer's frames, read after it.
        sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        sock.bind((dev or self.veth[side], 0))
        sock.setblocking(False)
        try:
            yield sock
        finally:
            sock.close()

    def tcp_transfer(self, size):
        """size bytes over one TCP connection from A to B through the tunnel."""
        port = 5099
        server = subprocess.Popen(
            [IP, "netns", "exec", self.ns[1], sys.executable, "-c", SINK, TUN_B, str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        sent = run(IP, "netns", "exec", self.ns[0], sys.executable, "-c", SOURCE, TUN_B, str(port), str(size),
                   check=False)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        out, err = server.communicate(timeout=DEADLINE)
        self.assertEqual(out.strip(), str(size), err)


class Tunnels(TunnelCase):
    def test_udp_static_key_both_ways_statistics_and_exit(self):
        memstats = os.path.join(self.dir, "ms")
        status = os.path.join(self.dir, "status")
        pa, pb = self.peers(a=["--memstats", memstats, "--status", status, "1"])
        for p in (pa, pb):
            p.wait_for("Initialization Sequence Completed")
        self.assert_both_ways()
        self.assertIn("memstats data will be written to " + memstats, pa.text())
        with open(memstats, "rb") as f:
            read, written, clients, state = struct.unpack("=QQii", f.read())
        self.assertEqual((clients, state), (0, 1))
        self.assertGreater(read, 0)
        self.assertGreater(written, 0)
        self.assertEqual(os.stat(memstats).st_mode & 0o777, 0o600)

        pa.signal(signal.SIGUSR2)
        pa.wait_for("END")
        for line in ("Quorvel STATISTICS", "TUN/TAP read bytes,", "TUN/TAP write bytes,",
                     "TCP/UDP read bytes,", "TCP/UDP write bytes,", "Auth read bytes,"):
            self.assertIn(line, pa.text())
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and "TUN/TAP write bytes," not in open(status).read():
            time.sleep(0.2)
        self.assertIn("TUN/TAP write bytes,", open(status).read())

        self.assertEqual(pa.stop(), 0)
        self.assertIn("SIGTERM[hard,] received, process exiting", pa.text())
        self.assertFalse(os.path.exists(memstats))

    def test_transports_and_devices(self):
        cases = [
            # (A's protocol, B's protocol, IPv6 link, device)
            ("tcp-server", "tcp-client", False, "tun"),
            ("tcp6-server", "tcp6-client", True, "tun"),
            ("udp6", "udp6", True, "tun"),
            ("udp", "udp", False, "tap"),
        ]
        for proto_a, proto_b, ipv6_link, dev in cases:
            with self.subTest(proto=proto_a, dev=dev):
                pa, pb = self.peers(a=["--proto", proto_a], b=["--proto", proto_b], dev=dev, ipv6_link=ipv6_link)
                for p in (pa, pb):
                    p.wait_for("Initialization Sequence Completed")
                self.assert_both_ways()
                for p in (pa, pb):
                    # Whole writes, the TCP length prefix included, are no error.
                    self.assertNotIn("truncated/expanded", p.text())
                self.assertEqual(pb.stop(), 0)
                if proto_a.startswith("tcp"):
                    # The peer going away resets the server's connection.
                    pa.wait_for("Connection reset, restarting")
                self.assertEqual(pa.stop(), 0)

    def test_batches_and_offloads_where_the_configuration_allows(self):
        offloaded = "TCP segmentation offloaded to the daemon"
        cases = [
            # (options, device, batch line or None, tun offloads)
            ([], "tun", "UDP batches: receive on with GRO, send on with segmentation", True),
            (["--passtos"], "tun", "UDP batches: receive on with GRO, send off", True),
            (["--shaper", "10000000"], "tun", "UDP batches: receive on with GRO, send off", True),
            (["--fragment", "1400"], "tun", "UDP batches: receive on with GRO, send off", True),
            (["--multihome"], "tun", None, True),
            (["--gremlin", "512"], "tun", None, True),
            (["--tun-ipv6"], "tun", "UDP batches: receive on with GRO, send on with segmentation", False),
            ([], "tap", "UDP batches: receive on with GRO, send on with segmentation", False),
            (["--proto", "tcp-server"], "tun", None, True),
        ]
        for options, dev, batches, offloads in cases:
            with self.subTest(options=options, dev=dev):
                b_options = ["--proto", "tcp-client"] if options[:1] == ["--proto"] else options
                pa, pb = self.peers(a=options, b=b_options, dev=dev)
                for p in (pa, pb):
                    p.wait_for("Initialization Sequence Completed")
                # Larger than what a device queue or a batch holds, both ways.
                if dev == "tun":
                    self.tcp_transfer(3_000_000)
                self.assert_both_ways()
                for p in (pa, pb):
                    text = p.text()
                    if batches:
                        self.assertIn(batches, text)
                    else:
                        self.assertNotIn("UDP batches", text)
                    self.assertEqual(offloaded in text, offloads, text)
                self.assertEqual(pb.stop(), 0)
                self.assertEqual(pa.stop(), 0)

    def test_mss_clamped_and_link_packets_unfragmented(self):
        cases = [
            # (options, MSS both ends are offered, IP fragments on the veth)
            # 1450 by default, less BF-CBC/SHA1's 44 bytes and 40 of headers.
            ([], 1366, False),
            (["--mssfix", "1200"], 1116, False),
            # Unclamped: the tun MTU's own MSS, and full packets overflow the veth.
            (["--mssfix", "0"], 1460, True),
        ]
        for options, mss, fragments in cases:
            with self.subTest(options=options):
                pa, pb = self.peers(common=options)
                try:
                    for p in (pa, pb):
                        p.wait_for("Initialization Sequence Completed")
                    with self.capture(0, "tun0") as tun_a, self.capture(1, "tun0") as tun_b, \
                            self.capture(1) as veth_b:
                        self.tcp_transfer(300000)
                        # The client's SYNs (a retried connect sends more)
                        # arrive at B, the server's SYN-ACKs at A.
                        self.assertEqual(set(syn_mss(tun_b, ack=False)), {mss})
                        self.assertEqual(set(syn_mss(tun_a, ack=True)), {mss})
                        self.assertEqual(fragments_from(veth_b, LINK_A) > 0, fragments)
                finally:
                    pa.stop()
                    pb.stop()

    def test_keepalive_size_on_the_wire(self):
        # BF-CBC with SHA1: 20 HMAC + 8 IV + 32 of ciphertext (packet id,
        # the 16-byte payload, padding) as one UDP datagram.
        sizes = set()
        with self.capture(1) as sock:
            pa, pb = self.peers(a=["--ping", "1"])
            pa.wait_for("Initialization Sequence Completed")
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end and len(sizes) < 1:
                try:
                    frame = sock.recv(4096)
                except BlockingIOError:
                    time.sleep(0.1)
                    continue
                ip = frame[14:]
                if ip[0] >> 4 == 4 and ip[9] == 17 and ip[12:16] == socket.inet_aton(LINK_A):
                    ihl = (ip[0] & 0xF) * 4
                    sizes.add(struct.unpack("!H", ip[ihl + 4:ihl + 6])[0] - 8)
        self.assertEqual(sizes, {60})

    def test_ping_restart_and_recovery(self):
        pa, pb = self.peers(a=["--ping", "1", "--ping-restart", "3"], b=["--ping", "1"])
        pa.wait_for("Initialization Sequence Completed")
        self.assertEqual(pb.stop(), 0)
        pa.wait_for("Inactivity timeout (--ping-restart), restarting")
        pa.wait_for("SIGUSR1[soft,ping-restart] received, process restarting")
        pb2 = Peer(self, self.ns[1], "b2", ["--dev", "tun", "--verb", "3", "--ping", "1", "--remote", LINK_A,
                                            "--ifconfig", TUN_B, TUN_A, "--secret", self.key, "1"])
        pa.wait_for("Initialization Sequence Completed", count=2)
        self.assert_both_ways()
        pb2.stop()

    def test_a_wrong_key_is_refused(self):
        other = os.path.join(self.dir, "other")
        run(QUORVEL, "--genkey", "--secret", other)
        status = os.path.join(self.dir, "status")
        pa, pb = self.peers(a=["--status", status, "1"], key_b=other)
        for p in (pa, pb):
            p.wait_for("UDPv4 link remote:")
        self.assertFalse(self.ping(1, TUN_A, check=False))
        pa.wait_for("Authenticate/Decrypt packet error: packet HMAC authentication failed")
        time.sleep(1.5)
        self.assertIn("TUN/TAP write bytes,0\n", open(status).read())

    def test_keepalive_and_float_cleartext(self):
        # The peer's keepalives authenticate it: with ping both sides learn
        # each other without traffic.
        pa, pb = self.peers(common=["--ping", "1"])
        for p in (pa, pb):
            p.wait_for("Peer Connection Initiated")
        self.assert_both_ways()


class ScriptsAndRestarts(TunnelCase):
    def script(self, name):
        out = os.path.join(self.dir, name + ".out")
        path = os.path.join(self.dir, name + ".sh")
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "args=$*" >> {out}\n'
                    f'echo "env=$script_type $dev $tun_mtu $link_mtu $ifconfig_local $ifconfig_remote '
                    f'$script_context" >> {out}\n')
        os.chmod(path, 0o700)
        return path, out

    def lines(self, out):
        if not os.path.exists(out):
            return []
        with open(out) as f:
            return f.read().splitlines()

    def test_up_down_arguments_and_environment(self):
        up, up_out = self.script("up")
        down, down_out = self.script("down")
        pa, pb = self.peers(a=["--script-security", "2", "--up", up, "--down", down])
        pa.wait_for("Initialization Sequence Completed")
        self.assertEqual(self.lines(up_out)[0], f"args=tun0 1500 1544 {TUN_A} {TUN_B} init")
        self.assertEqual(self.lines(up_out)[1], f"env=up tun0 1500 1544 {TUN_A} {TUN_B} init")
        self.assertEqual(pa.stop(), 0)
        self.assertEqual(self.lines(down_out)[0], f"args=tun0 1500 1544 {TUN_A} {TUN_B} init")
        self.assertTrue(self.lines(down_out)[1].startswith("env=down tun0 1500 1544"), self.lines(down_out))

    def test_sigusr1_with_and_without_persist_tun(self):
        up, up_out = self.script("up")
        for persist in (False, True):
            with self.subTest(persist_tun=persist):
                if os.path.exists(up_out):
                    os.unlink(up_out)
                extra = ["--script-security", "2", "--up", up] + (["--persist-tun"] if persist else [])
                pa, pb = self.peers(a=extra)
                pa.wait_for("Initialization Sequence Completed")
                pa.signal(signal.SIGUSR1)
                pa.wait_for("SIGUSR1[hard,] received, process restarting")
                pa.wait_for("Initialization Sequence Completed", count=2)
                if persist:
                    self.assertIn("Preserving previous TUN/TAP instance: tun0", pa.text())
                    self.assertEqual(len(self.lines(up_out)), 2)
                else:
                    self.assertIn("Closing TUN/TAP interface", pa.text())
                    self.assertEqual(len(self.lines(up_out)), 4)
                self.assert_both_ways()
                self.assertEqual(pa.stop(), 0)
                self.assertEqual(pb.stop(), 0)

    def test_up_delay_route_delay_and_privilege_drop(self):
        route_up, route_out = self.script("routeup")
        pa, pb = self.peers(a=["--up-delay", "--route-delay", "1", "--script-security", "2",
                               "--route-up", route_up, "--user", "nobody", "--group", "nogroup"])
        pa.wait_for("Initialization Sequence Completed")
        log = pa.text()
        self.assertIn("NOTE: UID/GID downgrade will be delayed because of --client, --pull, or --up-delay", log)
        # The device opens once the peer is known, routes a second later.
        self.assertLess(log.index("Peer Connection Initiated"), log.index("TUN/TAP device tun0 opened"))
        self.assertEqual(self.lines(route_out)[1].split()[0], "env=route-up")
        with open(f"/proc/{pa.proc.pid}/status") as f:
            uid = [line.split()[1] for line in f if line.startswith("Uid:")][0]
        self.assertEqual(uid, "65534")
        self.assert_both_ways()


class ProcessLifecycle(TunnelCase):
    """The process around the instance: full restarts re-read the options,
    remapped signals, the restart pause, daemonising with its pid file and
    the privilege drop."""

    def test_sighup_rereads_the_configuration(self):
        conf = os.path.join(self.dir, "a.conf")
        status = os.path.join(self.dir, "status")
        with open(conf, "w") as f:
            f.write("verb 3\n")
        pa, pb = self.peers(a=["--config", conf])
        pa.wait_for("Initialization Sequence Completed")
        self.assertFalse(os.path.exists(status))
        with open(conf, "w") as f:
            f.write(f"verb 3\nstatus {status} 1\n")
        pa.signal(signal.SIGHUP)
        pa.wait_for("SIGHUP[hard,] received, process restarting")
        pa.wait_for("Initialization Sequence Completed", count=2)
        end = time.monotonic() + DEADLINE
        while not os.path.exists(status) and time.monotonic() < end:
            time.sleep(0.1)
        with open(status) as f:
            self.assertEqual(f.readline(), "Quorvel STATISTICS\n")
        self.assert_both_ways()
        self.assertEqual(pa.stop(), 0)

    def test_remapped_sigusr1_and_the_restart_pause(self):
        pa, pb = self.peers(a=["--remap-usr1", "SIGHUP"], b=[])
        pa.wait_for("Initialization Sequence Completed")
        pb.wait_for("Initialization Sequence Completed")
        pa.signal(signal.SIGUSR1)
        pa.wait_for("SIGHUP[hard,] received, process restarting")
        pb.signal(signal.SIGUSR1)
        pb.wait_for("SIGUSR1[hard,] received, process restarting")
        pb.wait_for("Restart pause, ")
        pb.wait_for("Initialization Sequence Completed", count=2)
        pa.wait_for("Initialization Sequence Completed", count=2)
        self.assert_both_ways()

    def test_daemon_pid_file_and_privileges(self):
        pid_file = os.path.join(self.dir, "pid")
        log = os.path.join(self.dir, "daemon.log")
        pa, pb = self.peers(a=["--daemon", "--writepid", pid_file, "--log", log,
                               "--user", "nobody", "--group", "nogroup"])
        self.assertEqual(pa.proc.wait(timeout=DEADLINE), 0)  # the parent leaves at once
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and not os.path.exists(pid_file):
            time.sleep(0.1)
        with open(pid_file) as f:
            text = f.read()
        self.assertRegex(text, r"^[0-9]+\n$")
        pid = int(text)
        self.addCleanup(self.kill_daemon, pid)
        while time.monotonic() < end and "Initialization Sequence Completed" not in read_text(log):
            time.sleep(0.1)
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        self.assertEqual(fields["Uid"].split(), ["65534"] * 4)
        self.assertEqual(fields["Gid"].split(), ["65534"] * 4)
        self.assertEqual(fields["Groups"].split(), ["65534"])
        self.assertEqual(os.getsid(pid), pid)  # detached from our session
        self.assert_both_ways()
        os.kill(pid, signal.SIGTERM)
        self.wait_gone(pid)
        self.assertIn("SIGTERM[hard,] received, process exiting", read_text(log))

    def wait_gone(self, pid):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and os.path.exists(f"/proc/{pid}"):
            time.sleep(0.1)
        self.assertFalse(os.path.exists(f"/proc/{pid}"))

    def kill_daemon(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
