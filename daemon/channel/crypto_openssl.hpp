// The only door to the crypto library for ciphers, digests, HMACs, random
// bytes, engines and single DES. Kinds are read-only library handles; every
// context is heap-allocated once per key and reused for every packet.
#pragma once

#include <cstdint>
#include <openssl/evp.h>

using cipher_kt = EVP_CIPHER;
using md_kt = EVP_MD;
using md_ctx = EVP_MD_CTX;

// OpenSSL 3 answers size queries on a context through parameter lookups;
// the per-packet path asks for them every time, so they are kept here once
// the context is keyed.
struct cipher_ctx
{
    EVP_CIPHER_CTX *ctx;
    const cipher_kt *kt;
    int iv_length;
    int block_size;
    int mode;
};

struct hmac_ctx
{
    EVP_MAC_CTX *ctx;
    int size;
};

inline constexpr int MAX_CIPHER_KEY_LENGTH = 64;
inline constexpr int MAX_HMAC_KEY_LENGTH = 64;

inline constexpr int QV_MODE_CBC = EVP_CIPH_CBC_MODE;
inline constexpr int QV_MODE_CFB = EVP_CIPH_CFB_MODE;
inline constexpr int QV_MODE_OFB = EVP_CIPH_OFB_MODE;

inline constexpr int QV_OP_ENCRYPT = 1;
inline constexpr int QV_OP_DECRYPT = 0;

// ---- library life, engines, random source, errors

void crypto_init_lib();
void crypto_uninit_lib();
void crypto_init_lib_engine(const char *engine_name, unsigned int flags);
void crypto_clear_error();
int rand_bytes(uint8_t *output, int len);

void show_available_ciphers();
void show_available_digests();
void show_available_engines();

// ---- kinds

const cipher_kt *cipher_kt_get(const char *ciphername);
const char *cipher_kt_name(const cipher_kt *cipher_kt);
int cipher_kt_key_size(const cipher_kt *cipher_kt);
int cipher_kt_iv_size(const cipher_kt *cipher_kt);
int cipher_kt_block_size(const cipher_kt *cipher_kt);
int cipher_kt_mode(const cipher_kt *cipher_kt);
bool cipher_kt_mode_cbc(const cipher_kt *cipher);
bool cipher_kt_mode_ofb_cfb(const cipher_kt *cipher);
const char *translate_cipher_name_from_quorvel(const char *cipher_name);
const char *translate_cipher_name_to_quorvel(const char *cipher_name);

const md_kt *md_kt_get(const char *digest);
const char *md_kt_name(const md_kt *kt);
int md_kt_size(const md_kt *kt);

// ---- cipher contexts

cipher_ctx *cipher_ctx_new();
void cipher_ctx_free(cipher_ctx *ctx);
void cipher_ctx_init(cipher_ctx *ctx, const uint8_t *key, int key_len, const cipher_kt *kt, int enc);
void cipher_ctx_cleanup(cipher_ctx *ctx);
int cipher_ctx_iv_length(const cipher_ctx *ctx);
int cipher_ctx_block_size(const cipher_ctx *ctx);
int cipher_ctx_mode(const cipher_ctx *ctx);
const cipher_kt *cipher_ctx_get_cipher_kt(const cipher_ctx *ctx);
bool cipher_ctx_reset(cipher_ctx *ctx, const uint8_t *iv_buf);
bool cipher_ctx_update(cipher_ctx *ctx, uint8_t *dst, int *dst_len, const uint8_t *src, int src_len);
bool cipher_ctx_final(cipher_ctx *ctx, uint8_t *dst, int *dst_len);

// ---- digests and HMACs

void md_full(const md_kt *kt, const uint8_t *src, int src_len, uint8_t *dst);
md_ctx *md_ctx_new();
void md_ctx_free(md_ctx *ctx);
void md_ctx_init(md_ctx *ctx, const md_kt *kt);
void md_ctx_update(md_ctx *ctx, const uint8_t *src, int src_len);
void md_ctx_final(md_ctx *ctx, uint8_t *dst);
int md_ctx_size(const md_ctx *ctx);
void md_ctx_cleanup(md_ctx *ctx);

hmac_ctx *hmac_ctx_new();
void hmac_ctx_free(hmac_ctx *ctx);
void hmac_ctx_init(hmac_ctx *ctx, const uint8_t *key, int key_len, const md_kt *kt);
void hmac_ctx_reset(hmac_ctx *ctx);
void hmac_ctx_update(hmac_ctx *ctx, const uint8_t *src, int src_len);
void hmac_ctx_final(hmac_ctx *ctx, uint8_t *dst);
int hmac_ctx_size(const hmac_ctx *ctx);
void hmac_ctx_cleanup(hmac_ctx *ctx);

// ---- single DES

int key_des_num_cblocks(const cipher_kt *kt);
bool key_des_check(const uint8_t *key, int key_len, int ndc);
void key_des_fixup(uint8_t *key, int key_len, int ndc);
void cipher_des_encrypt_ecb(const uint8_t key[8], const uint8_t src[8], uint8_t dst[8]);
