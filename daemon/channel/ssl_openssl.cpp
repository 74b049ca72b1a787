/*
 * Runs TLS over OpenSSL for the daemon: it fills a context with version limits, ciphers,
 * certificates and keys, then moves each connection's bytes through memory BIOs instead of a
 * socket. tls_init_lib has to run before key_state_ssl_init, which stores the session under
 * mydata_index. tls_ctx_set_options belongs before the loaders, since they fetch the passphrase
 * callback from the context, and the certificate goes in before its key. Peer ciphertext enters at
 * ct_in and comes out of ssl_bio as plaintext; outgoing plaintext enters ssl_bio and leaves as
 * ciphertext at ct_out. Setup failures are mostly fatal, while the pumps report 1 for progress, 0
 * for nothing done and -1 for an error.
 */
#include "channel/ssl_openssl.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "foundation/base64.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/hooks.hpp"
#include "foundation/platform.hpp"

namespace {

// Code below such a message goes on to use the very pointer or result that failed the test, so it
// relies on the message not returning.
constexpr unsigned int M_FATAL_TLS = MC_FATAL | MC_CRYPTO_ERRORS;

// A longer list is refused rather than cut.
constexpr size_t MAX_CIPHER_LIST_SIZE = 4095;

// Maps the daemon's version codes to OpenSSL's. Whatever is not 1.0 or 1.1 becomes TLS 1.2,
// including 0, so callers must replace an unset limit before they call.
int protocol_version(int code)
{
    switch (code)
    {
    case TLS_VER_1_0:
        return TLS1_VERSION;
    case TLS_VER_1_1:
        return TLS1_1_VERSION;
    default:
        return TLS1_2_VERSION;
    }
}

// Minimum and maximum share the flag word with the option bits, each in its own field; the shift
// picks the field. A result of 0 means the limit was not set.
int version_limit(unsigned int ssl_flags, int shift)
{
    return static_cast<int>((ssl_flags >> shift) & TLS_FLAG_VERSION_MASK);
}

// OpenSSL calls this on handshake progress. For a state change the role comes from the bits in
// where; for an alert, ret packs the level and the description, which the two string functions
// take apart. Other events are dropped.
void info_callback(const SSL *s, int where, int ret)
{
    if (where & SSL_CB_LOOP)
    {
        const char *role = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "undefined";
        msg(D_HANDSHAKE_VERBOSE, "SSL state (%s): %s", role, SSL_state_string_long(s));
    }
    else if (where & SSL_CB_ALERT)
    {
        msg(D_HANDSHAKE_VERBOSE, "SSL alert (%s): %s: %s", (where & SSL_CB_READ) ? "read" : "write",
            SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    }
}

// Shared by the server and client constructors, which differ only in method and failure text. The
// cap set here is not final: tls_ctx_set_options sets both ends of the version range again from
// the same flags.
void ctx_new(tls_ctx *ctx, unsigned int ssl_flags, const SSL_METHOD *method, const char *failure)
{
    ASSERT(ctx);
    ctx->ctx = SSL_CTX_new(method);
    if (!ctx->ctx)
        msg(M_FATAL_TLS, "%s", failure);
    // A maximum of TLS 1.0 asks for a TLS 1.0-only context.
    if (version_limit(ssl_flags, TLS_FLAG_VERSION_MAX_SHIFT) == TLS_VER_1_0)
        SSL_CTX_set_max_proto_version(ctx->ctx, TLS1_VERSION);
}

BIO *new_bio(const BIO_METHOD *method, const char *desc)
{
    BIO *ret = BIO_new(method);
    if (!ret)
        msg(M_FATAL_TLS, "Error creating %s BIO", desc);
    return ret;
}

} // namespace

int tls_version_max() { return TLS_VER_1_2; }

void tls_clear_error() { ERR_clear_error(); }

// Slot number under which a connection keeps its tls_session pointer; -1 until tls_init_lib has
// registered it.
int mydata_index = -1;

void tls_init_lib()
{
    // A second call must not register another slot, because connections already made hold their
    // session under the first one.
    if (mydata_index >= 0)
        return;
    OPENSSL_init_ssl(0, nullptr);
    mydata_index = SSL_get_ex_new_index(0, const_cast<char *>("struct session *"), nullptr, nullptr, nullptr);
    ASSERT(mydata_index >= 0);
}

// The library frees its own tables at exit since 1.1.0.
void tls_free_lib() {}

void tls_ctx_server_new(tls_ctx *ctx, unsigned int ssl_flags)
{
    // The library's temporary-RSA callback is gone since 1.1.0; nothing
    // takes its place.
    ctx_new(ctx, ssl_flags, TLS_server_method(), "SSL_CTX_new SSLv23_server_method");
}

void tls_ctx_client_new(tls_ctx *ctx, unsigned int ssl_flags)
{
    ctx_new(ctx, ssl_flags, TLS_client_method(), "SSL_CTX_new SSLv23_client_method");
}

void tls_ctx_free(tls_ctx *ctx)
{
    ASSERT(ctx);
    SSL_CTX_free(ctx->ctx);
    ctx->ctx = nullptr;
}

void tls_ctx_set_options(tls_ctx *ctx, unsigned int ssl_flags)
{
    ASSERT(ctx && ctx->ctx);
    // With tickets off here and the session cache off below, no session is resumed, so every
    // connection goes through a full handshake.
    SSL_CTX_set_options(ctx->ctx, SSL_OP_SINGLE_DH_USE | SSL_OP_NO_TICKET | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3
                                      | SSL_OP_NO_COMPRESSION);
    // An unset minimum becomes TLS 1.0 and an unset maximum TLS 1.2. With no minimum and a maximum
    // of TLS_VER_1_1, for example, the range is TLS 1.0 to 1.1.
    const int min = version_limit(ssl_flags, TLS_FLAG_VERSION_MIN_SHIFT);
    const int max = version_limit(ssl_flags, TLS_FLAG_VERSION_MAX_SHIFT);
    SSL_CTX_set_min_proto_version(ctx->ctx, min ? protocol_version(min) : TLS1_VERSION);
    // Never TLS 1.3: this system's peers speak no version after TLS 1.2.
    SSL_CTX_set_max_proto_version(ctx->ctx, protocol_version(max ? max : TLS_VER_1_2));
    SSL_CTX_set_session_cache_mode(ctx->ctx, SSL_SESS_CACHE_OFF);
    // The PEM loaders read this callback back from the context, so an encrypted key loaded before
    // this point would not reach pem_password_callback.
    SSL_CTX_set_default_passwd_cb(ctx->ctx, pem_password_callback);
    if (ssl_flags & TLS_FLAG_CLIENT_CERT_NOT_REQUIRED)
        msg(MC_WARN, "WARNING: POTENTIALLY DANGEROUS OPTION --client-cert-not-required may accept clients which do "
                     "not present a certificate");
    else
        SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    SSL_CTX_set_info_callback(ctx->ctx, info_callback);
}

// Rebuilds the colon-separated list with OpenSSL's names in place of IANA names. A name missing
// from the table is passed on unchanged with a warning, which lets OpenSSL's own list keywords
// through. The order is kept, as it expresses preference.
void tls_ctx_restrict_ciphers(tls_ctx *ctx, const char *ciphers)
{
    // The extra byte holds the terminating NUL, so a list of exactly 4095 characters still fits.
    char list[MAX_CIPHER_LIST_SIZE + 1];
    size_t len = 0;
    for (const char *p = ciphers; *p;)
    {
        const size_t n = strcspn(p, ":");
        const tls_cipher_name_pair *pair = tls_get_cipher_name_pair(p, n);
        const char *name = p;
        size_t name_len = n;
        if (pair)
        {
            name = pair->openssl_name;
            name_len = strlen(name);
            // The table entry is found by either spelling. If the text equals the OpenSSL name,
            // the user wrote the deprecated form; an IANA name differs and is translated silently.
            if (name_len == n && !memcmp(p, name, n))
                msg(MC_WARN, "Deprecated TLS cipher name '%s', please use IANA name '%s'", pair->openssl_name,
                    pair->iana_name);
        }
        else
        {
            msg(MC_WARN, "No valid translation found for TLS cipher '%.*s'", static_cast<int>(n < 256 ? n : 256), p);
        }
        // The separator counts towards the limit from the second name on. With 4090 characters
        // stored, a name of 4 gives 4090 + 1 + 4 = 4095 and fits; a name of 5 gives 4096 and is
        // refused before anything is copied.
        const size_t sep = len ? 1 : 0;
        if (len + sep + name_len > MAX_CIPHER_LIST_SIZE)
            msg(M_FATAL_TLS, "Failed to set restricted TLS cipher list, too long (>%d).",
                static_cast<int>(MAX_CIPHER_LIST_SIZE));
        if (sep)
            list[len++] = ':';
        memcpy(list + len, name, name_len);
        len += name_len;
        // Steps by the length of the input name, not of its translation. A trailing colon is
        // skipped too, so the loop then ends without adding an empty entry.
        p += n;
        if (*p == ':')
            ++p;
    }
    list[len] = '\0';
    if (!SSL_CTX_set_cipher_list(ctx->ctx, list))
        msg(M_FATAL_TLS, "Failed to set restricted TLS cipher list: %s", list);
}

// Prints what a connection would really offer, by asking a throwaway SSL object rather than the
// context. The TLS 1.2 cap keeps TLS 1.3 suites out of the list, matching the limit that
// tls_ctx_set_options imposes.
void show_available_tls_ciphers(const char *tls_ciphers)
{
    tls_ctx ctx{SSL_CTX_new(TLS_method())};
    if (!ctx.ctx)
        msg(M_FATAL_TLS, "Cannot create SSL_CTX object");
    SSL_CTX_set_max_proto_version(ctx.ctx, TLS1_2_VERSION);
    if (tls_ciphers)
        tls_ctx_restrict_ciphers(&ctx, tls_ciphers);
    SSL *ssl = SSL_new(ctx.ctx);
    if (!ssl)
        msg(M_FATAL_TLS, "Cannot create SSL object");

    printf("Available TLS Ciphers,\n");
    printf("listed in order of preference:\n\n");
    STACK_OF(SSL_CIPHER) *suites = SSL_get1_supported_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i)
    {
        const char *name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, i));
        const tls_cipher_name_pair *pair = tls_get_cipher_name_pair(name, strlen(name));
        if (pair)
            printf("%s\n", pair->iana_name);
        else
            printf("%s (No IANA name known to Quorvel, use OpenSSL name.)\n", name);
    }
    // The get1 call hands over the stack but not the ciphers in it, so only the stack is freed.
    sk_SSL_CIPHER_free(suites);
    printf("\nBe aware that that whether a cipher suite in this list can actually work\n"
           "depends on the specific setup of both peers. See the man page entries of\n"
           "--tls-cipher and --show-tls for more details.\n\n");
    SSL_free(ssl);
    tls_ctx_free(&ctx);
}

