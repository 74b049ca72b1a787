"""Empty and random datagrams sent at running UDP tunnels: a static-key
listener without --remote and its client (also with --fragment), and a TLS
server with a connected client. Each daemon takes one empty datagram from a
stranger, then bursts of empty datagrams mixed with random ones (one byte
up to the largest a datagram holds) from a stranger and from its peer's own
address (forged with a raw socket in the peer's namespace). The fragmenting
pair and the server run at verbosities that describe every packet read, so
the packet dumps see the strays too. All keep running and the tunnel still
pings both ways.
Everything is removed on failure."""
import os
import sys
import unittest

from quorvel_proc import Quorvel
from test_tls_tunnel import pki
from test_tunnel import IP, LINK_A, LINK_B, TUN_A, TUN_B, TunnelCase, run

PORT = 1194
SERVER_NET = "198.19.78"
# The first client of the server's net30 pool and the server's own end.
POOL_CLIENT, POOL_SERVER = SERVER_NET + ".6", SERVER_NET + ".5"

# argv: target-address target-port forged-source forged-port rounds seed.
# With rounds 0 one empty datagram from a stranger (an unbound socket of
# the sender's namespace); otherwise rounds of bursts: empty ones alone,
# then empty and random ones from the stranger and, through a raw socket,
# from forged-source:forged-port.
STRAY = r"""
import random, socket, struct, sys, time
target, port, forged, forged_port, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(sys.argv[6])
stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.bind((forged, 0))
def from_peer(payload):
    # UDP header; checksum 0: none, as IPv4 allows
    raw.sendto(struct.pack("!HHHH", forged_port, port, 8 + len(payload), 0) + payload, (target, 0))
def payload():
    return rng.randbytes(rng.choice((1, 2, 14, 100, 1400)))
if rounds == 0:
    stranger.sendto(b"", (target, port))
for _ in range(rounds):
    stranger.sendto(rng.randbytes(65507), (target, port))
    for _ in range(16):
        stranger.sendto(b"", (target, port))
    for _ in range(16):
        from_peer(b"")
    for _ in range(32):
        kind = rng.randrange(4)
        if kind == 0:
            stranger.sendto(b"", (target, port))
        elif kind == 1:
            stranger.sendto(payload(), (target, port))
        elif kind == 2:
            from_peer(b"")
        else:
            from_peer(payload())
    time.sleep(0.05)
print("sent", flush=True)
"""


class StrayDatagrams(TunnelCase):
    def exec(self, side, *cmd):
        return run(IP, "netns", "exec", self.ns[side], *cmd)

    def stray(self, side, target, forged, rounds):
        """From side's namespace at target (address, port); forged is the
        peer's own (address, port) seen by the target."""
        out = self.exec(side, sys.executable, "-c", STRAY, target[0], str(target[1]), forged[0], str(forged[1]),
                        str(rounds), f"{side}-{rounds}").stdout
        self.assertIn("sent", out)

    def assert_alive(self, daemons):
        for d in daemons:
            self.assertIsNone(d.proc.poll(), d.text())
            self.assertNotIn("received strange incoming packet", d.text())

    def assert_pings(self, pings, daemons):
        for side, addr in pings:
            if not self.ping(side, addr, check=False):
                self.assert_alive(daemons)
                self.fail(f"no answer from {addr}")

    def hit(self, target_side, target_at, peer_at, pings, daemons):
        """One empty datagram, then the bursts, at the daemon on target_side,
        listening at target_at, whose peer is at peer_at."""
        other = 1 - target_side
        self.stray(other, target_at, peer_at, 0)
        self.assert_pings(pings, daemons)
        self.stray(other, target_at, peer_at, 3)
        self.assert_pings(pings, daemons)
        self.assert_alive(daemons)

    def static_key_pair(self, *extra):
        base = ["--dev", "tun", "--proto", "udp", "--verb", "3", *extra]
        listener = Quorvel(self, self.ns[0], "listener", base + [
            "--lport", str(PORT), "--ifconfig", TUN_A, TUN_B, "--secret", self.key, "0"])
        client = Quorvel(self, self.ns[1], "client", base + [
            "--remote", LINK_A, "--rport", str(PORT), "--lport", str(PORT), "--ifconfig", TUN_B, TUN_A,
            "--secret", self.key, "1"])
        for q in (listener, client):
            q.wait_for("Initialization Sequence Completed")
        pings, daemons = ((0, TUN_B), (1, TUN_A)), (listener, client)
        self.assert_pings(pings, daemons)
        self.hit(0, (LINK_A, PORT), (LINK_B, PORT), pings, daemons)
        self.hit(1, (LINK_B, PORT), (LINK_A, PORT), pings, daemons)

    def test_static_key_listener_without_remote_and_its_client(self):
        self.static_key_pair()

    def test_static_key_listener_and_client_with_fragment(self):
        self.static_key_pair("--fragment", "1200", "--verb", "6")

    def test_tls_server_and_its_connected_client(self):
        d = pki()
        server = Quorvel(self, self.ns[0], "server", [
            "--dev", "tun", "--server", SERVER_NET + ".0", "255.255.255.0", "--proto", "udp",
            "--port", str(PORT), "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "srv.crt"),
            "--key", os.path.join(d, "srv.key"), "--dh", os.path.join(d, "dh.pem"), "--verb", "9"])
        server.wait_for("Initialization Sequence Completed")
        client = Quorvel(self, self.ns[1], "client", [
            "--tls-client", "--dev", "tun", "--proto", "udp", "--remote", LINK_A, "--rport", str(PORT),
            "--lport", str(PORT), "--ifconfig", POOL_CLIENT, POOL_SERVER, "--route", SERVER_NET + ".0",
            "255.255.255.0", "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "cli.crt"),
            "--key", os.path.join(d, "cli.key"), "--verb", "3"])
        client.wait_for("Initialization Sequence Completed")
        server.wait_for("MULTI: primary virtual IP for client1/")
        pings, daemons = ((1, SERVER_NET + ".1"), (0, POOL_CLIENT)), (server, client)
        self.assert_pings(pings, daemons)
        self.hit(0, (LINK_A, PORT), (LINK_B, PORT), pings, daemons)
        self.hit(1, (LINK_B, PORT), (LINK_A, PORT), pings, daemons)


if __name__ == "__main__":
    unittest.main()
