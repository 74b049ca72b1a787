// Certificates made once per test run with the openssl command: a CA, a
// server and a client certificate with the usages of a TLS server and
// client, a second client that the CA's CRL revokes, a client without a
// common name, a rogue CA with its own client, a chain 17 certificates
// deep, a CRL directory revoking client3, client1's key in PKCS#12 bundles
// (empty password, "secret", legacy ciphers) and passphrase-protected PEM,
// an expired client, a CA file listing the CA twice, DH parameters.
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
# A chain of 17: the CA at depth 16 above 15 intermediates and a leaf.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out chain.key 2>/dev/null
up=ca; cp ca.crt chain-ca.pem
for i in $(seq 1 15); do
  openssl req -new -key chain.key -subj "/CN=inter$i" -out i$i.csr
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n' > i.ext
  if [ $up = ca ]; then k=ca.key; else k=chain.key; fi
  openssl x509 -req -in i$i.csr -CA $up.crt -CAkey $k -CAcreateserial -days 30 -sha256 -extfile i.ext \
    -out i$i.crt 2>/dev/null
  up=i$i
done
openssl req -new -key chain.key -subj "/CN=deep" -out deep.csr
printf "$CLI" > deep.ext
openssl x509 -req -in deep.csr -CA i15.crt -CAkey chain.key -CAcreateserial -days 30 -sha256 -extfile deep.ext \
  -out deep-leaf.crt 2>/dev/null
cat deep-leaf.crt $(for i in $(seq 15 -1 1); do echo i$i.crt; done) > deep.crt
cp chain.key deep.key
# A CRL directory revoking client3 by its decimal serial.
key c3
openssl req -new -key c3.key -subj /CN=client3 -out c3.csr
openssl x509 -req -in c3.csr -CA ca.crt -CAkey ca.key -set_serial 4242 -days 30 -sha256 -extfile c1.ext \
  -out c3.crt 2>/dev/null
mkdir crl-dir
: > crl-dir/4242
# An expired client, a CA file listing the CA twice, a CA directory.
openssl req -new -key c1.key -subj /CN=expired -out c4.csr
printf 'dir=.\n[ca]\ndefault_ca=d\n[d]\ndatabase=index2.txt\nnew_certs_dir=.\nserial=serial2\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca2.cnf
: > index2.txt
echo 1000 > serial2
openssl ca -config ca2.cnf -keyfile ca.key -cert ca.crt -startdate 20200101000000Z -enddate 20200201000000Z \
  -in c4.csr -out c4.crt -batch -notext 2>/dev/null
cp c1.key c4.key
cat ca.crt ca.crt > ca-twice.pem
mkdir ca-dir
# client1's key in PKCS#12 bundles and passphrase-protected PEM.
openssl pkcs12 -export -in c1.crt -inkey c1.key -certfile ca.crt -passout pass: -out c1-empty.p12
openssl pkcs12 -export -in c1.crt -inkey c1.key -certfile ca.crt -passout pass:secret -out c1-secret.p12
openssl pkcs12 -export -legacy -in c1.crt -inkey c1.key -certfile ca.crt -passout pass:secret -out c1-legacy.p12
openssl pkey -in c1.key -aes256 -passout pass:secret -out c1-enc.key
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
