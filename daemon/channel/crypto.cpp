// Key types, key contexts, static key files, key directions, the nonce
// generator and MD5 helpers.
#include "channel/crypto.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"

namespace {

// Turns key material into cipher and HMAC contexts and uses them to seal and open data-channel
// packets. Keys come from random bytes, a static key file, a passphrase or a peer's buffer;
// init_key_ctx then builds one key_ctx for each direction, which quorvel_encrypt and
// quorvel_decrypt use. Sealing encrypts first and puts the HMAC in front of the result; opening
// goes the reverse way, with the replay check last. Random CBC IVs come from prng_bytes, which
// draws on either the nonce state or the byte pool shared by the whole file.
constexpr char static_key_head[] = "-----BEGIN Quorvel Static key V1-----";
constexpr char static_key_foot[] = "-----END Quorvel Static key V1-----";
constexpr int KEY_FILE_MAX = 2048;
constexpr int ONE_KEY_BYTES = static_cast<int>(sizeof(key));
constexpr int TWO_KEY_BYTES = 2 * ONE_KEY_BYTES;

// ---- nonce generator state

const md_kt *nonce_md;
uint8_t *nonce_data;
int nonce_secret_len = NONCE_SECRET_LEN_MIN;
int nonce_processed;
constexpr int PRNG_NONCE_RESET_BYTES = 1024;

// Depends on nonce_md and nonce_secret_len, so both must be set before the first call and stay
// unchanged as long as nonce_data is allocated.
int nonce_size() { return md_kt_size(nonce_md) + nonce_secret_len; }

// Without the nonce generator the library generator is drawn in blocks: one
// call costs it about as much for a kilobyte as for one IV (its locking and
// fork check come with every call). The pool is handed out in order, each
// byte once; a forked child must not repeat its parent's bytes, so it drops
// what it inherited.
constexpr int RAND_POOL_SIZE = 1024;
uint8_t rand_pool[RAND_POOL_SIZE];
int rand_pool_left;

void rand_pool_drop()
{
    secure_memzero(rand_pool, sizeof(rand_pool));
    rand_pool_left = 0;
}

void rand_pool_fill()
{
    // The static initialiser registers the child handler once, on the first fill, before the pool
    // holds any byte that a child could inherit.
    static const bool fork_hook = pthread_atfork(nullptr, nullptr, rand_pool_drop) == 0;
    ASSERT(fork_hook);
    // Predictable IVs would be worse than stopping.
    if (rand_bytes(rand_pool, RAND_POOL_SIZE) != 1)
        msg(MC_FATAL, "ERROR: Random number generator cannot obtain entropy for PRNG");
    rand_pool_left = RAND_POOL_SIZE;
}

void rand_pool_bytes(uint8_t *output, int len)
{
    while (len > 0)
    {
        if (rand_pool_left == 0)
            rand_pool_fill();
        // With 8 bytes left and 16 asked for, the first round copies 8 from offset 1016, the pool
        // is refilled, and the second round copies 8 from offset 0.
        const int n = len < rand_pool_left ? len : rand_pool_left;
        memcpy(output, rand_pool + RAND_POOL_SIZE - rand_pool_left, static_cast<size_t>(n));
        rand_pool_left -= n;
        output += n;
        len -= n;
    }
}

} // namespace

void secure_memzero(void *data, size_t len) { OPENSSL_cleanse(data, len); }

// ---- random source

void prng_reset_nonce()
{
    if (rand_bytes(nonce_data, nonce_size()) != 1)
        msg(MC_FATAL, "ERROR: Random number generator cannot obtain entropy for PRNG");
}

void prng_init(const char *md_name, int nonce_secret_len_parm)
{
    // Wipes and frees an earlier state while nonce_md and nonce_secret_len still give its size. A
    // null md_name then leaves the generator off, and prng_bytes draws from the pool.
    prng_uninit();
    if (!md_name)
        return;
    nonce_md = md_kt_get(md_name);
    ASSERT(nonce_secret_len_parm >= NONCE_SECRET_LEN_MIN && nonce_secret_len_parm <= NONCE_SECRET_LEN_MAX);
    nonce_secret_len = nonce_secret_len_parm;
    nonce_data = static_cast<uint8_t *>(malloc(static_cast<size_t>(nonce_size())));
    check_malloc_return(nonce_data);
    msg(D_CRYPTO_DEBUG, "PRNG init md=%s size=%d", md_kt_name(nonce_md), nonce_size());
    prng_reset_nonce();
    nonce_processed = 0;
}

void prng_uninit()
{
    if (nonce_data)
    {
        secure_memzero(nonce_data, static_cast<size_t>(nonce_size()));
        free(nonce_data);
    }
    nonce_data = nullptr;
    nonce_md = nullptr;
    rand_pool_drop();
}

void prng_bytes(uint8_t *output, int len)
{
    if (!nonce_md)
    {
        rand_pool_bytes(output, len);
        return;
    }
    const int md_size = md_kt_size(nonce_md);
    while (len > 0)
    {
        const int blen = len < md_size ? len : md_size;
        // Hashes the digest part and the secret together and writes the new digest over the old
        // one, so each round feeds the next while the secret tail stays in place and is not
        // output.
        md_full(nonce_md, nonce_data, nonce_size(), nonce_data);
        memcpy(output, nonce_data, static_cast<size_t>(blen));
        output += blen;
        len -= blen;
        nonce_processed += blen;
        // With a 20-byte digest and full blocks, 51 rounds give 1020 bytes and the 52nd gives
        // 1040, so fresh random bytes are drawn after the 52nd.
        if (nonce_processed > PRNG_NONCE_RESET_BYTES)
        {
            prng_reset_nonce();
            nonce_processed = 0;
        }
    }
}

