// The TLS back end over OpenSSL with certificates made at test time: two key
// states complete a TLS 1.2 handshake through the pumps in memory, peer
// certificates pass or fail verification with their texts, the loaders
// refuse bad files with theirs, and cipher names translate.
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "child_run.hpp"
#include "config/options.hpp"
#include "foundation/base64.hpp"
#include "foundation/console.hpp"
#include "foundation/hooks.hpp"
#include "control_fixture.hpp"
#include "engine/manage.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"
#include "tls_ends.hpp"
#include "tls_pki.hpp"

namespace {

// Moves TLS records both ways until neither side has anything to send;
// true when both finished the handshake.
bool handshake(tls_end &client, tls_end &server)
{
    // One storage array serves every buffer here, because each piece is passed on in full before
    // the next read overwrites it.
    uint8_t storage[4096];
    for (int round = 0; round < 50; ++round)
    {
        bool moved = false;
        for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}})
        {
            buffer plain;
            buf_set_write(&plain, storage, sizeof(storage));
            // Reading plaintext is what drives the handshake forward: the TLS engine consumes the
            // records it was given and queues its answer. No application data is expected, and a
            // negative result means the handshake failed.
            if (key_state_read_plaintext(from->conn(), &plain, 2048) < 0)
                return false;
            // Drains the queued records in pieces of at most 2048 bytes. Each piece needs a fresh
            // empty buffer, as a read into one that holds data returns 0.
            for (;;)
            {
                buffer ct;
                buf_set_write(&ct, storage, sizeof(storage));
                const int r = key_state_read_ciphertext(from->conn(), &ct, 2048);
                if (r != 1)
                    break;
                moved = true;
                if (key_state_write_ciphertext(to->conn(), &ct) != 1)
                    return false;
            }
        }
        // A round that moves nothing means that both sides are finished or both are waiting. The
        // check after the loop tells which, and the limit of 50 rounds ends an exchange that would
        // go on.
        if (!moved)
            break;
    }
    return SSL_is_init_finished(client.conn()->ssl) && SSL_is_init_finished(server.conn()->ssl);
}

// Sets up the TLS library and the hooks that the contexts and sessions need, and puts the clock at
// the real time, since the certificates are made while the tests run.
void start()
{
    init_ssl_lib();
    reset_clock_for_test(time(nullptr), 0);
    install_hooks_once();
}

