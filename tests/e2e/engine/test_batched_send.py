"""Sealed datagrams larger than the 1500-byte veth link, sent in batches and
one at a time: 4000-byte pings and 1400-byte UDP datagrams through static-key
and TLS tunnels over udp and udp6 arrive alike, the kernel fragmenting what
the link cannot carry whole. Everything is removed on failure."""
import json
import re
import subprocess
import time
import unittest

from test_tls_tunnel import TlsCase
from test_tunnel import DEADLINE, IP, TUN_B, run

PINGS = 5
IPERF_PORT = 5201
UNBATCHED = ["--multihome"]


class BatchedSendsOfLargeDatagrams(TlsCase):
    def pings_answered(self):
        r = run(IP, "netns", "exec", self.ns[0], "ping", "-c", str(PINGS), "-i", "0.2", "-W", "2", "-s", "4000",
                TUN_B, check=False)
        found = re.search(r"(\d+) received", r.stdout)
        self.assertIsNotNone(found, r.stdout + r.stderr)
        return int(found.group(1))

    def udp_datagrams_lost(self):
        """(lost, sent) of a short UDP iperf3 run of 1400-byte datagrams from A to B."""
        server = subprocess.Popen([IP, "netns", "exec", self.ns[1], "iperf3", "-s", "-1", "-B", TUN_B,
                                   "-p", str(IPERF_PORT)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        client = ["iperf3", "-c", TUN_B, "-p", str(IPERF_PORT), "-u", "-l", "1400", "-b", "50M", "-t", "2", "-J"]
        for _ in range(50):
            r = run(IP, "netns", "exec", self.ns[0], *client, check=False, timeout=DEADLINE)
            # The server may not listen yet; a refused connect exits 0 with -J.
            if "unable to connect" not in r.stdout:
                break
            time.sleep(0.1)
        # The client's report holds the server's counts: the server need not end by itself.
        server.kill()
        server.wait()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = json.loads(r.stdout)
        self.assertNotIn("error", report, r.stdout)
        total = report["end"]["sum"]
        return total["lost_packets"], total["packets"]

    def traffic(self, pa, pb):
        """Pings answered, datagrams lost and sent, and refused writes, through a tunnel coming up."""
        self.up(pa, pb)
        try:
            answered = self.pings_answered()
            lost, sent = self.udp_datagrams_lost()
        finally:
            pa.stop()
            pb.stop()
        refused = sum(p.text().count("Message too long") for p in (pa, pb))
        return {"answered": answered, "lost": lost, "sent": sent, "refused": refused}

    def test_lose_nothing_that_single_sends_deliver(self):
        for tls in (False, True):
            for proto, ipv6_link in (("udp", False), ("udp6", True)):
                with self.subTest(tls=tls, proto=proto):
                    seen = {}
                    for name, options in (("batched", []), ("unbatched", UNBATCHED)):
                        both = ["--proto", proto, *options]
                        if tls:
                            pa, pb = self.tls_peers(server=both, client=both, ipv6_link=ipv6_link)
                        else:
                            # Sealed, 1400-byte datagrams outgrow the link as over TLS.
                            pa, pb = self.peers(common=[*both, "--cipher", "AES-256-CBC"], ipv6_link=ipv6_link)
                        seen[name] = self.traffic(pa, pb)
                        if name == "batched":
                            self.assertIn("send on with segmentation", pa.text())
                    batched, single = seen["batched"], seen["unbatched"]
                    self.assertEqual((batched["answered"], single["answered"]), (PINGS, PINGS), seen)
                    self.assertEqual((batched["refused"], single["refused"]), (0, 0), seen)
                    # The one-at-a-time run is the reference; a loaded machine
                    # may drop a few datagrams in either.
                    self.assertLessEqual(batched["lost"], single["lost"] + batched["sent"] // 100, seen)


if __name__ == "__main__":
    unittest.main()
