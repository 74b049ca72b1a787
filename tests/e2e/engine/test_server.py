"""The multi-client server over UDP and TCP in a network namespace of its
own, probed by Python sockets with bare client hard resets (no TLS client
needed): the first-packet gate, max-clients, connect-freq, a TCP reconnect
from the same address and port, SIGUSR2 and SIGTERM; and a real TLS client
whose handshake its instance completes. Everything is removed on failure."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from quorvel_proc import Quorvel
from test_manage import GREETING, Client, free_port
from test_tls_tunnel import pki

IP = "/sbin/ip"
PORT = 1194
QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "daemon", "quorvel")

# argv: kind port count; prints one line per probe with its source port.
# "reset": a P_CONTROL_HARD_RESET_CLIENT_V2 with key id 0, no acks, message
# id 0; "data": a P_DATA_V1 of key id 0.
UDP_PROBES = r"""
import os, socket, struct, sys
kind, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    if kind == "reset":
        packet = bytes([0x38]) + os.urandom(8) + bytes([0]) + struct.pack(">I", 0)
    else:
        packet = bytes([0x30]) + os.urandom(20)
    s.sendto(packet, ("127.0.0.1", port))
    print(s.getsockname()[1], flush=True)
    s.close()
"""

# argv: port pid source-port. With the server stopped, a connection from
# the source port is reset and made again, so both wait in the listen queue
# and the server accepts them one after the other.
TCP_RECONNECT = r"""
import os, signal, socket, struct, sys, time
port, pid, sport = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def connect():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", sport))
    s.connect(("127.0.0.1", port))
    return s
os.kill(pid, signal.SIGSTOP)
try:
    first = connect()
    first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    first.close()
    second = connect()
finally:
    os.kill(pid, signal.SIGCONT)
time.sleep(1)
second.close()
"""

# argv: port count; holds count connections open for two seconds.
TCP_HOLD = r"""
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    held.append(socket.create_connection(("127.0.0.1", port)))
    time.sleep(0.3)