const char *get_ssl_library_version() { return OpenSSL_version(OPENSSL_VERSION); }

// Sets up one connection: ssl_bio is the plaintext side, ct_in and ct_out the ciphertext side.
// With an uninitialised context the state is left zeroed, which key_state_ssl_free and
// key_state_ssl_set_session accept as having no connection.
void key_state_ssl_init(key_state_ssl *conn, const tls_ctx *ctx, bool is_server, tls_session *session)
{
    *conn = key_state_ssl{};
    if (!tls_ctx_initialised(ctx))
        return;
    conn->ssl = SSL_new(ctx->ctx);
    if (!conn->ssl)
        msg(M_FATAL_TLS, "SSL_new failed");
    key_state_ssl_set_session(conn, session);
    conn->ssl_bio = new_bio(BIO_f_ssl(), "ssl_bio");
    conn->ct_in = new_bio(BIO_s_mem(), "ct_in");
    conn->ct_out = new_bio(BIO_s_mem(), "ct_out");
    if (is_server)
        SSL_set_accept_state(conn->ssl);
    else
        SSL_set_connect_state(conn->ssl);
    // The connection owns both memory endpoints from here on.
    SSL_set_bio(conn->ssl, conn->ct_in, conn->ct_out);
    // BIO_NOCLOSE leaves the SSL object out of ssl_bio's ownership, which is why
    // key_state_ssl_free releases the two separately. The endpoints have to be attached first,
    // because BIO_set_ssl links the filter to the connection's read BIO as it finds it.
    BIO_set_ssl(conn->ssl_bio, conn->ssl, BIO_NOCLOSE);
}

