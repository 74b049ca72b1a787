#include "channel/ssl_openssl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "channel/ssl.hpp"
#include "foundation/error.hpp"

namespace {

constexpr unsigned int M_FATAL_TLS = MC_FATAL | MC_CRYPTO_ERRORS;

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

void key_state_ssl_init(key_state_ssl *conn, const tls_ctx *ctx, bool is_server, tls_session *session)
{
    (void)session;
    *conn = key_state_ssl{};
    if (!tls_ctx_initialised(ctx))
        return;
    conn->ssl = SSL_new(ctx->ctx);
    if (!conn->ssl)
        msg(M_FATAL_TLS, "SSL_new failed");
    conn->ssl_bio = new_bio(BIO_f_ssl(), "ssl_bio");
    conn->ct_in = new_bio(BIO_s_mem(), "ct_in");
    conn->ct_out = new_bio(BIO_s_mem(), "ct_out");
    if (is_server)
        SSL_set_accept_state(conn->ssl);
    else
        SSL_set_connect_state(conn->ssl);
    // The connection owns both memory endpoints from here on.
    SSL_set_bio(conn->ssl, conn->ct_in, conn->ct_out);
    BIO_set_ssl(conn->ssl_bio, conn->ssl, BIO_NOCLOSE);
}

void key_state_ssl_free(key_state_ssl *conn)
{
    if (!conn->ssl)
        return;
    BIO_free_all(conn->ssl_bio);
    SSL_free(conn->ssl);
    *conn = key_state_ssl{};
}
