"""Certificates for TLS tunnels, made by the openssl command once per run:
a CA with a server and a client certificate, a rogue CA with a client
certificate of its own, and DH parameters. The directory is removed at exit."""
import atexit
import shutil
import subprocess
import tempfile

OPENSSL = shutil.which("openssl")

PKI = r"""
set -e
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out "$1.crt"; }
leaf() { key "$1"; openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf '%b' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null; }
ca ca TestCA
ca rogue-ca RogueCA
leaf srv server ca 'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n'
leaf cli client1 ca 'keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n'
leaf rogue rogue rogue-ca 'keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n'
openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe2048 -out dh.pem
"""

_pki_dir = None


def pki():
    """The certificates, made once per run in a directory removed at exit."""
    global _pki_dir
    # a missing program fails: a skip would count as a pass
    if OPENSSL is None:
        raise AssertionError("the openssl command is needed to make certificates")
    if _pki_dir is None:
        d = tempfile.mkdtemp(prefix="qv-e2e-pki-")
        atexit.register(shutil.rmtree, d, True)
        subprocess.run(["bash", "-c", PKI], cwd=d, check=True, capture_output=True, timeout=120)
        _pki_dir = d
    return _pki_dir