void key_state_ssl_free(key_state_ssl *conn)
{
    if (!conn->ssl)
        return;
    // The filter refers to the SSL object, so it goes first. SSL_free then releases ct_in and
    // ct_out, which must not be freed by hand.
    BIO_free_all(conn->ssl_bio);
    SSL_free(conn->ssl);
    *conn = key_state_ssl{};
}

// Also serves to point a live connection at another tls_session when its state moves; the stored
// pointer is not owned.
void key_state_ssl_set_session(key_state_ssl *conn, tls_session *session)
{
    if (conn->ssl)
        SSL_set_ex_data(conn->ssl, mydata_index, session);
}

// ---- pumps between the memory endpoints and the daemon's buffers

namespace {

// Returns 1 when all bytes were taken, 0 when none were and the caller may try again, and -1 on
// failure. An empty input counts as 0, not as success.
int bio_write(BIO *bio, const uint8_t *data, int size, const char *desc)
{
    ASSERT(size >= 0);
    if (size == 0)
        return 0;
    const int i = BIO_write(bio, data, size);
    // The SSL filter asks for a retry when it cannot take plaintext yet, for instance while the
    // handshake is still waiting for the peer. OpenSSL expects the same bytes to be offered again.
    if (i <= 0 && BIO_should_retry(bio))
        return 0;
    if (i < 0)
    {
        msg(D_TLS_ERRORS | MC_CRYPTO_ERRORS, "TLS ERROR: BIO write %s error", desc);
        ERR_clear_error();
        return -1;
    }
    // A result of 0 without a retry request also ends here, reported as 0 of size. The error queue
    // is emptied so that a later call does not take these errors for its own.
    if (i != size)
    {
        msg(D_TLS_ERRORS | MC_CRYPTO_ERRORS, "TLS ERROR: BIO write %s incomplete %d/%d", desc, i, size);
        ERR_clear_error();
        return -1;
    }
    msg(D_HANDSHAKE_VERBOSE, "BIO write %s %d bytes", desc, i);
    return 1;
}

int bio_read(BIO *bio, buffer *buf, int maxlen, const char *desc)
{
    ASSERT(maxlen >= 0);
    // Only an empty buffer is filled; unread bytes from an earlier call would otherwise be
    // overwritten.
    if (buf->len)
        return 0;
    // The smaller of free space and maxlen wins: with 2048 bytes free and a maxlen of 1250, at
    // most 1250 are read and the rest stays in the BIO for the next call.
    int len = buf_forward_capacity(buf);
    if (maxlen < len)
        len = maxlen;
    const int i = BIO_read(bio, buf_bptr(buf), len);
    if (i < 0 && !BIO_should_retry(bio))
    {
        msg(D_TLS_ERRORS | MC_CRYPTO_ERRORS, "TLS_ERROR: BIO read %s error", desc);
        buf->len = 0;
        ERR_clear_error();
        return -1;
    }
    // An empty memory BIO answers -1 with the retry flag set, so having nothing to read yet
    // arrives here as 0 and not as an error.
    if (i <= 0)
    {
        buf->len = 0;
        return 0;
    }
    buf->len = i;
    msg(D_HANDSHAKE_VERBOSE, "BIO read %s %d bytes", desc, i);
    return 1;
}

// Written bytes may be secrets: they are wiped once the endpoint has them.
int write_and_wipe(BIO *bio, buffer *buf, const char *desc)
{
    const int ret = bio_write(bio, buf_bptr(buf), buf_len(buf), desc);
    // On 0 or -1 the buffer keeps its bytes and length, so after a 0 the caller can pass it in
    // again unchanged.
    if (ret == 1)
    {
        memset(buf_bptr(buf), 0, static_cast<size_t>(buf->len));
        buf->len = 0;
    }
    return ret;
}

} // namespace

