/*
 * Writes and reads the messages in which two peers exchange data channel key material, and turns
 * that material into installed cipher contexts. With key method 2 both sides add random bytes to
 * key_sources and derive a pair of keys from them; with key method 1 a side sends the very key it
 * will encrypt with. Method 2 depends on order: the client writes first and derives its keys while
 * reading the reply, while the server reads first and derives its keys while writing. The
 * functions work on the session's primary key state, whose `authenticated` flag is set by the
 * readers.
 */
#include "channel/ssl_kex.hpp"

#include <cstdlib>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "foundation/buffer.hpp"
#include "foundation/console.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"

namespace {

constexpr int KEY_METHOD_MASK = 0x0F;
// Serves both as the writer's limit and as the reader's buffer size, terminating NUL included.
constexpr int OPTIONS_STRING_MAX = 512;
constexpr int PEER_INFO_MAX = 1536;
constexpr const char *OPTIONS_STRING = "V0 UNDEF";
constexpr const char *VERSION_TEXT = "2.3.8";
constexpr const char *MASTER_LABEL = "Quorvel master secret";
constexpr const char *EXPANSION_LABEL = "Quorvel key expansion";
constexpr int MASTER_SECRET_LEN = 48;

// Clears the whole capacity rather than the current length, so bytes already read past are erased
// too. A buffer without storage just gets its counters reset.
void wipe(buffer *buf)
{
    if (buf->data)
        secure_memzero(buf->data, static_cast<size_t>(buf->capacity));
    buf->len = 0;
    buf->offset = 0;
}

// Passing the local role gives this side's half; passing its negation, as the reader does, gives
// the peer's half.
key_source *own_half(key_source2 *ks2, bool server) { return server ? &ks2->server : &ks2->client; }

// Fills k with fresh random bytes and appends the same bytes to the message: 48 + 32 + 32 = 112
// for a client, 64 for a server. A server's pre_master stays zero. There is no failure to return,
// because random_bytes_to_buf treats its own failures as fatal.
bool write_key_source(buffer *buf, key_source *k, bool client)
{
    *k = key_source{};
    if (client)
        random_bytes_to_buf(buf, k->pre_master, sizeof(k->pre_master));
    random_bytes_to_buf(buf, k->random1, sizeof(k->random1));
    random_bytes_to_buf(buf, k->random2, sizeof(k->random2));
    return true;
}

// Must take the fields in the order write_key_source puts them. Here `client` describes the
// sender, so a server passes true.
bool read_key_source(buffer *buf, key_source *k, bool client)
{
    *k = key_source{};
    if (client && !buf_read(buf, k->pre_master, sizeof(k->pre_master)))
        return false;
    return buf_read(buf, k->random1, sizeof(k->random1)) && buf_read(buf, k->random2, sizeof(k->random2));
}

void install_key(key_ctx *ctx, const key *k, const key_type *kt, bool encrypt)
{
    // The old contents are released first, since init_key_ctx sets the context up anew.
    free_key_ctx(ctx);
    init_key_ctx(ctx, k, kt, encrypt ? QV_OP_ENCRYPT : QV_OP_DECRYPT,
                 encrypt ? "Data Channel Encrypt" : "Data Channel Decrypt");
}

} // namespace

// ---- strings

bool write_string(buffer *buf, const char *str, int maxlen)
{
    // The length on the wire counts the NUL: "V0 UNDEF" goes out as the number 9 followed by 9
    // bytes. A negative maxlen leaves just the 16-bit limit.
    const size_t len = strlen(str) + 1;
    if (len > 0xFFFF || (maxlen >= 0 && len > static_cast<size_t>(maxlen)))
        return false;
    return buf_write_u16(buf, static_cast<int>(len)) && buf_write(buf, str, static_cast<int>(len));
}

// A bare zero length with no bytes after it, unlike write_string on "", which sends length 1 and a
// NUL. read_string rejects this form, so a reader that accepts it has to test for zero first.
bool write_empty_string(buffer *buf) { return buf_write_u16(buf, 0); }

bool read_string(buffer *buf, char *str, int capacity)
{
    const int len = buf_read_u16(buf);
    if (len < 1 || len > capacity)
        return false;
    if (!buf_read(buf, str, len))
        return false;
    // The sender's last byte is overwritten, so the result is terminated even if the peer sent no
    // NUL.
    str[len - 1] = '\0';
    return true;
}

// Returns a malloc'd string the caller must free, or null for a zero length or a length beyond
// what the buffer holds. Checking against the buffer before allocating keeps a false length from
// reserving memory, and means the read below has enough bytes.
char *read_string_alloc(buffer *buf)
{
    const int len = buf_read_u16(buf);
    if (len < 1 || buf_len(buf) < len)
        return nullptr;
    auto *str = static_cast<char *>(malloc(static_cast<size_t>(len)));
    check_malloc_return(str);
    buf_read(buf, str, len);
    str[len - 1] = '\0';
    return str;
}

