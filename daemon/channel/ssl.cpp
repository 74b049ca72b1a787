#include "channel/ssl.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "channel/mtu.hpp"
#include "channel/ssl_openssl.hpp"
#include "channel/ssl_verify.hpp"
#include "config/options.hpp"
#include "foundation/console.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/otime.hpp"

user_pass passbuf;
user_pass auth_user_pass;

// ---- TLS library, frames and cipher names

const tls_cipher_name_pair tls_cipher_name_translation_table[] = {
    {"ADH-SEED-SHA", "TLS-DH-anon-WITH-SEED-CBC-SHA"},
    {"AES128-GCM-SHA256", "TLS-RSA-WITH-AES-128-GCM-SHA256"},
    {"AES128-SHA256", "TLS-RSA-WITH-AES-128-CBC-SHA256"},
    {"AES128-SHA", "TLS-RSA-WITH-AES-128-CBC-SHA"},
    {"AES256-GCM-SHA384", "TLS-RSA-WITH-AES-256-GCM-SHA384"},
    {"AES256-SHA256", "TLS-RSA-WITH-AES-256-CBC-SHA256"},
    {"AES256-SHA", "TLS-RSA-WITH-AES-256-CBC-SHA"},
    {"CAMELLIA128-SHA256", "TLS-RSA-WITH-CAMELLIA-128-CBC-SHA256"},
    {"CAMELLIA128-SHA", "TLS-RSA-WITH-CAMELLIA-128-CBC-SHA"},
    {"CAMELLIA256-SHA256", "TLS-RSA-WITH-CAMELLIA-256-CBC-SHA256"},
    {"CAMELLIA256-SHA", "TLS-RSA-WITH-CAMELLIA-256-CBC-SHA"},
    {"DES-CBC3-SHA", "TLS-RSA-WITH-3DES-EDE-CBC-SHA"},
    {"DES-CBC-SHA", "TLS-RSA-WITH-DES-CBC-SHA"},
    {"DH-DSS-SEED-SHA", "TLS-DH-DSS-WITH-SEED-CBC-SHA"},
    {"DHE-DSS-AES128-GCM-SHA256", "TLS-DHE-DSS-WITH-AES-128-GCM-SHA256"},
    {"DHE-DSS-AES128-SHA256", "TLS-DHE-DSS-WITH-AES-128-CBC-SHA256"},
    {"DHE-DSS-AES128-SHA", "TLS-DHE-DSS-WITH-AES-128-CBC-SHA"},
    {"DHE-DSS-AES256-GCM-SHA384", "TLS-DHE-DSS-WITH-AES-256-GCM-SHA384"},
    {"DHE-DSS-AES256-SHA256", "TLS-DHE-DSS-WITH-AES-256-CBC-SHA256"},
    {"DHE-DSS-AES256-SHA", "TLS-DHE-DSS-WITH-AES-256-CBC-SHA"},
    {"DHE-DSS-CAMELLIA128-SHA256", "TLS-DHE-DSS-WITH-CAMELLIA-128-CBC-SHA256"},
    {"DHE-DSS-CAMELLIA128-SHA", "TLS-DHE-DSS-WITH-CAMELLIA-128-CBC-SHA"},
    {"DHE-DSS-CAMELLIA256-SHA256", "TLS-DHE-DSS-WITH-CAMELLIA-256-CBC-SHA256"},
    {"DHE-DSS-CAMELLIA256-SHA", "TLS-DHE-DSS-WITH-CAMELLIA-256-CBC-SHA"},
    {"DHE-DSS-SEED-SHA", "TLS-DHE-DSS-WITH-SEED-CBC-SHA"},
    {"DHE-RSA-AES128-GCM-SHA256", "TLS-DHE-RSA-WITH-AES-128-GCM-SHA256"},
    {"DHE-RSA-AES128-SHA256", "TLS-DHE-RSA-WITH-AES-128-CBC-SHA256"},
    {"DHE-RSA-AES128-SHA", "TLS-DHE-RSA-WITH-AES-128-CBC-SHA"},
    {"DHE-RSA-AES256-GCM-SHA384", "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384"},
    {"DHE-RSA-AES256-SHA256", "TLS-DHE-RSA-WITH-AES-256-CBC-SHA256"},
    {"DHE-RSA-AES256-SHA", "TLS-DHE-RSA-WITH-AES-256-CBC-SHA"},
    {"DHE-RSA-CAMELLIA128-SHA256", "TLS-DHE-RSA-WITH-CAMELLIA-128-CBC-SHA256"},
    {"DHE-RSA-CAMELLIA128-SHA", "TLS-DHE-RSA-WITH-CAMELLIA-128-CBC-SHA"},
    {"DHE-RSA-CAMELLIA256-SHA256", "TLS-DHE-RSA-WITH-CAMELLIA-256-CBC-SHA256"},
    {"DHE-RSA-CAMELLIA256-SHA", "TLS-DHE-RSA-WITH-CAMELLIA-256-CBC-SHA"},
    {"DHE-RSA-SEED-SHA", "TLS-DHE-RSA-WITH-SEED-CBC-SHA"},
    {"DH-RSA-SEED-SHA", "TLS-DH-RSA-WITH-SEED-CBC-SHA"},
    {"ECDH-ECDSA-AES128-GCM-SHA256", "TLS-ECDH-ECDSA-WITH-AES-128-GCM-SHA256"},
    {"ECDH-ECDSA-AES128-SHA256", "TLS-ECDH-ECDSA-WITH-AES-128-CBC-SHA256"},
    {"ECDH-ECDSA-AES128-SHA", "TLS-ECDH-ECDSA-WITH-AES-128-CBC-SHA"},
    {"ECDH-ECDSA-AES256-GCM-SHA384", "TLS-ECDH-ECDSA-WITH-AES-256-GCM-SHA384"},
    {"ECDH-ECDSA-AES256-SHA256", "TLS-ECDH-ECDSA-WITH-AES-256-CBC-SHA256"},
    {"ECDH-ECDSA-AES256-SHA384", "TLS-ECDH-ECDSA-WITH-AES-256-CBC-SHA384"},
    {"ECDH-ECDSA-AES256-SHA", "TLS-ECDH-ECDSA-WITH-AES-256-CBC-SHA"},
    {"ECDH-ECDSA-CAMELLIA128-SHA256", "TLS-ECDH-ECDSA-WITH-CAMELLIA-128-CBC-SHA256"},
    {"ECDH-ECDSA-CAMELLIA128-SHA", "TLS-ECDH-ECDSA-WITH-CAMELLIA-128-CBC-SHA"},
    {"ECDH-ECDSA-CAMELLIA256-SHA256", "TLS-ECDH-ECDSA-WITH-CAMELLIA-256-CBC-SHA256"},
    {"ECDH-ECDSA-CAMELLIA256-SHA", "TLS-ECDH-ECDSA-WITH-CAMELLIA-256-CBC-SHA"},
    {"ECDH-ECDSA-DES-CBC3-SHA", "TLS-ECDH-ECDSA-WITH-3DES-EDE-CBC-SHA"},
    {"ECDH-ECDSA-DES-CBC-SHA", "TLS-ECDH-ECDSA-WITH-DES-CBC-SHA"},
    {"ECDH-ECDSA-RC4-SHA", "TLS-ECDH-ECDSA-WITH-RC4-128-SHA"},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"},
    {"ECDHE-ECDSA-AES128-SHA256", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256"},
    {"ECDHE-ECDSA-AES128-SHA384", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA384"},
    {"ECDHE-ECDSA-AES128-SHA", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA"},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"},
    {"ECDHE-ECDSA-AES256-SHA256", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA256"},
    {"ECDHE-ECDSA-AES256-SHA384", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA384"},
    {"ECDHE-ECDSA-AES256-SHA", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA"},
    {"ECDHE-ECDSA-CAMELLIA128-SHA256", "TLS-ECDHE-ECDSA-WITH-CAMELLIA-128-CBC-SHA256"},
    {"ECDHE-ECDSA-CAMELLIA128-SHA", "TLS-ECDHE-ECDSA-WITH-CAMELLIA-128-CBC-SHA"},
    {"ECDHE-ECDSA-CAMELLIA256-SHA256", "TLS-ECDHE-ECDSA-WITH-CAMELLIA-256-CBC-SHA256"},
    {"ECDHE-ECDSA-CAMELLIA256-SHA", "TLS-ECDHE-ECDSA-WITH-CAMELLIA-256-CBC-SHA"},
    {"ECDHE-ECDSA-DES-CBC3-SHA", "TLS-ECDHE-ECDSA-WITH-3DES-EDE-CBC-SHA"},
    {"ECDHE-ECDSA-DES-CBC-SHA", "TLS-ECDHE-ECDSA-WITH-DES-CBC-SHA"},
    {"ECDHE-ECDSA-RC4-SHA", "TLS-ECDHE-ECDSA-WITH-RC4-128-SHA"},
    {"ECDHE-RSA-AES128-GCM-SHA256", "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256"},
    {"ECDHE-RSA-AES128-SHA256", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256"},
    {"ECDHE-RSA-AES128-SHA384", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA384"},
    {"ECDHE-RSA-AES128-SHA", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA"},
    {"ECDHE-RSA-AES256-GCM-SHA384", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
    {"ECDHE-RSA-AES256-SHA256", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA256"},
    {"ECDHE-RSA-AES256-SHA384", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA384"},
    {"ECDHE-RSA-AES256-SHA", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA"},
    {"ECDHE-RSA-CAMELLIA128-SHA256", "TLS-ECDHE-RSA-WITH-CAMELLIA-128-CBC-SHA256"},
    {"ECDHE-RSA-CAMELLIA128-SHA", "TLS-ECDHE-RSA-WITH-CAMELLIA-128-CBC-SHA"},
    {"ECDHE-RSA-CAMELLIA256-SHA256", "TLS-ECDHE-RSA-WITH-CAMELLIA-256-CBC-SHA256"},
    {"ECDHE-RSA-CAMELLIA256-SHA", "TLS-ECDHE-RSA-WITH-CAMELLIA-256-CBC-SHA"},
    {"ECDHE-RSA-DES-CBC3-SHA", "TLS-ECDHE-RSA-WITH-3DES-EDE-CBC-SHA"},
    {"ECDHE-RSA-DES-CBC-SHA", "TLS-ECDHE-RSA-WITH-DES-CBC-SHA"},
    {"ECDHE-RSA-RC4-SHA", "TLS-ECDHE-RSA-WITH-RC4-128-SHA"},
    {"ECDH-RSA-AES128-GCM-SHA256", "TLS-ECDH-RSA-WITH-AES-128-GCM-SHA256"},
    {"ECDH-RSA-AES128-SHA256", "TLS-ECDH-RSA-WITH-AES-128-CBC-SHA256"},
    {"ECDH-RSA-AES128-SHA384", "TLS-ECDH-RSA-WITH-AES-128-CBC-SHA384"},
    {"ECDH-RSA-AES128-SHA", "TLS-ECDH-RSA-WITH-AES-128-CBC-SHA"},
    {"ECDH-RSA-AES256-GCM-SHA384", "TLS-ECDH-RSA-WITH-AES-256-GCM-SHA384"},
    {"ECDH-RSA-AES256-SHA256", "TLS-ECDH-RSA-WITH-AES-256-CBC-SHA256"},
    {"ECDH-RSA-AES256-SHA384", "TLS-ECDH-RSA-WITH-AES-256-CBC-SHA384"},
    {"ECDH-RSA-AES256-SHA", "TLS-ECDH-RSA-WITH-AES-256-CBC-SHA"},
    {"ECDH-RSA-CAMELLIA128-SHA256", "TLS-ECDH-RSA-WITH-CAMELLIA-128-CBC-SHA256"},
    {"ECDH-RSA-CAMELLIA128-SHA", "TLS-ECDH-RSA-WITH-CAMELLIA-128-CBC-SHA"},
    {"ECDH-RSA-CAMELLIA256-SHA256", "TLS-ECDH-RSA-WITH-CAMELLIA-256-CBC-SHA256"},
    {"ECDH-RSA-CAMELLIA256-SHA", "TLS-ECDH-RSA-WITH-CAMELLIA-256-CBC-SHA"},
    {"ECDH-RSA-DES-CBC3-SHA", "TLS-ECDH-RSA-WITH-3DES-EDE-CBC-SHA"},
    {"ECDH-RSA-DES-CBC-SHA", "TLS-ECDH-RSA-WITH-DES-CBC-SHA"},
    {"ECDH-RSA-RC4-SHA", "TLS-ECDH-RSA-WITH-RC4-128-SHA"},
    {"EDH-DSS-DES-CBC3-SHA", "TLS-DHE-DSS-WITH-3DES-EDE-CBC-SHA"},
    {"EDH-DSS-DES-CBC-SHA", "TLS-DHE-DSS-WITH-DES-CBC-SHA"},
    {"EDH-RSA-DES-CBC3-SHA", "TLS-DHE-RSA-WITH-3DES-EDE-CBC-SHA"},
    {"EDH-RSA-DES-CBC-SHA", "TLS-DHE-RSA-WITH-DES-CBC-SHA"},
    {"EXP-DES-CBC-SHA", "TLS-RSA-EXPORT-WITH-DES40-CBC-SHA"},
    {"EXP-EDH-DSS-DES-CBC-SHA", "TLS-DHE-DSS-EXPORT-WITH-DES40-CBC-SHA"},
    {"EXP-EDH-RSA-DES-CBC-SHA", "TLS-DHE-RSA-EXPORT-WITH-DES40-CBC-SHA"},
    {"EXP-RC2-CBC-MD5", "TLS-RSA-EXPORT-WITH-RC2-CBC-40-MD5"},
    {"EXP-RC4-MD5", "TLS-RSA-EXPORT-WITH-RC4-40-MD5"},
    {"NULL-MD5", "TLS-RSA-WITH-NULL-MD5"},
    {"NULL-SHA256", "TLS-RSA-WITH-NULL-SHA256"},
    {"NULL-SHA", "TLS-RSA-WITH-NULL-SHA"},
    {"PSK-3DES-EDE-CBC-SHA", "TLS-PSK-WITH-3DES-EDE-CBC-SHA"},
    {"PSK-AES128-CBC-SHA", "TLS-PSK-WITH-AES-128-CBC-SHA"},
    {"PSK-AES256-CBC-SHA", "TLS-PSK-WITH-AES-256-CBC-SHA"},
    {"PSK-RC4-SHA", "TLS-PSK-WITH-RC4-128-SHA"},
    {"RC4-MD5", "TLS-RSA-WITH-RC4-128-MD5"},
    {"RC4-SHA", "TLS-RSA-WITH-RC4-128-SHA"},
    {"SEED-SHA", "TLS-RSA-WITH-SEED-CBC-SHA"},
    {"SRP-DSS-3DES-EDE-CBC-SHA", "TLS-SRP-SHA-DSS-WITH-3DES-EDE-CBC-SHA"},
    {"SRP-DSS-AES-128-CBC-SHA", "TLS-SRP-SHA-DSS-WITH-AES-128-CBC-SHA"},
    {"SRP-DSS-AES-256-CBC-SHA", "TLS-SRP-SHA-DSS-WITH-AES-256-CBC-SHA"},
    {"SRP-RSA-3DES-EDE-CBC-SHA", "TLS-SRP-SHA-RSA-WITH-3DES-EDE-CBC-SHA"},
    {"SRP-RSA-AES-128-CBC-SHA", "TLS-SRP-SHA-RSA-WITH-AES-128-CBC-SHA"},
    {"SRP-RSA-AES-256-CBC-SHA", "TLS-SRP-SHA-RSA-WITH-AES-256-CBC-SHA"},
    {"DEFAULT", "DEFAULT"},
    {"ALL", "ALL"},
    {"HIGH", "HIGH"},
    {"MEDIUM", "MEDIUM"},
    {"LOW", "LOW"},
    {"ECDH", "ECDH"},
    {"ECDSA", "ECDSA"},
    {"EDH", "EDH"},
    {"EXP", "EXP"},
    {"RSA", "RSA"},
    {"SRP", "SRP"},
    {nullptr, nullptr},
};

static_assert(std::size(tls_cipher_name_translation_table) == 133);

void init_ssl_lib()
{
    tls_init_lib();
    crypto_init_lib();
}

void free_ssl_lib()
{
    crypto_uninit_lib();
    prng_uninit();
    tls_free_lib();
}

void tls_adjust_frame_parameters(frame *frame) { frame_add_to_extra_frame(frame, 1); }

const tls_cipher_name_pair *tls_get_cipher_name_pair(const char *cipher_name, size_t len)
{
    for (const tls_cipher_name_pair *pair = tls_cipher_name_translation_table; pair->openssl_name; ++pair)
    {
        if ((strlen(pair->openssl_name) == len && !memcmp(cipher_name, pair->openssl_name, len))
            || (strlen(pair->iana_name) == len && !memcmp(cipher_name, pair->iana_name, len)))
            return pair;
    }
    return nullptr;
}

// ---- the shared TLS context

namespace {

// False when the private key or bundle cannot be decrypted.
bool load_own_certificate(const options *o, tls_ctx *ctx)
{
    if (o->pkcs12_file)
        return !tls_ctx_load_pkcs12(ctx, o->pkcs12_file, o->pkcs12_inline, !o->ca_file);
    if ((o->management_flags & MANAGEMENT_EXTERNAL_KEY) && o->cert_file)
        return tls_ctx_use_external_private_key(ctx, o->cert_file, o->cert_inline) == 1;
    if (o->cert_file)
        tls_ctx_load_cert_file(ctx, o->cert_file, o->cert_inline);
    return !o->priv_key_file || !tls_ctx_load_priv_file(ctx, o->priv_key_file, o->priv_key_inline);
}

} // namespace

// A private key that cannot be read (a wrong passphrase) leaves the context
// uninitialised, which the instance build reports.
void init_ssl(const options *options, tls_ctx *new_ctx)
{
    ASSERT(new_ctx);
    tls_clear_error();
    if (options->tls_server)
    {
        tls_ctx_server_new(new_ctx, options->tls_flags);
        tls_ctx_load_dh_params(new_ctx, options->dh_file, options->dh_inline);
    }
    else
    {
        tls_ctx_client_new(new_ctx, options->tls_flags);
    }
    tls_ctx_set_options(new_ctx, options->tls_flags);
    if (!load_own_certificate(options, new_ctx))
    {
        tls_clear_error();
        tls_ctx_free(new_ctx);
        return;
    }
    if (options->ca_file || options->ca_path)
        tls_ctx_load_ca(new_ctx, options->ca_file, options->ca_inline, options->ca_path, options->tls_server);
    if (options->extra_certs_file || options->extra_certs_inline)
        tls_ctx_load_extra_certs(new_ctx, options->extra_certs_file, options->extra_certs_inline);
    if (options->cipher_list)
        tls_ctx_restrict_ciphers(new_ctx, options->cipher_list);
    tls_clear_error();
}

// ---- credential stores

void pem_password_setup(const char *auth_file)
{
    if (!passbuf.defined)
        get_user_pass_cr(&passbuf, auth_file, "Private Key", CRED_MANAGEMENT | CRED_SENSITIVE | CRED_PASSWORD_ONLY,
                         nullptr);
}

int pem_password_callback(char *buf, int size, int, void *)
{
    if (!buf)
        return 0;
    pem_password_setup(nullptr);
    int len = 0;
    if (size > 0)
    {
        len = static_cast<int>(strnlen(passbuf.password, static_cast<size_t>(size - 1)));
        memcpy(buf, passbuf.password, static_cast<size_t>(len));
        buf[len] = '\0';
    }
    purge_user_pass(&passbuf, false);
    return len;
}

int tls_version_parse(const char *vstr, const char *extra)
{
    const int max_version = tls_version_max();
    if (!strcmp(vstr, "1.0") && TLS_VER_1_0 <= max_version)
        return TLS_VER_1_0;
    if (!strcmp(vstr, "1.1") && TLS_VER_1_1 <= max_version)
        return TLS_VER_1_1;
    if (!strcmp(vstr, "1.2") && TLS_VER_1_2 <= max_version)
        return TLS_VER_1_2;
    if (extra && !strcmp(extra, "or-highest"))
        return max_version;
    return -1;
}

bool auth_user_pass_enabled;
char *auth_challenge;

void auth_user_pass_setup(const char *auth_file, const static_challenge_info *sci)
{
    auth_user_pass_enabled = true;
    if (auth_user_pass.defined)
        return;
    unsigned int flags = CRED_MANAGEMENT | CRED_SENSITIVE;
    const char *challenge = nullptr;
    if (auth_challenge)
    {
        flags |= CRED_DYNAMIC_CHALLENGE;
        challenge = auth_challenge;
    }
    else if (sci)
    {
        flags |= CRED_STATIC_CHALLENGE | ((sci->flags & 1) ? CRED_STATIC_CHALLENGE_ECHO : 0);
        challenge = sci->challenge_text;
    }
    get_user_pass_cr(&auth_user_pass, auth_file, "Auth", flags, challenge);
}

void ssl_purge_auth(bool auth_user_pass_only)
{
    if (!auth_user_pass_only)
        purge_user_pass(&passbuf, true);
    purge_user_pass(&auth_user_pass, true);
    ssl_purge_auth_challenge();
}

void ssl_purge_auth_challenge()
{
    free(auth_challenge);
    auth_challenge = nullptr;
}

void ssl_put_auth_challenge(const char *cr_str)
{
    ssl_purge_auth_challenge();
    auth_challenge = string_alloc(cr_str, nullptr);
}

void ssl_set_auth_nocache()
{
    passbuf.nocache = true;
    auth_user_pass.nocache = true;
}

void ssl_set_auth_token(const char *token) { set_auth_token(&auth_user_pass, token); }

// ---- key states, sessions and the multi

namespace {

template <class T> T *alloc_zeroed()
{
    void *p = calloc(1, sizeof(T));
    check_malloc_return(p);
    return static_cast<T *>(p);
}

template <class T> void free_wiped(T *&p)
{
    if (p)
        secure_memzero(p, sizeof(T));
    free(p);
    p = nullptr;
}

// Plaintext and control buffers carry key-exchange secrets and passwords.
void free_buf_wiped(buffer *buf)
{
    if (buf->data)
        secure_memzero(buf->data, static_cast<size_t>(buf->capacity));
    free_buf(buf);
}

void free_window(reliable *&rel)
{
    if (rel)
        reliable_free(rel);
    free(rel);
    rel = nullptr;
}

// Every control packet carries at most TLS_CHANNEL_PAYLOAD_MAX TLS bytes
// after its opcode, acknowledgements for four ids, session id and message id.
void control_frame_finalize(frame *f, const frame *data_frame)
{
    f->link_mtu = data_frame->link_mtu;
    f->extra_link = data_frame->extra_link;
    frame_add_to_extra_frame(f, 1);
    reliable_ack_adjust_frame_parameters(f, CONTROL_SEND_ACK_MAX);
    frame_add_to_extra_frame(f, SID_SIZE + 4);
    frame_set_mtu_dynamic(f, 0, MTU_DYNAMIC_TUN);
}

} // namespace

const char *state_name(int state)
{
    switch (state)
    {
    case S_ERROR:
        return "S_ERROR";
    case S_UNDEF:
        return "S_UNDEF";
    case S_INITIAL:
        return "S_INITIAL";
    case S_PRE_START:
        return "S_PRE_START";
    case S_START:
        return "S_START";
    case S_SENT_KEY:
        return "S_SENT_KEY";
    case S_GOT_KEY:
        return "S_GOT_KEY";
    case S_ACTIVE:
        return "S_ACTIVE";
    case S_NORMAL_OP:
        return "S_NORMAL_OP";
    default:
        return "S_???";
    }
}

const char *session_index_name(int index)
{
    switch (index)
    {
    case TM_ACTIVE:
        return "TM_ACTIVE";
    case TM_UNTRUSTED:
        return "TM_UNTRUSTED";
    case TM_LAME_DUCK:
        return "TM_LAME_DUCK";
    default:
        return "TM_???";
    }
}

void key_state_init(tls_session *session, key_state *ks)
{
    update_time();
    *ks = key_state{};
    const tls_options *o = session->options;
    key_state_ssl_init(&ks->tls_conn, &o->tls_ctx_handle, o->server, session);

    ks->first_opcode = session->next_first_opcode;
    session->next_first_opcode = P_CONTROL_SOFT_RESET_V1;
    ks->state = S_INITIAL;
    ks->key_id = session->next_key_id;
    // Key id 0 only ever names a session's first key.
    session->next_key_id = (ks->key_id + 1) & P_KEY_ID_MASK;
    if (session->next_key_id == 0)
        session->next_key_id = 1;

    ks->key_sources = alloc_zeroed<key_source2>();
    ks->send_window = alloc_zeroed<reliable>();
    ks->recv_window = alloc_zeroed<reliable>();
    ks->ack_list = alloc_zeroed<reliable_ack>();
    ks->plaintext_in = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    ks->plaintext_out = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    const int buf_size = BUF_SIZE(&o->frame);
    const int headroom = frame_headroom(&o->frame, 0);
    ks->ack_buf = alloc_buf(static_cast<size_t>(buf_size));

    reliable_init(ks->send_window, buf_size, headroom, SEND_WINDOW_SIZE, ks->key_id == 0 && o->hold_first_send);
    ks->send_window->initial_timeout = o->tls_timeout;
    reliable_init(ks->recv_window, buf_size, headroom, RECV_WINDOW_SIZE, false);

    packet_id_init(&ks->packet_id, o->tcp_mode, o->replay_window, o->replay_time, "SSL", ks->key_id);
    if (o->mgmt_auth_context)
        ks->mgmt_key_id = o->mgmt_auth_context->mda_key_id_counter++;
}

void key_state_free(key_state *ks, bool clear)
{
    ks->state = S_UNDEF;
    key_state_ssl_free(&ks->tls_conn);
    free_key_ctx_bi(&ks->data_key);
    free_buf_wiped(&ks->plaintext_in);
    free_buf_wiped(&ks->plaintext_out);
    free_buf_wiped(&ks->ack_buf);
    buffer_list_free(ks->queued_text);
    ks->queued_text = nullptr;
    free_window(ks->send_window);
    free_window(ks->recv_window);
    free_wiped(ks->ack_list);
    free_wiped(ks->key_sources);
    packet_id_free(&ks->packet_id);
    if (clear)
        secure_memzero(ks, sizeof(*ks));
}

void tls_session_init(tls_multi *multi, tls_session *session)
{
    msg(D_TLS_DEBUG, "TLS: tls_session_init: entry");
    *session = tls_session{};
    session->options = &multi->options;
    const tls_options *o = session->options;
    do
        session_id_random(&session->session_id);
    while (!session_id_defined(&session->session_id));

    ASSERT(o->key_method >= 1);
    if (o->key_method == 1)
        session->next_first_opcode = o->server ? P_CONTROL_HARD_RESET_SERVER_V1 : P_CONTROL_HARD_RESET_CLIENT_V1;
    else
        session->next_first_opcode = o->server ? P_CONTROL_HARD_RESET_SERVER_V2 : P_CONTROL_HARD_RESET_CLIENT_V2;

    // Each session keeps its own tls-auth packet ids.
    session->tls_auth_opts = o->tls_auth;
    session->tls_auth_opts.packet_id = &session->tls_auth_packet_id;
    packet_id_init(&session->tls_auth_packet_id, o->tcp_mode, o->replay_window, o->replay_time, "TLS_AUTH", 0);
    packet_id_persist_load_obj(session->tls_auth_opts.pid_persist, &session->tls_auth_packet_id);

    key_state_init(session, &session->key[KS_PRIMARY]);
    gc_arena gc;
    msg(D_TLS_DEBUG, "TLS: tls_session_init: new session object, sid=%s",
        session_id_print(&session->session_id, &gc));
}

void tls_session_free(tls_session *session, bool clear)
{
    packet_id_free(&session->tls_auth_packet_id);
    for (key_state &ks : session->key)
        key_state_free(&ks, false);
    free(session->common_name);
    session->common_name = nullptr;
    cert_hash_free(session->cert_hash_set);
    session->cert_hash_set = nullptr;
    if (clear)
        secure_memzero(session, sizeof(*session));
}

tls_multi *tls_multi_init(const tls_options *tls_options)
{
    auto *ret = alloc_zeroed<tls_multi>();
    ret->options = *tls_options;
    ret->options.tls_auth.key_ctx_bi = &ret->options.tls_auth_key;
    ret->scan_keys[0] = &ret->session[TM_ACTIVE].key[KS_PRIMARY];
    ret->scan_keys[1] = &ret->session[TM_ACTIVE].key[KS_LAME_DUCK];
    ret->scan_keys[2] = &ret->session[TM_LAME_DUCK].key[KS_LAME_DUCK];
    ret->use_peer_id = false;
    return ret;
}

void tls_multi_init_finalize(tls_multi *multi, const frame *frame)
{
    control_frame_finalize(&multi->options.frame, frame);
    tls_session_init(multi, &multi->session[TM_ACTIVE]);
    if (!multi->options.single_session)
        tls_session_init(multi, &multi->session[TM_UNTRUSTED]);
}

void tls_multi_free(tls_multi *multi, bool clear)
{
    ASSERT(multi);
    free(multi->client_reason);
    free(multi->peer_info);
    free(multi->locked_common_name);
    free(multi->locked_user);
    cert_hash_free(multi->locked_cert_hashes);
    for (tls_session &session : multi->session)
        tls_session_free(&session, false);
    if (clear)
        secure_memzero(multi, sizeof(*multi));
    free(multi);
}

tls_auth_standalone *tls_auth_standalone_init(const tls_options *tls_options, gc_arena *gc)
{
    auto *tas = static_cast<tls_auth_standalone *>(gc_malloc(sizeof(tls_auth_standalone), true, gc));
    tas->tls_auth_key = tls_options->tls_auth_key;
    tas->tls_auth_options = tls_options->tls_auth;
    tas->tls_auth_options.key_ctx_bi = &tas->tls_auth_key;
    tas->tls_auth_options.flags |= CRYPT_LONG_FORM;
    tas->frame = tls_options->frame;
    return tas;
}

void tls_auth_standalone_finalize(tls_auth_standalone *tas, const frame *frame)
{
    control_frame_finalize(&tas->frame, frame);
}

void key_state_soft_reset(tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    key_state *ks_lame = &session->key[KS_LAME_DUCK];
    ks->must_die = now + session->options->transition_window;
    key_state_free(ks_lame, false);
    *ks_lame = *ks;
    key_state_init(session, ks);
    ks->peer_session_id = ks_lame->peer_session_id;
    ks->peer_addr = ks_lame->peer_addr;
}

void move_session(tls_multi *multi, int dest, int src)
{
    msg(D_TLS_DEBUG_LOW, "TLS: move_session: dest=%s src=%s reinit_src=%d", session_index_name(dest),
        session_index_name(src), 1);
    ASSERT(src != dest);
    ASSERT(src >= 0 && src < TM_SIZE);
    ASSERT(dest >= 0 && dest < TM_SIZE);
    tls_session *to = &multi->session[dest];
    tls_session_free(to, false);
    *to = multi->session[src];
    to->tls_auth_opts.packet_id = &to->tls_auth_packet_id;
    for (key_state &ks : to->key)
        key_state_ssl_set_session(&ks.tls_conn, to);
    tls_session_init(multi, &multi->session[src]);
    msg(D_TLS_DEBUG, "TLS: move_session: exit");
}

bool lame_duck_must_die(const tls_session *session, int *wakeup)
{
    const key_state *lame = &session->key[KS_LAME_DUCK];
    if (lame->state == S_ERROR)
        return true;
    if (lame->state == S_UNDEF)
        return false;
    ASSERT(lame->must_die);
    if (now >= lame->must_die)
        return true;
    compute_earliest_wakeup(wakeup, static_cast<int>(lame->must_die - now));
    return false;
}

void compute_earliest_wakeup(int *wakeup, int seconds)
{
    if (seconds < *wakeup)
        *wakeup = seconds;
    if (*wakeup < 0)
        *wakeup = 0;
}
