"""Fragmentation and compression in a tunnel between two network namespaces:
what reaches the veth (captured with a raw socket), what passes through the
tunnel, and what the daemons report. Everything is removed on failure."""
import os
import re
import socket
import struct
import time
import unittest

import test_tunnel as tunnel
from test_tunnel import DEADLINE, LINK_A, LINK_B, TUN_A, TUN_B, frames, read_text, run


def link_udp_payloads(sock):
    """(source, UDP payload) of every link datagram between the two ends a
    veth capture holds, and how many IPv4 fragments it saw."""
    ends = {socket.inet_aton(LINK_A): "A", socket.inet_aton(LINK_B): "B"}
    out, ip_fragments = [], 0
    for frame in frames(sock):
        ip = frame[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[12:16] not in ends:
            continue
        if struct.unpack("!H", ip[6:8])[0] & 0x3FFF:
            ip_fragments += 1
            continue
        if ip[9] != 17:
            continue
        ihl = (ip[0] & 0xF) * 4
        length = struct.unpack("!H", ip[ihl + 4:ihl + 6])[0]
        out.append((ends[ip[12:16]], ip[ihl + 8:ihl + length]))
    return out, ip_fragments


def status_counters(path):
    text = read_text(path)
    return {k: int(v) for k, v in re.findall(r"^([^,\n]+),(\d+)$", text, re.M)}


class PayloadTransforms(tunnel.TunnelCase):
    def start(self, **kwargs):
        pa, pb = self.peers(**kwargs)
        for p in (pa, pb):
            p.wait_for("Initialization Sequence Completed")
        return pa, pb

    def big_ping(self, side, addr, size, *options):
        r = run(tunnel.IP, "netns", "exec", self.ns[side], "ping", "-c", "3", "-i", "0.2", "-W", "3",
                "-s", str(size), *options, addr, check=False)
        self.assertIn(" 3 received", r.stdout, r.stdout + r.stderr)

    def test_fragment_keeps_link_datagrams_within_the_size(self):
        cases = [
            # Unclamped TCP: full-size tun packets must be split too.
            ["--fragment", "1300", "--mssfix", "0"],
            ["--fragment", "1300", "--mssfix", "0", "--comp-lzo", "--cipher", "AES-256-CBC"],
        ]
        for options in cases:
            with self.subTest(options=options):
                pa, pb = self.start(common=options)
                try:
                    with self.capture(1) as veth_b:
                        self.big_ping(0, TUN_B, 4000)
                        self.big_ping(1, TUN_A, 4000)
                        self.tcp_transfer(300000)
                        datagrams, ip_fragments = link_udp_payloads(veth_b)
                    self.assertEqual(ip_fragments, 0)
                    # Full-size tun packets (the ping's IP fragments, the
                    # unclamped TCP segments) cannot pass whole in 1300 bytes.
                    self.assertLessEqual(max(len(d) for _, d in datagrams), 1300)
                    for p in (pa, pb):
                        self.assertNotIn("FRAG_IN error", p.text())
                        self.assertNotIn("FRAG TTL expired", p.text())
                finally:
                    pa.stop()
                    pb.stop()

    def test_fragment_headers_in_a_cleartext_tunnel(self):
        pa, pb = self.start(common=["--fragment", "1300"], cleartext=True)
        with self.capture(1) as veth_b:
            self.big_ping(0, TUN_B, 1400)
            datagrams, _ = link_udp_payloads(veth_b)
        words = [struct.unpack("!I", d[:4])[0] for s, d in datagrams if s == "A"]
        split = [w for w in words if w & 3]
        self.assertTrue(split, words)
        # 1428 bytes over a largest payload of 1300: two even halves, the
        # last saying their size.
        last = [w for w in split if w & 3 == 2]
        self.assertTrue(all((w >> 10) & 0x1F == 1 and (w >> 15 & 0x3FFF) * 4 == 716 for w in last),
                        [hex(w) for w in split])
        for s, d in datagrams:
            kind = struct.unpack("!I", d[:4])[0] & 3
            if s == "A" and kind:
                self.assertEqual(len(d), 4 + (716 if kind == 1 else 1428 - 716))

    def test_comp_lzo_sends_fewer_bytes(self):
        status = os.path.join(self.dir, "status")
        pa, pb = self.start(common=["--comp-lzo"], a=["--status", status, "1"])
        self.tcp_transfer(500000)
        # Compressible packets to A too (the transfer's acknowledgements are
        # too short to compress).
        self.big_ping(1, TUN_A, 400, "-p", "00")
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and status_counters(status).get("post-decompress bytes", 0) < 3 * 400:
            time.sleep(0.2)
        n = status_counters(status)
        self.assertGreaterEqual(n["TUN/TAP read bytes"], 500000)
        self.assertLess(n["TCP/UDP write bytes"], n["TUN/TAP read bytes"] // 2)
        self.assertLess(n["post-compress bytes"], n["pre-compress bytes"] // 2)
        self.assertGreater(n["post-decompress bytes"], n["pre-decompress bytes"])

    def test_mismatched_comp_lzo_settings(self):
        # yes against no: both understand the framing byte; only A compresses.
        pa, pb = self.start(a=["--comp-lzo", "yes"], b=["--comp-lzo", "no"], cleartext=True)
        with self.capture(1) as veth_b:
            self.big_ping(0, TUN_B, 400, "-p", "00")
            datagrams, _ = link_udp_payloads(veth_b)
        firsts = {s: {d[0] for x, d in datagrams if x == s} for s in ("A", "B")}
        self.assertIn(0x66, firsts["A"])
        self.assertEqual(firsts["B"], {0xFA})
        self.assert_both_ways()
        pa.stop()
        pb.stop()

        # comp-lzo against none: the plain side's IPv4 packets have no
        # framing byte, so the compressing side takes none of them (and never
        # sees its peer); the other way the framing byte goes to the device.
        pa, pb = self.peers(a=["--comp-lzo"], cleartext=True)
        pb.wait_for("Initialization Sequence Completed")
        self.assertFalse(self.ping(1, TUN_A, check=False))
        pa.wait_for("Bad LZO decompression header byte: 69")
        self.assertNotIn("Initialization Sequence Completed", pa.text())


if __name__ == "__main__":
    unittest.main()