long int get_random()
{
    int32_t l;
    prng_bytes(reinterpret_cast<uint8_t *>(&l), sizeof(l));
    // INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow; with this
    // case the result lies in 0 to INT32_MAX.
    if (l == INT32_MIN)
        return INT32_MAX;
    return l < 0 ? -l : l;
}

// ---- key types and contexts

void init_key_type(key_type *kt, const char *ciphername, bool ciphername_defined, const char *authname,
                   bool authname_defined, int keysize, bool cfb_ofb_allowed, bool warn)
{
    *kt = key_type{};
    // The struct was just cleared, so a missing name leaves the pointer null and the length 0,
    // which init_key_ctx reads as no cipher or no HMAC.
    if (ciphername && ciphername_defined)
    {
        kt->cipher = cipher_kt_get(translate_cipher_name_from_quorvel(ciphername));
        kt->cipher_length = static_cast<uint8_t>(cipher_kt_key_size(kt->cipher));
        if (keysize > 0 && keysize <= MAX_CIPHER_KEY_LENGTH)
            kt->cipher_length = static_cast<uint8_t>(keysize);
        if (!cipher_kt_mode_cbc(kt->cipher) && !(cfb_ofb_allowed && cipher_kt_mode_ofb_cfb(kt->cipher)))
            msg(MC_FATAL, "Cipher '%s' mode not supported", ciphername);
    }
    else if (warn)
    {
        msg(MC_WARN, "******* WARNING *******: null cipher specified, no encryption will be used");
    }
    if (authname && authname_defined)
    {
        kt->digest = md_kt_get(authname);
        kt->hmac_length = static_cast<uint8_t>(md_kt_size(kt->digest));
    }
    else if (warn)
    {
        msg(MC_WARN, "******* WARNING *******: null MAC specified, no authentication will be used");
    }
}

void init_key_ctx(key_ctx *ctx, const key *key, const key_type *kt, int enc, const char *prefix)
{
    *ctx = key_ctx{};
    // The pointers in ctx were just overwritten without being freed, so a ctx in use has to go
    // through free_key_ctx first. What kt leaves out stays null, and the packet functions skip
    // that step.
    if (kt->cipher && kt->cipher_length > 0)
    {
        ctx->cipher = cipher_ctx_new();
        cipher_ctx_init(ctx->cipher, key->cipher, kt->cipher_length, kt->cipher, enc);
        msg(D_HANDSHAKE, "%s: Cipher '%s' initialized with %d bit key", prefix, cipher_kt_name(kt->cipher),
            kt->cipher_length * 8);
        msg(D_CRYPTO_DEBUG, "%s: CIPHER block_size=%d iv_size=%d", prefix, cipher_kt_block_size(kt->cipher),
            cipher_kt_iv_size(kt->cipher));
    }
    if (kt->digest && kt->hmac_length > 0)
    {
        ctx->hmac = hmac_ctx_new();
        hmac_ctx_init(ctx->hmac, key->hmac, kt->hmac_length, kt->digest);
        msg(D_HANDSHAKE, "%s: Using %d bit message hash '%s' for HMAC authentication", prefix,
            md_kt_size(kt->digest) * 8, md_kt_name(kt->digest));
        msg(D_CRYPTO_DEBUG, "%s: HMAC size=%d block_size=%d", prefix, md_kt_size(kt->digest),
            hmac_ctx_size(ctx->hmac));
    }
}

void free_key_ctx(key_ctx *ctx)
{
    if (ctx->cipher)
    {
        cipher_ctx_cleanup(ctx->cipher);
        cipher_ctx_free(ctx->cipher);
        ctx->cipher = nullptr;
    }
    if (ctx->hmac)
    {
        hmac_ctx_cleanup(ctx->hmac);
        hmac_ctx_free(ctx->hmac);
        ctx->hmac = nullptr;
    }
}

void free_key_ctx_bi(key_ctx_bi *ctx)
{
    free_key_ctx(&ctx->encrypt);
    free_key_ctx(&ctx->decrypt);
}

// ---- key checks and generation

bool check_key(key *key, const key_type *kt)
{
    if (!kt->cipher)
        return true;
    bool all_zero = true;
    for (int i = 0; i < kt->cipher_length; ++i)
        all_zero = all_zero && key->cipher[i] == 0;
    if (all_zero)
    {
        msg(D_CRYPT_ERRORS, "CRYPTO INFO: WARNING: zero key detected");
        return false;
    }
    const int ndc = key_des_num_cblocks(kt->cipher);
    return ndc ? key_des_check(key->cipher, kt->cipher_length, ndc) : true;
}

// Where both are used it has to run before check_key, as in generate_key_random and
// verify_fix_key2, so that the check sees the key in its final form.
void fixup_key(key *key, const key_type *kt)
{
    if (!kt->cipher)
        return;
    const int ndc = key_des_num_cblocks(kt->cipher);
    if (ndc)
        key_des_fixup(key->cipher, kt->cipher_length, ndc);
}

// With a key type, draws until check_key accepts the result; without one, draws the maximum
// lengths and takes the first result, since there is no cipher to check against.
void generate_key_random(key *key, const key_type *kt)
{
    do
    {
        secure_memzero(key, sizeof(*key));
        const int cipher_len = kt && kt->cipher_length ? kt->cipher_length : MAX_CIPHER_KEY_LENGTH;
        const int hmac_len = kt && kt->hmac_length ? kt->hmac_length : MAX_HMAC_KEY_LENGTH;
        if (rand_bytes(key->cipher, cipher_len) != 1 || rand_bytes(key->hmac, hmac_len) != 1)
            msg(MC_FATAL, "ERROR: Random number generator cannot obtain entropy for key generation");
        if (kt)
            fixup_key(key, kt);
    } while (kt && !check_key(key, kt));
}

void verify_fix_key2(key2 *key2, const key_type *kt, const char *shared_secret_file)
{
    for (int i = 0; i < key2->n; ++i)
    {
        fixup_key(&key2->keys[i], kt);
        if (!check_key(&key2->keys[i], kt))
            msg(MC_FATAL, "Key #%d in '%s' is bad.  Try making a new key with --genkey.", i + 1, shared_secret_file);
    }
}