TEST(TlsBackend, HandshakeAndDataThroughThePumps)
{
    start();
    log_capture log(2);
    tls_config sc(true, "srv"), cc(false, "c1");
    sc.build();
    cc.build();
    ASSERT_TRUE(tls_ctx_initialised(&sc.ctx) && tls_ctx_initialised(&cc.ctx));
    EXPECT_EQ(log.count("Diffie-Hellman initialized with 2048 bit key"), 0); // verbosity 3

    env_set *es = env_set_create(nullptr);
    // The option callback is a lambda without captures, which can reach a static variable but not
    // a local one. The other tests use statics for the same reason.
    static env_set *server_env;
    server_env = es;
    tls_end server(sc, [](tls_options *o) { o->env = server_env; });
    tls_end client(cc);
    // Has to be set before the handshake, because verification writes this address and port into
    // the environment checked below.
    server.end.session()->untrusted_peer = loopback_peer(5000);
    ASSERT_TRUE(handshake(client, server)) << log.text();
    EXPECT_STREQ(SSL_get_version(client.conn()->ssl), "TLSv1.2");

    // Both ends verify the same CA at depth 1, which makes two lines. The depth 0 lines differ,
    // since each end sees only the other's certificate.
    EXPECT_EQ(log.count("VERIFY OK: depth=1, CN=TestCA"), 2) << log.text();
    EXPECT_EQ(log.count("VERIFY OK: depth=0, CN=client1"), 1) << log.text();
    EXPECT_EQ(log.count("VERIFY OK: depth=0, CN=server"), 1) << log.text();
    EXPECT_STREQ(server.end.session()->common_name, "client1");
    EXPECT_TRUE(server.end.session()->verified);
    // The hash set is indexed by chain depth: 0 is the client's certificate, 1 the CA.
    ASSERT_NE(server.end.session()->cert_hash_set, nullptr);
    EXPECT_NE(server.end.session()->cert_hash_set->ch[0], nullptr);
    EXPECT_NE(server.end.session()->cert_hash_set->ch[1], nullptr);

    gc_arena gc;
    // Joins the environment into one string with a newline after each entry. Searching for a name,
    // value and newline together then matches the end of the value too, so client1 would not match
    // client10.
    const std::string env = [&] {
        std::string all;
        for (const char **e = make_env_array(es, false, &gc); *e; ++e)
            all += std::string(*e) + "\n";
        return all;
    }();
    for (const char *want : {"X509_0_CN=client1\n", "X509_1_CN=TestCA\n", "tls_id_0=CN=client1\n",
                             "tls_id_1=CN=TestCA\n", "untrusted_ip=127.0.0.1\n", "untrusted_port=5000\n"})
        EXPECT_NE(env.find(want), std::string::npos) << want << env;
    // Serial and digest belong to freshly made certificates, so only the presence of the variables
    // is checked.
    EXPECT_NE(env.find("tls_serial_0="), std::string::npos) << env;
    EXPECT_NE(env.find("tls_digest_0="), std::string::npos) << env;

    // Application data both ways; a read into a buffer that holds data waits.
    uint8_t storage[4096];
    // The length passed on is sizeof, which includes the terminating zero, so the receiver can
    // compare the decrypted bytes as a C string.
    const char hello[] = "hello through TLS";
    ASSERT_EQ(key_state_write_plaintext_const(client.conn(), reinterpret_cast<const uint8_t *>(hello),
                                              sizeof(hello)),
              1);
    buffer ct;
    buf_set_write(&ct, storage, sizeof(storage));
    ASSERT_EQ(key_state_read_ciphertext(client.conn(), &ct, 2048), 1);
    EXPECT_EQ(key_state_read_ciphertext(client.conn(), &ct, 2048), 0); // ct still holds data
    ASSERT_EQ(key_state_write_ciphertext(server.conn(), &ct), 1);
    // A successful write empties the buffer, which is what allows it to be used for the next read.
    EXPECT_EQ(ct.len, 0);
    uint8_t plain_storage[4096];
    buffer plain;
    buf_set_write(&plain, plain_storage, sizeof(plain_storage));
    ASSERT_EQ(key_state_read_plaintext(server.conn(), &plain, 2048), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_bptr(&plain))), hello);
    buffer empty;
    buf_set_write(&empty, storage, sizeof(storage));
    // The single message has been taken, so another read finds nothing and returns 0, not an
    // error.
    EXPECT_EQ(key_state_read_plaintext(server.conn(), &empty, 2048), 0);
    env_set_destroy(es);
}

// One way for the server to refuse a client. client_cert picks the client's certificate and key,
// server_opts edits the server's options before the session starts or is null to leave them alone,
// and text must be logged exactly once.
struct refusal_row
{
    const char *what;
    const char *client_cert;
    void (*server_opts)(tls_options *);
    const char *text;
};

TEST(TlsBackend, PeerCertificateRefusals)
{
    start();
    // The options keep bare pointers into these strings, so they are static and outlive each
    // session.
    static const std::string revoked_crl = pki().file("crl.pem");
    static const std::string crl_dir = pki().file("crl-dir");
    const refusal_row rows[] = {
        {"unknown CA", "rogue", nullptr,
         "VERIFY ERROR: depth=0, error=unable to get local issuer certificate: CN=rogue"},
        {"no common name", "nocn", nullptr,
         "VERIFY ERROR: could not extract CN from X509 subject string ('O=Nameless') -- note that the username length "
         "is limited to 64 characters"},
        {"server key usage", "c1",
         [](tls_options *o) {
             // The certificate c1 has key usage 0x80, as the test of passing checks below shows.
             // It equals neither 0xa0 nor 0x88, so no accepted value matches.
             o->remote_cert_ku[0] = 0xa0;
             o->remote_cert_ku[1] = 0x88;
         },
         "VERIFY KU ERROR"},
        {"server extended key usage", "c1", [](tls_options *o) { o->remote_cert_eku = "TLS Web Server Authentication"; },
         "VERIFY EKU ERROR"},
        {"ns-cert-type server", "c1", [](tls_options *o) { o->ns_cert_type = NS_CERT_TYPE_SERVER; },
         "VERIFY nsCertType ERROR: CN=client1, require nsCertType=SERVER"},
        {"verify-x509-name", "c1",
         [](tls_options *o) {
             o->x509_name_type = X509_NAME_TYPE_NAME;
             o->x509_name = "other";
         },
         "VERIFY X509NAME ERROR: CN=client1, must be other"},
        {"verify-hash", "c1",
         [](tls_options *o) {
             // Static because the option stores only the pointer, which is read later, during the
             // handshake. The hash is compared with the certificate at level 1, the CA, not with
             // the client's own.
             static const uint8_t wrong[20] = {1};
             o->verify_hash = wrong;
         },
         "TLS Error: level-1 certificate hash verification failed"},
        {"revoked by the CRL", "c2", [](tls_options *o) { o->crl_file = revoked_crl.c_str(); },
         "CRL CHECK FAILED: CN=client2 is REVOKED"},
        {"revoked in the CRL directory", "c3",
         [](tls_options *o) {
             // The flag makes crl_file name a directory rather than a CRL file. The refusal then
             // goes by the certificate's serial number, 4242 for c3.
             o->crl_file = crl_dir.c_str();
             o->tls_flags |= TLS_FLAG_CRL_VERIFY_DIR;
         },
         "VERIFY CRL: certificate serial number 4242 is revoked"},
        {"expired", "c4", nullptr, "VERIFY ERROR: depth=0, error=certificate has expired: CN=expired"},
        {"chain of 17", "deep", nullptr,
         "TLS Error: Convoluted certificate chain detected with depth [16] greater than 16"},
    };
    // Every row gets new contexts and sessions, so no refusal carries over to the next. In the
    // last row 17 certificates are numbered from 0, which puts the top one at depth 16.
    for (const refusal_row &r : rows)
    {
        SCOPED_TRACE(r.what);
        log_capture log(2);
        tls_config sc(true, "srv"), cc(false, r.client_cert);
        sc.build();
        cc.build();
        tls_end server(sc, r.server_opts), client(cc);
        // A refusal has three signs: the handshake does not finish, the reason is logged once, and
        // the session is not marked verified.
        EXPECT_FALSE(handshake(client, server));
        EXPECT_EQ(log.count(r.text), 1) << log.text();
        EXPECT_FALSE(server.end.session()->verified);
    }
}

