"""The multi-client server admitting real TLS clients: the server in a
network namespace of its own, each client in another joined to it by a veth
pair. Clients do not pull: each runs with the static tunnel address the
server gives it (pool, client-config-dir or client-connect). Covered: pings
over UDP and TCP, the source check, a client restarting, the pool and its
persist file across a restart (names with a comma stay out), client-config-dir
with ifconfig-push and iroute, client-connect changing an address, refusing a
client and failing for want of a temporary file, duplicate-cn, the status
report in its three versions (file, SIGUSR2, management), the kill commands
and the IPv6 pool refusal. Everything is removed on failure."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from quorvel_proc import QUORVEL, Quorvel
from server_links import server_and_clients
from test_manage import GREETING, Client
from test_tls_tunnel import pki

IP = "/sbin/ip"
OPENSSL = shutil.which("openssl")
PORT = 1194
DEADLINE = 30
NET = "198.19.81"
SERVER_TUN = NET + ".1"
# net30: the n-th pool entry (from 0) gives the client .4n+6 with the server end .4n+5.
POOL = [(f"{NET}.{4 * n + 6}", f"{NET}.{4 * n + 5}") for n in range(8)]

_extra_certs = None


def extra_certs():
    """client2 and a client whose common name holds a comma, from the test CA."""
    global _extra_certs
    if _extra_certs is None:
        import atexit
        d = tempfile.mkdtemp(prefix="qv-e2e-admit-pki-")
        atexit.register(shutil.rmtree, d, True)
        ca = pki()
        for name, cn in (("cli2", "client2"), ("comma", "evil,198.19.81.8")):
            key, csr, crt, ext = (os.path.join(d, name + s) for s in (".key", ".csr", ".crt", ".ext"))
            with open(ext, "w") as f:
                f.write("keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n")
            subprocess.run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                           check=True, capture_output=True, timeout=60)
            subprocess.run([OPENSSL, "req", "-new", "-key", key, "-subj", "/CN=" + cn.replace(",", "\\,"),
                            "-out", csr], check=True, capture_output=True, timeout=60)
            subprocess.run([OPENSSL, "x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.crt"), "-CAkey",
                            os.path.join(ca, "ca.key"), "-CAcreateserial", "-CAserial", os.path.join(d, "ca.srl"),
                            "-days", "30", "-sha256", "-extfile", ext, "-out", crt],
                           check=True, capture_output=True, timeout=60)
        _extra_certs = d
    return _extra_certs


def cert(name):
    """(cert, key) paths: "cli" is client1, "cli2" client2, "comma" the name with a comma."""
    d = pki() if name == "cli" else extra_certs()
    return os.path.join(d, name + ".crt"), os.path.join(d, name + ".key")


def run(*cmd, check=True, timeout=DEADLINE):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout)


@unittest.skipIf(OPENSSL is None, "the openssl command is needed to make certificates")
class ServerAdmit(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-admit-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Client i reaches the server at 198.18.8i.1 from 198.18.8i.2.
        self.srv_ns, self.cli_ns = server_and_clients(self, "a", "198.18.8")
        self.mgmt = os.path.join(self.dir, "mgmt.sock")
        self.status = os.path.join(self.dir, "status")
        self.persist = os.path.join(self.dir, "ipp.txt")
        self.runs = 0

    # ---- peers

    def server(self, proto="udp", *extra, wait=True):
        d = pki()
        self.runs += 1
        q = Quorvel(self, self.srv_ns, f"server{self.runs}", [
            "--mode", "server", "--tls-server", "--dev", "tun", "--server", NET + ".0", "255.255.255.0",
            "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "srv.crt"),
            "--key", os.path.join(d, "srv.key"), "--dh", os.path.join(d, "dh.pem"),
            "--proto", proto, "--port", str(PORT), "--ping", "1", "--verb", "4",
            "--management", self.mgmt, "unix", *extra])
        if wait:
            q.wait_for("Initialization Sequence Completed")
        return q

    def client(self, i, addr, proto="udp", name=None, route=True):
        """Client i (1 or 2) with the tunnel address pair addr and the certificate name."""
        crt, key = cert(name or ("cli" if i == 1 else "cli2"))
        self.runs += 1
        return Quorvel(self, self.cli_ns[i - 1], f"client{i}-{self.runs}", [
            "--tls-client", "--dev", "tun", "--ifconfig", addr[0], addr[1],
            *(["--route", NET + ".0", "255.255.255.0"] if route else []),
            "--ca", os.path.join(pki(), "ca.crt"), "--cert", crt,
            "--key", key, "--proto", "tcp-client" if proto == "tcp-server" else proto,
            "--remote", f"198.18.8{i}.1", "--rport", str(PORT), "--nobind", "--ping", "1",
            "--ping-restart", "4", "--verb", "4"])

    def up(self, client):
        client.wait_for("Initialization Sequence Completed")
        return client

    def ping(self, i, dest=SERVER_TUN, source=None, count=3, check=True):
        extra = ["-I", source] if source else []
        r = run(IP, "netns", "exec", self.cli_ns[i - 1], "ping", "-c", str(count), "-i", "0.2", "-W", "2",
                *extra, dest, check=False)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.returncode == 0

    def pings_until(self, i, dest=SERVER_TUN):
        """Pings until one is answered (a client that just reconnected)."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.ping(i, dest, count=1, check=False):
                return
        self.fail(f"client {i} never reached {dest}")

    def manage(self):
        c = Client.unix(self, self.mgmt)
        c.expect(GREETING)
        return c

    def wait_file(self, path, pattern, timeout=DEADLINE):
        end = time.monotonic() + timeout
        text = ""
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                text = ""
            if re.search(pattern, text, re.M):
                return text
            time.sleep(0.2)
        self.fail(f"{pattern!r} not in {path}:\n{text}")

    def stop(self, *peers):
        for q in peers:
            q.signal(signal.SIGTERM)
            self.assertEqual(q.wait_exit(), 0, q.text())

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    # ---- cases

    def test_two_clients_over_udp_and_tcp_ping_and_are_reported(self):
        for proto in ("udp", "tcp-server"):
            with self.subTest(proto=proto):
                q = self.server(proto, "--status", self.status, "1")
                c1 = self.up(self.client(1, POOL[0], proto))
                q.wait_for(f"MULTI: primary virtual IP for client1/198.18.81.2")
                c2 = self.up(self.client(2, POOL[1], proto))
                q.wait_for(f"MULTI: primary virtual IP for client2/198.18.82.2")
                self.assertIn("MULTI_sva: pool returned IPv4=198.19.81.6, IPv6=(Not enabled)", q.text())
                # A TCP server takes plain packets from its device: it could
                # not poll its clients while cutting a super-segment.
                self.assertEqual("TCP segmentation offloaded to the daemon" in q.text(), proto == "udp")
                self.ping(1)
                self.ping(2)

                # A source the client does not own goes no further.
                run(IP, "-n", self.cli_ns[0], "addr", "add", NET + ".99/32", "dev", "tun0")
                self.assertFalse(self.ping(1, source=NET + ".99", count=1, check=False))
                q.wait_for(f"MULTI: bad source address from client [{NET}.99], packet dropped")

                real = r"198\.18\.8{}\.2:\d+"
                v1 = self.wait_file(self.status, r"^client2,")
                self.assertRegex(v1, r"\AQuorvel CLIENT LIST\nUpdated,.+\nCommon Name,Real Address,Bytes Received,"
                                     r"Bytes Sent,Connected Since\n")
                for i, (addr, _) in enumerate(POOL[:2], 1):
                    cn = f"client{i}"
                    self.assertRegex(v1, rf"(?m)^{cn},{real.format(i)},[1-9]\d*,[1-9]\d*,\w{{3}} \w{{3}} ")
                    self.assertRegex(v1, rf"(?m)^{re.escape(addr)},{cn},{real.format(i)},\w{{3}} ")
                self.assertRegex(v1, r"ROUTING TABLE\nVirtual Address,Common Name,Real Address,Last Ref\n")
                self.assertRegex(v1, r"GLOBAL STATS\nMax bcast/mcast queue length,\d+\nEND\n\Z")

                m = self.manage()
                self.assertEqual(m.command("nclients", "\r\n"), "SUCCESS: nclients=2\r\n")
                for version, sep in (("2", ","), ("3", "\t")):
                    out = m.command("status " + version, "END\r\n")
                    self.assertIn(f"HEADER{sep}CLIENT_LIST{sep}Common Name{sep}Real Address{sep}Virtual Address"
                                  f"{sep}Bytes Received{sep}Bytes Sent{sep}Connected Since{sep}Connected Since "
                                  f"(time_t){sep}Username\r\n", out)
                    self.assertRegex(out, r"^TITLE" + sep + r"Quorvel ")
                    for i, (addr, _) in enumerate(POOL[:2], 1):
                        self.assertRegex(out, rf"CLIENT_LIST{sep}client{i}{sep}{real.format(i)}{sep}"
                                              rf"{re.escape(addr)}{sep}[1-9]\d*{sep}[1-9]\d*{sep}[^{sep}]+{sep}\d+"
                                              rf"{sep}UNDEF\r\n")
                        self.assertRegex(out, rf"ROUTING_TABLE{sep}{re.escape(addr)}{sep}client{i}{sep}"
                                              rf"{real.format(i)}{sep}[^{sep}]+{sep}\d+\r\n")
                    self.assertIn(f"GLOBAL_STATS{sep}Max bcast/mcast queue length{sep}", out)
                self.assertEqual(m.command("status 4", "\r\n"), "ERROR: bad status format version number\r\n")

                # SIGUSR2 prints version 1 to the log and the server goes on.
                q.signal(signal.SIGUSR2)
                q.wait_for("Quorvel CLIENT LIST")
                q.wait_for("Max bcast/mcast queue length")
                for i, (addr, _) in enumerate(POOL[:2], 1):
                    self.assertRegex(q.text(), rf"\d+ client{i},{real.format(i)},[1-9]\d*,[1-9]\d*,")
                    self.assertRegex(q.text(), rf"\d+ {re.escape(addr)},client{i},{real.format(i)},")
                self.ping(1)

                # client2 restarts while client1 keeps being served.
                c2.signal(signal.SIGUSR1)
                c2.wait_for("Initialization Sequence Completed", count=2)
                self.ping(1)
                self.pings_until(2)
                m.close()
                self.stop(c1, c2, q)
                os.unlink(self.status)

    def established(self, m, cn):
        """The client id of the next ESTABLISHED notice, which must be cn's."""
        m.expect(">CLIENT:ESTABLISHED,")
        block = m.expect(">CLIENT:ENV,END\r\n")
        self.assertIn(f">CLIENT:ENV,common_name={cn}\r\n", block)
        self.assertRegex(block, r">CLIENT:ENV,n_clients=\d+\r\n")
        return int(block.split("\r\n")[0])

    def test_kill_by_common_name_address_and_client_id(self):
        for proto in ("udp", "tcp-server"):
            with self.subTest(proto=proto):
                self.kills(proto)

    def kills(self, proto):
        q = self.server(proto)
        m = self.manage()
        c1 = self.up(self.client(1, POOL[0], proto))
        self.assertEqual(self.established(m, "client1"), 0)
        c2 = self.up(self.client(2, POOL[1], proto))
        self.assertEqual(self.established(m, "client2"), 1)
        self.assertEqual(m.command("kill client1", "\r\n"), "SUCCESS: common name 'client1' found, 1 client(s) "
                                                             "killed\r\n")
        q.wait_for("SIGTERM[soft,] received, client-instance exiting")
        self.assertEqual(m.command("kill nobody", "\r\n"), "ERROR: common name 'nobody' not found\r\n")
        # Its session gone, client1 comes back by itself and gets its address again.
        cid1 = self.established(m, "client1")
        c1.wait_for("Initialization Sequence Completed", count=2)
        self.assertEqual(q.text().count(f"MULTI: primary virtual IP for client1/"), 2)
        self.assertRegex(q.text(), rf"client1/198\.18\.81\.2:\d+ MULTI: primary virtual IP for client1/\S+: "
                                   rf"{re.escape(POOL[0][0])}\n(.*\n)*.*client1/198\.18\.81\.2:\d+ MULTI: primary "
                                   rf"virtual IP for client1/\S+: {re.escape(POOL[0][0])}")
        self.pings_until(1)

        port = int(re.findall(r"client2/198\.18\.82\.2:(\d+) MULTI: primary virtual IP", q.text())[-1])
        self.assertEqual(m.command(f"kill 198.18.82.2:{port + 1}", "\r\n"),
                         f"ERROR: client at address 198.18.82.2:{port + 1} not found\r\n")
        self.assertEqual(m.command(f"kill 198.18.82.2:{port}", "\r\n"),
                         f"SUCCESS: 1 client(s) at address 198.18.82.2:{port} killed\r\n")
        self.established(m, "client2")
        c2.wait_for("Initialization Sequence Completed", count=2)
        self.pings_until(2)

        # By client id: the client is told to restart and dropped a moment later.
        self.assertEqual(m.command("client-kill 999", "\r\n"), "ERROR: client-kill command failed\r\n")
        self.assertEqual(m.command(f"client-kill {cid1}", "\r\n"), "SUCCESS: client-kill command succeeded\r\n")
        q.wait_for("SENT CONTROL [client1]: 'RESTART' (status=1)")
        q.wait_for("Delayed exit in 5 seconds")
        q.wait_for("SIGTERM[soft,delayed-exit] received, client-instance exiting")
        self.established(m, "client1")
        c1.wait_for("Initialization Sequence Completed", count=3)
        self.pings_until(1)
        self.ping(2)
        m.close()
        self.stop(c1, c2, q)

    def test_byte_counts_of_each_client_while_traffic_flows(self):
        q = self.server("udp")
        m = self.manage()
        c1 = self.up(self.client(1, POOL[0]))
        c2 = self.up(self.client(2, POOL[1]))
        cids = {self.established(m, "client1"), self.established(m, "client2")}
        self.assertEqual(m.command("bytecount 1", "\r\n"), "SUCCESS: bytecount interval changed\r\n")
        start = time.monotonic()
        self.ping(1, count=10)
        self.ping(2, count=10)
        out = m.quiet(1.5).decode()
        seconds = time.monotonic() - start
        reports = {}
        for cid, rx, tx in re.findall(r">BYTECOUNT_CLI:(\d+),(\d+),(\d+)\r\n", out):
            reports.setdefault(int(cid), []).append((int(rx), int(tx)))
        self.assertEqual(set(reports), cids, out)
        self.assertNotIn(">BYTECOUNT:", out)
        for cid, counts in reports.items():
            # At most one report a second, each with the totals so far.
            self.assertGreaterEqual(len(counts), 2, out)
            self.assertLessEqual(len(counts), seconds + 2, out)
            self.assertEqual(counts, sorted(counts), out)
            self.assertLess(counts[0][0], counts[-1][0], out)
            self.assertLess(counts[0][1], counts[-1][1], out)

        # Off: the reply may follow reports already on their way, then none.
        m.command("bytecount 0", "SUCCESS: bytecount interval changed\r\n")
        self.ping(1, count=5)
        self.ping(2, count=5)
        self.assertNotIn(b">BYTECOUNT", m.quiet(1.5))
        m.close()
        self.stop(c1, c2, q)

    def test_pool_addresses_persist_across_a_restart_without_names_holding_a_comma(self):
        # client2's name holds the first entry; the other lines are skipped.
        self.write("ipp.txt", "client2,198.19.81.4\n# a comment\nx,10.9.9.9\n")
        args = ("--ifconfig-pool-persist", self.persist, "1")
        q = self.server("udp", *args)
        self.assertIn("IFCONFIG POOL LIST", q.text())
        c2 = self.up(self.client(2, POOL[0]))
        q.wait_for("MULTI: primary virtual IP for client2/198.18.82.2")
        c1 = self.up(self.client(1, POOL[1]))
        q.wait_for(f"MULTI: primary virtual IP for client1/198.18.81.2")
        self.assertRegex(q.text(), rf"primary virtual IP for client1/\S+: {re.escape(POOL[1][0])}\n")
        comma = self.client(1, POOL[2], name="comma", route=False)
        q.wait_for("MULTI: primary virtual IP for evil,198.19.81.8/")
        self.wait_file(self.persist, r"^client1,198\.19\.81\.8$")
        time.sleep(2.5)  # more rewrites, still one warning
        self.assertEqual(q.text().count("WARNING: common name 'evil,198.19.81.8' contains a comma and is not written "
                                        "to --ifconfig-pool-persist"), 1)
        self.ping(1)
        self.ping(2)
        self.stop(comma, q)
        self.assertEqual(self.read("ipp.txt"), "client2,198.19.81.4\nclient1,198.19.81.8\n")

        # The next server reads the file back; the clients come back by
        # themselves and get the addresses their names held. It runs as
        # nobody, yet rewrites the root-owned file through the descriptor it
        # opened before the drop (the comment goes with the first rewrite).
        self.write("ipp.txt", "# stale comment\n" + self.read("ipp.txt"), 0o600)
        q = self.server("udp", *args, "--user", "nobody", "--group", "nogroup")
        q.wait_for("client2,198.19.81.4")
        q.wait_for("client1,198.19.81.8")
        q.wait_for(f"MULTI: primary virtual IP for client1/198.18.81.2")
        q.wait_for(f"MULTI: primary virtual IP for client2/198.18.82.2")
        self.assertRegex(q.text(), rf"primary virtual IP for client1/\S+: {re.escape(POOL[1][0])}\n")
        self.assertRegex(q.text(), rf"primary virtual IP for client2/\S+: {re.escape(POOL[0][0])}\n")
        self.pings_until(1)
        self.pings_until(2)
        self.assertEqual(self.wait_file(self.persist, r"\A[^#]"), "client2,198.19.81.4\nclient1,198.19.81.8\n")
        self.stop(c1, c2)
        q.signal(signal.SIGTERM)
        q.wait_exit()
        self.assertEqual(self.read("ipp.txt"), "client2,198.19.81.4\nclient1,198.19.81.8\n")

    def test_client_config_dir_pushes_addresses_and_an_internal_route(self):
        ccd = os.path.join(self.dir, "ccd")
        os.mkdir(ccd)
        self.write("ccd/client1", "ifconfig-push 198.19.81.50 198.19.81.49\niroute 198.19.90.0 255.255.255.0\n")
        self.write("ccd/DEFAULT", "ifconfig-push 198.19.81.54 198.19.81.53\ndev tun7\n")
        run(IP, "-n", self.cli_ns[0], "addr", "add", "198.19.90.1/32", "dev", "lo")
        q = self.server("udp", "--client-config-dir", ccd, "--route", "198.19.90.0", "255.255.255.0",
                        "--status", self.status, "1")
        c1 = self.up(self.client(1, ("198.19.81.50", "198.19.81.49")))
        c2 = self.up(self.client(2, ("198.19.81.54", "198.19.81.53")))
        q.wait_for("MULTI: primary virtual IP for client2/")
        self.assertRegex(q.text(), r"client1/\S+ MULTI: internal route 198\.19\.90\.0/24 -> client1/198\.18\.81\.2:\d+")
        self.assertRegex(q.text(), r"primary virtual IP for client1/\S+: 198\.19\.81\.50\n")
        self.assertRegex(q.text(), r"primary virtual IP for client2/\S+: 198\.19\.81\.54\n")
        # A line the mask refuses is reported and skipped; the client is still admitted.
        self.assertIn("option 'dev' cannot be used in this context", q.text())
        self.assertNotIn("MULTI_sva: pool returned", q.text())
        self.ping(1)
        self.ping(2)
        # The server reaches the network behind client1 through its internal route.
        r = run(IP, "netns", "exec", self.srv_ns, "ping", "-c", "3", "-i", "0.2", "-W", "2", "198.19.90.1",
                check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = self.wait_file(self.status, r"^198\.19\.90\.1C,client1,")
        self.assertRegex(status, r"(?m)^198\.19\.90\.0/24,client1,198\.18\.81\.2:\d+,")
        self.stop(c1, c2, q)

    def test_client_connect_sets_an_address_refuses_a_client_and_needs_its_temporary_file(self):
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        script = self.write("cc.sh", f"""#!/bin/sh
env > {self.dir}/env-$common_name
echo "$1" > {self.dir}/arg-$common_name
[ "$common_name" = client1 ] || exit 1
echo "ifconfig-push 198.19.81.62 198.19.81.61" > "$1"
""", 0o755)
        gone = self.write("dis.sh", f"#!/bin/sh\necho $common_name >> {self.dir}/disconnected\n", 0o755)
        q = self.server("udp", "--script-security", "2", "--client-connect", script, "--client-disconnect", gone,
                        "--tmp-dir", tmp)
        c1 = self.up(self.client(1, ("198.19.81.62", "198.19.81.61")))
        c2 = self.client(2, POOL[1])
        q.wait_for("client2/198.18.82.2")
        q.wait_for("WARNING: Failed running command (--client-connect)")
        self.assertRegex(q.text(), r"primary virtual IP for client1/\S+: 198\.19\.81\.62\n")
        self.assertNotIn("primary virtual IP for client2", q.text())
        self.ping(1)
        self.up(c2)
        self.assertFalse(self.ping(2, count=2, check=False), "a refused client passes no data")

        env = dict(line.split("=", 1) for line in self.read("env-client1").splitlines() if "=" in line)
        for name, value in (("script_type", "client-connect"), ("common_name", "client1"),
                            ("trusted_ip", "198.18.81.2"), ("ifconfig_pool_remote_ip", "198.19.81.6"),
                            ("ifconfig_pool_local_ip", "198.19.81.5")):
            self.assertEqual(env.get(name), value, env)
        self.assertRegex(env["time_unix"], r"^\d+$")
        self.assertRegex(self.read("arg-client1"), rf"^{re.escape(tmp)}/quorvel_cc_[0-9a-f]{{32}}\.tmp\n$")
        self.assertEqual(os.listdir(tmp), [], "the output file is deleted")
        self.stop(c1, c2, q)
        self.assertEqual(self.read("disconnected"), "client1\n", "no disconnect hook for the refused client")

        # Without a directory for its output file the client is refused and
        # the server keeps serving.
        q = self.server("udp", "--script-security", "2", "--client-connect", script, "--tmp-dir",
                        os.path.join(self.dir, "missing"))
        c1 = self.client(1, ("198.19.81.62", "198.19.81.61"))
        q.wait_for(f"Could not create temporary file '{self.dir}/missing/quorvel_cc_")
        q.wait_for(f"MULTI: client-connect refused the client: no temporary file in '{self.dir}/missing' for the "
                   "script's output")
        self.up(c1)
        self.assertFalse(self.ping(1, count=2, check=False))
        self.assertIsNone(q.proc.poll())
        m = self.manage()
        self.assertEqual(m.command("nclients", "\r\n"), "SUCCESS: nclients=1\r\n")
        m.close()
        self.stop(c1, q)

    def test_duplicate_common_names_without_and_with_duplicate_cn(self):
        message = ("MULTI: new connection by client 'client1' will cause previous active sessions by this client to be "
                   "dropped.  Remember to use the --duplicate-cn option if you want multiple clients using the same "
                   "certificate or username to concurrently connect.")
        q = self.server("udp")
        first = self.up(self.client(1, POOL[0]))
        q.wait_for("MULTI: primary virtual IP for client1/198.18.81.2")
        # The second takes over when it is admitted, with the same address.
        second = self.up(self.client(2, POOL[0], name="cli"))
        q.wait_for(message)
        first.signal(signal.SIGTERM)
        q.wait_for("MULTI: primary virtual IP for client1/198.18.82.2")
        self.assertRegex(q.text(), rf"client1/198\.18\.82\.2:\d+ {re.escape(message)}")
        self.ping(2)
        self.stop(second, q)

        q = self.server("udp", "--duplicate-cn", "--status", self.status, "1")
        first = self.up(self.client(1, POOL[0]))
        second = self.up(self.client(2, POOL[1], name="cli"))
        q.wait_for("MULTI: primary virtual IP for client1/198.18.82.2")
        self.ping(1)
        self.ping(2)
        self.assertNotIn(message, q.text())
        status = self.wait_file(self.status, r"^198\.19\.81\.10,client1,")
        self.assertEqual(len(re.findall(r"(?m)^client1,", status)), 2)
        self.stop(first, second, q)

    def test_an_ipv6_pool_smaller_than_the_ipv4_pool_is_refused(self):
        q = self.server("udp", "--tun-ipv6", "--ifconfig-ipv6", "fd00::1/64", "fd00::2", "--ifconfig-ipv6-pool",
                        "fd00::ffc2/112", wait=False)
        self.assertEqual(q.wait_exit(), 1, q.text())
        self.assertIn("Options error: --ifconfig-ipv6-pool fd00::ffc2/112 holds 62 addresses, not more than the 62 "
                      "entries of --ifconfig-pool; use a shorter IPv6 prefix, a lower base or a smaller IPv4 pool",
                      q.text())


if __name__ == "__main__":
    unittest.main()
