"""TLS point-to-point tunnels between two network namespaces: keys negotiated
over the control channel with certificates made by the openssl command,
over UDP and TCP, with and without tls-auth; renegotiation under traffic on
seconds, bytes and packets, a certificate from another CA, --tls-exit,
--single-session, and the opcodes on the wire. Everything is removed on failure."""
import os
import re
import socket
import unittest

import test_tunnel
from pki import pki
from test_tunnel import DEADLINE, LINK6_A, LINK6_B, LINK_A, LINK_B, TUN_A, TUN_B, Peer, TunnelCase, frames, run


class TlsCase(TunnelCase):
    def tls_peers(self, proto=("udp", "udp"), tls_auth=False, server=(), client=(), client_cert="cli",
                  client_key=True, ipv6_link=False):
        """A: the TLS server, B: the TLS client (without --key when client_key is false)."""
        d = pki()
        remote_a, remote_b = (LINK6_B, LINK6_A) if ipv6_link else (LINK_B, LINK_A)
        auth = lambda direction: ["--tls-auth", self.key, direction] if tls_auth else []
        base = ["--dev", "tun", "--verb", "3", "--cipher", "AES-256-CBC", "--auth", "SHA1", "--ca",
                os.path.join(d, "ca.crt")]
        pa = Peer(self, self.ns[0], "a", base + [
            "--tls-server", "--cert", os.path.join(d, "srv.crt"), "--key", os.path.join(d, "srv.key"),
            "--dh", os.path.join(d, "dh.pem"), "--proto", proto[0], "--remote", remote_a,
            "--ifconfig", TUN_A, TUN_B, *auth("0"), *server])
        pb = Peer(self, self.ns[1], "b", base + [
            "--tls-client", "--cert", os.path.join(d, client_cert + ".crt"),
            *(["--key", os.path.join(d, client_cert + ".key")] if client_key else []), "--proto", proto[1],
            "--remote", remote_b,
            "--ifconfig", TUN_B, TUN_A, *auth("1"), *client])
        return pa, pb

    def up(self, *peers):
        for p in peers:
            p.wait_for("Initialization Sequence Completed")


