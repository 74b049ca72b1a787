"""`quorvel --show-tls`: the TLS 1.2 suites of the library by IANA name,
alone or restricted by --tls-cipher, and exit status 0."""
import os
import subprocess
import unittest

QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "daemon", "quorvel")
HEAD = "Available TLS Ciphers,\nlisted in order of preference:\n\n"
TAIL = ("\nBe aware that that whether a cipher suite in this list can actually work\n"
        "depends on the specific setup of both peers. See the man page entries of\n"
        "--tls-cipher and --show-tls for more details.\n\n")


class ShowTls(unittest.TestCase):
    def run_qv(self, *args):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        return subprocess.run([QUORVEL, *args], capture_output=True, text=True, timeout=30)

    def test_every_suite(self):
        r = self.run_qv("--show-tls")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith(HEAD), r.stdout)
        self.assertTrue(r.stdout.endswith(TAIL), r.stdout)
        suites = r.stdout[len(HEAD):-len(TAIL)].splitlines()
        self.assertIn("TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384", suites)
        self.assertFalse([s for s in suites if s.startswith("TLS_")], "no TLS 1.3 suites")

    def test_restricted_by_tls_cipher(self):
        r = self.run_qv("--show-tls", "--tls-cipher", "TLS-DHE-RSA-WITH-AES-256-CBC-SHA:AES128-SHA")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        listing = HEAD + "TLS-DHE-RSA-WITH-AES-256-CBC-SHA\nTLS-RSA-WITH-AES-128-CBC-SHA\n" + TAIL
        self.assertTrue(r.stdout.endswith("\n" + listing), r.stdout)  # after the warning line
        self.assertIn("Deprecated TLS cipher name 'AES128-SHA', please use IANA name "
                      "'TLS-RSA-WITH-AES-128-CBC-SHA'", r.stdout + r.stderr)

    def test_a_refused_list(self):
        r = self.run_qv("--show-tls", "--tls-cipher", "RC4-SHA")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed to set restricted TLS cipher list: RC4-SHA", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