void must_have_n_keys(const char *filename, const char *option, const key2 *key2, int n)
{
    if (key2->n < n)
        msg(MC_FATAL, "Key file '%s' used in --%s contains insufficient key material [keys found=%d required=%d]",
            filename, option, key2->n, n);
}

// Key bytes are never logged, so there is nothing to print.
void key2_print(const key2 *k, const key_type *, const char *, const char *) { ASSERT(k->n == 2); }

// ---- key directions

int ascii2keydirection(unsigned int msglevel, const char *str)
{
    if (!str)
        return KEY_DIRECTION_BIDIRECTIONAL;
    if (strcmp(str, "0") == 0)
        return KEY_DIRECTION_NORMAL;
    if (strcmp(str, "1") == 0)
        return KEY_DIRECTION_INVERSE;
    msg(msglevel, "Unknown key direction '%s' -- must be '0' or '1'", str);
    return -1;
}

// With remote set, gives the value the other end must use: normal is 0 here and 1 there, because
// the key one side sends with is the one the other receives with.
const char *keydirection2ascii(int kd, bool remote)
{
    switch (kd)
    {
    case KEY_DIRECTION_BIDIRECTIONAL:
        return nullptr;
    case KEY_DIRECTION_NORMAL:
        return remote ? "1" : "0";
    case KEY_DIRECTION_INVERSE:
        return remote ? "0" : "1";
    default:
        ASSERT(false);
        return nullptr;
    }
}

// Normal and inverse use the same two keys crosswise, so a pair of peers needs one of each;
// bidirectional uses key 0 both ways and so needs only one key.
void key_direction_state_init(key_direction_state *kds, int key_direction)
{
    switch (key_direction)
    {
    case KEY_DIRECTION_NORMAL:
        *kds = {0, 1, 2};
        break;
    case KEY_DIRECTION_INVERSE:
        *kds = {1, 0, 2};
        break;
    case KEY_DIRECTION_BIDIRECTIONAL:
        *kds = {0, 0, 1};
        break;
    default:
        ASSERT(false);
    }
}

// ---- static key files

namespace {

// A scan only moves forward here: the head line leads to PARSE_HEAD, the next line starts
// PARSE_DATA, and a dash at a line start leads to PARSE_FOOT, with or without PARSE_DATA_COMPLETE
// in between.
enum key_file_state
{
    PARSE_INITIAL,
    PARSE_HEAD,
    PARSE_DATA,
    PARSE_DATA_COMPLETE,
    PARSE_FOOT,
    PARSE_FINISHED,
};

// Expects a hex digit, already tested by the caller. Setting bit 0x20 folds capitals to small
// letters: 'B' is 0x42, becomes 0x62, and gives 1 + 10 = 11.
int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Scans the armoured hex text; fills key2 and returns the bytes found and
// whether the end line was met.
struct key_scan
{
    int count = 0;
    key_file_state state = PARSE_INITIAL;
};

key_scan scan_key_text(key2 *key2, const uint8_t *data, int size, const char *file)
{
    key_scan scan;
    // Bytes are written straight on from keys[0] into keys[1], so a count past ONE_KEY_BYTES means
    // the second key has begun.
    auto *out = reinterpret_cast<uint8_t *>(key2->keys);
    int line_num = 1;
    int line_index = 0;
    int match = 0;
    int hb_index = 0;
    int hex_byte = 0;

    for (int i = 0; i < size; ++i)
    {
        const unsigned char c = data[i];
        // Tested before the switch so that this same dash already counts as the first match of the
        // end line.
        if ((scan.state == PARSE_DATA || scan.state == PARSE_DATA_COMPLETE) && c == '-' && line_index == 0)
        {
            scan.state = PARSE_FOOT;
            match = 0;
        }
        if (scan.state == PARSE_HEAD && line_index == 0)
            scan.state = PARSE_DATA;

        switch (scan.state)
        {
        case PARSE_INITIAL:
            // match counts the positions on this line that agree with the head text and is reset
            // at the newline, so it reaches the full length only when the line begins with the
            // whole text. One wrong character rules the line out.
            if (line_index < static_cast<int>(sizeof(static_key_head)) - 1 && c == static_key_head[line_index]
                && ++match == static_cast<int>(sizeof(static_key_head)) - 1)
                scan.state = PARSE_HEAD;
            break;
        case PARSE_DATA:
            if (char_class(c, CHARCLASS_XDIGIT))
            {
                hex_byte = (hex_byte << 4) | hex_value(c);
                if (++hb_index == 2)
                {
                    out[scan.count++] = static_cast<uint8_t>(hex_byte);
                    hb_index = 0;
                    hex_byte = 0;
                    // Ends storing at the last byte of the second key, so out is not written past
                    // it; further characters are passed over until the end line.
                    if (scan.count == TWO_KEY_BYTES)
                        scan.state = PARSE_DATA_COMPLETE;
                }
            }
            else if (!char_class(c, CHARCLASS_SPACE))
            {
                // Whitespace is skipped, so the hex text may be broken anywhere, even between the
                // two digits of a byte. Any other character is fatal, and an unprintable one is
                // shown by its code.
                if (char_class(c, CHARCLASS_PRINT) && c < 0x7F)
                    msg(MC_FATAL,
                        "Non-Hex character ('%c') found at line %d in key file '%s' (%d/%d/%d bytes "
                        "found/min/max)",
                        c, line_num, file, scan.count, ONE_KEY_BYTES, TWO_KEY_BYTES);
                msg(MC_FATAL,
                    "Non-Hex, unprintable character (0x%02x) found at line %d in key file '%s' (%d/%d/%d bytes "
                    "found/min/max)",
                    c, line_num, file, scan.count, ONE_KEY_BYTES, TWO_KEY_BYTES);
            }
            break;
        case PARSE_FOOT:
            if (line_index < static_cast<int>(sizeof(static_key_foot)) - 1 && c == static_key_foot[line_index]
                && ++match == static_cast<int>(sizeof(static_key_foot)) - 1)
                scan.state = PARSE_FINISHED;
            break;
        case PARSE_HEAD:
        case PARSE_DATA_COMPLETE:
        case PARSE_FINISHED:
            break;
        }

        if (c == '\n')
        {
            line_index = 0;
            match = 0;
            ++line_num;
        }
        else
        {
            ++line_index;
        }
    }
    return scan;
}

} // namespace

