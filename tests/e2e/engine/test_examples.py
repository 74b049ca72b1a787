"""The example set-up of examples/ run as the README tells it, with only its
paths and addresses changed: make-certs makes the keys; the office server
and two clients come up in network namespaces of their own, one client with
its files, the other with the one file inline-config makes; both ping the
server, a host on the LAN behind it and each other, the management "status"
lists them and the pool file keeps their addresses. The certificates also
pass ns-cert-type; the static-key pair pings, one end's key inline.
Everything is removed on failure."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from quorvel_proc import QUORVEL, Quorvel
from server_links import server_and_clients
from test_manage import GREETING, Client

IP = "/sbin/ip"
EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples"))
DEADLINE = 30
NET = "198.18.6"  # client i reaches the server at 198.18.6i.1 from 198.18.6i.2
LAN = "198.18.60"  # stands for the example's office LAN 192.168.10.0/24
LAN_HOST = LAN + ".20"
SERVER_TUN = "10.8.0.1"
MANAGEMENT_PORT = 7505
# What the examples name, and what it becomes here: the daemons run in the
# test's directory, so relative paths hold whatever that directory's path is.
PATHS = {"/etc/quorvel/": "pki/", "/var/lib/quorvel/": "state/"}


def run(*cmd, check=True, timeout=DEADLINE, cwd=None, env=None):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout, cwd=cwd, env=env)


class Examples(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        # a missing program fails: a skip would count as a pass
        if not shutil.which("openssl"):
            self.fail("the openssl command is needed to make certificates")
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-examples-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.mkdir(os.path.join(self.dir, "state"))
        run(os.path.join(EXAMPLES, "make-certs"), "pki", "client1", "client2", cwd=self.dir, timeout=120,
            env={**os.environ, "QUORVEL": QUORVEL})
        self.srv_ns, self.cli_ns = server_and_clients(self, "x", NET)

    def example(self, name, out=None, **subs):
        """The example file `name` with PATHS and `subs` replaced, written to the
        test's directory as `out`; each of `subs` must be in it."""
        with open(os.path.join(EXAMPLES, name)) as f:
            text = f.read()
        for old, new in subs.items():
            self.assertIn(old, text, f"{name} no longer names {old}")
            text = text.replace(old, new)
        for old, new in PATHS.items():
            text = text.replace(old, new)
        self.assertIn(" pki/", text, f"{name} names none of the made files")
        path = os.path.join(self.dir, out or name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def inline(self, config):
        """The one file inline-config makes of config, beside it."""
        text = run(os.path.join(EXAMPLES, "inline-config"), config, cwd=self.dir).stdout
        self.assertNotIn("pki/", text)
        path = config.replace(".conf", "-inline.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, ns, name, config, *extra):
        return Quorvel(self, ns, name, ["--config", config, *extra])

    def ping(self, ns, dest):
        r = run(IP, "netns", "exec", ns, "ping", "-c", "3", "-i", "0.2", "-W", "2", dest, check=False)
        self.assertEqual(r.returncode, 0, f"ping {dest} from {ns}:\n{r.stdout}{r.stderr}")

    def tun_address(self, ns):
        found = json.loads(run(IP, "-n", ns, "-j", "addr", "show", "dev", "tun0").stdout)
        return next(a["local"] for a in found[0]["addr_info"] if a["family"] == "inet")

    def lan_host(self):
        """A host on the LAN behind the server, reaching the clients through it."""
        ns = f"qvxl{os.getpid()}"
        run(IP, "netns", "add", ns)
        self.addCleanup(run, IP, "netns", "del", ns, check=False)
        s, h = f"qvxls{os.getpid()}", f"qvxlh{os.getpid()}"
        run(IP, "link", "add", s, "netns", self.srv_ns, "type", "veth", "peer", "name", h, "netns", ns)
        run(IP, "-n", self.srv_ns, "addr", "add", LAN + ".1/24", "dev", s)
        run(IP, "-n", ns, "addr", "add", LAN_HOST + "/24", "dev", h)
        for where, dev in ((self.srv_ns, s), (ns, h), (ns, "lo")):
            run(IP, "-n", where, "link", "set", dev, "up")
        run(IP, "-n", ns, "route", "add", "default", "via", LAN + ".1")

    def test_office_server_and_two_clients(self):
        self.lan_host()
        server = self.start(self.srv_ns, "server", self.example("server.conf", **{"192.168.10.0": LAN + ".0"}))
        server.wait_for("Initialization Sequence Completed")
        first = self.start(self.cli_ns[0], "client1",
                           self.example("client.conf", "client1.conf", **{"203.0.113.10": NET + "1.1"}))
        # The second client gets one file with everything inline.
        second = self.start(self.cli_ns[1], "client2", self.inline(self.example(
            "client.conf", "client2-files.conf", **{"203.0.113.10": NET + "2.1", "client1": "client2"})))
        for c in (first, second):
            c.wait_for("Initialization Sequence Completed")
        addresses = [self.tun_address(ns) for ns in self.cli_ns]

        # Clients reach each other inside the daemon (client-to-client), not
        # through the server's kernel: it forwards nothing yet.
        for ns, other in zip(self.cli_ns, reversed(addresses)):
            self.ping(ns, SERVER_TUN)
            self.ping(ns, other)
        run(IP, "netns", "exec", self.srv_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        for ns in self.cli_ns:
            self.ping(ns, LAN_HOST)

        control = Client.tcp(self, self.srv_ns, MANAGEMENT_PORT)
        control.expect(GREETING)
        status = control.command("status", "\r\nEND\r\n")
        for i, address in enumerate(addresses, 1):
            self.assertIn(f"\r\nclient{i},{NET}{i}.2:", status)
            self.assertIn(f"\r\n{address},client{i},{NET}{i}.2:", status)
        control.close()
        with open(os.path.join(self.dir, "state", "status.log")) as f:
            self.assertTrue(f.read().startswith("Quorvel CLIENT LIST\n"))

        # Each client keeps its address across the server's restarts.
        for c in (first, second, server):
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait_exit(), 0, c.text())
        with open(os.path.join(self.dir, "state", "ipp.txt")) as f:
            self.assertEqual(sorted(f.read().splitlines()), [f"client{i},{a}" for i, a in enumerate(addresses, 1)])

    def test_certificates_pass_ns_cert_type_too(self):
        # The checks of older configurations, beside the examples' remote-cert-tls.
        server = self.start(self.srv_ns, "server", self.example("server.conf"), "--ns-cert-type", "client")
        server.wait_for("Initialization Sequence Completed")
        client = self.start(self.cli_ns[0], "client1", self.example("client.conf", **{"203.0.113.10": NET + "1.1"}),
                            "--ns-cert-type", "server")
        client.wait_for("Initialization Sequence Completed")
        self.assertIn("VERIFY OK: nsCertType=SERVER", client.text())
        server.wait_for("VERIFY OK: nsCertType=CLIENT")

    def test_static_key_pair(self):
        office = self.start(self.srv_ns, "office", self.example("static-office.conf"))
        # The home end's key inline, with its direction.
        home = self.start(self.cli_ns[0], "home",
                          self.inline(self.example("static-home.conf", **{"203.0.113.10": NET + "1.1"})))
        # Each end is up once the other's first packet has come.
        deadline = time.monotonic() + DEADLINE
        while run(IP, "netns", "exec", self.cli_ns[0], "ping", "-c", "1", "-W", "1", "10.9.0.1",
                  check=False).returncode and time.monotonic() < deadline:
            time.sleep(0.2)
        self.ping(self.cli_ns[0], "10.9.0.1")
        self.ping(self.srv_ns, "10.9.0.2")
        for end in (office, home):
            end.wait_for("Initialization Sequence Completed")
            end.signal(signal.SIGTERM)
            self.assertEqual(end.wait_exit(), 0, end.text())


if __name__ == "__main__":
    unittest.main()
