"""The daemon's one-shot modes from the command line: static key generation,
the crypto self-test, the library listings and persistent tun devices (in a
network namespace of the test's own), with their outputs and exit statuses;
and a tunnel configuration, which this build refuses plainly."""
import os
import re
import stat
import subprocess
import tempfile
import unittest

QV = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "daemon", "quorvel")
IP = "/sbin/ip"
DEADLINE = 60
PID = os.getpid() % 100000


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout + proc.stderr


class OneShot(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = dict(os.environ, HOME=self.dir)

    def qv(self, *args, prefix=()):
        proc = subprocess.run([*prefix, QV, *args], capture_output=True, text=True, timeout=DEADLINE,
                              cwd=self.dir, env=self.env)
        return Run(proc)

    def key_file(self):
        path = os.path.join(self.dir, "static.key")
        self.assertEqual(self.qv("--genkey", "--secret", path).status, 0)
        return path

    def test_genkey_writes_a_private_two_key_file(self):
        path = os.path.join(self.dir, "k")
        r = self.qv("--genkey", "--secret", path, "--verb", "3")
        self.assertEqual(r.status, 0, r.out)
        self.assertIn(f"Randomly generated 2048 bit key written to {path}", r.out)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:4], ["#", "# 2048 bit Quorvel static key", "#",
                                     "-----BEGIN Quorvel Static key V1-----"])
        body = lines[4:20]
        self.assertTrue(all(re.fullmatch(r"[0-9a-f]{32}", line) for line in body), body)
        self.assertEqual(lines[20:], ["-----END Quorvel Static key V1-----", ""])

        # The message is a level-3 one, and every key is new.
        other = os.path.join(self.dir, "k2")
        r = self.qv("--genkey", "--secret", other)
        self.assertEqual(r.status, 0, r.out)
        self.assertNotIn("Randomly generated", r.out)
        with open(other) as f:
            self.assertNotEqual(f.read().split("\n")[4:20], body)

    def test_usage_errors(self):
        dev = f"qvno{PID}"
        cases = [
            (["--genkey"], "You must define shared secret output file (--secret)"),
            (["--mktun"], "You must define TUN/TAP device (--dev)"),
            (["--rmtun"], "You must define TUN/TAP device (--dev)"),
            (["--mktun", "--dev", dev, "--remote", "127.0.0.1"],
             "options --mktun or --rmtun should only be used together with --dev"),
            (["--rmtun", "--dev", dev, "--ifconfig", "198.18.0.1", "198.18.0.2"],
             "options --mktun or --rmtun should only be used together with --dev"),
            (["--mktun", "--dev", dev, "--secret", "nofile"],
             "options --mktun or --rmtun should only be used together with --dev"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.qv(*args)
                self.assertEqual(r.status, 1, r.out)
                self.assertIn(f"Options error: {text}\nUse --help for more information.", r.out)
                self.assertFalse(os.path.exists(f"/sys/class/net/{dev}"))

    def test_crypto_self_test_with_a_static_key(self):
        key = self.key_file()
        for cipher in ([], ["--cipher", "AES-256-CBC"]):
            with self.subTest(cipher=cipher):
                r = self.qv("--test-crypto", "--secret", key, *cipher)
                self.assertEqual(r.status, 0, r.out)
                self.assertRegex(r.out, r"Quorvel 2\.3\.8 \S+ \[SSL \(OpenSSL\)\]")
                self.assertIn("Entering Quorvel crypto self-test mode.", r.out)
                self.assertIn("TESTING ENCRYPT/DECRYPT of packet length=1\n", r.out)
                self.assertIn("TESTING ENCRYPT/DECRYPT of packet length=1500\n", r.out)
                self.assertTrue(r.out.rstrip("\n").endswith("Quorvel crypto self-test mode SUCCEEDED."), r.out)
                self.assertNotIn("TUN/TAP", r.out)

        r = self.qv("--test-crypto", "--secret", os.path.join(self.dir, "missing.key"))
        self.assertEqual(r.status, 1, r.out)
        self.assertNotIn("SUCCEEDED", r.out)

    def test_library_listings(self):
        r = self.qv("--show-engines")
        self.assertEqual(r.status, 0, r.out)
        self.assertEqual(r.out, "OpenSSL Crypto Engines\n\nDynamic engine loading support [dynamic]\n")

        r = self.qv("--show-digests", "--show-ciphers")
        self.assertEqual(r.status, 0, r.out)
        ciphers = r.out.find("AES-256-CBC 256 bit default key")
        digests = r.out.find("SHA256 256 bit digest size")
        self.assertNotEqual(ciphers, -1, r.out)
        self.assertGreater(digests, ciphers, "ciphers come first")
        self.assertNotIn("Quorvel 2.3.8", r.out)  # no banner: nothing else runs

    def test_a_tunnel_configuration_is_refused_plainly(self):
        r = self.qv("--dev", "null", "--remote", "127.0.0.1", "--pull", "--tls-client", "--ca", os.devnull, "--cert",
                    os.devnull, "--key", os.devnull, "--verb", "3")
        self.assertEqual(r.status, 1, r.out)
        self.assertIn("Quorvel 2.3.8", r.out)
        self.assertIn("Cannot load certificate file", r.out)
        self.assertIn("Exiting due to fatal error", r.out)
        self.assertNotIn("Initialization Sequence Completed", r.out)


class PersistentTun(unittest.TestCase):
    def setUp(self):
        self.ns = f"qvos{PID}"
        subprocess.run([IP, "netns", "add", self.ns], check=True, timeout=DEADLINE)
        self.addCleanup(subprocess.run, [IP, "netns", "del", self.ns], timeout=DEADLINE)

    def in_ns(self, *cmd):
        proc = subprocess.run([IP, "netns", "exec", self.ns, *cmd], capture_output=True, text=True,
                              timeout=DEADLINE)
        return Run(proc)

    def test_mktun_and_rmtun(self):
        dev = f"qvp{PID}"
        r = self.in_ns(QV, "--mktun", "--dev", dev, "--dev-type", "tun", "--user", "nobody", "--group", "nogroup")
        self.assertEqual(r.status, 0, r.out)
        self.assertIn("Persist state set to: ON", r.out)
        for attr in ("owner", "group"):
            self.assertEqual(self.in_ns("cat", f"/sys/class/net/{dev}/{attr}").out.strip(), "65534")

        r = self.in_ns(QV, "--rmtun", "--dev", dev, "--dev-type", "tun")
        self.assertEqual(r.status, 0, r.out)
        self.assertIn("Persist state set to: OFF", r.out)
        self.assertNotEqual(self.in_ns(IP, "link", "show", "dev", dev).status, 0)

    def test_mktun_tap_with_a_link_layer_address(self):
        dev = f"qvl{PID}"
        r = self.in_ns(QV, "--mktun", "--dev", dev, "--dev-type", "tap", "--lladdr", "02:18:00:00:17:01")
        self.assertEqual(r.status, 0, r.out)
        self.assertIn("TUN/TAP link layer address set to 02:18:00:00:17:01", r.out)
        self.assertEqual(self.in_ns("cat", f"/sys/class/net/{dev}/address").out.strip(), "02:18:00:00:17:01")
        r = self.in_ns(QV, "--rmtun", "--dev", dev, "--dev-type", "tap", "--lladdr", "02:18:00:00:17:01")
        self.assertEqual(r.status, 0, r.out)
        self.assertNotIn("link layer address", r.out)  # only a new device gets one

    def test_mktun_with_a_remote_makes_no_device(self):
        dev = f"qvr{PID}"
        r = self.in_ns(QV, "--mktun", "--dev", dev, "--dev-type", "tun", "--remote", "127.0.0.1")
        self.assertEqual(r.status, 1, r.out)
        self.assertNotEqual(self.in_ns(IP, "link", "show", "dev", dev).status, 0)


if __name__ == "__main__":
    unittest.main()