void read_key_file(key2 *key2, const char *file, unsigned int flags)
{
    secure_memzero(key2, sizeof(*key2));
    uint8_t in[KEY_FILE_MAX];
    int size = 0;
    const char *file_name = file;
    if (flags & KEY_FILE_INLINE)
    {
        file_name = INLINE_FILE_TAG;
        // The terminating zero is copied too; once the end line has been met, the scan passes over
        // it.
        const size_t len = strlen(file) + 1;
        // An inline text is given whole; one longer than a file may be is cut
        // to the same limit rather than read past the scan buffer.
        size = static_cast<int>(len < sizeof(in) ? len : sizeof(in));
        memcpy(in, file, static_cast<size_t>(size));
    }
    else
    {
        const int fd = open(file, O_RDONLY);
        if (fd == -1)
            msg(MC_ERR, "Cannot open file key file '%s'", file);
        const ssize_t n = read(fd, in, sizeof(in));
        if (n < 0)
            msg(MC_ERR, "Read error on key file ('%s')", file);
        // A read that fills the buffer cannot tell whether more follows, so it counts as too long;
        // the largest file accepted has 2047 bytes.
        if (n == static_cast<ssize_t>(sizeof(in)))
            msg(MC_FATAL, "Key file ('%s') can be a maximum of %d bytes", file, KEY_FILE_MAX);
        close(fd);
        size = static_cast<int>(n);
    }

    const key_scan scan = scan_key_text(key2, in, size, file_name);
    // Integer division drops a partial key: bytes for one and a half keys give n = 1.
    key2->n = scan.count / ONE_KEY_BYTES;
    secure_memzero(in, sizeof(in));

    if (flags & KEY_FILE_REQUIRED)
    {
        if (key2->n == 0)
            msg(MC_FATAL,
                "Insufficient key material or header text not found in file '%s' (%d/%d/%d bytes found/min/max)",
                file_name, scan.count, ONE_KEY_BYTES, TWO_KEY_BYTES);
        if (scan.state != PARSE_FINISHED)
            msg(MC_FATAL, "Footer text not found in file '%s' (%d/%d/%d bytes found/min/max)", file_name, scan.count,
                ONE_KEY_BYTES, TWO_KEY_BYTES);
    }
    if (key2->n)
        warn_if_group_others_accessible(file_name);
}

// Returns the number of key bits written. When nkeys is not positive that is 0, and the file then
// has no key between the head and end lines.
int write_key_file(int nkeys, const char *filename)
{
    gc_arena gc;
    const int fd = open(filename, O_CREAT | O_TRUNC | O_WRONLY, S_IRUSR | S_IWUSR);
    if (fd == -1)
        msg(MC_ERR, "Cannot open shared secret file '%s' for write", filename);
    // An existing file keeps its mode on open: narrow it before a secret lands there.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        msg(MC_ERR, "Cannot set mode 0600 on shared secret file '%s'", filename);

    buffer out = alloc_buf_gc(2048, &gc);
    buf_printf(&out, "%s\n", static_key_head);
    for (int i = 0; i < nkeys; ++i)
    {
        key key;
        // A null key type asks for the longest cipher and HMAC keys, so the file does not depend
        // on the suite it will be used with.
        generate_key_random(&key, nullptr);
        // The hex text is as secret as the key, so it is wiped through fmt before its own arena
        // ends with this pass of the loop.
        gc_arena hex_gc;
        char *fmt = const_cast<char *>(
            format_hex_ex(reinterpret_cast<const uint8_t *>(&key), sizeof(key), 0, 16, "\n", &hex_gc));
        buf_printf(&out, "%s\n", fmt);
        secure_memzero(fmt, strlen(fmt));
        secure_memzero(&key, sizeof(key));
    }
    buf_printf(&out, "%s\n", static_key_foot);

    const int nbits = nkeys > 0 ? nkeys * static_cast<int>(sizeof(key)) * 8 : 0;
    buffer comment = alloc_buf_gc(256, &gc);
    buf_printf(&comment, "#\n# %d bit Quorvel static key\n#\n", nbits);
    buf_write_string_file(&comment, filename, fd);
    buf_write_string_file(&out, filename, fd);
    if (close(fd))
        msg(MC_ERR, "Close error on shared secret file %s", filename);
    secure_memzero(out.data, static_cast<size_t>(out.capacity));
    return nbits;
}

// Hashes the whole file, line ends included, and returns the digest size. output must have room
// for the digest, and the bytes after it up to len are set to zero.
int read_passphrase_hash(const char *passphrase_file, const md_kt *digest, uint8_t *output, int len)
{
    ASSERT(len >= md_kt_size(digest));
    memset(output, 0, static_cast<size_t>(len));
    md_ctx *md = md_ctx_new();
    md_ctx_init(md, digest);
    const int fd = open(passphrase_file, O_RDONLY);
    if (fd == -1)
        msg(MC_ERR, "Cannot open passphrase file: '%s'", passphrase_file);
    int total = 0;
    for (;;)
    {
        uint8_t chunk[64];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n == 0)
            break;
        if (n < 0)
            msg(MC_ERR, "Read error on passphrase file: '%s'", passphrase_file);
        md_ctx_update(md, chunk, static_cast<int>(n));
        total += static_cast<int>(n);
        secure_memzero(chunk, sizeof(chunk));
    }
    close(fd);
    warn_if_group_others_accessible(passphrase_file);
    constexpr int min_passphrase_size = 8;
    if (total < min_passphrase_size)
        msg(MC_FATAL, "Passphrase file '%s' is too small (must have at least %d characters)", passphrase_file,
            min_passphrase_size);
    md_ctx_final(md, output);
    md_ctx_free(md);
    return md_kt_size(digest);
}