class TlsTunnels(TlsCase):
    def test_udp_and_tcp_with_and_without_tls_auth(self):
        for proto in (("udp", "udp"), ("tcp-server", "tcp-client")):
            for tls_auth in (False, True):
                with self.subTest(proto=proto[0], tls_auth=tls_auth):
                    pa, pb = self.tls_peers(proto, tls_auth)
                    self.up(pa, pb)
                    self.assert_both_ways()
                    self.assertIn("[client1] Peer Connection Initiated with [AF_INET]" + LINK_B, pa.text())
                    self.assertIn("[server] Peer Connection Initiated with [AF_INET]" + LINK_A, pb.text())
                    self.assertIn("Control Channel: TLSv1.2, cipher TLSv1.2", pb.text())
                    for p in (pa, pb):
                        self.assertEqual(p.stop(), 0)

    def test_link_packets_described_at_verb_6_and_9(self):
        # The server's log of its link reads and writes: each packet's fields
        # as they travel, the tls-auth header with it, the session ids, the
        # HMAC and the bytes themselves only at verbosity 9. Both ends send
        # their reset at once, so either may carry the other's ack.
        sid, hexes, acks = "[0-9a-f]{8} [0-9a-f]{8}", "[0-9a-f ]+", r"\[( \d+)* \]"
        read = r"UDPv4 READ \[\d+\] from \[AF_INET\]" + re.escape(LINK_B) + r":1194: "
        write = r"UDPv4 WRITE \[\d+\] to \[AF_INET\]" + re.escape(LINK_B) + r":1194: "
        verbose_pid = r" pid=\[ #1 / time = \(\d+\) [^]]+ \] "
        cases = (
            (6, False, [read + r"P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 " + acks + r" pid=0 DATA len=0$",
                        write + r"P_CONTROL_HARD_RESET_SERVER_V2 kid=0 " + acks + r" pid=0 DATA len=0$",
                        read + r"P_ACK_V1 kid=0 \[( \d+)+ \]$",
                        read + r"P_CONTROL_V1 kid=0 " + acks + r" pid=\d+ DATA len=\d+$",
                        read + r"P_DATA_V1 kid=0 DATA len=\d+$", write + r"P_DATA_V1 kid=0 DATA len=\d+$"]),
            (6, True, [read + r"P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 pid=\[ #1 \] " + acks + r" pid=0 DATA len=0$",
                       write + r"P_CONTROL_HARD_RESET_SERVER_V2 kid=0 pid=\[ #1 \] " + acks + r" pid=0 DATA len=0$",
                       read + r"P_ACK_V1 kid=0 pid=\[ #\d+ \] \[( \d+)+ \]$",
                       read + r"P_DATA_V1 kid=0 DATA len=\d+$"]),
            (9, True, [read + r"P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 sid=" + sid + r" tls_hmac=" + hexes + verbose_pid +
                       r"\[( 0 sid=" + sid + r")? \] pid=0 DATA $",
                       write + r"P_CONTROL_HARD_RESET_SERVER_V2 kid=0 sid=" + sid + r" tls_hmac=" + hexes +
                       verbose_pid + r"\[( 0 sid=" + sid + r")? \] pid=0 DATA $",
                       read + r"P_ACK_V1 kid=0 sid=" + sid + r" tls_hmac=" + hexes +
                       r" pid=\[ #\d+ / time = \(\d+\) [^]]+ \] \[( \d+)+ sid=" + sid + r" \]$",
                       read + r"P_DATA_V1 kid=0 DATA " + hexes + r"(\[more\.\.\.\])?$"]),
        )
        for verb, tls_auth, wanted in cases:
            with self.subTest(verb=verb, tls_auth=tls_auth):
                pa, pb = self.tls_peers(tls_auth=tls_auth, server=["--verb", str(verb)])
                try:
                    self.up(pa, pb)
                    self.ping(1, TUN_A)
                    log = pa.text()
                    for pattern in wanted:
                        self.assertRegex(log, re.compile(pattern, re.M))
                    self.assertNotRegex(log, re.compile(r"(READ|WRITE) \[\d+\] .*: DATA$", re.M))
                finally:
                    for p in (pa, pb):
                        self.assertEqual(p.stop(), 0)

    def test_key_method_1_and_a_mismatch(self):
        pa, pb = self.tls_peers(server=["--key-method", "1"], client=["--key-method", "1"])
        self.up(pa, pb)
        self.assert_both_ways()
        pa.stop()
        pb.stop()
        pa, pb = self.tls_peers(client=["--key-method", "1"])
        pa.wait_for("TLS ERROR: initial packet local/remote key_method mismatch, local key_method=2, "
                    "op=P_CONTROL_HARD_RESET_CLIENT_V1")

    def test_compression_and_fragmentation_over_tls(self):
        both = ["--comp-lzo", "--fragment", "600", "--mssfix"]
        pa, pb = self.tls_peers(server=both, client=both)
        self.up(pa, pb)
        r = run("/sbin/ip", "netns", "exec", self.ns[1], "ping", "-c", "3", "-i", "0.2", "-s", "1200", "-W", "2",
                TUN_A, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + pa.text())

    def test_renegotiation_under_traffic_and_opcodes_on_the_wire(self):
        with test_tunnel.Tunnels.capture(self, 1) as cap:
            pa, pb = self.tls_peers(server=["--reneg-sec", "10"], client=["--ping", "1"])
            self.up(pa, pb)
            # 26 seconds of pings span two renegotiations; none may be lost.
            r = run("/sbin/ip", "netns", "exec", self.ns[1], "ping", "-c", "65", "-i", "0.4", "-W", "2", TUN_A,
                    check=False, timeout=60)
            self.assertIn(" 0% packet loss", r.stdout, r.stdout + pa.text())
            sent = [f for f in frames(cap) if f[12:14] == b"\x08\x00" and f[26:30] == socket.inet_aton(LINK_B)]
        self.assertGreaterEqual(pa.text().count("TLS: soft reset sec=0 bytes="), 2, pa.text())
        # The client's first bytes: hard reset (7 << 3), soft resets with key
        # ids 1 and 2 answering the server, data (6 << 3 | key id).
        first = {f[14 + 28] for f in sent if len(f) > 14 + 28}
        self.assertIn(0x38, first)
        self.assertTrue({0x19, 0x1A} <= first, sorted(first))
        self.assertTrue({0x30, 0x31, 0x32} <= first, sorted(first))
        self.assertNotIn(0x18, first)  # key id 0 only for a session's first key

    def test_renegotiation_on_bytes_and_packets(self):
        # The server alone sets the limit. The engine looks at the counters
        # at least every 15 seconds, so 22 seconds of pings cross one
        # renegotiation; none may be lost.
        for option, limit, counted in (("--reneg-bytes", 20000, r"bytes=(\d+)/20000 "),
                                       ("--reneg-pkts", 30, r"pkts=(\d+)/30$")):
            with self.subTest(option):
                pa, pb = self.tls_peers(server=["--reneg-sec", "0", option, str(limit)])
                self.up(pa, pb)
                r = run("/sbin/ip", "netns", "exec", self.ns[1], "ping", "-c", "55", "-i", "0.4", "-s", "1000",
                        "-W", "2", TUN_A, check=False, timeout=60)
                server, client = pa.text(), pb.text()
                for p in (pa, pb):
                    self.assertEqual(p.stop(), 0)
                self.assertIn(" 0% packet loss", r.stdout, r.stdout + server)
                resets = [line for line in server.splitlines() if "TLS: soft reset sec=" in line]
                self.assertGreaterEqual(len(resets), 1, server)
                for line in resets:
                    count = re.search(counted, line)
                    self.assertTrue(count, line)
                    self.assertGreaterEqual(int(count.group(1)), limit, line)
                # the client answered: a second handshake, not one of its own
                self.assertGreaterEqual(client.count("Control Channel: TLSv1.2"), 2, client)
                self.assertNotIn("soft reset", client)

    def test_a_certificate_from_another_ca_restarts_with_tls_error(self):
        # Over TCP the server's refusal is a soft error: it restarts at once.
        pa, pb = self.tls_peers(("tcp-server", "tcp-client"), client_cert="rogue")
        pa.wait_for("SIGUSR1[soft,tls-error] received, process restarting")
        self.assertIn("VERIFY ERROR: depth=0", pa.text())
        self.assertIn("Fatal TLS error (check_tls_errors_co), restarting", pa.text())
        pa.stop()
        pb.stop()
        # Over UDP the client gives up when its handshake window closes.
        pa, pb = self.tls_peers(client=["--hand-window", "4"], client_cert="rogue")
        pb.wait_for("SIGUSR1[soft,tls-error] received, process restarting")
        self.assertIn("TLS Error: TLS key negotiation failed to occur within 4 seconds "
                      "(check your network connectivity)", pb.text())
        self.assertNotIn("Initialization Sequence Completed", pb.text())

    def test_tls_exit(self):
        pa, pb = self.tls_peers(client=["--tls-exit", "--hand-window", "4"], client_cert="rogue")
        pb.wait_for("SIGTERM[soft,tls-error] received, process exiting")
        self.assertEqual(pb.proc.wait(timeout=DEADLINE), 0)

    def test_single_session_refuses_a_second_session(self):
        pa, pb = self.tls_peers(server=["--single-session"])
        self.up(pa, pb)
        pb.stop()
        # A new client process starts a session with a new id.
        d = pki()
        pc = Peer(self, self.ns[1], "c", [
            "--dev", "tun", "--verb", "3", "--cipher", "AES-256-CBC", "--ca", os.path.join(d, "ca.crt"),
            "--tls-client", "--cert", os.path.join(d, "cli.crt"), "--key", os.path.join(d, "cli.key"),
            "--remote", LINK_A, "--ifconfig", TUN_B, TUN_A])
        pa.wait_for("TLS Error: Cannot accept new session request from [AF_INET]" + LINK_B +
                    ":1194 due to session context expire or --single-session [2]")
        self.assertNotIn("Initialization Sequence Completed", pc.text())


if __name__ == "__main__":
    unittest.main()