TEST(TlsBackend, PeerCertificateChecksThatPass)
{
    start();
    static const std::string crl = pki().file("crl.pem");
    log_capture log(2);
    tls_config sc(true, "srv"), cc(false, "c1");
    sc.build();
    cc.build();
    // Turns on several checks at once, each with a value that c1 meets, so that a check which
    // wrongly refuses would break the handshake.
    tls_end server(sc, [](tls_options *o) {
        // Equal to the certificate's own key usage. The remaining entries of the list are not
        // needed once one matches.
        o->remote_cert_ku[0] = 0x80;
        o->remote_cert_eku = "TLS Web Client Authentication";
        o->ns_cert_type = NS_CERT_TYPE_CLIENT;
        // With the prefix type, "client" accepts the common name client1. The full-name type used
        // among the refusals needs the whole name.
        o->x509_name_type = X509_NAME_TYPE_NAME_PREFIX;
        o->x509_name = "client";
        // The same CRL that refuses c2 above. It is read here too, but does not list c1.
        o->crl_file = crl.c_str();
    });
    tls_end client(cc);
    ASSERT_TRUE(handshake(client, server)) << log.text();
    for (const char *line : {"VERIFY OK: nsCertType=CLIENT", "++ Certificate has key usage  0080, expects 0080",
                             "VERIFY KU OK",
                             "++ Certificate has EKU (str) TLS Web Client Authentication, expects TLS Web Client "
                             "Authentication",
                             "VERIFY EKU OK", "VERIFY X509NAME OK: CN=client1", "CRL CHECK OK: CN=client1"})
        EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
}