void get_tls_handshake_key(const key_type *key_type, key_ctx_bi *ctx, const char *passphrase_file,
                           int key_direction, bool inline_key)
{
    if (!passphrase_file || !key_type->hmac_length)
    {
        *ctx = key_ctx_bi{};
        return;
    }
    ::key_type kt = *key_type;
    // Only the HMAC is wanted here; with the cipher removed from this local copy, init_key_ctx
    // builds no cipher context and the caller's key type stays as it was.
    kt.cipher = nullptr;
    kt.cipher_length = 0;

    key2 key2;
    const char *file_name = inline_key ? INLINE_FILE_TAG : passphrase_file;
    if (inline_key)
    {
        read_key_file(&key2, passphrase_file, KEY_FILE_INLINE | KEY_FILE_REQUIRED);
        if (key2.n != 2)
            msg(MC_FATAL, "INLINE tls-auth file lacks the requisite 2 keys");
        msg(MC_INFO, "Control Channel Authentication: tls-auth using INLINE static key file");
    }
    else
    {
        // KEY_FILE_REQUIRED is not set: a text without the head line must come back with n = 0
        // instead of ending the program, so that it can be read as a passphrase.
        read_key_file(&key2, passphrase_file, 0);
        if (key2.n == 2)
        {
            msg(MC_INFO, "Control Channel Authentication: using '%s' as a Quorvel static key file", passphrase_file);
        }
        else
        {
            secure_memzero(&key2, sizeof(key2));
            const int hash_size = read_passphrase_hash(passphrase_file, kt.digest, key2.keys[0].hmac,
                                                       MAX_HMAC_KEY_LENGTH);
            ASSERT(hash_size == kt.hmac_length);
            key2.n = 1;
            msg(MC_INFO, "Control Channel Authentication: using '%s' as a free-form passphrase file",
                passphrase_file);
            msg(MC_WARN, "DEPRECATED OPTION: Using freeform files for tls-auth is deprecated and is not  supported "
                         "in Quorvel 2.4 or newer versions");
        }
    }

    key_direction_state kds;
    key_direction_state_init(&kds, key_direction);
    // A passphrase gives one key, so it passes only with the bidirectional setting; normal and
    // inverse need two and stop here.
    must_have_n_keys(file_name, "tls-auth", &key2, kds.need_keys);
    init_key_ctx(&ctx->encrypt, &key2.keys[kds.out_key], &kt, QV_OP_ENCRYPT,
                 "Outgoing Control Channel Authentication");
    init_key_ctx(&ctx->decrypt, &key2.keys[kds.in_key], &kt, QV_OP_DECRYPT,
                 "Incoming Control Channel Authentication");
    secure_memzero(&key2, sizeof(key2));
}

// ---- key method 1 transfer

bool write_key(const key *key, const key_type *kt, buffer *buf)
{
    ASSERT(kt->cipher_length <= MAX_CIPHER_KEY_LENGTH && kt->hmac_length <= MAX_HMAC_KEY_LENGTH);
    // The layout is both lengths, one byte each, then the cipher key and the HMAC key: with 16 and
    // 20 bytes this makes 38 bytes. The chain stops at the first write that fails, so buf may then
    // hold a part.
    return buf_write_u8(buf, kt->cipher_length) && buf_write_u8(buf, kt->hmac_length)
           && buf_write(buf, key->cipher, kt->cipher_length) && buf_write(buf, key->hmac, kt->hmac_length);
}

// Returns 1 for a key, 0 for lengths that differ from the local ones, and -1 when buf ends too
// soon.
int read_key(key *key, const key_type *kt, buffer *buf)
{
    secure_memzero(key, sizeof(*key));
    uint8_t cipher_length;
    uint8_t hmac_length;
    if (!buf_read(buf, &cipher_length, 1) || !buf_read(buf, &hmac_length, 1))
    {
        msg(D_TLS_ERRORS, "TLS Error: error reading key from remote");
        return -1;
    }
    // The lengths come from the peer, so they are held against the array sizes before they are
    // used as read counts.
    const bool fits = cipher_length <= MAX_CIPHER_KEY_LENGTH && hmac_length <= MAX_HMAC_KEY_LENGTH;
    if (fits && (!buf_read(buf, key->cipher, cipher_length) || !buf_read(buf, key->hmac, hmac_length)))
    {
        msg(D_TLS_ERRORS, "TLS Error: error reading key from remote");
        return -1;
    }
    if (!fits || cipher_length != kt->cipher_length || hmac_length != kt->hmac_length)
    {
        msg(D_TLS_ERRORS, "TLS Error: key length mismatch, local cipher/hmac %d/%d, remote cipher/hmac %d/%d",
            kt->cipher_length, kt->hmac_length, cipher_length, hmac_length);
        secure_memzero(key, sizeof(*key));
        return 0;
    }
    return 1;
}

// ---- MD5 helpers

const char *md5sum(const uint8_t *buf, int len, int n_print_chars, gc_arena *gc)
{
    uint8_t digest[16];
    md_full(md_kt_get("MD5"), buf, len, digest);
    buffer out = alloc_buf_gc(2 * sizeof(digest) + 1, gc);
    for (uint8_t b : digest)
        buf_printf(&out, "%02x", b);
    // A count of 8 cuts the text to its first 8 digits; 0, a negative count, or 32 and more keep
    // all of it.
    if (n_print_chars > 0 && n_print_chars < buf_len(&out))
        out.data[n_print_chars] = 0;
    return BSTR(&out);
}

