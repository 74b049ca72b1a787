// OpenSSL 3.0 behind the crypto layer. Blowfish, DES, CAST5 and the other
// old kinds live in its "legacy" provider, loaded beside "default" once per
// process; HMAC_CTX is gone, so HMACs are EVP_MAC contexts keyed once and
// re-initialised without a key (the same key) for every message.
#include "channel/crypto_openssl.hpp"

#include <cstdlib>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"

namespace {

constexpr unsigned int MC_CRYPTO_FATAL = MC_FATAL | MC_CRYPTO_ERRORS;

// Lets every entry point that needs algorithms call load_providers again at no cost.
bool providers_loaded;
OSSL_PROVIDER *legacy_provider;
OSSL_PROVIDER *default_provider;
// The fetched HMAC algorithm, shared by all HMAC contexts; the first hmac_ctx_new fills it in.
EVP_MAC *hmac_mac;

// Both providers stay loaded for the life of the process.
void load_providers()
{
    if (providers_loaded)
        return;
    providers_loaded = true;
    // A null result is tolerated here: the pointer is kept so that the implementation checks below
    // can tell a missing provider from an unknown algorithm.
    legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by name turns off the library's automatic fallback to the default one, so
    // it has to be loaded explicitly too, or the ordinary ciphers and digests would be gone.
    default_provider = OSSL_PROVIDER_load(nullptr, "default");
    if (!default_provider)
        msg(MC_CRYPTO_FATAL, "OpenSSL error: cannot load the default provider");
    // A failed legacy load leaves entries in the library's error queue; clearing them keeps them
    // from being reported with a later, unrelated failure.
    ERR_clear_error();
}

// A kind the name table knows may still have no implementation: the legacy
// provider may be missing. Say so instead of failing later at key set-up.
void require_cipher_implementation(const char *name)
{
    // The fetch is a probe: it asks the loaded providers for a working implementation, and its
    // reference is dropped at once because callers go on using the handle from the name table.
    EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (fetched)
    {
        EVP_CIPHER_free(fetched);
        return;
    }
    if (!legacy_provider)
        msg(MC_CRYPTO_FATAL,
            "Cipher algorithm '%s' not available: it needs the OpenSSL legacy provider, which could not be loaded",
            name);
    msg(MC_CRYPTO_FATAL, "Cipher algorithm '%s' not found", name);
}

void require_digest_implementation(const char *name)
{
    EVP_MD *fetched = EVP_MD_fetch(nullptr, name, nullptr);
    if (fetched)
    {
        EVP_MD_free(fetched);
        return;
    }
    if (!legacy_provider)
        msg(MC_CRYPTO_FATAL,
            "Message hash algorithm '%s' not available: it needs the OpenSSL legacy provider, which could not be "
            "loaded",
            name);
    msg(MC_CRYPTO_FATAL, "Message hash algorithm '%s' not found", name);
}

// Some combined kinds, such as AES-CBC with built-in HMAC-SHA1, report CBC as their mode yet carry
// the AEAD flag, so the mode tests have to look at this flag as well.
bool cipher_kt_aead(const cipher_kt *cipher) { return EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER; }

} // namespace

// ---- library life, engines, random source, errors

void crypto_init_lib() { load_providers(); }

// ENGINE is deprecated in OpenSSL 3.0 but still the interface of the `engine`
// option; its warnings are silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

bool engine_initialized;
// Stays null in auto mode, where no single engine is held.
ENGINE *engine_persist;

// Treats the name as the path of a shared library: the dynamic engine takes it as SO_PATH, and
// after LOAD the same handle stands for the loaded engine. Returns null when a step fails, with
// the handle already freed; otherwise the caller owns the reference.
ENGINE *try_load_engine(const char *engine)
{
    ENGINE *e = ENGINE_by_id("dynamic");
    if (e && (!ENGINE_ctrl_cmd_string(e, "SO_PATH", engine, 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)))
    {
        ENGINE_free(e);
        e = nullptr;
    }
    return e;
}

} // namespace

// Undoes crypto_init_lib_engine and resets its state so that it can run again; the providers and
// the fetched HMAC algorithm are left alone.
void crypto_uninit_lib()
{
    if (!engine_initialized)
        return;
    if (engine_persist)
        ENGINE_free(engine_persist);
    ENGINE_cleanup();
    engine_persist = nullptr;
    engine_initialized = false;
}

