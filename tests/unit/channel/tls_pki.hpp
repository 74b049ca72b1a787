// Certificates made once per test run with the openssl command: a CA, a
// server and a client certificate with the usages of a TLS server and
// client, a second client that the CA's CRL revokes, a client without a
// common name, a rogue CA with its own client, DH parameters.
// RSA 2048 and SHA-256, as the library's default security level asks.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "scratch.hpp"

class tls_pki
{
  public:
    static const tls_pki &get()
    {
        static const tls_pki pki;
        return pki;
    }
    std::string file(const std::string &name) const { return dir_.file(name); }
    bool ok() const { return ok_; }

    // A forked test child exits through here too: only the maker removes.
    ~tls_pki()
    {
        if (getpid() != owner_)
            dir_.path.clear();
    }

  private:
    tls_pki()
    {
        const std::string script = "set -e; cd '" + dir_.path + "'\n" + R"(
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out "$1.crt"; }
leaf() { key "$1"; openssl req -new -key "$1.key" -subj "/$2" -out "$1.csr"
  printf '%b' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null; }
ca ca TestCA
ca rogue-ca RogueCA
SRV='keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nnsCertType=server\n'
CLI='keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\nnsCertType=client\n'
leaf srv CN=server ca "$SRV"
leaf c1 CN=client1 ca "$CLI"
leaf c2 CN=client2 ca "$CLI"
leaf rogue CN=rogue rogue-ca "$CLI"
leaf nocn O=Nameless ca "$CLI"
printf '' > index.txt
printf 'dir=.\n[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\ndefault_crl_days=30\n' > ca.cnf
openssl ca -config ca.cnf -keyfile ca.key -cert ca.crt -revoke c2.crt 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.crt -gencrl -out crl.pem 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe2048 -out dh.pem
: > empty.pem
)";
        const std::string path = dir_.file("make-pki.sh");
        ok_ = write_file(path, script) && std::system(("bash '" + path + "' >/dev/null").c_str()) == 0;
    }
    scratch_dir dir_;
    pid_t owner_ = getpid();
    bool ok_ = false;
};
