"""A TLS point-to-point tunnel whose client holds only its certificate: the
private key lives in the test's controller, which answers each signing
request on the management socket with a PKCS#1 signature made by the
openssl command. A controller signing with another key fails the
handshake. Everything is removed on failure."""
import base64
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_manage import Client  # noqa: E402
from test_tls_tunnel import TlsCase, pki  # noqa: E402
from test_tunnel import LINK_A, LINK_B  # noqa: E402


class ExternalKey(TlsCase):
    def signed_tunnel(self, key):
        """The two peers, the controller, and the first signing request answered with key."""
        sock = os.path.join(self.dir, "b.sock")
        pa, pb = self.tls_peers(client=["--management", sock, "unix", "--management-external-key"],
                                client_key=False)
        c = Client.unix(self, sock)
        c.expect(">RSA_SIGN:")
        data = base64.b64decode(c.expect("\r\n").strip())
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", os.path.join(pki(), key)],
                             input=data, capture_output=True, check=True, timeout=10).stdout
        self.assertEqual(len(sig), 256)
        # Split over several lines, as a controller may send it.
        c.send("rsa-sig\n" + base64.encodebytes(sig).decode() + "END\n")
        c.expect("SUCCESS: rsa-sig command succeeded\r\n")
        return pa, pb, c

    def test_the_controller_signs_and_the_tunnel_comes_up(self):
        pa, pb, c = self.signed_tunnel("cli.key")
        self.up(pa, pb)
        self.assert_both_ways()
        self.assertIn("[client1] Peer Connection Initiated with [AF_INET]" + LINK_B, pa.text())
        self.assertIn("[server] Peer Connection Initiated with [AF_INET]" + LINK_A, pb.text())
        self.assertNotIn(">RSA_SIGN:", c.quiet(0.5).decode())

    def test_a_signature_by_another_key_fails_the_handshake(self):
        pa, pb, c = self.signed_tunnel("rogue.key")
        pa.wait_for("TLS Error: TLS handshake failed")
        self.assertIn("TLS_ERROR: BIO read tls_read_plaintext error: ", pa.text())
        self.assertIn("SSL routines::bad signature", pa.text())
        self.assertIn("TLS Error: TLS object -> incoming plaintext read error", pa.text())
        self.assertNotIn("Peer Connection Initiated", pa.text() + pb.text())


if __name__ == "__main__":
    unittest.main()
