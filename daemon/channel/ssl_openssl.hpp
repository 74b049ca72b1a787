// The TLS back end over OpenSSL: the library context shared by an instance's
// key states and each key state's connection on memory endpoints, so the
// daemon carries the TLS records itself. No other module calls libssl.
#pragma once

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;
struct tls_session;

// Null while not initialised.
struct tls_ctx
{
    ssl_ctx_st *ctx;
};

struct key_state_ssl
{
    ssl_st *ssl;
    bio_st *ssl_bio; // plaintext in and out
    bio_st *ct_in;   // received TLS records go in here
    bio_st *ct_out;  // TLS records to send come out here
};

// Highest TLS version code the back end offers (3 = TLS 1.2: the daemon's
// peers speak no later version).
int tls_version_max();

void tls_clear_error();

inline bool tls_ctx_initialised(const tls_ctx *ctx) { return ctx->ctx != nullptr; }

// Without an initialised context the connection stays empty: the session
// records then live and move without TLS, as their unit tests drive them.
void key_state_ssl_init(key_state_ssl *conn, const tls_ctx *ctx, bool is_server, tls_session *session);
void key_state_ssl_free(key_state_ssl *conn);