// Start of a fixed order: init allocates the context, any number of updates feed it, and final
// writes the digest and frees it. After final, a new init is needed.
void md5_state_init(md5_state *s)
{
    s->ctx = md_ctx_new();
    md_ctx_init(s->ctx, md_kt_get("MD5"));
}

void md5_state_update(md5_state *s, const void *data, size_t len)
{
    md_ctx_update(s->ctx, static_cast<const uint8_t *>(data), static_cast<int>(len));
}

void md5_state_final(md5_state *s, md5_digest *out)
{
    md_ctx_final(s->ctx, out->digest);
    md_ctx_free(s->ctx);
    s->ctx = nullptr;
}

void md5_digest_clear(md5_digest *digest) { memset(digest->digest, 0, sizeof(digest->digest)); }

bool md5_digest_defined(const md5_digest *digest)
{
    for (uint8_t b : digest->digest)
    {
        if (b)
            return true;
    }
    return false;
}

bool md5_digest_equal(const md5_digest *d1, const md5_digest *d2)
{
    return memcmp(d1->digest, d2->digest, sizeof(d1->digest)) == 0;
}

// ---- data-channel packet protection

namespace {

constexpr char decrypt_error_prefix[] = "Authenticate/Decrypt packet error";

// Examines every byte, so the time taken says nothing about where a forged
// HMAC first differs.
bool memcmp_constant_time(const uint8_t *a, const uint8_t *b, int size)
{
    // The result is true when the two differ, in the sense of memcmp, so callers read true as
    // failure. Differences are gathered with OR, so later equal bytes cannot clear a bit once set.
    uint8_t diff = 0;
    for (int i = 0; i < size; ++i)
        diff |= a[i] ^ b[i];
    return diff != 0;
}

bool long_form(const crypto_options *opt) { return opt->flags & CRYPT_LONG_FORM; }

bool crypto_check_replay(const crypto_options *opt, const packet_id_net *pin)
{
    packet_id_rec *rec = &opt->packet_id->rec;
    if (packet_id_reap_test(rec))
        packet_id_reap(rec);
    if (packet_id_test(rec, pin))
    {
        // The id is recorded only after it has passed; adding it first would make the packet look
        // like its own repeat.
        packet_id_add(rec, pin);
        if (opt->pid_persist && long_form(opt))
            packet_id_persist_save_obj(opt->pid_persist, opt->packet_id);
        return true;
    }
    if (!(opt->flags & CRYPT_MUTE_REPLAY_WARNINGS))
    {
        gc_arena gc;
        msg(D_REPLAY_ERRORS,
            "%s: bad packet ID (may be a replay): %s -- see the man page entry for --no-replay and --replay-window "
            "for more info or silence this warning with --mute-replay-warnings",
            decrypt_error_prefix, packet_id_net_print(pin, true, &gc));
    }
    return false;
}

void prepend_packet_id(const crypto_options *opt, buffer *buf)
{
    packet_id_net pin;
    packet_id_alloc_outgoing(&opt->packet_id->send, &pin, long_form(opt));
    ASSERT(packet_id_write(&pin, buf, long_form(opt), true));
}

// Puts the ciphertext of buf (with IV in front when used) into work.
bool encrypt_payload(buffer *buf, buffer *work, const crypto_options *opt, const frame *frame, cipher_ctx *cipher)
{
    // Stays all zero in CBC mode without CRYPT_USE_IV; decrypt_payload starts from the same zeros,
    // so both ends agree.
    uint8_t iv_buf[QV_MAX_IV_LENGTH] = {};
    const int iv_size = cipher_ctx_iv_length(cipher);
    const cipher_kt *kt = cipher_ctx_get_cipher_kt(cipher);
    const bool cbc = cipher_kt_mode_cbc(kt);
    if (cbc)
    {
        if (opt->flags & CRYPT_USE_IV)
            prng_bytes(iv_buf, iv_size);
        // Added to the plaintext, so the id is encrypted with the payload and comes out again
        // after decryption.
        if (opt->packet_id)
            prepend_packet_id(opt, buf);
    }
    else
    {
        // These modes carry the packet id in the IV instead of the plaintext. A keystream must not
        // be used twice under one key, and the changing id is what keeps the IVs apart; the rest
        // of the IV stays zero.
        ASSERT(cipher_kt_mode_ofb_cfb(kt) && (opt->flags & CRYPT_USE_IV) && opt->packet_id);
        packet_id_net pin;
        packet_id_alloc_outgoing(&opt->packet_id->send, &pin, true);
        buffer iv;
        buf_set_write(&iv, iv_buf, iv_size);
        ASSERT(packet_id_write(&pin, &iv, true, false));
    }
    // Leaves room in front of the ciphertext, into which the IV here and the HMAC in
    // quorvel_encrypt are later prepended.
    ASSERT(buf_init_dowork(work, frame_headroom(frame, 0)));

    gc_arena gc;
    if (opt->flags & CRYPT_USE_IV)
        msg(D_PACKET_CONTENT, "ENCRYPT IV: %s", format_hex(iv_buf, iv_size, 0, &gc));
    msg(D_PACKET_CONTENT, "ENCRYPT FROM: %s", format_hex(buf_bptr(buf), buf_len(buf), 80, &gc));

    ASSERT(cipher_ctx_reset(cipher, iv_buf));
    const int block_size = cipher_ctx_block_size(cipher);
    // Padding can add up to one block, so that much more than the input must fit before the cipher
    // writes anything.
    if (!buf_safe(work, buf->len + block_size))
    {
        msg(D_CRYPT_ERRORS, "ENCRYPT: buffer size error, bc=%d bo=%d bl=%d wc=%d wo=%d wl=%d cbs=%d", buf->capacity,
            buf->offset, buf->len, work->capacity, work->offset, work->len, block_size);
        return false;
    }
    int outlen = 0;
    ASSERT(cipher_ctx_update(cipher, buf_bptr(work), &outlen, buf_bptr(buf), buf_len(buf)));
    // The length must grow before the final call, because buf_bend(work) is where the last block
    // is written.
    ASSERT(buf_inc_len(work, outlen));
    ASSERT(cipher_ctx_final(cipher, buf_bend(work), &outlen));
    // CBC padding always yields one last block, and a CBC IV is one block long: 1408 bytes under
    // AES give 1408 from the update and 16 more from the final call.
    ASSERT(!cbc || outlen == iv_size);
    ASSERT(buf_inc_len(work, outlen));
    // The IV goes in front in clear after encryption, since the receiver needs it before it can
    // decrypt; an HMAC added later covers it too.
    if (opt->flags & CRYPT_USE_IV)
    {
        uint8_t *output = buf_prepend(work, iv_size);
        ASSERT(output);
        memcpy(output, iv_buf, static_cast<size_t>(iv_size));
    }
    msg(D_PACKET_CONTENT, "ENCRYPT TO: %s", format_hex(buf_bptr(work), buf_len(work), 80, &gc));
    return true;
}

// The failure texts of one decryption step; each is logged with the prefix.
bool decrypt_fail(const char *what)
{
    msg(D_CRYPT_ERRORS, "%s: %s", decrypt_error_prefix, what);
    return false;
}

bool decrypt_payload(buffer *buf, buffer *work, const crypto_options *opt, const frame *frame, cipher_ctx *cipher)
{
    const int iv_size = cipher_ctx_iv_length(cipher);
    const cipher_kt *kt = cipher_ctx_get_cipher_kt(cipher);
    uint8_t iv_buf[QV_MAX_IV_LENGTH] = {};
    ASSERT(buf_init_dowork(work, frame_headroom(frame, ALIGN_DECRYPT)));
    if (opt->flags & CRYPT_USE_IV)
    {
        if (buf->len < iv_size)
            return decrypt_fail("missing IV info");
        memcpy(iv_buf, buf_bptr(buf), static_cast<size_t>(iv_size));
        ASSERT(buf_advance(buf, iv_size));
    }
    gc_arena gc;
    msg(D_PACKET_CONTENT, "DECRYPT IV: %s", format_hex(iv_buf, iv_size, 0, &gc));
    if (buf->len < 1)
        return decrypt_fail("missing payload");
    if (!cipher_ctx_reset(cipher, iv_buf))
        return decrypt_fail("cipher init failed");
    if (!buf_safe(work, buf->len + cipher_ctx_block_size(cipher)))
        return decrypt_fail("potential buffer overflow");
    int outlen = 0;
    if (!cipher_ctx_update(cipher, buf_bptr(work), &outlen, buf_bptr(buf), buf_len(buf)))
        return decrypt_fail("cipher update failed");
    ASSERT(buf_inc_len(work, outlen));
    if (!cipher_ctx_final(cipher, buf_bend(work), &outlen))
        return decrypt_fail("cipher final failed");
    ASSERT(buf_inc_len(work, outlen));
    msg(D_PACKET_CONTENT, "DECRYPT TO: %s", format_hex(buf_bptr(work), buf_len(work), 80, &gc));

    packet_id_net pin;
    if (cipher_kt_mode_cbc(kt))
    {
        // Without packet ids there is no replay test, and the whole plaintext is payload.
        if (!opt->packet_id)
            return true;
        // Reading the id also moves work past it, so only the payload is left: 1408 decrypted
        // bytes with a long-form id leave 1400.
        if (!packet_id_read(&pin, work, long_form(opt)))
            return decrypt_fail("error reading CBC packet-id");
    }
    else
    {
        ASSERT(cipher_kt_mode_ofb_cfb(kt) && (opt->flags & CRYPT_USE_IV) && opt->packet_id);
        buffer iv;
        buf_set_read(&iv, iv_buf, iv_size);
        if (!packet_id_read(&pin, &iv, true))
            return decrypt_fail("error reading CFB/OFB packet-id");
    }
    return crypto_check_replay(opt, &pin);
}

// The tag is at the front and covers everything after it. buf moves past the tag only on success,
// so decrypt_payload finds the IV or ciphertext at the start.
bool check_hmac(buffer *buf, hmac_ctx *hmac)
{
    hmac_ctx_reset(hmac);
    const int hmac_len = hmac_ctx_size(hmac);
    if (buf->len < hmac_len)
        return decrypt_fail("missing authentication info");
    hmac_ctx_update(hmac, buf_bptr(buf) + hmac_len, buf_len(buf) - hmac_len);
    uint8_t local_hmac[MAX_HMAC_KEY_LENGTH];
    hmac_ctx_final(hmac, local_hmac);
    if (memcmp_constant_time(local_hmac, buf_bptr(buf), hmac_len))
        return decrypt_fail("packet HMAC authentication failed");
    ASSERT(buf_advance(buf, hmac_len));
    return true;
}

} // namespace