int key_state_write_plaintext(key_state_ssl *conn, buffer *buf)
{
    ASSERT(conn);
    return write_and_wipe(conn->ssl_bio, buf, "tls_write_plaintext");
}

int key_state_write_plaintext_const(key_state_ssl *conn, const uint8_t *data, int len)
{
    ASSERT(conn);
    return bio_write(conn->ssl_bio, data, len, "tls_write_plaintext_const");
}

int key_state_read_ciphertext(key_state_ssl *conn, buffer *buf, int maxlen)
{
    ASSERT(conn);
    return bio_read(conn->ct_out, buf, maxlen, "tls_read_ciphertext");
}

int key_state_write_ciphertext(key_state_ssl *conn, buffer *buf)
{
    ASSERT(conn);
    return write_and_wipe(conn->ct_in, buf, "tls_write_ciphertext");
}

int key_state_read_plaintext(key_state_ssl *conn, buffer *buf, int maxlen)
{
    ASSERT(conn);
    return bio_read(conn->ssl_bio, buf, maxlen, "tls_read_plaintext");
}

// ---- loaders

namespace {

// Both the tag and the text are required. If the text is null, the tag is treated as an ordinary
// file name.
bool is_inline(const char *file, const char *inline_text)
{
    return file && inline_text && !strcmp(file, INLINE_FILE_TAG);
}

// The inline text when the name says so, else the named file.
BIO *open_text(const char *file, const char *inline_text)
{
    if (is_inline(file, inline_text))
        return BIO_new_mem_buf(inline_text, -1);
    return file ? BIO_new_file(file, "r") : nullptr;
}

// The end of a PEM text is no error; anything else is.
bool pem_text_ended()
{
    // The PEM reader reports running out of blocks as an error, so the reason code is what tells
    // the normal end from a damaged block. Clearing it keeps later looks at the queue from finding
    // it.
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)
    {
        ERR_clear_error();
        return true;
    }
    return false;
}

// OpenSSL 3 reports a wrong passphrase from its provider or from EVP.
bool bad_decrypt(unsigned long err)
{
    const int lib = ERR_GET_LIB(err);
    return (ERR_GET_REASON(err) == EVP_R_BAD_DECRYPT && (lib == ERR_LIB_EVP || lib == ERR_LIB_PROV))
           || (ERR_GET_REASON(err) == PEM_R_BAD_DECRYPT && lib == ERR_LIB_PEM);
}