void random_bytes_to_buf(buffer *buf, uint8_t *out, int outlen)
{
    // Fatal rather than an error return, since going on would make keys from predictable bytes.
    if (!rand_bytes(out, outlen))
        msg(MC_FATAL, "ERROR: Random number generator cannot obtain entropy for key generation [SSL]");
    ASSERT(buf_write(buf, out, outlen));
}

// ---- PRF and key expansion

// The library's TLS 1.0 PRF: P_MD5 over the first half of the secret XOR
// P_SHA1 over the second, which is what the MD5-SHA1 digest selects.
bool quorvel_PRF(const uint8_t *secret, int secret_len, const char *label, const uint8_t *client_seed,
                 int client_seed_len, const uint8_t *server_seed, int server_seed_len, const session_id *client_sid,
                 const session_id *server_sid, uint8_t *output, int output_len)
{
    // Holds label, client seed, server seed and the optional session ids, in that order. For key
    // expansion that is 21 + 32 + 32 = 85 bytes plus the two ids; anything that overflows the
    // array trips the ASSERT.
    uint8_t seed[128];
    buffer sb;
    buf_set_write(&sb, seed, sizeof(seed));
    bool ok = buf_write(&sb, label, static_cast<int>(strlen(label))) &&
              buf_write(&sb, client_seed, client_seed_len) && buf_write(&sb, server_seed, server_seed_len);
    if (client_sid)
        ok = ok && buf_write(&sb, client_sid->id, SID_SIZE);
    if (server_sid)
        ok = ok && buf_write(&sb, server_sid->id, SID_SIZE);
    ASSERT(ok);

    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // A writable array because the parameter constructor takes a non-const char pointer; the size
    // 0 passed with it makes the library measure the string.
    char digest[] = "MD5-SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t *>(secret),
                                          static_cast<size_t>(secret_len)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, static_cast<size_t>(buf_len(&sb))),
        OSSL_PARAM_construct_end()};
    // If the fetch or the context creation failed, kctx is null and the derivation is skipped;
    // both free calls below accept null.
    const bool derived = kctx && EVP_KDF_derive(kctx, output, static_cast<size_t>(output_len), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    secure_memzero(seed, sizeof(seed));
    if (!derived)
        crypto_clear_error();
    return derived;
}

// Runs the PRF twice: pre_master and the random1 values give the 48-byte master, then the master,
// the random2 values and both session ids fill the two keys. Both peers must pass the ids by role,
// client first, or their keys will differ.
bool generate_key_expansion(key_ctx_bi *key, const key_type *key_type, const key_source2 *key_src,
                            const session_id *client_sid, const session_id *server_sid, bool server)
{
    uint8_t master[MASTER_SECRET_LEN];
    key2 kb{};
    bool ok = quorvel_PRF(key_src->client.pre_master, sizeof(key_src->client.pre_master), MASTER_LABEL,
                          key_src->client.random1, sizeof(key_src->client.random1), key_src->server.random1,
                          sizeof(key_src->server.random1), nullptr, nullptr, master, sizeof(master)) &&
              quorvel_PRF(master, sizeof(master), EXPANSION_LABEL, key_src->client.random2,
                          sizeof(key_src->client.random2), key_src->server.random2, sizeof(key_src->server.random2),
                          client_sid, server_sid, reinterpret_cast<uint8_t *>(kb.keys), sizeof(kb.keys));
    kb.n = 2;
    if (ok)
    {
        // Both keys are checked before either is installed, so a bad one leaves the existing
        // contexts untouched.
        for (::key &k : kb.keys)
        {
            fixup_key(&k, key_type);
            if (!check_key(&k, key_type))
            {
                msg(D_TLS_ERRORS, "TLS Error: Bad dynamic key generated");
                ok = false;
                break;
            }
        }
    }
    if (ok)
    {
        // The peers use the pair crosswise: the client encrypts with keys[0] and the server
        // decrypts with it, while keys[1] serves the other direction.
        install_key(&key->encrypt, &kb.keys[server ? 1 : 0], key_type, true);
        install_key(&key->decrypt, &kb.keys[server ? 0 : 1], key_type, false);
    }
    secure_memzero(master, sizeof(master));
    secure_memzero(&kb, sizeof(kb));
    return ok;
}

// ---- peer info

