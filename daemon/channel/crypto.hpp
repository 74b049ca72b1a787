// Keys and their contexts, static key files, key directions, the nonce
// generator and MD5 helpers. Key material is zeroed as soon as it has been
// installed into contexts; key bytes are never logged.
#pragma once

#include <cstdint>

#include "channel/crypto_openssl.hpp"
#include "channel/mtu.hpp"
#include "channel/packet_id.hpp"

struct gc_arena;

// ---- random source

void prng_init(const char *md_name, int nonce_secret_len_parm);
void prng_uninit();
void prng_reset_nonce();
void prng_bytes(uint8_t *output, int len);
long int get_random();

inline constexpr int NONCE_SECRET_LEN_MIN = 16;
inline constexpr int NONCE_SECRET_LEN_MAX = 64;

// ---- key types and keys

struct key_type
{
    uint8_t cipher_length;
    uint8_t hmac_length;
    const cipher_kt *cipher;
    const md_kt *digest;
};

struct key
{
    uint8_t cipher[MAX_CIPHER_KEY_LENGTH];
    uint8_t hmac[MAX_HMAC_KEY_LENGTH];
};

struct key2
{
    int n;
    key keys[2];
};

struct key_ctx
{
    cipher_ctx *cipher;
    hmac_ctx *hmac;
};

struct key_ctx_bi
{
    key_ctx encrypt;
    key_ctx decrypt;
};

inline constexpr int KEY_DIRECTION_BIDIRECTIONAL = 0;
inline constexpr int KEY_DIRECTION_NORMAL = 1;
inline constexpr int KEY_DIRECTION_INVERSE = 2;

struct key_direction_state
{
    int out_key;
    int in_key;
    int need_keys;
};

inline constexpr unsigned int KEY_FILE_REQUIRED = 0x1;
inline constexpr unsigned int KEY_FILE_INLINE = 0x2;

inline constexpr const char *INLINE_FILE_TAG = "[[INLINE]]";

void init_key_type(key_type *kt, const char *ciphername, bool ciphername_defined, const char *authname,
                   bool authname_defined, int keysize, bool cfb_ofb_allowed, bool warn);
void init_key_ctx(key_ctx *ctx, const key *key, const key_type *kt, int enc, const char *prefix);
void free_key_ctx(key_ctx *ctx);
void free_key_ctx_bi(key_ctx_bi *ctx);

bool check_key(key *key, const key_type *kt);
void fixup_key(key *key, const key_type *kt);
void generate_key_random(key *key, const key_type *kt);
void verify_fix_key2(key2 *key2, const key_type *kt, const char *shared_secret_file);
void must_have_n_keys(const char *filename, const char *option, const key2 *key2, int n);
void key2_print(const key2 *k, const key_type *kt, const char *prefix0, const char *prefix1);

int ascii2keydirection(unsigned int msglevel, const char *str);
const char *keydirection2ascii(int kd, bool remote);
void key_direction_state_init(key_direction_state *kds, int key_direction);

void read_key_file(key2 *key2, const char *file, unsigned int flags);
int write_key_file(int nkeys, const char *filename);
int read_passphrase_hash(const char *passphrase_file, const md_kt *digest, uint8_t *output, int len);
void get_tls_handshake_key(const key_type *key_type, key_ctx_bi *ctx, const char *passphrase_file,
                           int key_direction, bool inline_key);

bool write_key(const key *key, const key_type *kt, buffer *buf);
int read_key(key *key, const key_type *kt, buffer *buf);

// Wipes key material before its memory goes.
void secure_memzero(void *data, size_t len);

// ---- data-channel packet protection
//
// Per packet: no allocation, one cipher reset/update/final and one HMAC
// reset/update/final on the key's own contexts; headers go into head-room,
// ciphertext into the caller's preallocated work buffer.

struct crypto_options
{
    ::key_ctx_bi *key_ctx_bi;
    ::packet_id *packet_id;
    packet_id_persist *pid_persist;
    unsigned int flags;
};

inline constexpr unsigned int CRYPT_LONG_FORM = 0x1;
inline constexpr unsigned int CRYPT_USE_IV = 0x2;
inline constexpr unsigned int CRYPT_IGNORE_PACKET_ID = 0x4;
inline constexpr unsigned int CRYPT_MUTE_REPLAY_WARNINGS = 0x8;

inline constexpr int QV_MAX_IV_LENGTH = 16;

void quorvel_encrypt(buffer *buf, buffer work, const crypto_options *opt, const frame *frame);
bool quorvel_decrypt(buffer *buf, buffer work, const crypto_options *opt, const frame *frame);

void crypto_adjust_frame_parameters(frame *frame, const key_type *kt, bool cipher_defined, bool use_iv,
                                    bool packet_id, bool packet_id_long_form);
void check_replay_iv_consistency(const key_type *kt, bool packet_id, bool use_iv);

// Loops random packets of every length through encryption and back; fatal
// on any difference.
void test_crypto(crypto_options *co, frame *frame);

// ---- MD5 helpers

struct md5_state
{
    md_ctx *ctx;
};

struct md5_digest
{
    uint8_t digest[16];
};

const char *md5sum(const uint8_t *buf, int len, int n_print_chars, gc_arena *gc);
void md5_state_init(md5_state *s);
void md5_state_update(md5_state *s, const void *data, size_t len);
void md5_state_final(md5_state *s, md5_digest *out);
void md5_digest_clear(md5_digest *digest);
bool md5_digest_defined(const md5_digest *digest);
bool md5_digest_equal(const md5_digest *d1, const md5_digest *d2);