// Empties the error queue; true when a wrong passphrase is among its errors.
bool take_bad_decrypt()
{
    bool found = false;
    // The loop runs on after a match, since stopping early would leave errors queued for the next
    // caller.
    for (unsigned long err; (err = ERR_get_error()) != 0;)
        found = found || bad_decrypt(err);
    return found;
}

int name_cmp(const X509_NAME *const *a, const X509_NAME *const *b) { return X509_NAME_cmp(*a, *b); }

// Appends the remaining certificates in the BIO to the chain sent to the peer. None at all is
// accepted. A certificate that was added belongs to the context and is not freed here.
void add_extra_chain_certs(SSL_CTX *ctx, BIO *bio)
{
    for (;;)
    {
        X509 *cert = PEM_read_bio_X509(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                       SSL_CTX_get_default_passwd_cb_userdata(ctx));
        if (!cert)
        {
            if (!pem_text_ended())
                msg(M_FATAL_TLS, "Error reading extra certificate");
            return;
        }
        if (SSL_CTX_add_extra_chain_cert(ctx, cert) != 1)
            msg(M_FATAL_TLS, "Error adding extra certificate");
    }
}

} // namespace

void tls_ctx_load_dh_params(tls_ctx *ctx, const char *dh_file, const char *dh_inline)
{
    ASSERT(ctx && ctx->ctx);
    BIO *bio = open_text(dh_file, dh_inline);
    if (!bio)
    {
        if (is_inline(dh_file, dh_inline))
            msg(M_FATAL_TLS, "Cannot open memory BIO for inline DH parameters");
        msg(M_FATAL_TLS, "Cannot open %s for DH parameters", np(dh_file));
    }
    EVP_PKEY *dh = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    // The base type must be plain DH, so a PEM block with parameters of another kind is refused
    // even though it parsed.
    if (!dh || EVP_PKEY_get_base_id(dh) != EVP_PKEY_DH)
        msg(M_FATAL_TLS, "Cannot load DH parameters from %s", np(dh_file));
    // Taken before the next call, which hands the parameters over to the context; they are not
    // freed here.
    const int bits = EVP_PKEY_get_bits(dh);
    if (!SSL_CTX_set0_tmp_dh_pkey(ctx->ctx, dh))
        msg(M_FATAL_TLS, "SSL_CTX_set_tmp_dh");
    msg(D_TLS_DEBUG_LOW, "Diffie-Hellman initialized with %d bit key", bits);
}

void tls_ctx_load_cert_file(tls_ctx *ctx, const char *cert_file, const char *cert_inline)
{
    ASSERT(ctx && ctx->ctx);
    BIO *bio = open_text(cert_file, cert_inline);
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx->ctx),
                                         SSL_CTX_get_default_passwd_cb_userdata(ctx->ctx))
                     : nullptr;
    // This reads the first certificate in the text, which has to be the daemon's own. The BIO then
    // stands just behind it, and add_extra_chain_certs goes on from there with the intermediates.
    if (!cert || SSL_CTX_use_certificate(ctx->ctx, cert) != 1)
    {
        if (is_inline(cert_file, cert_inline))
            msg(M_FATAL_TLS, "Cannot load inline certificate file");
        msg(M_FATAL_TLS, "Cannot load certificate file %s", np(cert_file));
    }
    // The context holds its own reference, so this one is dropped.
    X509_free(cert);
    add_extra_chain_certs(ctx->ctx, bio);
    BIO_free(bio);
}

void tls_ctx_load_extra_certs(tls_ctx *ctx, const char *extra_certs_file, const char *extra_certs_inline)
{
    ASSERT(ctx && ctx->ctx);
    BIO *bio = open_text(extra_certs_file, extra_certs_inline);
    if (!bio)
        msg(M_FATAL_TLS, "Cannot load extra-certs file: %s", np(extra_certs_file));
    add_extra_chain_certs(ctx->ctx, bio);
    BIO_free(bio);
}

// Returns 0 on success and 1 when the key could not be opened, decrypted or used; a key that does
// not belong to the certificate is fatal. The certificate must already be loaded, as the final
// check fails without one.
int tls_ctx_load_priv_file(tls_ctx *ctx, const char *priv_key_file, const char *priv_key_inline)
{
    ASSERT(ctx && ctx->ctx);
    BIO *bio = open_text(priv_key_file, priv_key_inline);
    if (!bio)
        return 1;
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx->ctx),
                                             SSL_CTX_get_default_passwd_cb_userdata(ctx->ctx));
    BIO_free(bio);
    if (!pkey)
    {
        // A wrong passphrase fails here under OpenSSL 3, so the management
        // client hears of it here, as it does for a PKCS#12 bundle.
        if (take_bad_decrypt() && management)
            management_auth_failure(management, "Private Key", nullptr);
        return 1;
    }
    const int used = SSL_CTX_use_PrivateKey(ctx->ctx, pkey);
    EVP_PKEY_free(pkey);
    // OpenSSL 3 already refuses a key of another certificate here; that is
    // the mismatch below, not a passphrase problem.
    const unsigned long err = ERR_peek_last_error();
    if (used != 1 && ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH)
        msg(M_FATAL_TLS, "Private key does not match the certificate");
    if (used != 1)
    {
        if (management && bad_decrypt(err))
            management_auth_failure(management, "Private Key", nullptr);
        msg(MC_WARN | MC_CRYPTO_ERRORS, "Cannot load private key file %s", np(priv_key_file));
        return 1;
    }
    if (!is_inline(priv_key_file, priv_key_inline))
        warn_if_group_others_accessible(priv_key_file);
    if (!SSL_CTX_check_private_key(ctx->ctx))
        msg(M_FATAL_TLS, "Private key does not match the certificate");
    return 0;
}