const char *peer_info_text(const tls_session *session, int detail, gc_arena *gc)
{
    buffer out = alloc_buf_gc(PEER_INFO_MAX, gc);
    buf_printf(&out, "IV_VER=%s\n", VERSION_TEXT);
    buf_printf(&out, "IV_PLAT=linux\n");
    buf_printf(&out, "IV_PROTO=2\n");
    if (detail >= 2)
    {
        uint8_t hw[6];
        if (key_exchange_calls.gateway_hwaddr(hw))
            buf_printf(&out, "IV_HWADDR=%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        buf_printf(&out, "IV_SSL=%s\n", get_ssl_library_version());
    }
    const env_set *es = session->options->env;
    for (const env_item *e = es ? es->list : nullptr; e; e = e->next)
    {
        const bool wanted = !strncmp(e->string, "IV_GUI_VER=", 11) || (detail >= 2 && !strncmp(e->string, "UV_", 3));
        // Room is needed for the text, a newline and the NUL, so a 20-character entry needs 22
        // bytes free. An entry that does not fit is left out whole, and a shorter one after it may
        // still go in.
        if (wanted && buf_forward_capacity(&out) > static_cast<int>(strlen(e->string)) + 1)
            buf_printf(&out, "%s\n", e->string);
    }
    return BSTR(&out);
}

// ---- key method 2

bool key_method_2_write(buffer *buf, tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    const tls_options *o = session->options;
    ASSERT(buf_init_dowork(buf, 0));

    // Layout: four zero bytes, the method byte, the key source, the options string, then username,
    // password and peer info. Up to the options string that is 4 + 1 + 112 + 11 = 128 bytes from a
    // client and 80 from a server.
    bool ok = buf_write(buf, "\0\0\0\0", 4) && buf_write_u8(buf, o->key_method & KEY_METHOD_MASK) &&
              write_key_source(buf, own_half(ks->key_sources, o->server), !o->server) &&
              write_string(buf, OPTIONS_STRING, OPTIONS_STRING_MAX);
    if (ok && auth_user_pass_enabled && !o->server)
    {
        auth_user_pass_setup(o->auth_user_pass_file, o->static_challenge);
        ok = write_string(buf, auth_user_pass.username, -1) && write_string(buf, auth_user_pass.password, -1);
        // The credentials are in the message by now, so the shared store is purged whether or not
        // the writes succeeded.
        purge_user_pass(&auth_user_pass, false);
    }
    else if (ok)
        ok = write_empty_string(buf) && write_empty_string(buf);
    if (ok)
    {
        gc_arena gc;
        ok = o->peer_info_detail > 0 ? write_string(buf, peer_info_text(session, o->peer_info_detail, &gc), -1)
                                     : write_empty_string(buf);
    }

    // The server has read the client's half already.
    if (ok && o->server && ks->authenticated &&
        !generate_key_expansion(&ks->data_key, &o->key_type, ks->key_sources, &ks->peer_session_id,
                                &session->session_id, true))
    {
        msg(D_TLS_ERRORS, "TLS Error: server generate_key_expansion failed");
        ok = false;
    }
    // A server is finished with the random material here, even when an unauthenticated peer meant
    // no keys were derived. A client must keep it, as key_method_2_read combines it with the
    // server's half.
    if (o->server || !ok)
        *ks->key_sources = key_source2{};
    if (!ok)
    {
        wipe(buf);
        msg(D_TLS_ERRORS, "TLS Error: Key Method #2 write failed");
    }
    return ok;
}

bool key_method_2_read(buffer *buf, tls_multi *multi, tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    const tls_options *o = session->options;
    // Common exit for errors: logs, clears both halves of the key material and wipes the
    // plaintext, then returns false.
    auto fail = [&](const char *text, int arg = 0) {
        if (text)
            msg(D_TLS_ERRORS, text, arg);
        *ks->key_sources = key_source2{};
        wipe(buf);
        return false;
    };

    if (!buf_advance(buf, 4))
        return fail("TLS ERROR: Plaintext buffer too short (%d bytes).", buf_len(buf));
    const int method = buf_read_u8(buf);
    // Only the low four bits select the method, so 0x12 passes as method 2.
    if ((method & KEY_METHOD_MASK) != 2)
        return fail("TLS ERROR: Unknown key_method/flags=%d received from remote host", method);
    if (!read_key_source(buf, own_half(ks->key_sources, !o->server), o->server))
        return fail("TLS Error: Error reading remote data channel key source entropy from plaintext buffer");
    {
        // The string is read to check its form and move past it; its contents are not compared
        // with anything.
        gc_arena gc;
        auto *options_string = static_cast<char *>(gc_malloc(OPTIONS_STRING_MAX, true, &gc));
        if (!read_string(buf, options_string, OPTIONS_STRING_MAX))
            return fail("TLS Error: Failed to read required OCC options string");
    }

    // Cleared first so that an early failure cannot leave an earlier result standing. Rejected
    // credentials do not fail the read: it returns true with the flag false, and
    // key_method_2_write then replies without deriving keys.
    ks->authenticated = false;
    if (o->auth_user_pass_verify_script || (management && management_client_auth_enabled(management)))
    {
        // A field that cannot be read ends the message: reading on would
        // take the next field from the middle of this one.
        auto *up = static_cast<user_pass *>(calloc(1, sizeof(user_pass)));
        check_malloc_return(up);
        auto read_field = [&](char *dest) {
            const int len = buf_peek_u16(buf);
            // A zero length means an empty field. It is skipped here because read_string would
            // reject it, and dest stays empty thanks to calloc.
            if (len == 0)
                return buf_advance(buf, 2);
            return read_string(buf, dest, USER_PASS_LEN);
        };
        const bool got = read_field(up->username) && read_field(up->password);
        const bool empty = !up->username[0] || !up->password[0];
        if (!got || (empty && !(o->tls_flags & TLS_FLAG_AUTH_USER_PASS_OPTIONAL)))
        {
            secure_memzero(up, sizeof(*up));
            free(up);
            return fail("TLS Error: Auth Username/Password was not provided by peer");
        }
        // The multi outlives a single negotiation, so the previous text is freed before being
        // replaced. This precedes verify_user_pass, which therefore sees the new peer info in the
        // multi.
        free(multi->peer_info);
        multi->peer_info = read_string_alloc(buf);
        ks->authenticated = key_exchange_calls.verify_user_pass(up, multi, session);
        secure_memzero(up, sizeof(*up));
        free(up);
    }
    else
    {
        ks->authenticated = session->verified;
        if (!session->verified)
            return fail("TLS Error: Certificate verification failed (key-method 2)");
    }
    if (ks->authenticated)
        verify_final_auth_checks(multi, session);

    // Fields not read by the branch above, such as the server's empty username and password on a
    // client, are dropped here with the rest.
    wipe(buf);
    if (!o->server)
    {
        // Both halves are complete on the client now. Its own session id goes first, matching the
        // server's call, which passes the peer's id first.
        const bool derived = generate_key_expansion(&ks->data_key, &o->key_type, ks->key_sources,
                                                    &session->session_id, &ks->peer_session_id, false);
        *ks->key_sources = key_source2{};
        if (!derived)
            return fail("TLS Error: client generate_key_expansion failed");
    }
    return true;
}

// ---- key method 1

bool key_method_1_write(buffer *buf, tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    const key_type *kt = &session->options->key_type;
    ASSERT(buf_init_dowork(buf, 0));
    key k{};
    generate_key_random(&k, kt);
    // The key is checked before it is written, so one that the peer's own check_key would refuse
    // is not sent.
    bool ok = check_key(&k, kt);
    if (!ok)
        msg(D_TLS_ERRORS, "TLS Error: Bad encrypting key generated");
    else if (!(ok = write_key(&k, kt, buf)))
        msg(D_TLS_ERRORS, "TLS Error: write_key failed");
    // The local encrypting key becomes the peer's decrypting key; the other direction uses the key
    // the peer generates.
    if (ok)
        install_key(&ks->data_key.encrypt, &k, kt, true);
    secure_memzero(&k, sizeof(k));
    // Sent with its NUL but without a length prefix, unlike the strings of key method 2.
    if (ok && !(ok = buf_write(buf, OPTIONS_STRING, static_cast<int>(strlen(OPTIONS_STRING)) + 1)))
        msg(D_TLS_ERRORS, "TLS Error: KM1 write options failed");
    if (!ok)
        wipe(buf);
    return ok;
}

bool key_method_1_read(buffer *buf, tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    const key_type *kt = &session->options->key_type;
    key k{};
    const char *error = nullptr;
    // The first failing test decides the message, and no key is read from a peer whose certificate
    // was not verified. Of the options string, just the presence of at least one byte is required.
    if (!session->verified)
        error = "TLS Error: Certificate verification failed (key-method 1)";
    else if (read_key(&k, kt, buf) != 1)
        error = "TLS Error: Error reading data channel key from plaintext buffer";
    else if (!check_key(&k, kt))
        error = "TLS Error: Bad decrypting key received from peer";
    else if (buf_len(buf) < 1)
        error = "TLS Error: Missing options string";
    // Has to follow the tests, since wiping also resets the length they look at. The key itself is
    // already copied into k.
    wipe(buf);
    if (error)
        msg(D_TLS_ERRORS, "%s", error);
    else
    {
        install_key(&ks->data_key.decrypt, &k, kt, false);
        ks->authenticated = true;
    }
    secure_memzero(&k, sizeof(k));
    return !error;
}