// Takes effect once until crypto_uninit_lib. A name other than auto is looked up as an engine id
// first, then tried as a library path, and the engine found becomes the default for all methods.
void crypto_init_lib_engine(const char *engine_name, unsigned int)
{
    if (engine_initialized)
        return;
    ENGINE_load_builtin_engines();
    if (strcmp(engine_name, "auto") == 0)
    {
        msg(MC_INFO, "Initializing OpenSSL auto engine support");
        ENGINE_register_all_complete();
    }
    else
    {
        ENGINE *e = ENGINE_by_id(engine_name);
        if (!e)
            e = try_load_engine(engine_name);
        if (!e)
            msg(MC_FATAL, "OpenSSL error: cannot load engine '%s'", engine_name);
        if (!ENGINE_set_default(e, ENGINE_METHOD_ALL))
            msg(MC_FATAL, "OpenSSL error: ENGINE_set_default failed on engine '%s'", engine_name);
        msg(MC_INFO, "Initializing OpenSSL support for engine '%s'", ENGINE_get_id(e));
        engine_persist = e;
    }
    engine_initialized = true;
}

void show_available_engines()
{
    printf("OpenSSL Crypto Engines\n\n");
    ENGINE_load_builtin_engines();
    // ENGINE_get_next releases the engine passed in and returns the next one with its own
    // reference, so a loop run to the end leaves nothing to free.
    for (ENGINE *e = ENGINE_get_first(); e; e = ENGINE_get_next(e))
        printf("%s [%s]\n", ENGINE_get_name(e), ENGINE_get_id(e));
    ENGINE_cleanup();
}

// ---- single DES (deprecated low-level calls, kept for NTLM and key checks)

int key_des_num_cblocks(const cipher_kt *kt)
{
    // Counts the 8-byte DES keys inside the cipher's key: DES-CBC has 8 bytes and gives 1,
    // DES-EDE3-CBC has 24 and gives 3. DESX is fixed at 1 because the rest of its key is
    // whitening, not DES keys. Other ciphers keep 0, which makes the check and fix-up loops do
    // nothing.
    int ret = 0;
    const char *name = OBJ_nid2sn(EVP_CIPHER_get_nid(kt));
    if (name)
    {
        if (strncmp(name, "DES-", 4) == 0)
            ret = EVP_CIPHER_get_key_length(kt) / static_cast<int>(sizeof(DES_cblock));
        else if (strncmp(name, "DESX-", 5) == 0)
            ret = 1;
    }
    msg(D_CRYPTO_DEBUG, "CRYPTO INFO: n_DES_cblocks=%d", ret);
    return ret;
}