void tls_ctx_load_ca(tls_ctx *ctx, const char *ca_file, const char *ca_inline, const char *ca_path, bool tls_server)
{
    ASSERT(ctx && ctx->ctx);
    X509_STORE *store = SSL_CTX_get_cert_store(ctx->ctx);
    if (!store)
        msg(M_FATAL_TLS, "Cannot get certificate store (SSL_CTX_get_cert_store)");
    // In server mode the subject names are also collected, to be sent to clients as the list of
    // accepted CAs.
    if (ca_file)
    {
        STACK_OF(X509_NAME) *names = tls_server ? sk_X509_NAME_new(name_cmp) : nullptr;
        BIO *bio = open_text(ca_file, ca_inline);
        STACK_OF(X509_INFO) *info = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        int added = 0;
        int prev = 0;
        // If the file could not be read, info is null and its count is -1, so the loop is skipped
        // and the test for no entries below reports the failure.
        for (int i = 0; i < sk_X509_INFO_num(info); ++i)
        {
            // One item can carry a certificate, a CRL or both. An item without a certificate is
            // skipped in client mode but fatal in server mode.
            X509_INFO *item = sk_X509_INFO_value(info, i);
            if (item->crl)
                X509_STORE_add_crl(store, item->crl);
            if (tls_server && !item->x509)
                msg(M_FATAL_TLS, "X509 name was missing in TLS mode");
            if (!item->x509)
                continue;
            X509_STORE_add_cert(store, item->x509);
            ++added;
            if (!tls_server)
                continue;
            X509_NAME *name = X509_get_subject_name(item->x509);
            if (name && sk_X509_NAME_find(names, name) < 0)
                sk_X509_NAME_push(names, X509_NAME_dup(name));
            // A new subject name must lengthen the list by one. For the subjects A, A, B the
            // counts are 1, 1, 2: the second entry draws the warning, and the closing comparison
            // of 2 names with 3 certificates is fatal.
            const int count = sk_X509_NAME_num(names);
            if (count != prev + 1)
                msg(MC_WARN, "Cannot load CA certificate file %s (entry %d did not validate)", np(ca_file), added);
            prev = count;
        }
        sk_X509_INFO_pop_free(info, X509_INFO_free);
        ERR_clear_error();
        // The context becomes the owner of the name list; the pointer stays valid for the count
        // below.
        if (tls_server)
            SSL_CTX_set_client_CA_list(ctx->ctx, names);
        if (!added)
            msg(M_FATAL_TLS, "Cannot load CA certificate file %s (no entries were read)", np(ca_file));
        if (tls_server && sk_X509_NAME_num(names) != added)
            msg(M_FATAL_TLS, "Cannot load CA certificate file %s (only %d of %d entries were valid X509 names)",
                np(ca_file), sk_X509_NAME_num(names), added);
    }
    if (ca_path)
    {
        X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        if (lookup && X509_LOOKUP_add_dir(lookup, ca_path, X509_FILETYPE_PEM))
            msg(MC_WARN, "WARNING: experimental option --capath %s", ca_path);
        else
            msg(M_FATAL_TLS, "Cannot add lookup at --capath %s", ca_path);
        // With both flags set, a CRL is looked for at every level of the chain, and a certificate
        // whose CRL cannot be found fails verification.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
}

// Logs version and cipher, plus the peer's key size for RSA and DSA. For other key types, or
// without a peer certificate, the second part stays empty.
void print_details(const key_state_ssl *conn, const char *prefix)
{
    char s1[256];
    char s2[256] = "";
    const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->ssl);
    snprintf(s1, sizeof(s1), "%s %s, cipher %s %s", prefix, SSL_get_version(conn->ssl), SSL_CIPHER_get_version(cipher),
             SSL_CIPHER_get_name(cipher));
    if (X509 *cert = SSL_get1_peer_certificate(conn->ssl))
    {
        EVP_PKEY *pkey = X509_get0_pubkey(cert);
        const int id = pkey ? EVP_PKEY_get_base_id(pkey) : EVP_PKEY_NONE;
        if (id == EVP_PKEY_RSA)
            snprintf(s2, sizeof(s2), ", %d bit RSA", EVP_PKEY_get_bits(pkey));
        else if (id == EVP_PKEY_DSA)
            snprintf(s2, sizeof(s2), ", %d bit DSA", EVP_PKEY_get_bits(pkey));
        X509_free(cert);
    }
    msg(D_HANDSHAKE_DETAILS, "%s%s", s1, s2);
}