// An empty buffer or a missing key set leaves buf unchanged. With AES-256-CBC, SHA1, an IV and
// long-form ids, 1400 bytes become 1408 with the id, 1424 encrypted, 1440 with the IV and 1460
// with the HMAC.
void quorvel_encrypt(buffer *buf, buffer work, const crypto_options *opt, const frame *frame)
{
    if (buf->len <= 0 || !opt->key_ctx_bi)
        return;
    const key_ctx *ctx = &opt->key_ctx_bi->encrypt;
    if (ctx->cipher)
    {
        if (!encrypt_payload(buf, &work, opt, frame, ctx->cipher))
        {
            // The error state is cleared so that it is not taken for that of a later packet. A
            // length of 0 tells the caller that there is nothing to send.
            crypto_clear_error();
            buf->len = 0;
            return;
        }
    }
    else
    {
        if (opt->packet_id)
            prepend_packet_id(opt, buf);
        // Nothing is encrypted, so the HMAC is put into the caller's own buffer, which then needs
        // the headroom for it.
        work = *buf;
    }
    if (ctx->hmac)
    {
        hmac_ctx_reset(ctx->hmac);
        // Must run before the prepend, which moves the start of work onto the still unwritten tag.
        hmac_ctx_update(ctx->hmac, buf_bptr(&work), buf_len(&work));
        uint8_t *output = buf_prepend(&work, hmac_ctx_size(ctx->hmac));
        ASSERT(output);
        hmac_ctx_final(ctx->hmac, output);
    }
    *buf = work;
}