// Rejects the whole key at the first block that is short, weak or of bad parity. With ndc 0 it
// returns true without reading the key.
bool key_des_check(const uint8_t *key, int key_len, int ndc)
{
    for (int i = 0; i < ndc; ++i)
    {
        // Block i needs 8 * (i + 1) bytes: with key_len 16 and ndc 3, blocks 0 and 1 can pass, but
        // block 2 fails because 16 < 24.
        if (key_len < static_cast<int>(sizeof(DES_cblock)) * (i + 1))
        {
            msg(D_CRYPT_ERRORS, "CRYPTO INFO: check_key_DES: insufficient key material");
            ERR_clear_error();
            return false;
        }
        DES_cblock block;
        memcpy(block, key + i * sizeof(DES_cblock), sizeof(block));
        if (DES_is_weak_key(&block))
        {
            msg(D_CRYPT_ERRORS, "CRYPTO INFO: check_key_DES: weak key detected");
            ERR_clear_error();
            return false;
        }
        if (!DES_check_key_parity(&block))
        {
            msg(D_CRYPT_ERRORS, "CRYPTO INFO: check_key_DES: bad parity detected");
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

// Changes the key in place so that each byte has an odd number of one bits: 0x11 becomes 0x10,
// while 0x10 stays. If the key is too short for ndc blocks, the blocks before the shortfall have
// already been changed.
void key_des_fixup(uint8_t *key, int key_len, int ndc)
{
    for (int i = 0; i < ndc; ++i)
    {
        if (key_len < static_cast<int>(sizeof(DES_cblock)) * (i + 1))
        {
            msg(D_CRYPT_ERRORS, "CRYPTO INFO: fixup_key_DES: insufficient key material");
            ERR_clear_error();
            return;
        }
        DES_cblock block;
        memcpy(block, key + i * sizeof(DES_cblock), sizeof(block));
        DES_set_odd_parity(&block);
        memcpy(key + i * sizeof(DES_cblock), block, sizeof(block));
    }
}

// The input is copied first and the result written last, so dst may be the same memory as src.
void cipher_des_encrypt_ecb(const uint8_t key[8], const uint8_t src[8], uint8_t dst[8])
{
    DES_cblock des_key;
    DES_cblock in;
    DES_cblock out;
    DES_key_schedule sched;
    memcpy(des_key, key, sizeof(des_key));
    memcpy(in, src, sizeof(in));
    // The unchecked variant skips the parity and weak-key tests, so any 8 bytes are accepted as a
    // key.
    DES_set_key_unchecked(&des_key, &sched);
    DES_ecb_encrypt(&in, &out, &sched, DES_ENCRYPT);
    memcpy(dst, out, sizeof(out));
    // The expanded schedule is as revealing as the key, so both are wiped from the stack.
    OPENSSL_cleanse(&sched, sizeof(sched));
    OPENSSL_cleanse(des_key, sizeof(des_key));
}

#pragma GCC diagnostic pop

void crypto_clear_error() { ERR_clear_error(); }

// Passes on the library's result: 1 means success, while failure can be 0 or negative, so it must
// not be tested as a plain truth value.
int rand_bytes(uint8_t *output, int len) { return RAND_bytes(output, len); }

// The listings walk the library's object ids; the id's own short name is
// printed, so aliases that share one kind (signature ids) are not repeated.
void show_available_ciphers()
{
    load_providers();
    for (int nid = 0; nid < 10000; ++nid)
    {
        const char *sn = OBJ_nid2sn(nid);
        const cipher_kt *cipher = sn ? EVP_get_cipherbyname(sn) : nullptr;
        if (!cipher || EVP_CIPHER_get_nid(cipher) != nid)
            continue;
        // AEAD, ECB and CTR ciphers drop out here, as neither mode test accepts them.
        if (!cipher_kt_mode_cbc(cipher) && !cipher_kt_mode_ofb_cfb(cipher))
            continue;
        const bool variable = EVP_CIPHER_get_flags(cipher) & EVP_CIPH_VARIABLE_LENGTH;
        printf("%s %d bit default key (%s)%s\n", sn, EVP_CIPHER_get_key_length(cipher) * 8,
               variable ? "variable" : "fixed", cipher_kt_mode_cbc(cipher) ? "" : " (TLS client/server mode)");
    }
    printf("\n");
}

void show_available_digests()
{
    load_providers();
    for (int nid = 0; nid < 10000; ++nid)
    {
        const char *sn = OBJ_nid2sn(nid);
        const md_kt *digest = sn ? EVP_get_digestbyname(sn) : nullptr;
        if (!digest || EVP_MD_get_type(digest) != nid)
            continue;
        printf("%s %d bit digest size\n", sn, EVP_MD_get_size(digest) * 8);
    }
    printf("\n");
}

// ---- kinds

const cipher_kt *cipher_kt_get(const char *ciphername)
{
    ASSERT(ciphername);
    load_providers();
    // The handle belongs to the library's name table, so the caller must not free it.
    const cipher_kt *cipher = EVP_get_cipherbyname(ciphername);
    if (!cipher)
        msg(MC_CRYPTO_FATAL, "Cipher algorithm '%s' not found", ciphername);
    require_cipher_implementation(ciphername);
    // struct key holds the cipher key in an array of this size, so a longer default key would not
    // fit.
    if (EVP_CIPHER_get_key_length(cipher) > MAX_CIPHER_KEY_LENGTH)
        msg(MC_FATAL,
            "Cipher algorithm '%s' uses a default key size (%d bytes) which is larger than Quorvel's current "
            "maximum key size (%d bytes)",
            ciphername, EVP_CIPHER_get_key_length(cipher), MAX_CIPHER_KEY_LENGTH);
    return cipher;
}

const char *cipher_kt_name(const cipher_kt *cipher_kt)
{
    return cipher_kt ? OBJ_nid2sn(EVP_CIPHER_get_nid(cipher_kt)) : "[null-cipher]";
}

int cipher_kt_key_size(const cipher_kt *cipher_kt) { return EVP_CIPHER_get_key_length(cipher_kt); }
int cipher_kt_iv_size(const cipher_kt *cipher_kt) { return EVP_CIPHER_get_iv_length(cipher_kt); }
int cipher_kt_block_size(const cipher_kt *cipher_kt) { return EVP_CIPHER_get_block_size(cipher_kt); }

int cipher_kt_mode(const cipher_kt *cipher_kt)
{
    ASSERT(cipher_kt);
    return static_cast<int>(EVP_CIPHER_get_mode(cipher_kt));
}

// Null gives false, so callers may ask about an absent cipher; the null test has to come first
// because cipher_kt_mode asserts on null.
bool cipher_kt_mode_cbc(const cipher_kt *cipher)
{
    return cipher && cipher_kt_mode(cipher) == QV_MODE_CBC && !cipher_kt_aead(cipher);
}

bool cipher_kt_mode_ofb_cfb(const cipher_kt *cipher)
{
    return cipher && (cipher_kt_mode(cipher) == QV_MODE_OFB || cipher_kt_mode(cipher) == QV_MODE_CFB)
           && !cipher_kt_aead(cipher);
}

const char *translate_cipher_name_from_quorvel(const char *cipher_name) { return cipher_name; }
const char *translate_cipher_name_to_quorvel(const char *cipher_name) { return cipher_name; }

const md_kt *md_kt_get(const char *digest)
{
    ASSERT(digest);
    load_providers();
    const md_kt *md = EVP_get_digestbyname(digest);
    if (!md)
        msg(MC_CRYPTO_FATAL, "Message hash algorithm '%s' not found", digest);
    require_digest_implementation(digest);
    // The digest size is held against the HMAC key limit because hmac_ctx_init demands a key at
    // least as long as the digest, and struct key has room for 64 bytes; SHA-512, with 64, just
    // fits.
    if (EVP_MD_get_size(md) > MAX_HMAC_KEY_LENGTH)
        msg(MC_FATAL,
            "Message hash algorithm '%s' uses a default hash size (%d bytes) which is larger than Quorvel's "
            "current maximum hash size (%d bytes)",
            digest, EVP_MD_get_size(md), MAX_HMAC_KEY_LENGTH);
    return md;
}

const char *md_kt_name(const md_kt *kt) { return kt ? OBJ_nid2sn(EVP_MD_get_type(kt)) : "[null-digest]"; }

int md_kt_size(const md_kt *kt) { return EVP_MD_get_size(kt); }

// ---- cipher contexts

cipher_ctx *cipher_ctx_new()
{
    auto *ctx = static_cast<cipher_ctx *>(calloc(1, sizeof(cipher_ctx)));
    check_malloc_return(ctx);
    ctx->ctx = EVP_CIPHER_CTX_new();
    check_malloc_return(ctx->ctx);
    return ctx;
}

void cipher_ctx_free(cipher_ctx *ctx)
{
    if (!ctx)
        return;
    EVP_CIPHER_CTX_free(ctx->ctx);
    free(ctx);
}

void cipher_ctx_init(cipher_ctx *ctx, const uint8_t *key, int key_len, const cipher_kt *kt, int enc)
{
    ASSERT(ctx && kt);
    EVP_CIPHER_CTX_reset(ctx->ctx);
    // The first init selects cipher and direction without a key, because a key length can be set
    // only once a cipher is chosen and must be right before the key is read; the second init then
    // installs the key. A fixed-length cipher refuses a key_len other than its own, which is fatal
    // here.
    if (!EVP_CipherInit_ex(ctx->ctx, kt, nullptr, nullptr, nullptr, enc))
        msg(MC_CRYPTO_FATAL, "EVP cipher init #1");
    if (!EVP_CIPHER_CTX_set_key_length(ctx->ctx, key_len))
        msg(MC_CRYPTO_FATAL, "EVP set key size");
    if (!EVP_CipherInit_ex(ctx->ctx, nullptr, nullptr, key, nullptr, enc))
        msg(MC_CRYPTO_FATAL, "EVP cipher init #2");
    // The context must not use more key bytes than the caller said it supplied.
    ASSERT(EVP_CIPHER_CTX_get_key_length(ctx->ctx) <= key_len);
    ctx->kt = kt;
    ctx->iv_length = EVP_CIPHER_CTX_get_iv_length(ctx->ctx);
    ctx->block_size = EVP_CIPHER_CTX_get_block_size(ctx->ctx);
    ctx->mode = static_cast<int>(EVP_CIPHER_CTX_get_mode(ctx->ctx));
}

// Drops key and cipher from the library context, but the cached kt and sizes stay; cipher_ctx_init
// has to run before the next use.
void cipher_ctx_cleanup(cipher_ctx *ctx) { EVP_CIPHER_CTX_reset(ctx->ctx); }

int cipher_ctx_iv_length(const cipher_ctx *ctx) { return ctx->iv_length; }
int cipher_ctx_block_size(const cipher_ctx *ctx) { return ctx->block_size; }
int cipher_ctx_mode(const cipher_ctx *ctx) { return ctx->mode; }
const cipher_kt *cipher_ctx_get_cipher_kt(const cipher_ctx *ctx) { return ctx->kt; }

// Starts a new message under the same key: the null cipher and key keep what cipher_ctx_init
// installed, -1 keeps the direction, and only the IV is replaced.
bool cipher_ctx_reset(cipher_ctx *ctx, const uint8_t *iv_buf)
{
    return EVP_CipherInit_ex(ctx->ctx, nullptr, nullptr, nullptr, iv_buf, -1) == 1;
}

bool cipher_ctx_update(cipher_ctx *ctx, uint8_t *dst, int *dst_len, const uint8_t *src, int src_len)
{
    return EVP_CipherUpdate(ctx->ctx, dst, dst_len, src, src_len) == 1;
}

// Writes out what update held back. When decrypting padded CBC, false means that the padding or
// the total length is wrong.
bool cipher_ctx_final(cipher_ctx *ctx, uint8_t *dst, int *dst_len)
{
    return EVP_CipherFinal_ex(ctx->ctx, dst, dst_len) == 1;
}

// ---- digests and HMACs

void md_full(const md_kt *kt, const uint8_t *src, int src_len, uint8_t *dst)
{
    // The length written is not passed on; dst must have room for md_kt_size(kt) bytes.
    unsigned int in_md_len = 0;
    EVP_Digest(src, static_cast<size_t>(src_len), dst, &in_md_len, kt, nullptr);
}

md_ctx *md_ctx_new()
{
    md_ctx *ctx = EVP_MD_CTX_new();
    check_malloc_return(ctx);
    return ctx;
}

void md_ctx_free(md_ctx *ctx) { EVP_MD_CTX_free(ctx); }

void md_ctx_init(md_ctx *ctx, const md_kt *kt)
{
    ASSERT(ctx && kt);
    EVP_MD_CTX_reset(ctx);
    EVP_DigestInit_ex(ctx, kt, nullptr);
}

void md_ctx_update(md_ctx *ctx, const uint8_t *src, int src_len)
{
    EVP_DigestUpdate(ctx, src, static_cast<size_t>(src_len));
}

void md_ctx_final(md_ctx *ctx, uint8_t *dst)
{
    unsigned int in_md_len = 0;
    EVP_DigestFinal_ex(ctx, dst, &in_md_len);
}

int md_ctx_size(const md_ctx *ctx) { return EVP_MD_CTX_get_size(ctx); }

void md_ctx_cleanup(md_ctx *ctx) { EVP_MD_CTX_reset(ctx); }

hmac_ctx *hmac_ctx_new()
{
    load_providers();
    if (!hmac_mac)
        hmac_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!hmac_mac)
        msg(MC_CRYPTO_FATAL, "OpenSSL error: HMAC not available");
    auto *ctx = static_cast<hmac_ctx *>(calloc(1, sizeof(hmac_ctx)));
    check_malloc_return(ctx);
    ctx->ctx = EVP_MAC_CTX_new(hmac_mac);
    check_malloc_return(ctx->ctx);
    return ctx;
}

void hmac_ctx_free(hmac_ctx *ctx)
{
    if (!ctx)
        return;
    EVP_MAC_CTX_free(ctx->ctx);
    free(ctx);
}

void hmac_ctx_init(hmac_ctx *ctx, const uint8_t *key, int key_len, const md_kt *kt)
{
    ASSERT(ctx && kt && key_len >= EVP_MD_get_size(kt));
    // The HMAC algorithm learns its digest by name through a parameter list closed by the end
    // marker; length 0 lets the library measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(kt)), 0),
        OSSL_PARAM_construct_end(),
    };
    if (!EVP_MAC_init(ctx->ctx, key, static_cast<size_t>(key_len), params))
        msg(MC_CRYPTO_FATAL, "HMAC init");
    // Read after keying, since the MAC size depends on the digest just set; hmac_ctx_final passes
    // it as the capacity of dst.
    ctx->size = static_cast<int>(EVP_MAC_CTX_get_mac_size(ctx->ctx));
}

// The null key restarts the MAC under the key already installed, so hmac_ctx_init must have run
// before.
void hmac_ctx_reset(hmac_ctx *ctx) { EVP_MAC_init(ctx->ctx, nullptr, 0, nullptr); }

void hmac_ctx_update(hmac_ctx *ctx, const uint8_t *src, int src_len)
{
    EVP_MAC_update(ctx->ctx, src, static_cast<size_t>(src_len));
}

void hmac_ctx_final(hmac_ctx *ctx, uint8_t *dst)
{
    size_t out_len = 0;
    EVP_MAC_final(ctx->ctx, dst, &out_len, static_cast<size_t>(ctx->size));
}

int hmac_ctx_size(const hmac_ctx *ctx) { return ctx->size; }

// An EVP_MAC context cannot be emptied in place; freeing it releases its key.
void hmac_ctx_cleanup(hmac_ctx *) {}