// ---- PKCS#12 bundles

namespace {

PKCS12 *read_pkcs12(const char *pkcs12_file, const char *pkcs12_inline)
{
    PKCS12 *p12 = nullptr;
    // Inline bundles are base64 text, so a decoding filter is stacked on the memory BIO; files are
    // read as raw DER.
    if (is_inline(pkcs12_file, pkcs12_inline))
    {
        BIO *b64 = BIO_new(BIO_f_base64());
        BIO *mem = BIO_new_mem_buf(pkcs12_inline, -1);
        if (b64 && mem)
            p12 = d2i_PKCS12_bio(BIO_push(b64, mem), nullptr);
        // Once stacked, freeing from the filter releases both. If the filter could not be created,
        // the memory BIO is freed alone.
        BIO_free_all(b64 ? b64 : mem);
        if (!p12)
            msg(M_FATAL_TLS, "Error reading inline PKCS#12 file");
        return p12;
    }
    FILE *fp = fopen(pkcs12_file, "rb");
    if (!fp)
        msg(M_FATAL_TLS, "Error opening file %s", pkcs12_file);
    p12 = d2i_PKCS12_fp(fp, nullptr);
    fclose(fp);
    if (!p12)
        msg(M_FATAL_TLS, "Error reading PKCS#12 file %s", pkcs12_file);
    return p12;
}

// The empty password first, then the passphrase.
bool parse_pkcs12(PKCS12 *p12, EVP_PKEY **pkey, X509 **cert, STACK_OF(X509) **ca)
{
    if (PKCS12_parse(p12, "", pkey, cert, ca))
        return true;
    char password[256];
    pem_password_callback(password, sizeof(password), 0, nullptr);
    *ca = nullptr;
    const bool ok = PKCS12_parse(p12, password, pkey, cert, ca);
    // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(password, sizeof(password));
    return ok;
}

} // namespace

// Returns 1 if the bundle cannot be parsed, with the management client told when the integrity
// check failed, and 0 once everything is installed. load_ca_file decides whether the bundle's
// extra certificates become trusted CAs or are merely sent along as chain.
int tls_ctx_load_pkcs12(tls_ctx *ctx, const char *pkcs12_file, const char *pkcs12_inline, bool load_ca_file)
{
    ASSERT(ctx && ctx->ctx);
    PKCS12 *p12 = read_pkcs12(pkcs12_file, pkcs12_inline);
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    if (!parse_pkcs12(p12, &pkey, &cert, &ca))
    {
        const unsigned long err = ERR_peek_last_error();
        if (management && ERR_GET_REASON(err) == PKCS12_R_MAC_VERIFY_FAILURE)
            management_auth_failure(management, "Private Key", nullptr);
        PKCS12_free(p12);
        return 1;
    }
    PKCS12_free(p12);
    if (!SSL_CTX_use_certificate(ctx->ctx, cert))
        msg(M_FATAL_TLS, "Cannot use certificate");
    if (!SSL_CTX_use_PrivateKey(ctx->ctx, pkey))
        msg(M_FATAL_TLS, "Cannot use private key");
    if (!is_inline(pkcs12_file, pkcs12_inline))
        warn_if_group_others_accessible(pkcs12_file);
    if (!SSL_CTX_check_private_key(ctx->ctx))
        msg(M_FATAL_TLS, "Private key does not match the certificate");
    for (int i = 0; i < sk_X509_num(ca); ++i)
    {
        X509 *c = sk_X509_value(ca, i);
        if (load_ca_file)
        {
            // The store and the client CA list do not take over the stack's reference, so these
            // certificates stay in the stack and are freed with it.
            if (!X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), c))
                msg(M_FATAL_TLS, "Cannot add certificate to certificate chain (X509_STORE_add_cert)");
            if (!SSL_CTX_add_client_CA(ctx->ctx, c))
                msg(M_FATAL_TLS, "Cannot add certificate to client CA list (SSL_CTX_add_client_CA)");
        }
        else
        {
            // The context takes the reference the stack gives up.
            if (!SSL_CTX_add_extra_chain_cert(ctx->ctx, c))
                msg(M_FATAL_TLS, "Cannot add extra certificate to chain (SSL_CTX_add_extra_chain_cert)");
            sk_X509_set(ca, i, nullptr);
        }
    }
    // Entries handed to the context were set to null above and are passed over, so only the
    // certificates still owned here are freed.
    sk_X509_pop_free(ca, X509_free);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return 0;
}