// The tls-verify script at each depth with its arguments and environment,
// the certificate exported for it, and its refusal.
TEST(TlsBackend, VerifyScript)
{
    start();
    scratch_dir dir;
    // The strings are static so that the option lambda can reach them and the pointers it stores
    // stay valid through the handshake.
    static std::string script, out, verdict, certs;
    script = dir.file("verify.sh");
    out = dir.file("out");
    verdict = dir.file("verdict");
    certs = dir.file("certs");
    // The script appends its arguments, the chosen variables and the first line of the exported
    // certificate to the out file. Its last command sets the exit status: any depth other than 0
    // succeeds, while depth 0 succeeds only if the verdict file exists.
    ASSERT_TRUE(write_file(script,
                           "#!/bin/sh\necho \"args $*\" >> " + out + "\nenv | grep -E '^(X509_|tls_|script_type|untrusted|peer_cert)' | sort >> "
                               + out + "\n[ -f \"$peer_cert\" ] && head -1 \"$peer_cert\" >> " + out + "\n[ \"$1\" != 0 ] || [ -f " + verdict + " ]\n",
                           0700));
    ASSERT_EQ(mkdir(certs.c_str(), 0700), 0);
    // A global setting, raised so that the script may run and put back to 1 at the end for the
    // tests that follow.
    script_security = 2;
    static env_set *es;
    // The two passes differ only in the verdict file. The CA is accepted in both, and the client's
    // certificate in the first alone.
    for (const bool accept : {true, false})
    {
        SCOPED_TRACE(accept);
        if (accept)
        {
            ASSERT_TRUE(write_file(verdict, "ok"));
        }
        else
        {
            unlink(verdict.c_str());
        }
        // The script appends, so without this the second pass would also find the lines of the
        // first.
        unlink(out.c_str());
        log_capture log(2);
        es = env_set_create(nullptr);
        tls_config sc(true, "srv"), cc(false, "c1");
        sc.build();
        cc.build();
        tls_end server(sc, [](tls_options *o) {
            o->verify_command = script.c_str();
            o->export_cert_dir = certs.c_str();
            o->env = es;
        });
        server.end.session()->untrusted_peer = loopback_peer(5000);
        tls_end client(cc);
        EXPECT_EQ(handshake(client, server), accept) << log.text();
        const std::string seen = read_file(out);
        // The chain is verified from the CA down, so the script sees depth 1 and then depth 0 even
        // in the pass that ends in a refusal.
        EXPECT_NE(seen.find("args 1 CN=TestCA\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("args 0 CN=client1\n"), std::string::npos) << seen;
        for (const char *want : {"script_type=tls-verify\n", "X509_0_CN=client1\n", "X509_1_CN=TestCA\n",
                                 "tls_id_0=CN=client1\n", "untrusted_ip=127.0.0.1\n", "-----BEGIN CERTIFICATE-----\n"})
            EXPECT_NE(seen.find(want), std::string::npos) << want << seen;
        EXPECT_NE(seen.find("peer_cert=" + certs + "/quorvel_pcf_"), std::string::npos) << seen;
        EXPECT_EQ(log.count("VERIFY SCRIPT OK: depth=1, CN=TestCA"), 1) << log.text();
        EXPECT_EQ(log.count(accept ? "VERIFY SCRIPT OK: depth=0, CN=client1" : "VERIFY SCRIPT ERROR: depth=0, CN=client1"),
                  1)
            << log.text();
        // The failed test at the end of the script exits with status 1, which is reported as a
        // warning next to the verification error.
        EXPECT_EQ(log.count("WARNING: Failed running command (--tls-verify script): external program exited with error "
                            "status: 1"),
                  accept ? 0 : 1)
            << log.text();
        env_set_destroy(es);
    }
    script_security = 1;
    // rmdir succeeds only on an empty directory, so this shows that every exported certificate was
    // removed, after the refusal as well.
    EXPECT_EQ(rmdir(certs.c_str()), 0) << "the exported certificates are removed";
}

TEST(TlsBackend, TrackedAttributesAndLocks)
{
    start();
    static env_set *es;
    es = env_set_create(nullptr);
    static const x509_track *track = nullptr;
    gc_arena gc;
    // CN without a plus sign is tracked at depth 0 only, which is why X509_1_CN does not appear
    // below. An attribute that a certificate lacks, such as O here, adds no variable.
    x509_track_add(&track, "CN", MC_WARN, &gc);
    x509_track_add(&track, "+O", MC_WARN, &gc);
    log_capture log(2);
    tls_config sc(true, "srv"), cc(false, "c1");
    sc.build();
    cc.build();
    tls_end server(sc, [](tls_options *o) {
        o->env = es;
        o->x509_track = track;
    });
    tls_end client(cc);
    ASSERT_TRUE(handshake(client, server)) << log.text();
    std::string env;
    // Keeps only the X509_ entries, so an exact comparison shows that tracking exported nothing
    // beyond the one expected.
    for (const char **e = make_env_array(es, false, &gc); *e; ++e)
        if (!strncmp(*e, "X509_", 5))
            env += std::string(*e) + "\n";
    EXPECT_EQ(env, "X509_0_CN=client1\n") << "no O in these certificates, CN only at depth 0";
    env_set_destroy(es);

    tls_multi *m = server.end.multi.get();
    EXPECT_STREQ(tls_common_name(m, false), "client1");
    // No user name was sent in this handshake. The second argument chooses what the caller gets
    // then: the text UNDEF for false, a null pointer for true.
    EXPECT_STREQ(tls_username(m, false), "UNDEF");
    EXPECT_EQ(tls_username(m, true), nullptr);
    // Locking keeps the name and the hashes in the multi, apart from the session they came from.
    tls_lock_common_name(m);
    tls_lock_cert_hash_set(m);
    EXPECT_STREQ(m->locked_common_name, "client1");
    ASSERT_NE(m->locked_cert_hashes, nullptr);
    EXPECT_EQ(memcmp(m->locked_cert_hashes->ch[0]->sha1_hash, m->session[TM_ACTIVE].cert_hash_set->ch[0]->sha1_hash,
                     20),
              0);
    // Set by hand so that tls_deauthenticate has something to clear.
    m->session[TM_ACTIVE].key[KS_PRIMARY].authenticated = true;
    tls_deauthenticate(m);
    EXPECT_FALSE(m->session[TM_ACTIVE].key[KS_PRIMARY].authenticated);

    print_details(client.conn(), "Control Channel:");
    EXPECT_EQ(log.count("Control Channel: TLSv1.2, cipher TLSv1.2 "), 1) << log.text();
    EXPECT_EQ(log.count(", 2048 bit RSA"), 1) << log.text();
}

// Puts a passphrase in the global passbuf and marks it defined, so that loading a key finds it
// there instead of asking. It must live until the context is built. The destructor wipes the
// global, so the next row does not inherit the passphrase.
struct stored_passphrase
{
    explicit stored_passphrase(const char *password)
    {
        passbuf = user_pass{};
        passbuf.defined = true;
        snprintf(passbuf.password, sizeof(passbuf.password), "%s", password);
    }
    ~stored_passphrase() { purge_user_pass(&passbuf, true); }
};

// At namespace scope because the hook that counts is a lambda without captures. Each row sets it
// back to 0.
int auth_failures;

// A management interface as far as the back end sees it: its object and the
// calls it makes; put back when the test ends.
struct fake_management
{
    // These two initializers run before the constructor body replaces the global pointer, so they
    // save the real values.
    management_hooks saved_calls = management_calls;
    struct management *saved = management;
    // Only its address is used, to make the management pointer non-null. Nothing may read a
    // management object through it, so a test has to replace each call it expects to be made.
    char object = 0;
    fake_management() { management = reinterpret_cast<struct management *>(&object); }
    ~fake_management()
    {
        management_calls = saved_calls;
        management = saved;
    }
};

TEST(TlsBackend, Pkcs12BundlesAndPassphrases)
{
    start();
    fake_management man;
    management_calls.auth_failure = [](struct management *, const char *type, const char *) {
        // Counts only failures reported for the private key. The comparison adds 1 on a match and
        // 0 otherwise.
        auth_failures += !strcmp(type, "Private Key");
    };
    struct row
    {
        const char *bundle; // or a PEM key
        const char *password;
        bool loads;
    };
    // A null passphrase is stored as an empty string. The wrong passphrases cover both forms, the
    // bundle and the encrypted PEM key.
    const row rows[] = {
        {"c1-empty.p12", nullptr, true}, {"c1-secret.p12", "secret", true}, {"c1-legacy.p12", "secret", true},
        {"c1-secret.p12", "wrong", false}, {"c1-enc.key", "secret", true}, {"c1-enc.key", "wrong", false},
    };
    for (const row &r : rows)
    {
        SCOPED_TRACE(std::string(r.bundle) + " " + (r.password ? r.password : "-"));
        auth_failures = 0;
        log_capture log(2);
        stored_passphrase pass(r.password ? r.password : "");
        tls_config sc(true, "srv"), cc(false, "c1");
        // A bundle brings certificate, key and CA together, so the three separate files are
        // cleared to prove that all of them come from it. An encrypted PEM key replaces only the
        // key file.
        if (strstr(r.bundle, ".p12"))
        {
            cc.o.cert_file = nullptr;
            cc.o.priv_key_file = nullptr;
            cc.o.ca_file = nullptr; // the bundle's CA becomes trusted
            cc.o.pkcs12_file = cc.path(r.bundle);
        }
        else
        {
            cc.o.priv_key_file = cc.path(r.bundle);
        }
        sc.build();
        cc.build();
        // A wrong passphrase is not fatal: the build returns with the context uninitialised, and
        // the management interface is told once.
        ASSERT_EQ(tls_ctx_initialised(&cc.ctx), r.loads) << log.text();
        EXPECT_EQ(auth_failures, r.loads ? 0 : 1);
        if (!r.loads)
            continue;
        tls_end server(sc), client(cc);
        EXPECT_TRUE(handshake(client, server)) << log.text();
        EXPECT_EQ(log.count("VERIFY OK: depth=0, CN=client1"), 1) << log.text();
    }
}

// The management client's part of an external key: a PKCS#1 signature of
// the data with client1's key, or a cut one.
bool cut_signature;

// Returns the signature in base64, or null when the data cannot be decoded, the key cannot be read
// or signing fails. A null key or context is caught by the test of ctx before anything is signed.
char *sign_for_management(struct management *, const char *b64)
{
    uint8_t data[512];
    const int len = quorvel_base64_decode(b64, data, sizeof(data));
    FILE *fp = fopen(tls_pki::get().file("c1.key").c_str(), "r");
    EVP_PKEY *key = fp ? PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr) : nullptr;
    if (fp)
        fclose(fp);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t sig[512];
    size_t sig_len = sizeof(sig);
    // No digest is set on the context, so the decoded data is padded and signed as it stands. The
    // TLS side has already hashed it.
    const bool ok = len > 0 && ctx && EVP_PKEY_sign_init(ctx) == 1
                    && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
                    && EVP_PKEY_sign(ctx, sig, &sig_len, data, static_cast<size_t>(len)) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    char *out = nullptr;
    // Dropping the last byte gives valid base64 of a signature that is one byte too short, so the
    // length is what is wrong, not the encoding.
    if (ok)
        quorvel_base64_encode(sig, static_cast<int>(cut_signature ? sig_len - 1 : sig_len), &out);
    return out;
}

// A handshake whose client key is external: the management call signs.
bool external_key_handshake()
{
    tls_config sc(true, "srv"), cc(false, "c1");
    // With the flag set and no key file there is no local key to fall back on. The handshake can
    // finish only if the management call delivers a signature.
    cc.o.management_flags |= MANAGEMENT_EXTERNAL_KEY;
    cc.o.priv_key_file = nullptr;
    sc.build();
    cc.build();
    if (!tls_ctx_initialised(&cc.ctx))
    {
        // An ASSERT macro returns void and cannot be used in a function that returns bool, so the
        // failure is recorded this way.
        ADD_FAILURE() << "no context with an external key";
        return false;
    }
    tls_end server(sc), client(cc);
    return handshake(client, server);
}

TEST(TlsBackend, ExternalPrivateKey)
{
    start();
    fake_management man;
    // Replaces the call for this test only; fake_management puts the saved hooks back when it goes
    // out of scope.
    management_calls.query_rsa_sig = sign_for_management;
    for (const bool cut : {false, true})
    {
        SCOPED_TRACE(cut);
        cut_signature = cut;
        log_capture log(2);
        EXPECT_EQ(external_key_handshake(), !cut) << log.text();
        // A cut signature fails the client's flight before the server sees it.
        EXPECT_EQ(log.count("VERIFY OK: depth=0, CN=client1"), cut ? 0 : 1) << log.text();
    }
}

// A controller that signs as a management client does with the openssl
// command: reads the request, signs its data with the key, answers with the
// base64 signature over several lines. True when the daemon took it.
bool sign_as_controller(const std::string &sock_path, const std::string &key, const scratch_dir &dir)
{
    const int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock_path.c_str());
    if (connect(sd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0)
        return false;
    // Collects all that was received. Each search covers the whole text, so a marker that arrived
    // together with an earlier one is still found.
    std::string got;
    auto read_until = [sd, &got](const std::string &text) {
        char buf[512];
        while (got.find(text) == std::string::npos)
        {
            pollfd p{sd, POLLIN, 0};
            // Waits at most ten seconds for each piece. A timeout counts as 0 bytes, like a closed
            // connection, so the child gives up instead of hanging.
            const ssize_t n = poll(&p, 1, 10000) > 0 ? recv(sd, buf, sizeof(buf), 0) : 0;
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    if (!read_until(">RSA_SIGN:") || !read_until("\r\n"))
        return false;
    // Ten is the length of the marker, so at is where the base64 data begins. It runs up to the
    // next line end.
    const size_t at = got.find(">RSA_SIGN:") + 10;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the openssl command reads it.
    std::ofstream(dir.file("in.b64")) << got.substr(at, got.find("\r\n", at) - at) << "\n";
    // The commands are chained, so the first that fails gives a non-zero status. pkeyutl gets no
    // digest option and therefore signs the input as it is, like sign_for_management above.
    const std::string cmd = "cd '" + dir.path + "' && openssl base64 -d -in in.b64 -out in.bin"
                            " && openssl pkeyutl -sign -inkey '" + key + "' -pkeyopt rsa_padding_mode:pkcs1"
                            " -in in.bin -out sig.bin && openssl base64 -in sig.bin -out sig.b64";
    if (system(cmd.c_str()) != 0)
        return false;
    std::ifstream in(dir.file("sig.b64"));
    // The answer is the command name, the base64 lines and END, each on a line of its own.
    std::string answer = "rsa-sig\n";
    for (std::string line; std::getline(in, line);)
        answer += line + "\n";
    answer += "END\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a signal that would
    // kill the child. Success also needs the daemon's confirmation, not just a complete send.
    return send(sd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size())
           && read_until("SUCCESS: rsa-sig command succeeded\r\n");
}

TEST(TlsBackend, ExternalPrivateKeyOfAManagementClient)
{
    start();
    // Has the certificates made before the fork, so that parent and child use the same key files.
    pki();
    quiet_logger();
    scratch_dir dir;
    const std::string sock_path = dir.file("m.sock");
    struct management *saved = management;
    management = management_init();
    // The socket is opened before the fork because the child tries to connect just once.
    ASSERT_TRUE(management_open(management, sock_path.c_str(), 0, nullptr, nullptr, nullptr, 10, 10, 10, nullptr, 0,
                                MANAGEMENT_UNIX | MANAGEMENT_EXTERNAL_KEY));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers. It would
    // otherwise remove the scratch directory that the parent still uses.
    if (pid == 0)
        _exit(sign_as_controller(sock_path, pki().file("c1.key"), dir) ? 0 : 1);
    // The parent acts as the daemon: its handshake asks for a signature over the socket and gets
    // it from the child.
    EXPECT_TRUE(external_key_handshake());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // The child's status is 0 only if it both signed the request and saw the answer accepted.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    management_close(management);
    management = saved;
}

TEST(TlsBackend, LoaderFailuresAreFatal)
{
    // Each edit spoils one setting of a server configuration that otherwise loads. The last two
    // rows share an edit because that one failure logs two messages, and each row looks for one.
    struct row
    {
        const char *what;
        void (*edit)(tls_config *);
        const char *text;
    };
    const row rows[] = {
        {"missing certificate", [](tls_config *c) { c->o.cert_file = c->path("missing.crt"); },
         "Cannot load certificate file "},
        {"key of another certificate", [](tls_config *c) { c->o.priv_key_file = c->path("c1.key"); },
         "Private key does not match the certificate"},
        {"empty CA file", [](tls_config *c) { c->o.ca_file = c->path("empty.pem"); },
         "(no entries were read)"},
        {"missing DH file", [](tls_config *c) { c->o.dh_file = c->path("missing.pem"); },
         "for DH parameters"},
        {"not DH parameters", [](tls_config *c) { c->o.dh_file = c->path("ca.crt"); },
         "Cannot load DH parameters from "},
        {"unknown cipher", [](tls_config *c) { c->o.cipher_list = "RC4-SHA"; },
         "Failed to set restricted TLS cipher list: RC4-SHA"},
        {"CA listed twice on a server", [](tls_config *c) { c->o.ca_file = c->path("ca-twice.pem"); },
         "ca-twice.pem (entry 2 did not validate)"},
        {"CA listed twice on a server, then", [](tls_config *c) { c->o.ca_file = c->path("ca-twice.pem"); },
         "ca-twice.pem (only 1 of 2 entries were valid X509 names)"},
    };
    // Done once in the parent, so that every child inherits the library setup and finds the
    // certificate files ready.
    start();
    pki();
    for (const row &r : rows)
    {
        SCOPED_TRACE(r.what);
        // These failures end the process, so each build runs in a child, whose exit status and
        // output can then be examined.
        child_result res = run_in_child([&] {
            quiet_logger();
            tls_config c(true, "srv");
            r.edit(&c);
            c.build();
        });
        EXPECT_EQ(res.exit_status, 1) << res.out;
        EXPECT_NE(res.out.find(r.text), std::string::npos) << res.out;
        EXPECT_NE(res.out.find("Exiting due to fatal error"), std::string::npos) << res.out;
    }
}

// The library's tools refuse to make a longer common name, so the
// certificate is built here.
TEST(TlsBackend, CaDirectory)
{
    start();
    log_capture log(2);
    tls_config sc(true, "srv");
    // The directory is added to the CA file that the configuration already names.
    sc.o.ca_path = sc.path("ca-dir");
    sc.build();
    EXPECT_TRUE(tls_ctx_initialised(&sc.ctx));
    EXPECT_EQ(log.count("WARNING: experimental option --capath " + pki().file("ca-dir")), 1) << log.text();
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(sc.ctx.ctx)));
    // Using a CA directory also turns on CRL checks in the certificate store, for the whole chain
    // and not only for the peer's own certificate.
    EXPECT_TRUE((flags & X509_V_FLAG_CRL_CHECK) && (flags & X509_V_FLAG_CRL_CHECK_ALL));
}

TEST(TlsBackend, CommonNameOfAtMost64Characters)
{
    // A name of 64 characters just fits the buffer of 65 with its terminating zero. One of 65 must
    // be refused, not cut short.
    for (const size_t len : {64u, 65u})
    {
        X509 *cert = X509_new();
        X509_NAME *name = X509_get_subject_name(cert);
        // Giving an explicit string type makes OpenSSL store the bytes without its own length
        // limit for common names. The entry copies them, so the temporary string may go away after
        // the call.
        X509_NAME_ENTRY *entry = X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                                               reinterpret_cast<const unsigned char *>(
                                                                   std::string(len, 'x').c_str()),
                                                               static_cast<int>(len));
        ASSERT_NE(entry, nullptr);
        // The name takes a copy of the entry, so the entry is freed here. The name itself belongs
        // to the certificate and goes with it.
        X509_NAME_add_entry(name, entry, -1, 0);
        X509_NAME_ENTRY_free(entry);
        char cn[65];
        EXPECT_EQ(x509_get_username(cn, sizeof(cn), "CN", cert), len == 64) << len;
        if (len == 64)
        {
            EXPECT_EQ(std::string(cn), std::string(64, 'x'));
        }
        X509_free(cert);
    }
}

