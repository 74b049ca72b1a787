// Keyword handlers of crypto and TLS.
#include "config/options_internal.hpp"

#include <cstdlib>
#include <cstring>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"

namespace options_internal {

// A negative result means that the word was not a valid direction. The record then keeps its old
// value, which matters when the message level lets msg return.
void opt_key_direction(const option_call &c)
{
    const int direction = ascii2keydirection(c.msglevel, c.p[1]);
    if (direction >= 0)
        c.o->key_direction = direction;
}

// "secret" and "tls-auth": a file with an optional key direction, or the
// text of an inline block.
template <const char *options::*file, const char *options::*inline_text> void key_file_option(const option_call &c)
{
    // This test has to come first: for an inline block `p[2]` is the key text, and the branch
    // below would try to read it as a direction. A block therefore carries no direction, which is
    // set with `key-direction` instead.
    if (!strcmp(c.p[1], INLINE_FILE_TAG))
        c.o->*inline_text = c.p[2];
    else if (c.p[2])
    {
        const int direction = ascii2keydirection(c.msglevel, c.p[2]);
        // Leaves before the file is stored, so a bad direction rejects the whole line and does not
        // pair a new key file with an old direction.
        if (direction < 0)
            return;
        c.o->key_direction = direction;
    }
    c.o->*file = c.p[1];
}

// "cipher" and "auth": a name, "none" for no algorithm, or nothing to turn the
// algorithm back on.
template <bool options::*given, const char *options::*name> void algorithm_option(const option_call &c)
{
    // The bare keyword changes just the flag and does not touch the stored name.
    if (!c.p[1])
    {
        c.o->*given = true;
        return;
    }
    const bool none = !strcmp(c.p[1], "none");
    // Flag and name change together: `none` gives false and null, while `cipher AES-256-CBC` gives
    // true and that name. The name is not checked against the known algorithms at this point.
    c.o->*given = !none;
    c.o->*name = none ? nullptr : c.p[1];
}

void opt_prng(const option_call &c)
{
    constexpr int NONCE_SECRET_LEN_MIN = 16;
    constexpr int NONCE_SECRET_LEN_MAX = 64;
    // Starts from the stored length, so `prng SHA256` changes the hash and keeps the length. Both
    // members are written after the range check, and a bad length such as 8 leaves the two as they
    // were.
    int nonce_secret_len = c.o->prng_nonce_secret_len;
    if (c.p[2])
    {
        nonce_secret_len = atoi(c.p[2]);
        if (nonce_secret_len < NONCE_SECRET_LEN_MIN || nonce_secret_len > NONCE_SECRET_LEN_MAX)
        {
            msg(c.msglevel, "prng parameter nonce_secret_len must be between %d and %d", NONCE_SECRET_LEN_MIN,
                NONCE_SECRET_LEN_MAX);
            return;
        }
    }
    // A null hash stands for `none`.
    c.o->prng_hash = !strcmp(c.p[1], "none") ? nullptr : c.p[1];
    c.o->prng_nonce_secret_len = nonce_secret_len;
}

void opt_no_replay(const option_call &c) { c.o->replay = false; }
void opt_no_iv(const option_call &c) { c.o->iv_enabled = false; }

void opt_replay_window(const option_call &c)
{
    constexpr int WINDOW_MAX = 65536;
    constexpr int TIME_WINDOW_MAX = 600;
    if (!c.p[1])
    {
        msg(c.msglevel, "replay-window option is missing window size parameter");
        return;
    }
    // atoi gives 0 for text that is not a number, and 0 is inside the allowed range.
    const int window = atoi(c.p[1]);
    if (window < 0 || window > WINDOW_MAX)
    {
        msg(c.msglevel, "replay-window window size parameter (%d) must be between %d and %d", window, 0, WINDOW_MAX);
        return;
    }
    // Stored before the second parameter is examined. `replay-window 128 900` thus sets the window
    // to 128, reports the 900 and keeps the old time window.
    c.o->replay_window = window;
    if (!c.p[2])
        return;
    const int time_window = atoi(c.p[2]);
    if (time_window < 0 || time_window > TIME_WINDOW_MAX)
    {
        msg(c.msglevel, "replay-window time window parameter (%d) must be between %d and %d", time_window, 0,
            TIME_WINDOW_MAX);
        return;
    }
    c.o->replay_time_window = time_window;
}

// The fallback is a string literal with static lifetime, so it needs no copy in the arena.
void opt_engine(const option_call &c) { c.o->engine = c.p[1] ? c.p[1] : "auto"; }

void opt_keysize(const option_call &c)
{
    constexpr int MAX_CIPHER_KEY_LENGTH = 64;
    // The option counts bits and the record bytes: 256 becomes 32, and the limit of 64 bytes
    // matches 512 bits. The division drops a remainder, so 130 gives 16 just as 128 does.
    const int keysize = atoi(c.p[1]) / 8;
    if (keysize < 0 || keysize > MAX_CIPHER_KEY_LENGTH)
    {
        msg(c.msglevel, "Bad keysize: %s", c.p[1]);
        return;
    }
    c.o->keysize = keysize;
}

// A certificate or key file, or "[[INLINE]]" with the block text.
template <const char *options::*file, const char *options::*inline_text> void pem_option(const option_call &c)
{
    // Stored in both cases on purpose: for a block the member then holds the tag itself, which
    // tells readers to take the text from the inline member. A later line with a real path
    // replaces the tag and so turns the file form back on.
    c.o->*file = c.p[1];
    if (!strcmp(c.p[1], INLINE_FILE_TAG) && c.p[2])
        c.o->*inline_text = c.p[2];
}

namespace {

// 20 bytes as hexadecimal pairs joined by ':'; null after its message.
uint8_t *parse_hash_fingerprint(const char *str, unsigned int msglevel, gc_arena *gc)
{
    // A valid string has 20 pairs and 19 colons. The loop leaves by `break` after the last pair,
    // with `i` at 19 and `cp` at the end of the string; that is the one state the final checks
    // accept.
    constexpr int HASH_LEN = 20;
    uint8_t hash[HASH_LEN];
    const char *cp = str;
    int i = 0;
    for (; i < HASH_LEN; ++i)
    {
        // Guards the two reads below and the step of two characters, which would otherwise run
        // past the end of a string such as `AB:` or `AB:C`.
        if (strlen(cp) < 2)
        {
            msg(msglevel, "format error in hash fingerprint: %s", str);
            return nullptr;
        }
        const char pair[3] = {cp[0], cp[1], 0};
        unsigned int byte = 0;
        if (sscanf(pair, "%x", &byte) != 1)
        {
            msg(msglevel, "format error in hash fingerprint hex byte: %s", str);
            return nullptr;
        }
        hash[i] = static_cast<uint8_t>(byte);
        cp += 2;
        if (*cp != ':')
            break;
        ++cp;
    }
    // Text is left although the loop stopped early, so something other than ':' followed a pair:
    // `ABC` stops with `i` at 0 and `cp` on the C.
    if (*cp && i < HASH_LEN)
    {
        msg(msglevel, "format error in hash fingerprint delimiter: %s", str);
        return nullptr;
    }
    // Catches wrong lengths. `AA:BB` stops with `i` at 1. With 21 pairs, or a colon after the
    // 20th, the loop runs out and `i` is 20.
    if (*cp || i != HASH_LEN - 1)
    {
        msg(msglevel, "hash fingerprint is different length than expected (%d bytes): %s", HASH_LEN, str);
        return nullptr;
    }
    // The arena is used only after the whole string passed, so a rejected fingerprint leaves
    // nothing behind in it.
    auto *ret = static_cast<uint8_t *>(gc_malloc(HASH_LEN, false, gc));
    memcpy(ret, hash, HASH_LEN);
    return ret;
}

} // namespace

void opt_verify_hash(const option_call &c)
{
    // A null result was already reported by the parser, and an earlier hash stays in place.
    if (uint8_t *hash = parse_hash_fingerprint(c.p[1], c.msglevel, &c.o->gc))
        c.o->verify_hash = hash;
}

namespace {

// `error` is used as a format string and must contain exactly one %s for the rejected word.
void set_tls_version(const option_call &c, const char *extra, const char *error, int shift)
{
    const int version = tls_version_parse(c.p[1], extra);
    if (version < 0)
    {
        msg(c.msglevel, error, c.p[1]);
        return;
    }
    // The old field is cleared before the new version goes in, because OR alone would mix repeated
    // options: 1 followed by 2 would read as 3. The other bits of the word, including the other
    // version field, are kept.
    c.o->tls_flags = (c.o->tls_flags & ~(TLS_FLAG_VERSION_MASK << shift)) | (static_cast<unsigned int>(version) << shift);
}

} // namespace

void opt_tls_version_min(const option_call &c)
{
    // Only the minimum passes a second word on to tls_version_parse; the maximum gives null there.
    set_tls_version(c, c.p[2], "unknown tls-version-min parameter: %s", TLS_FLAG_VERSION_MIN_SHIFT);
}

void opt_tls_version_max(const option_call &c)
{
    set_tls_version(c, nullptr, "unknown tls-version-max parameter: %s", TLS_FLAG_VERSION_MAX_SHIFT);
}

// Changes state of the TLS module and not the record, so it holds for the whole process.
void opt_auth_nocache(const option_call &) { ssl_set_auth_nocache(); }

void opt_auth_token(const option_call &c)
{
    ssl_set_auth_token(c.p[1]);
    // The management interface is optional and its pointer may be null. When it exists it gets the
    // token too, so that both places hold the same one.
    if (management)
        management_auth_token(management, c.p[1]);
}

void opt_crl_verify(const option_call &c)
{
    // The second word is optional, so it is tested for null before the comparison. With `dir` the
    // stored path names a directory and not a single file.
    if (c.p[2] && !strcmp(c.p[2], "dir"))
        c.o->tls_flags |= TLS_FLAG_CRL_VERIFY_DIR;
    c.o->crl_file = c.p[1];
}

namespace {

// The old name-check options are allowed until verify-x509-name chose a
// modern form.
bool legacy_name_check_allowed(const option_call &c, const char *error)
{
    const int type = c.o->verify_x509_name_type;
    // Passes for 0 and for values with the legacy bit, so `tls-remote` may be repeated: 0x101 &
    // 0x100 is not 0. A type of 1, 2 or 3 came from verify-x509-name and is refused.
    if (type != X509_NAME_TYPE_NONE && !(type & X509_NAME_TYPE_LEGACY))
    {
        msg(c.msglevel, "%s", error);
        return false;
    }
    return true;
}

} // namespace

void opt_compat_names(const option_call &c)
{
    if (!legacy_name_check_allowed(c, "you cannot use --compat-names with --verify-x509-name"))
        return;
    msg(MC_WARN, "DEPRECATED OPTION: --compat-names, please update your configuration");
    // COMPAT_SET makes the call store the flag; without it compat_flag only asks, as
    // opt_verify_x509_name does. The flags live outside the record.
    compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
    if (c.p[1] && !strcmp(c.p[1], "no-remapping"))
        compat_flag(COMPAT_SET | COMPAT_NO_REMAPPING);
}

void opt_no_name_remapping(const option_call &c)
{
    if (!legacy_name_check_allowed(c, "you cannot use --no-name-remapping with --verify-x509-name"))
        return;
    msg(MC_WARN, "DEPRECATED OPTION: --no-name-remapping, please update your configuration");
    // Sets the same two flags as `compat-names no-remapping`.
    compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
    compat_flag(COMPAT_SET | COMPAT_NO_REMAPPING);
}

void opt_tls_remote(const option_call &c)
{
    if (!legacy_name_check_allowed(c, "you cannot use --tls-remote with --verify-x509-name"))
        return;
    msg(MC_WARN, "DEPRECATED OPTION: --tls-remote, please update your configuration");
    const char *name = c.p[1];
    // An empty name stops here, before a flag or a member is changed.
    if (!*name)
        return;
    const bool slash_form = name[0] == '/';
    // A '=' together with ", " marks a full subject such as `C=US, CN=srv`, which needs no
    // compatibility flag unless it also begins with a slash. `/C=US/CN=srv` has no ", " and goes
    // to the other branch as a legacy subject, and a plain `srv` becomes a legacy prefix.
    if (strchr(name, '=') && strstr(name, ", "))
    {
        c.o->verify_x509_name_type = X509_NAME_TYPE_LEGACY_SUBJECT;
        if (slash_form)
            compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
    }
    else
    {
        compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
        c.o->verify_x509_name_type = slash_form ? X509_NAME_TYPE_LEGACY_SUBJECT : X509_NAME_TYPE_LEGACY_PREFIX;
    }
    c.o->verify_x509_name = name;
}

// Reads `p[1]` without a null test, so the presence of the argument has to be checked before this
// predicate is called.
bool non_empty_name(char *const p[]) { return p[1][0] != '\0'; }

void opt_verify_x509_name(const option_call &c)
{
    // Together with legacy_name_check_allowed this makes the exclusion work in both orders:
    // whichever option comes second is refused.
    if (c.o->verify_x509_name_type & X509_NAME_TYPE_LEGACY)
    {
        msg(c.msglevel, "you cannot use --verify-x509-name with --tls-remote");
        return;
    }
    // A separate test is needed because compat-names and no-name-remapping leave
    // `verify_x509_name_type` alone and show up just in these flags.
    if (compat_flag(COMPAT_LEGACY_NAMES))
    {
        msg(c.msglevel, "you cannot use --verify-x509-name with --compat-names or --no-name-remapping");
        return;
    }
    int type = X509_NAME_TYPE_SUBJECT;
    if (!c.p[2] || !strcmp(c.p[2], "subject"))
        type = X509_NAME_TYPE_SUBJECT;
    else if (!strcmp(c.p[2], "name"))
        type = X509_NAME_TYPE_NAME;
    else if (!strcmp(c.p[2], "name-prefix"))
        type = X509_NAME_TYPE_NAME_PREFIX;
    else
    {
        msg(c.msglevel, "unknown X.509 name type: %s", c.p[2]);
        return;
    }
    // Type and name are written together after the type word was recognized, so an unknown word
    // cannot leave a new name with an old type.
    c.o->verify_x509_name_type = type;
    c.o->verify_x509_name = c.p[1];
}

void opt_ns_cert_type(const option_call &c)
{
    if (!strcmp(c.p[1], "server"))
        c.o->ns_cert_type = NS_CERT_TYPE_SERVER;
    else if (!strcmp(c.p[1], "client"))
        c.o->ns_cert_type = NS_CERT_TYPE_CLIENT;
    else
        msg(c.msglevel, "--ns-cert-type must be 'client' or 'server'");
}

void opt_remote_cert_ku(const option_call &c)
{
    // The values start at `p[1]`, hence the shift by one: `remote-cert-ku a0 88` puts 0xa0 into
    // slot 0 and 0x88 into slot 1. The words are hexadecimal, with or without 0x.
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
        sscanf(c.p[j], "%x", &c.o->remote_cert_ku[j - 1]);
}

void opt_remote_cert_tls(const option_call &c)
{
    // A shorthand that fills the key usage list and the extended key usage in one step. For
    // `server` the list entries are the same as those from `remote-cert-ku a0 88`.
    unsigned int *ku = c.o->remote_cert_ku;
    if (!strcmp(c.p[1], "server"))
    {
        ku[0] = 0xa0;
        ku[1] = 0x88;
        c.o->remote_cert_eku = "TLS Web Server Authentication";
    }
    else if (!strcmp(c.p[1], "client"))
    {
        ku[0] = 0x80;
        ku[1] = 0x08;
        ku[2] = 0x88;
        c.o->remote_cert_eku = "TLS Web Client Authentication";
    }
    else
        msg(c.msglevel, "--remote-cert-tls must be 'client' or 'server'");
}

void opt_key_method(const option_call &c)
{
    constexpr int KEY_METHOD_MIN = 1;
    constexpr int KEY_METHOD_MAX = 2;
    // Text that is not a number gives 0 and fails the range check, so the stored method stays as
    // it was.
    const int key_method = atoi(c.p[1]);
    if (key_method < KEY_METHOD_MIN || key_method > KEY_METHOD_MAX)
    {
        msg(c.msglevel, "key_method parameter (%d) must be >= %d and <= %d", key_method, KEY_METHOD_MIN,
            KEY_METHOD_MAX);
        return;
    }
    c.o->key_method = key_method;
}

// The rows of the table name these forms.
template void key_file_option<&options::secret_file, &options::secret_inline>(const option_call &);
// The template bodies are in this source file, so other units can link only to the forms
// instantiated here. A new table row with another pair of members needs its own line in this list.
template void key_file_option<&options::tls_auth_file, &options::tls_auth_inline>(const option_call &);
template void algorithm_option<&options::auth_given, &options::auth_name>(const option_call &);
template void algorithm_option<&options::cipher_given, &options::cipher_name>(const option_call &);
template void pem_option<&options::ca_file, &options::ca_inline>(const option_call &);
template void pem_option<&options::dh_file, &options::dh_inline>(const option_call &);
template void pem_option<&options::cert_file, &options::cert_inline>(const option_call &);
template void pem_option<&options::extra_certs_file, &options::extra_certs_inline>(const option_call &);
template void pem_option<&options::priv_key_file, &options::priv_key_inline>(const option_call &);
template void pem_option<&options::pkcs12_file, &options::pkcs12_inline>(const option_call &);

} // namespace options_internal