// ---- a private key held by the management client
//
// RSA_METHOD is deprecated in OpenSSL 3.0 but still carries a key whose
// signatures come from elsewhere; its warnings are silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Signs with PKCS#1 v1.5 padding only, through the management client.
int rsa_priv_enc(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding)
{
    // Other paddings reach an RSA method already applied and marked as no padding, so they are
    // turned away here.
    if (padding != RSA_PKCS1_PADDING)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        return -1;
    }
    char *in_b64 = nullptr;
    if (quorvel_base64_encode(from, flen, &in_b64) <= 0)
        return -1;
    char *out_b64 = management_query_rsa_sig(management, in_b64);
    free(in_b64);
    int len = -1;
    if (out_b64)
    {
        const int size = RSA_size(rsa);
        // A signature is exactly as long as the modulus. For a 2048-bit key that is 256 bytes, or
        // 344 base64 characters; any other decoded length gives -1, and OpenSSL sees a failed
        // signature.
        if (quorvel_base64_decode(out_b64, to, size) == size)
            len = size;
        free(out_b64);
    }
    return len;
}

// Fills the slots for operations this key does not offer; reaching one stops at the assertion.
int rsa_not_used(int, const unsigned char *, unsigned char *, RSA *, int)
{
    ASSERT(false);
    return -1;
}

// Runs when the RSA object is freed, so the method allocated in external_key_of lives exactly as
// long as its key.
int rsa_finish(RSA *rsa)
{
    RSA_meth_free(const_cast<RSA_METHOD *>(RSA_get_method(rsa)));
    return 1;
}

// The certificate's public key with the signing method above, or null.
EVP_PKEY *external_key_of(X509 *cert)
{
    const RSA *pub = EVP_PKEY_get0_RSA(X509_get0_pubkey(cert));
    if (!pub)
        return nullptr;
    RSA_METHOD *meth = RSA_meth_new("Quorvel external private key RSA Method", RSA_METHOD_FLAG_NO_CHECK);
    RSA *rsa = RSA_new();
    EVP_PKEY *pkey = EVP_PKEY_new();
    if (!meth || !rsa || !pkey)
    {
        // The method is not attached to the RSA object yet, so rsa_finish will not release it and
        // it is freed by hand. The free functions accept null for whichever allocation failed.
        RSA_meth_free(meth);
        RSA_free(rsa);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    RSA_meth_set_pub_enc(meth, rsa_not_used);
    RSA_meth_set_pub_dec(meth, rsa_not_used);
    RSA_meth_set_priv_dec(meth, rsa_not_used);
    RSA_meth_set_priv_enc(meth, rsa_priv_enc);
    RSA_meth_set_finish(meth, rsa_finish);
    // The numbers are duplicated because RSA_set0_key takes ownership while the certificate keeps
    // its own. Since they equal the certificate's, the key passes OpenSSL's comparison with it;
    // the private exponent stays null.
    RSA_set0_key(rsa, BN_dup(RSA_get0_n(pub)), BN_dup(RSA_get0_e(pub)), nullptr);
    RSA_set_flags(rsa, RSA_FLAG_EXT_PKEY);
    RSA_set_method(rsa, meth);
    // From here the EVP_PKEY owns the RSA object and, through rsa_finish, the method.
    EVP_PKEY_assign_RSA(pkey, rsa);
    return pkey;
}

} // namespace

// Success is 1 here, unlike the 0 of tls_ctx_load_priv_file and tls_ctx_load_pkcs12; failures are
// fatal. The certificate is loaded first because its public key is what the external key is built
// from.
int tls_ctx_use_external_private_key(tls_ctx *ctx, const char *cert_file, const char *cert_inline)
{
    ASSERT(ctx && ctx->ctx);
    tls_ctx_load_cert_file(ctx, cert_file, cert_inline);
    X509 *cert = SSL_CTX_get0_certificate(ctx->ctx);
    ASSERT(cert);
    EVP_PKEY *pkey = external_key_of(cert);
    // OpenSSL 3 would pick RSA-PSS, which the management client cannot make.
    if (!pkey || !SSL_CTX_use_PrivateKey(ctx->ctx, pkey)
        || !SSL_CTX_set1_sigalgs_list(ctx->ctx, "RSA+SHA512:RSA+SHA384:RSA+SHA256:RSA+SHA224:RSA+SHA1"))
        msg(M_FATAL_TLS, "Cannot enable SSL external private key capability");
    EVP_PKEY_free(pkey);
    return 1;
}

#pragma GCC diagnostic pop
