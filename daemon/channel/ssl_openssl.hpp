// The TLS back end over OpenSSL: the library context shared by an instance's
// key states and each key state's connection on memory endpoints, so the
// daemon carries the TLS records itself. No other module calls libssl.
#pragma once

#include <cstdint>

struct buffer;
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

// The library's ex-data slot where every connection keeps its tls_session.
extern int mydata_index;

void tls_init_lib();
void tls_free_lib();

// Highest TLS version code the back end offers (3 = TLS 1.2: the daemon's
// peers speak no later version).
int tls_version_max();

void tls_clear_error();

inline bool tls_ctx_initialised(const tls_ctx *ctx) { return ctx->ctx != nullptr; }

// New contexts end the process when the library refuses them.
void tls_ctx_server_new(tls_ctx *ctx, unsigned int ssl_flags);
void tls_ctx_client_new(tls_ctx *ctx, unsigned int ssl_flags);
void tls_ctx_free(tls_ctx *ctx);
void tls_ctx_set_options(tls_ctx *ctx, unsigned int ssl_flags);
// Installs a ':'-separated list of library or IANA suite names.
void tls_ctx_restrict_ciphers(tls_ctx *ctx, const char *ciphers);

// The negotiated version and cipher, and the peer's key size, at verbosity 2.
void print_details(const key_state_ssl *conn, const char *prefix);

// The suites a context offers, by IANA name, on standard output.
void show_available_tls_ciphers(const char *tls_ciphers);
const char *get_ssl_library_version();

// Without an initialised context the connection stays empty: the session
// records then live and move without TLS, as their unit tests drive them.
void key_state_ssl_init(key_state_ssl *conn, const tls_ctx *ctx, bool is_server, tls_session *session);
void key_state_ssl_free(key_state_ssl *conn);
// Where the verify callback finds the session, after the record moved.
void key_state_ssl_set_session(key_state_ssl *conn, tls_session *session);

// The five pumps: 1 done, 0 nothing done (try again later), -1 error.
// Writes wipe the buffer once the bytes are taken; reads fill only an
// empty buffer.
int key_state_write_plaintext(key_state_ssl *conn, buffer *buf);
int key_state_write_plaintext_const(key_state_ssl *conn, const uint8_t *data, int len);
int key_state_read_ciphertext(key_state_ssl *conn, buffer *buf, int maxlen);
int key_state_write_ciphertext(key_state_ssl *conn, buffer *buf);
int key_state_read_plaintext(key_state_ssl *conn, buffer *buf, int maxlen);

// Loaders: a file, or the inline text when the name is "[[INLINE]]".
// Configuration errors end the process; a private key that cannot be read
// (a wrong passphrase among them) gives 1.
void tls_ctx_load_dh_params(tls_ctx *ctx, const char *dh_file, const char *dh_inline);
void tls_ctx_load_cert_file(tls_ctx *ctx, const char *cert_file, const char *cert_inline);
void tls_ctx_load_extra_certs(tls_ctx *ctx, const char *extra_certs_file, const char *extra_certs_inline);
int tls_ctx_load_priv_file(tls_ctx *ctx, const char *priv_key_file, const char *priv_key_inline);
// 1 when the bundle cannot be decrypted; with load_ca its CA certificates
// become trusted, else they join the chain sent to the peer.
int tls_ctx_load_pkcs12(tls_ctx *ctx, const char *pkcs12_file, const char *pkcs12_inline, bool load_ca_file);
// The certificate with a private key whose signatures the management
// client makes; 1 on success.
int tls_ctx_use_external_private_key(tls_ctx *ctx, const char *cert_file, const char *cert_inline);
void tls_ctx_load_ca(tls_ctx *ctx, const char *ca_file, const char *ca_inline, const char *ca_path, bool tls_server);
