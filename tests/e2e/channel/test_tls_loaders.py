"""The real daemon started with each broken TLS file or setting: the fatal
text it gives and exit status 1, before any device or socket is opened."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
from test_manage import Client  # noqa: E402
from test_tls_tunnel import pki  # noqa: E402
from test_tunnel import QUORVEL  # noqa: E402

EXTRA = r"""
set -e
printf 'not a PEM file\n' > garbage.pem
: > empty.pem
cat ca.crt ca.crt > ca-twice.pem
openssl pkcs12 -export -in srv.crt -inkey srv.key -certfile ca.crt -passout pass:secret -out srv.p12
"""
DEFAULTS = {"--ca": "ca.crt", "--cert": "srv.crt", "--key": "srv.key", "--dh": "dh.pem"}
FATAL = "Exiting due to fatal error"

# (case, the options, the texts in order; {d} is the certificate directory)
ROWS = [
    ("missing CA file", ["--ca", "{d}/none.crt"], ["Cannot load CA certificate file {d}/none.crt (no entries were read)"]),
    ("garbage CA file", ["--ca", "{d}/garbage.pem"],
     ["Cannot load CA certificate file {d}/garbage.pem (no entries were read)"]),
    ("empty CA file", ["--ca", "{d}/empty.pem"], ["Cannot load CA certificate file {d}/empty.pem (no entries were read)"]),
    ("CA listed twice", ["--ca", "{d}/ca-twice.pem"],
     ["Cannot load CA certificate file {d}/ca-twice.pem (entry 2 did not validate)",
      "Cannot load CA certificate file {d}/ca-twice.pem (only 1 of 2 entries were valid X509 names)"]),
    ("missing certificate", ["--cert", "{d}/none.crt"],
     ["Cannot load certificate file {d}/none.crt: error:", "No such file or directory"]),
    ("garbage certificate", ["--cert", "{d}/garbage.pem"],
     ["Cannot load certificate file {d}/garbage.pem: error:", "PEM routines::no start line"]),
    # An unreadable key is taken as a wrong passphrase.
    ("missing key", ["--key", "{d}/none.key"], ["Error: private key password verification failed"]),
    ("garbage key", ["--key", "{d}/garbage.pem"], ["Error: private key password verification failed"]),
    ("key of another certificate", ["--key", "{d}/cli.key"], ["Private key does not match the certificate: error:"]),
    ("missing PKCS#12 bundle", ["--pkcs12", "{d}/none.p12"], ["Error opening file {d}/none.p12"]),
    ("bad PKCS#12 bundle", ["--pkcs12", "{d}/garbage.pem"], ["Error reading PKCS#12 file {d}/garbage.pem: error:"]),
    ("PKCS#12 passphrase from a file", ["--pkcs12", "{d}/srv.p12", "--askpass", "{d}/garbage.pem"],
     ["Sorry, 'Private Key' password cannot be read from a file"]),
    ("wrong PKCS#12 passphrase", ["--pkcs12", "{d}/srv.p12", "--management-query-passwords"],
     ["Error: private key password verification failed"]),
    ("missing DH file", ["--dh", "{d}/none.pem"], ["Cannot open {d}/none.pem for DH parameters: error:"]),
    ("not DH parameters", ["--dh", "{d}/ca.crt"], ["Cannot load DH parameters from {d}/ca.crt: error:"]),
    ("missing extra certificates", ["--extra-certs", "{d}/none.pem"],
     ["Cannot load extra-certs file: {d}/none.pem: error:"]),
    ("unknown TLS cipher", ["--tls-cipher", "RC4-SHA"],
     ["Failed to set restricted TLS cipher list: RC4-SHA: error:", "no cipher match"]),
    ("TLS cipher list too long", ["--tls-cipher", "A" * 4096],
     ["Failed to set restricted TLS cipher list, too long (>4095)."]),
]


class LoaderFailures(unittest.TestCase):
    def test_each_failure_is_fatal_with_its_text(self):
        d = pki()
        subprocess.run(["bash", "-c", EXTRA], cwd=d, check=True, capture_output=True, timeout=30)
        for case, options, texts in ROWS:
            with self.subTest(case):
                opts = [o.format(d=d) for o in options]
                out, status = self.run_server(d, opts)
                at = 0
                for text in [t.format(d=d) for t in texts] + [FATAL]:
                    at = out.find(text, at)
                    self.assertGreaterEqual(at, 0, f"{text!r} not in order in:\n{out}")
                self.assertEqual(status, 1, out)

    def run_server(self, d, opts):
        """The log and exit status of a TLS server whose defaults opts override."""
        given = {o for o in opts if o.startswith("--")}
        if "--pkcs12" in given:
            given |= {"--cert", "--key"}
        base = [x for o, v in DEFAULTS.items() if o not in given for x in (o, os.path.join(d, v))]
        args = [QUORVEL, "--dev", "null", "--verb", "1", "--tls-server", *base, *opts]
        if "--management-query-passwords" not in opts:
            r = subprocess.run(args, capture_output=True, text=True, timeout=10)
            return r.stdout + r.stderr, r.returncode
        with tempfile.TemporaryDirectory(prefix="qv-e2e-loader-") as tmp:
            sock = os.path.join(tmp, "m.sock")
            proc = subprocess.Popen(args + ["--management", sock, "unix"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            try:
                c = Client.unix(self, sock)
                c.expect(">PASSWORD:Need 'Private Key' password\r\n")
                c.command('password "Private Key" wrong', "SUCCESS: 'Private Key' password entered, but not yet verified\r\n")
                out, _ = proc.communicate(timeout=10)
                c.close()
                return out, proc.returncode
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