TEST(TlsBackend, CipherNames)
{
    start();
    // The IANA name and the OpenSSL name lead to the same table entry, so the pointers can be
    // compared. The numbers are the lengths of the names.
    const tls_cipher_name_pair *a = tls_get_cipher_name_pair("TLS-DHE-RSA-WITH-AES-256-CBC-SHA", 32);
    const tls_cipher_name_pair *b = tls_get_cipher_name_pair("DHE-RSA-AES256-SHA", 18);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // The lookup distinguishes upper and lower case.
    EXPECT_EQ(tls_get_cipher_name_pair("dhe-rsa-aes256-sha", 18), nullptr);
    // The length ends the name, not the terminating zero: the first 10 characters of AES128-SHA256
    // are AES128-SHA. This lets a caller look up one part of a colon-separated list in place.
    EXPECT_STREQ(tls_get_cipher_name_pair("AES128-SHA256", 10)->openssl_name, "AES128-SHA");
    EXPECT_STREQ(tls_get_cipher_name_pair("HIGH", 4)->iana_name, "HIGH");

    log_capture log(1);
    tls_ctx ctx{};
    tls_ctx_client_new(&ctx, 0);
    // The list mixes three kinds of name: an IANA name that is translated, an OpenSSL name that is
    // accepted with a warning, and an exclusion that has no translation and is only reported.
    tls_ctx_restrict_ciphers(&ctx, "TLS-DHE-RSA-WITH-AES-256-CBC-SHA:AES128-SHA:!aNULL");
    std::string installed;
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx.ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
        installed += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i))) + ":";
    // Searched for rather than compared whole, since OpenSSL may list TLS 1.3 suites as well. The
    // two ciphers keep the order in which they were given.
    EXPECT_NE(installed.find("DHE-RSA-AES256-SHA:AES128-SHA:"), std::string::npos) << installed;
    EXPECT_EQ(log.count("Deprecated TLS cipher name 'AES128-SHA', please use IANA name 'TLS-RSA-WITH-AES-128-CBC-SHA'"),
              1)
        << log.text();
    EXPECT_EQ(log.count("No valid translation found for TLS cipher '!aNULL'"), 1) << log.text();
    tls_ctx_free(&ctx);

    child_result res = run_in_child([] {
        quiet_logger();
        tls_ctx c{};
        tls_ctx_client_new(&c, 0);
        // 4091 characters and the five of ":HIGH" make 4096, one more than the limit. The refusal
        // is fatal, hence the child process.
        tls_ctx_restrict_ciphers(&c, (std::string(4091, 'A') + ":HIGH").c_str());
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_NE(res.out.find("Failed to set restricted TLS cipher list, too long (>4095)."), std::string::npos)
        << res.out;
}

} // namespace