time.sleep(2)
"""


class Server(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-server-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ns = f"qvsrv{os.getpid()}"
        subprocess.run([IP, "netns", "add", self.ns], check=True, timeout=10)
        self.addCleanup(subprocess.run, [IP, "netns", "del", self.ns], timeout=10)
        self.netns(IP, "link", "set", "lo", "up")

    def netns(self, *cmd, timeout=20):
        return subprocess.run([IP, "netns", "exec", self.ns, *cmd], check=True, capture_output=True, text=True,
                              timeout=timeout)

    def server(self, proto, *extra):
        d = pki()
        q = Quorvel(self, self.ns, "server", [
            "--mode", "server", "--tls-server", "--dev", "tun", "--ifconfig", "198.19.80.1", "198.19.80.2",
            "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "srv.crt"),
            "--key", os.path.join(d, "srv.key"), "--dh", os.path.join(d, "dh.pem"),
            "--proto", proto, "--port", str(PORT), "--local", "127.0.0.1", *extra])
        q.wait_for("Initialization Sequence Completed")
        return q

    def probes(self, kind, count):
        out = self.netns(sys.executable, "-c", UDP_PROBES, kind, str(PORT), str(count)).stdout
        return [int(p) for p in out.split()]

    def wait_status_file(self, path, clients, timeout=30):
        """The status file once it lists the number of clients."""
        end = time.monotonic() + timeout
        listed, text = 0, ""
        while time.monotonic() < end:
            with open(path) as f:
                text = f.read()
            listed = text.count("\nCLIENT_LIST,")
            if listed == clients:
                return text
            time.sleep(0.5)
        self.fail(f"{listed} clients listed, not {clients}:\n{text[-2000:]}")

    def exits_cleanly_on_sigterm(self, q):
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(), 0, q.text())
        self.assertIn("SIGTERM[hard,] received, process exiting", q.text())

    def test_udp_gate_max_clients_sigusr2_and_sigterm(self):
        q = self.server("udp", "--max-clients", "2", "--verb", "7")
        q.wait_for("Initialization Sequence Completed")
        self.assertIn("MULTI: multi_init called, r=256 v=256", q.text())

        # A stranger's data packet creates nothing.
        stranger = self.probes("data", 1)[0]
        q.wait_for(f"TLS State Error: No TLS state for client [AF_INET]127.0.0.1:{stranger}, opcode=6")
        self.assertNotIn("MULTI: multi_create_instance called", q.text())

        admitted = self.probes("reset", 2)
        for port in admitted:
            q.wait_for(f"GET INST BY REAL: 127.0.0.1:{port} [created]")
        refused = self.probes("reset", 1)[0]
        q.wait_for("MULTI: new incoming connection would exceed maximum number of clients (2)")
        q.wait_for(f"GET INST BY REAL: 127.0.0.1:{refused} [failed]")
        # Refused before any context was built for it.
        self.assertEqual(q.text().count("MULTI: multi_create_instance called"), 2)
        # Each admitted client answered its reset under its own prefix.
        for port in admitted:
            self.assertRegex(q.text(), rf"127\.0\.0\.1:{port} UDPv4 WRITE \[\d+\] to \[AF_INET\]127\.0\.0\.1:{port}")

        # SIGUSR2 is served and the server goes on serving.
        q.signal(signal.SIGUSR2)
        self.probes("data", 1)
        q.wait_for("TLS State Error: No TLS state for client", count=2)
        self.assertIsNone(q.proc.poll())
        self.assertNotRegex(q.text(), r"SIGUSR2\[.*exiting")
        self.exits_cleanly_on_sigterm(q)

    def test_udp_connect_freq_and_tls_auth_gate(self):
        q = self.server("udp", "--connect-freq", "2", "10", "--verb", "4", "--hash-size", "512", "1024",
                        "--stale-routes-check", "30", "10")
        self.assertIn("MULTI: multi_init called, r=512 v=1024", q.text())
        self.assertIn("Initializing stale route check timer to run every 10 seconds and to removing routes with "
                      "activity timeout older than 30 seconds", q.text())
        ports = self.probes("reset", 3)
        q.wait_for(f"MULTI: Connection from 127.0.0.1:{ports[2]} would exceed new connection frequency limit as "
                   "controlled by --connect-freq")
        self.assertEqual(q.text().count("MULTI: multi_create_instance called"), 2)
        self.exits_cleanly_on_sigterm(q)

        # Under tls-auth, unsigned resets are dropped silently and do not
        # use up the connect-freq allowance.
        key = os.path.join(self.dir, "ta.key")
        subprocess.run([QUORVEL, "--genkey", "--secret", key], check=True, capture_output=True, timeout=30)
        q = self.server("udp", "--connect-freq", "1", "10", "--tls-auth", key, "0", "--verb", "4")
        q.wait_for("Initialization Sequence Completed")
        self.probes("reset", 3)
        self.probes("data", 1)
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(), 0, q.text())
        self.assertNotIn("MULTI: multi_create_instance called", q.text())
        self.assertNotIn("--connect-freq", q.text())

    def test_management_status_of_a_server_larger_than_the_output_queue(self):
        # Far more lines in one report than the controller's queue holds.
        mport = free_port()
        status = os.path.join(self.dir, "status")
        q = self.server("udp", "--max-clients", "1500", "--verb", "3", "--status", status, "1",
                        "--status-version", "2", "--management", "127.0.0.1", str(mport))
        # In rounds the receive buffer holds; a source port that comes up
        # twice is one instance.
        ports = set()
        for _ in range(9):
            ports.update(self.probes("reset", 150))
            self.wait_status_file(status, len(ports))
        count = len(ports)

        m = Client.tcp(self, self.ns, mport)
        m.expect(GREETING)
        client_line = {"1": r"UNDEF,127\.0\.0\.1:\d+,\d+,\d+,", "2": r"CLIENT_LIST,UNDEF,127\.0\.0\.1:\d+,,",
                       "3": r"CLIENT_LIST\tUNDEF\t127\.0\.0\.1:\d+\t\t"}
        first = {"1": "Quorvel CLIENT LIST\r\n", "2": "TITLE,Quorvel ", "3": "TITLE\tQuorvel "}
        for version in ("2", "3", "1"):
            with self.subTest(version=version):
                out = m.command("status " + version, "\r\nEND\r\n")
                self.assertTrue(out.startswith(first[version]), out[:200])
                self.assertEqual(len(re.findall(rf"(?m)^{client_line[version]}", out)), count)
        # Still connected for the next command.
        self.assertEqual(m.command("pid", "\r\n"), f"SUCCESS: pid={q.proc.pid}\r\n")
        m.close()
        q.wait_for("MANAGEMENT: Client disconnected")
        self.assertNotIn("did not read its output", q.text())

        # A controller that asks again and again and reads nothing is let go,
        # and the next one is served.
        lazy = Client.tcp(self, self.ns, mport)
        lazy.send("status 2\n" * 300)
        q.wait_for("MANAGEMENT: client did not read its output")
        lazy.close()
        m = Client.tcp(self, self.ns, mport)
        m.expect(GREETING)
        self.assertEqual(m.command("pid", "\r\n"), f"SUCCESS: pid={q.proc.pid}\r\n")
        self.exits_cleanly_on_sigterm(q)

    def test_tcp_max_clients_reconnect_precedence_and_sigterm(self):
        q = self.server("tcp-server", "--max-clients", "1", "--verb", "4")
        q.wait_for("Initialization Sequence Completed")
        self.assertIn("MULTI: TCP INIT maxclients=1 maxevents=5", q.text())
        self.netns(sys.executable, "-c", TCP_HOLD, str(PORT), "2")
        q.wait_for("MULTI: new incoming connection would exceed maximum number of clients (1)")
        self.exits_cleanly_on_sigterm(q)

        q = self.server("tcp-server", "--max-clients", "10", "--verb", "4")
        q.wait_for("Initialization Sequence Completed")
        self.assertIn("MULTI: TCP INIT maxclients=10 maxevents=14", q.text())
        self.netns(sys.executable, "-c", TCP_RECONNECT, str(PORT), str(q.proc.pid), "40556")
        q.wait_for("127.0.0.1:40556 MULTI TCP: new incoming client address matches existing client address -- "
                   "new client takes precedence")
        # The new client is the live one: its own reset closes it later.
        q.wait_for("127.0.0.1:40556 SIGUSR1[soft,connection-reset] received, client-instance restarting")
        self.assertEqual(q.text().count("client-instance restarting"), 1)
        self.assertEqual(len(re.findall(r"TCP connection established with \[AF_INET\]127\.0\.0\.1:40556", q.text())), 2)
        self.exits_cleanly_on_sigterm(q)

    def test_a_tls_client_completes_its_handshake_with_its_own_instance(self):
        d = pki()
        for server_proto, client_proto in (("udp", "udp"), ("tcp-server", "tcp-client")):
            with self.subTest(proto=server_proto):
                q = self.server(server_proto, "--verb", "3")
                client = Quorvel(self, self.ns, "client-" + client_proto, [
                    "--tls-client", "--dev", "tun", "--ifconfig", "198.19.80.2", "198.19.80.1",
                    "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "cli.crt"),
                    "--key", os.path.join(d, "cli.key"), "--proto", client_proto, "--remote", "127.0.0.1",
                    "--rport", str(PORT), "--nobind", "--verb", "3"])
                client.wait_for("[server] Peer Connection Initiated with [AF_INET]127.0.0.1:1194")
                q.wait_for("[client1] Peer Connection Initiated with [AF_INET]127.0.0.1:")
                self.assertRegex(q.text(), r"127\.0\.0\.1:\d+ VERIFY OK: depth=0, CN=client1")
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait_exit(), 0, client.text())
                self.exits_cleanly_on_sigterm(q)


if __name__ == "__main__":
    unittest.main()