// Undoes quorvel_encrypt from the outside in. False means the packet was refused, and buf is then
// empty; an empty buffer or a missing key set returns true with buf unchanged.
bool quorvel_decrypt(buffer *buf, buffer work, const crypto_options *opt, const frame *frame)
{
    if (buf->len <= 0 || !opt->key_ctx_bi)
        return true;
    const key_ctx *ctx = &opt->key_ctx_bi->decrypt;
    // The HMAC comes first, so with one in use a forged packet reaches neither the cipher nor the
    // replay record.
    bool ok = !ctx->hmac || check_hmac(buf, ctx->hmac);
    if (ok && ctx->cipher)
    {
        ok = decrypt_payload(buf, &work, opt, frame, ctx->cipher);
    }
    else if (ok)
    {
        work = *buf;
        if (opt->packet_id)
        {
            packet_id_net pin;
            // The id is taken off even with CRYPT_IGNORE_PACKET_ID; the flag only skips the replay
            // test, and only on this path without a cipher.
            if (!packet_id_read(&pin, &work, long_form(opt)))
                ok = decrypt_fail("error reading packet-id");
            else if (!(opt->flags & CRYPT_IGNORE_PACKET_ID))
                ok = crypto_check_replay(opt, &pin);
        }
    }
    if (!ok)
    {
        crypto_clear_error();
        buf->len = 0;
        return false;
    }
    *buf = work;
    return true;
}

void crypto_adjust_frame_parameters(frame *frame, const key_type *kt, bool cipher_defined, bool use_iv,
                                    bool packet_id, bool packet_id_long_form)
{
    // Worst-case growth of one packet. For AES-256-CBC with SHA1, an IV and a long-form id this is
    // 8 + 16 + 16 + 20 = 60, which a 1400-byte payload reaches exactly.
    size_t crypto_overhead = 0;
    if (packet_id)
        crypto_overhead += packet_id_long_form ? 8 : 4;
    if (cipher_defined && kt->cipher)
    {
        if (use_iv)
            crypto_overhead += static_cast<size_t>(cipher_kt_iv_size(kt->cipher));
        crypto_overhead += static_cast<size_t>(cipher_kt_block_size(kt->cipher));
    }
    crypto_overhead += kt->hmac_length;
    frame_add_to_extra_frame(frame, static_cast<int>(crypto_overhead));
    msg(D_MTU_DEBUG, "%s: Adjusting frame parameters for crypto by %zu bytes", "crypto_adjust_frame_parameters",
        crypto_overhead);
}

// Stops at setup what would otherwise trip the ASSERT in encrypt_payload or decrypt_payload when a
// packet is handled.
void check_replay_iv_consistency(const key_type *kt, bool packet_id, bool use_iv)
{
    if (cipher_kt_mode_ofb_cfb(kt->cipher) && !(packet_id && use_iv))
        msg(MC_FATAL, "--no-replay or --no-iv cannot be used with a CFB or OFB mode cipher");
}

// Seals and opens random packets of every length from 1 up to TUN_MTU_SIZE with co, whose encrypt
// and decrypt keys must match. Stepping through the lengths covers each amount of padding.
void test_crypto(crypto_options *co, frame *frame)
{
    gc_arena gc;
    buffer src = alloc_buf_gc(static_cast<size_t>(TUN_MTU_SIZE(frame)), &gc);
    buffer work = alloc_buf_gc(static_cast<size_t>(BUF_SIZE(frame)), &gc);
    const buffer encrypt_workspace = alloc_buf_gc(static_cast<size_t>(BUF_SIZE(frame)), &gc);
    const buffer decrypt_workspace = alloc_buf_gc(static_cast<size_t>(BUF_SIZE(frame)), &gc);
    ASSERT(buf_init_dowork(&work, frame_headroom(frame, 0)));

    msg(MC_INFO, "Entering Quorvel crypto self-test mode.");
    for (int i = 1; i <= TUN_MTU_SIZE(frame); ++i)
    {
        update_time();
        msg(MC_INFO, "TESTING ENCRYPT/DECRYPT of packet length=%d", i);
        ASSERT(buf_init_dowork(&src, 0) && i <= src.capacity);
        src.len = i;
        ASSERT(rand_bytes(buf_bptr(&src), buf_len(&src)) == 1);

        buffer buf = work;
        ASSERT(buf_copy(&buf, &src));
        quorvel_encrypt(&buf, encrypt_workspace, co, frame);
        // The result needs no test here: a refused packet has length 0, while src.len is at least
        // 1, so the comparison below catches it.
        quorvel_decrypt(&buf, decrypt_workspace, co, frame);
        if (buf.len != src.len)
            msg(MC_FATAL, "SELF TEST FAILED, src.len=%d buf.len=%d", src.len, buf.len);
        for (int j = 0; j < i; ++j)
        {
            const uint8_t in = buf_bptr(&src)[j];
            const uint8_t out = buf_bptr(&buf)[j];
            if (in != out)
                msg(MC_FATAL, "SELF TEST FAILED, pos=%d in=%d out=%d", j, in, out);
        }
    }
    msg(MC_INFO, "Quorvel crypto self-test mode SUCCEEDED.");
}
