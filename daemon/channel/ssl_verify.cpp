/*
 * Decides whether a peer's certificate chain, username and password are acceptable, and keeps
 * later key exchanges from changing who the peer is. OpenSSL hands each chain certificate to
 * verify_callback, which records its SHA-1 and lets verify_cert leave a verdict in
 * session->verified and the leaf's name in session->common_name. verify_user_pass judges the
 * credentials for the primary key, and verify_final_auth_checks compares the outcome with the
 * names and hashes locked on tls_multi. Under a management controller the key stays deferred until
 * tls_authenticate_key brings the decision. Scripts read their input from the environment in
 * tls_options, so it must be filled before they run.
 */
#include "channel/ssl_verify.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "channel/ssl.hpp"
#include "channel/ssl_process.hpp"
#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/console.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/hooks.hpp"
#include "foundation/list.hpp"
#include "foundation/misc.hpp"
#include "foundation/platform.hpp"
#include "foundation/status.hpp"

// Prepends an attribute to the list, so the list runs in reverse order of the calls. The entry
// points into the caller's string instead of copying it, so name must live as long as the list.
void x509_track_add(const x509_track **ll_head, const char *name, unsigned int msglevel, gc_arena *gc)
{
    auto *xt = static_cast<x509_track *>(gc_malloc(sizeof(x509_track), true, gc));
    // A leading '+' asks for the attribute at each chain depth, not just the leaf: "+CN" stores
    // the name "CN" with XT_FULL_CHAIN set. The |= counts on the block arriving zeroed.
    if (*name == '+')
    {
        xt->flags |= XT_FULL_CHAIN;
        ++name;
    }
    xt->name = name;
    xt->nid = OBJ_txt2nid(name);
    // An attribute OpenSSL has no object for is reported at the caller's level and left off the
    // list, so x509_setenv_track meets only valid NIDs.
    if (xt->nid == NID_undef)
    {
        msg(msglevel, "x509_track: no such attribute '%s'", name);
        return;
    }
    xt->next = *ll_head;
    *ll_head = xt;
}

void cert_hash_free(cert_hash_set *chs)
{
    if (!chs)
        return;
    // Depths that recorded no certificate hold null, which free ignores.
    for (cert_hash *ch : chs->ch)
        free(ch);
    free(chs);
}

// ---- peer certificate verification

namespace {

// Longest username in bytes, without the terminator. It sizes the common name buffer in
// verify_cert and limits usernames that are to replace the common name.
constexpr int TLS_USERNAME_LEN = 64;

// Gives verify_cert's refusal value, which is nonzero, while 0 means accepted. The OpenSSL error
// queue is per thread, so entries left by a failed check could be taken for the failure of a
// later, unrelated SSL call.
int reject_cert()
{
    ERR_clear_error();
    return 1;
}
constexpr unsigned int CRLF = CHARCLASS_CR | CHARCLASS_LF;
// Wider than the common name class by ':' and '=', which a whole subject needs for its
// "field=value" parts.
constexpr unsigned int X509_NAME_CHAR_CLASS = CHARCLASS_ALNUM | CHARCLASS_UNDERSCORE | CHARCLASS_DASH | CHARCLASS_DOT
                                              | CHARCLASS_COLON | CHARCLASS_SLASH | CHARCLASS_AT | CHARCLASS_EQUAL;
constexpr unsigned int COMMON_NAME_CHAR_CLASS = CHARCLASS_ALNUM | CHARCLASS_UNDERSCORE | CHARCLASS_DASH
                                                | CHARCLASS_DOT | CHARCLASS_SLASH | CHARCLASS_AT;

// The restrictive class applies only with legacy names on and remapping not switched off;
// otherwise printable characters stay and just CR and LF are singled out. So "joe!" becomes "joe_"
// in the first case and stays "joe!" in the second. Names compared with each other must go through
// the same mode.
void string_mod_remap_name(char *str, unsigned int restrictive_flags)
{
    if (compat_flag(COMPAT_LEGACY_NAMES) && !compat_flag(COMPAT_NO_REMAPPING))
        string_mod(str, restrictive_flags, 0, '_');
    else
        string_mod(str, CHARCLASS_PRINT, CRLF, '_');
}

// A value the library owns as UTF-8 text, freed on scope exit.
struct utf8_text
{
    // Stays null when the conversion fails, which OPENSSL_free accepts.
    unsigned char *text = nullptr;
    // Length in bytes, negative when the conversion failed; callers test it before touching the
    // text.
    int len = -1;
    explicit utf8_text(const ASN1_STRING *s) { len = ASN1_STRING_to_UTF8(&text, s); }
    ~utf8_text() { OPENSSL_free(text); }
    // A copy would free the same text twice.
    utf8_text(const utf8_text &) = delete;
    utf8_text &operator=(const utf8_text &) = delete;
    const char *c_str() const { return reinterpret_cast<const char *>(text); }
};

// Exports one attribute as X509_<depth>_<name>, for example X509_0_CN for the leaf. The value is
// changed in place, so the caller must pass writable memory. Line breaks become '?', which keeps a
// value from spreading over several lines in the log or the environment.
void do_setenv_x509(env_set *es, const char *name, char *value, int depth)
{
    string_mod(value, CHARCLASS_ANY, CRLF, '?');
    msg(D_X509_ATTR, "X509 ATTRIBUTE name='%s' value='%s' depth=%d", name, value, depth);
    char varname[256];
    snprintf(varname, sizeof(varname), "X509_%d_%s", depth, name);
    setenv_str(es, varname, value);
}

// Exports just the tracked attributes. Each is looked up in the subject first and among the
// extensions only if the subject lacks it; one found in neither place is skipped.
void x509_setenv_track(const x509_track *xt, env_set *es, int depth, X509 *cert)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    for (; xt; xt = xt->next)
    {
        if (depth != 0 && !(xt->flags & XT_FULL_CHAIN))
            continue;
        // Starting from -1 finds the first entry, so with a repeated field the first value is
        // exported, whereas x509_get_username takes the last.
        const int i = X509_NAME_get_index_by_NID(subject, xt->nid, -1);
        if (i >= 0)
        {
            utf8_text value(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
            if (value.len > 0)
            {
                char *copy = string_alloc(value.c_str(), nullptr);
                do_setenv_x509(es, xt->name, copy, depth);
                free(copy);
            }
            continue;
        }
        const int ext = X509_get_ext_by_NID(cert, xt->nid, -1);
        if (ext < 0)
            continue;
        BIO *bio = BIO_new(BIO_s_mem());
        if (bio && X509V3_EXT_print(bio, X509_get_ext(cert, ext), 0, 0) == 1)
        {
            // A memory BIO does not terminate its contents. Writing the single zero byte of ""
            // makes the data usable as a C string, and it must happen before the pointer is
            // fetched because a write may move the buffer.
            BIO_write(bio, "", 1);
            char *data = nullptr;
            BIO_get_mem_data(bio, &data);
            do_setenv_x509(es, xt->name, data, depth);
        }
        BIO_free(bio);
    }
}

// Exports the whole subject, used when no tracking list is configured. Fields without a registered
// short name are skipped, since there would be nothing to name the variable after.
void x509_setenv(env_set *es, int depth, X509 *cert)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i)
    {
        const X509_NAME_ENTRY *ent = X509_NAME_get_entry(subject, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(ent));
        const char *sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        if (!sn)
            continue;
        utf8_text value(X509_NAME_ENTRY_get_data(ent));
        if (value.len <= 0)
            continue;
        char name[256];
        snprintf(name, sizeof(name), "X509_%d_%s", depth, sn);
        // The converted text belongs to utf8_text, so the cleaning works on a separate copy.
        char *val = string_alloc(value.c_str(), nullptr);
        string_mod(name, CHARCLASS_PRINT, CRLF, '_');
        string_mod(val, CHARCLASS_PRINT, CRLF, '_');
        setenv_str(es, name, val);
        free(val);
    }
}

const char *hex_joined(const unsigned char *data, int len, gc_arena *gc)
{
    return format_hex_ex(data, len, 0, 1, ":", gc);
}

// A certificate without the extension fails. The wanted usage is a mask in the first byte of the
// bit string, and the length test keeps an empty string from being read.
bool verify_ns_cert_type(X509 *cert, int usage)
{
    auto *bits = static_cast<ASN1_BIT_STRING *>(X509_get_ext_d2i(cert, NID_netscape_cert_type, nullptr, nullptr));
    if (!bits)
        return false;
    const int want = usage == NS_CERT_TYPE_SERVER ? NS_SSL_SERVER : NS_SSL_CLIENT;
    const bool ok = bits->length > 0 && (bits->data[0] & want);
    ASN1_BIT_STRING_free(bits);
    return ok;
}

const char *ns_cert_type_text(int type)
{
    switch (type)
    {
    case NS_CERT_TYPE_SERVER:
        return "SERVER";
    case NS_CERT_TYPE_CLIENT:
        return "CLIENT";
    default:
        return "?";
    }
}

// Passes when the certificate's key usage equals one of the expected values exactly; having extra
// bits is a mismatch. The list ends at the first zero entry or at expected_len. A certificate
// without the extension fails.
bool verify_cert_ku(X509 *cert, const unsigned int *expected_ku, int expected_len)
{
    auto *ku = static_cast<ASN1_BIT_STRING *>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr));
    if (!ku)
    {
        msg(D_HANDSHAKE, "Certificate does not have key usage extension");
        return false;
    }
    unsigned int v = 0;
    // Bit 0 of the ASN.1 string becomes the top bit of a byte. digitalSignature (bit 0) and
    // keyEncipherment (bit 2) give 0x80 | 0x20 = 0xa0, so an expected a0 matches and an expected
    // 80 does not. A ninth bit is not looked at.
    for (int i = 0; i < 8; ++i)
        if (ASN1_BIT_STRING_get_bit(ku, i))
            v |= 1u << (7 - i);
    ASN1_BIT_STRING_free(ku);
    msg(D_HANDSHAKE, "Validating certificate key usage");
    for (int i = 0; i < expected_len && expected_ku[i]; ++i)
    {
        msg(D_HANDSHAKE, "++ Certificate has key usage  %04x, expects %04x", v, expected_ku[i]);
        if (expected_ku[i] == v)
            return true;
    }
    return false;
}

// Passes when one of the listed purposes equals the expected text. Each is tried by name and then
// in dotted form, so "TLS Web Server Authentication" and "1.3.6.1.5.5.7.3.1" both select the
// server purpose. The comparison is case-sensitive.
bool verify_cert_eku(X509 *cert, const char *expected)
{
    auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!eku)
    {
        msg(D_HANDSHAKE, "Certificate does not have extended key usage extension");
        return false;
    }
    msg(D_HANDSHAKE, "Validating certificate extended key usage");
    bool ok = false;
    for (int i = 0; !ok && i < sk_ASN1_OBJECT_num(eku); ++i)
    {
        const ASN1_OBJECT *oid = sk_ASN1_OBJECT_value(eku, i);
        char text[1024];
        if (OBJ_obj2txt(text, sizeof(text), oid, 0) > 0)
        {
            msg(D_HANDSHAKE, "++ Certificate has EKU (str) %s, expects %s", text, expected);
            ok = !strcmp(expected, text);
        }
        if (!ok && OBJ_obj2txt(text, sizeof(text), oid, 1) > 0)
        {
            msg(D_HANDSHAKE, "++ Certificate has EKU (oid) %s, expects %s", text, expected);
            ok = !strcmp(expected, text);
        }
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return ok;
}

// Looks for the certificate's serial in a PEM revocation list. The file is read afresh on each
// call, so a replaced list applies from the next certificate on. A file that cannot be opened or
// parsed fails the check instead of skipping it.
bool verify_crl_file(const char *crl_file, X509 *cert, const char *subject)
{
    BIO *in = BIO_new_file(crl_file, "r");
    if (!in)
    {
        msg(MC_WARN, "CRL: cannot read: %s", crl_file);
        return false;
    }
    X509_CRL *crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!crl)
    {
        msg(MC_WARN, "CRL: cannot read CRL from file %s", crl_file);
        return false;
    }
    bool ok = true;
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_CRL_get_issuer(crl)) != 0)
    {
        msg(MC_WARN, "CRL: CRL %s is from a different issuer than the issuer of certificate %s", crl_file, subject);
    }
    else
    {
        const STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
        // A list without revoked entries yields a null stack, for which the count is -1; the loop
        // then does not run and the certificate passes. The loop stops at the first matching
        // serial.
        for (int i = 0; ok && i < sk_X509_REVOKED_num(revoked); ++i)
            ok = ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)),
                                  X509_get0_serialNumber(cert))
                 != 0;
        msg(D_HANDSHAKE, ok ? "CRL CHECK OK: %s" : "CRL CHECK FAILED: %s is REVOKED", subject);
    }
    X509_CRL_free(crl);
    return ok;
}

// Serial in decimal, or an empty string if the conversion fails. The text is copied into the arena
// because OpenSSL's own string is freed here.
const char *serial_text(X509 *cert, gc_arena *gc)
{
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *dec = bn ? BN_bn2dec(bn) : nullptr;
    const char *ret = string_alloc(dec ? dec : "", gc);
    OPENSSL_free(dec);
    BN_free(bn);
    return ret;
}

const char *serial_hex_text(X509 *cert, gc_arena *gc)
{
    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    return hex_joined(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial), gc);
}

// Here revocation is expressed by file names: a certificate is revoked when the directory holds a
// file named after its decimal serial. Serial 0x10 is looked up as "16", not "10".
bool verify_crl_dir(const char *dir, X509 *cert)
{
    gc_arena gc;
    const char *serial = serial_text(cert, &gc);
    char path[256];
    // snprintf returns the length it wanted to write, so 256 or more means the path was cut. A cut
    // path could miss the file that marks a revocation, hence the refusal.
    if (snprintf(path, sizeof(path), "%s%c%s", dir, '/', serial) >= static_cast<int>(sizeof(path)))
    {
        msg(D_HANDSHAKE, "VERIFY CRL: filename overflow");
        return false;
    }
    if (test_file(path))
    {
        msg(D_HANDSHAKE, "VERIFY CRL: certificate serial number %s is revoked", serial);
        return false;
    }
    return true;
}

void write_pem(const char *filename, X509 *cert)
{
    BIO *out = BIO_new_file(filename, "w");
    if (!out)
        msg(MC_ERR, "Failed to open temporary file : %s", filename);
    if (!PEM_write_bio_X509(out, cert))
        msg(MC_ERR, "Failed to write peer certificate in PEM format");
    if (BIO_free(out) != 1)
        msg(MC_ERR, "Error writing PEM file containing certificate");
}

// Runs the configured command for one certificate, passing depth and subject as arguments; its
// result decides. With an export directory the certificate is also written to a temporary PEM
// file, named in peer_cert, which exists only while the command runs.
bool run_verify_command(const tls_options *opt, int depth, const char *subject, X509 *cert)
{
    gc_arena gc;
    setenv_str(opt->env, "script_type", "tls-verify");
    const char *pem_file = nullptr;
    if (opt->export_cert_dir)
    {
        pem_file = create_temp_file(opt->export_cert_dir, "pcf", &gc);
        if (!pem_file)
            msg(MC_ERR, "Failed to open temporary file : %s", opt->export_cert_dir);
        write_pem(pem_file, cert);
        setenv_str(opt->env, "peer_cert", pem_file);
    }
    argv a = argv_new();
    argv_printf(&a, "%sc %d %s", opt->verify_command, depth, subject);
    argv_msg_prefix(D_TLS_DEBUG, &a, "TLS: executing verify command");
    const bool ok = quorvel_run_script(&a, opt->env, EXEC_SCRIPT, "--tls-verify script");
    argv_reset(&a);
    if (pem_file)
        platform_unlink(pem_file);
    msg(D_HANDSHAKE, ok ? "VERIFY SCRIPT OK: depth=%d, %s" : "VERIFY SCRIPT ERROR: depth=%d, %s", depth, subject);
    return ok;
}

// The depth-0 checks, each when configured.
bool verify_peer_usage(const tls_session *session, X509 *cert, const char *subject, const char *common_name)
{
    const tls_options *opt = session->options;
    if (opt->ns_cert_type != NS_CERT_TYPE_NONE)
    {
        if (!verify_ns_cert_type(cert, opt->ns_cert_type))
        {
            msg(D_HANDSHAKE, "VERIFY nsCertType ERROR: %s, require nsCertType=%s", subject,
                ns_cert_type_text(opt->ns_cert_type));
            return false;
        }
        msg(D_HANDSHAKE, "VERIFY OK: nsCertType=%s", ns_cert_type_text(opt->ns_cert_type));
    }
    // A zero first entry means no key usage was configured. The 16 passed below is the upper bound
    // for the list.
    if (opt->remote_cert_ku[0])
    {
        const bool ok = verify_cert_ku(cert, opt->remote_cert_ku, 16);
        msg(D_HANDSHAKE, ok ? "VERIFY KU OK" : "VERIFY KU ERROR");
        if (!ok)
            return false;
    }
    if (opt->remote_cert_eku)
    {
        const bool ok = verify_cert_eku(cert, opt->remote_cert_eku);
        msg(D_HANDSHAKE, ok ? "VERIFY EKU OK" : "VERIFY EKU ERROR");
        if (!ok)
            return false;
    }
    if (opt->x509_name_type)
    {
        // Only the low byte selects the kind of comparison; a kind that matches none of the three
        // cases fails. With the prefix kind, "vpn-" accepts the common name "vpn-7". Both names
        // have been remapped by verify_cert already, so the configured name must be written in its
        // remapped form.
        const int type = opt->x509_name_type & 0xFF;
        const char *name = opt->x509_name;
        const bool ok = (type == X509_NAME_TYPE_SUBJECT && !strcmp(name, subject))
                        || (type == X509_NAME_TYPE_NAME && !strcmp(name, common_name))
                        || (type == X509_NAME_TYPE_NAME_PREFIX && !strncmp(name, common_name, strlen(name)));
        if (!ok)
        {
            msg(D_HANDSHAKE, "VERIFY X509NAME ERROR: %s, must be %s", subject, name);
            return false;
        }
        msg(D_HANDSHAKE, "VERIFY X509NAME OK: %s", subject);
    }
    return true;
}

} // namespace

// Gives the subject as one line of text: the slash-separated form with legacy names, cut to 255
// characters, otherwise short field names separated by ", " in UTF-8. In the second form an empty
// subject gives null, which verify_cert refuses.
char *x509_get_subject(X509 *cert, gc_arena *gc)
{
    if (compat_flag(COMPAT_LEGACY_NAMES))
    {
        char text[256];
        X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof(text));
        return string_alloc(text, gc);
    }
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return nullptr;
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0,
                       XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    char *ret = nullptr;
    if (len > 0)
    {
        // The BIO's data has no terminator and goes away with the BIO, so it is copied with one
        // byte more.
        ret = static_cast<char *>(gc_malloc(static_cast<size_t>(len) + 1, false, gc));
        memcpy(ret, data, static_cast<size_t>(len));
        ret[len] = '\0';
    }
    BIO_free(bio);
    return ret;
}

// Copies the named subject field into out. A value that does not fit with its terminator is
// refused, not cut, since a shortened name could equal another peer's: with size 65, 64 bytes pass
// and 65 fail. On failure out is left untouched.
bool x509_get_username(char *out, int size, const char *field, X509 *cert)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    const int nid = OBJ_txt2nid(field);
    int last = -1;
    // Each search resumes after the previous hit, so the last of several equal fields wins: CN=a
    // followed by CN=b gives "b".
    for (int i; (i = X509_NAME_get_index_by_NID(subject, nid, last)) >= 0;)
        last = i;
    if (last < 0)
        return false;
    utf8_text value(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    if (value.len <= 0 || value.len >= size)
        return false;
    memcpy(out, value.text, static_cast<size_t>(value.len));
    out[value.len] = '\0';
    return true;
}

// Stores the hash for one chain depth, creating the set and the slot on first use and overwriting
// the slot later. Depths outside the array are ignored here; verify_cert turns down a chain that
// is too deep.
void cert_hash_remember(tls_session *session, int depth, const unsigned char *sha1)
{
    if (depth < 0 || depth >= MAX_CERT_DEPTH)
        return;
    if (!session->cert_hash_set)
    {
        session->cert_hash_set = static_cast<cert_hash_set *>(calloc(1, sizeof(cert_hash_set)));
        check_malloc_return(session->cert_hash_set);
    }
    cert_hash *&ch = session->cert_hash_set->ch[depth];
    if (!ch)
    {
        ch = static_cast<cert_hash *>(calloc(1, sizeof(cert_hash)));
        check_malloc_return(ch);
    }
    memcpy(ch->sha1_hash, sha1, sizeof(ch->sha1_hash));
}

// Replaces the session's name and its hash together. The old string is freed first, so the
// argument must not be the session's own common_name. Null clears the name.
void set_common_name(tls_session *session, const char *common_name)
{
    free(session->common_name);
    session->common_name = nullptr;
    session->common_name_hash = 0;
    if (!common_name)
        return;
    session->common_name = string_alloc(common_name, nullptr);
    // The terminator is hashed too, so "ab" is hashed as 3 bytes. An empty name keeps hash 0, the
    // same as no name.
    if (*common_name)
        session->common_name_hash = hash_func(reinterpret_cast<const uint8_t *>(common_name),
                                              static_cast<uint32_t>(strlen(common_name) + 1), 0);
}

// Judges one certificate that OpenSSL has already accepted and returns 0 to accept it. Cheap
// structural checks come first, then the environment is filled, and only then do the usage checks,
// the command and the revocation check run.
int verify_cert(tls_session *session, X509 *cert, int depth)
{
    const tls_options *opt = session->options;
    // Cleared on entry, so each early return leaves the session unverified. OpenSSL ends with the
    // leaf, which means the flag finally reflects depth 0.
    session->verified = false;
    gc_arena gc;
    char *subject = x509_get_subject(cert, &gc);
    if (!subject)
    {
        msg(D_TLS_ERRORS, "VERIFY ERROR: depth=%d, could not extract X509 subject string from certificate", depth);
        return reject_cert();
    }
    // Done before the subject reaches a log, the environment or a command line, so that all of
    // them see the same cleaned text.
    string_mod_remap_name(subject, X509_NAME_CHAR_CLASS);
    // A subject starting with '-' could be read as an option by the command that receives it as an
    // argument.
    string_replace_leading(subject, '-', '_');

    char common_name[TLS_USERNAME_LEN + 1] = "";
    // Only the leaf must carry the username field. Issuers often lack it, so above depth 0 the
    // name just stays empty.
    if (!x509_get_username(common_name, sizeof(common_name), opt->username_field, cert))
    {
        common_name[0] = '\0';
        if (depth == 0)
        {
            msg(D_TLS_ERRORS,
                "VERIFY ERROR: could not extract %s from X509 subject string ('%s') -- note that the username length "
                "is limited to %d characters",
                opt->username_field, subject, TLS_USERNAME_LEN);
            return reject_cert();
        }
    }
    string_mod_remap_name(common_name, COMMON_NAME_CHAR_CLASS);

    if (depth >= MAX_CERT_DEPTH)
    {
        msg(D_TLS_ERRORS, "TLS Error: Convoluted certificate chain detected with depth [%d] greater than %d", depth,
            MAX_CERT_DEPTH);
        return reject_cert();
    }
    unsigned char sha1[20];
    unsigned int sha1_len = 0;
    X509_digest(cert, EVP_sha1(), sha1, &sha1_len);
    // Pins the certificate directly above the leaf by comparing all 20 bytes of its SHA-1; other
    // depths are not compared.
    if (depth == 1 && opt->verify_hash && memcmp(sha1, opt->verify_hash, sizeof(sha1)) != 0)
    {
        msg(D_TLS_ERRORS, "TLS Error: level-1 certificate hash verification failed");
        return reject_cert();
    }
    // The session takes the leaf's name before the remaining checks have run, so a common_name
    // alone does not show that the peer was verified.
    if (depth == 0)
        set_common_name(session, common_name);
    if (depth > session->verify_max_depth)
        session->verify_max_depth = depth;

    // Must come before the verify command, which reads these variables. The depth is part of each
    // certificate variable's name, so the values of one chain stand side by side.
    if (opt->env)
    {
        if (opt->x509_track)
            x509_setenv_track(opt->x509_track, opt->env, depth, cert);
        else
            x509_setenv(opt->env, depth, cert);
        setenv_str_i(opt->env, "tls_id", subject, depth);
        setenv_str_i(opt->env, "tls_digest", hex_joined(sha1, sizeof(sha1), &gc), depth);
        setenv_str_i(opt->env, "tls_serial", serial_text(cert, &gc), depth);
        setenv_str_i(opt->env, "tls_serial_hex", serial_hex_text(cert, &gc), depth);
        setenv_untrusted(session);
    }
    if (depth == 0 && !verify_peer_usage(session, cert, subject, common_name))
        return reject_cert();
    if (opt->verify_command && !run_verify_command(opt, depth, subject, cert))
        return reject_cert();
    // The same option names either a directory of serials or a list file, depending on
    // TLS_FLAG_CRL_VERIFY_DIR.
    if (opt->crl_file)
    {
        const bool ok = (opt->tls_flags & TLS_FLAG_CRL_VERIFY_DIR) ? verify_crl_dir(opt->crl_file, cert)
                                                                    : verify_crl_file(opt->crl_file, cert, subject);
        if (!ok)
            return reject_cert();
    }
    msg(D_HANDSHAKE, "VERIFY OK: depth=%d, %s", depth, subject);
    session->verified = true;
    return 0;
}

void setenv_untrusted(tls_session *session)
{
    link_addr_calls.setenv_with_port(session->options->env, "untrusted", &session->untrusted_peer);
}

// OpenSSL's hook for each certificate in the chain; returning 0 ends the verification with an
// error. The session is reached through the SSL object, where it must have been stored under
// mydata_index before the handshake.
int verify_callback(int preverify_ok, X509_STORE_CTX *ctx)
{
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ASSERT(ssl);
    auto *session = static_cast<tls_session *>(SSL_get_ex_data(ssl, mydata_index));
    ASSERT(session);
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    unsigned char sha1[20];
    unsigned int sha1_len = 0;
    X509_digest(cert, EVP_sha1(), sha1, &sha1_len);
    // Recorded before any verdict, so the set covers the whole chain that tls_lock_cert_hash_set
    // may later copy.
    cert_hash_remember(session, depth, sha1);
    // OpenSSL's own refusal is final: it is logged with its reason and verify_cert is not
    // consulted.
    if (!preverify_ok)
    {
        gc_arena gc;
        const char *subject = x509_get_subject(cert, &gc);
        if (subject)
            msg(D_TLS_ERRORS, "VERIFY ERROR: depth=%d, error=%s: %s", depth,
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)), subject);
        ERR_clear_error();
        session->verified = false;
        return 0;
    }
    return verify_cert(session, cert, depth) == 0;
}

// ---- locks on what renegotiations may change

namespace {

// Deep copy, so the locked set survives when the session frees or overwrites its own hashes.
// Unused depths stay null through calloc.
cert_hash_set *cert_hash_copy(const cert_hash_set *chs)
{
    auto *dest = static_cast<cert_hash_set *>(calloc(1, sizeof(cert_hash_set)));
    check_malloc_return(dest);
    for (int i = 0; i < MAX_CERT_DEPTH; ++i)
    {
        if (!chs->ch[i])
            continue;
        dest->ch[i] = static_cast<cert_hash *>(malloc(sizeof(cert_hash)));
        check_malloc_return(dest->ch[i]);
        *dest->ch[i] = *chs->ch[i];
    }
    return dest;
}

bool cert_hash_set_equal(const cert_hash_set *a, const cert_hash_set *b)
{
    for (int i = 0; i < MAX_CERT_DEPTH; ++i)
    {
        const cert_hash *x = a->ch[i], *y = b->ch[i];
        // The negations compare mere presence: a certificate at a depth that only one set has
        // makes them differ. Two empty slots count as equal.
        if (!x != !y || (x && memcmp(x->sha1_hash, y->sha1_hash, sizeof(x->sha1_hash))))
            return false;
    }
    return true;
}

const char *name_or_undef(const char *name, bool null_if_undef)
{
    if (name && *name)
        return name;
    return null_if_undef ? nullptr : "UNDEF";
}

} // namespace

// Keeps the first chain seen in the active session as the reference for later key exchanges.
// Further calls change nothing, and without a recorded chain nothing is locked.
void tls_lock_cert_hash_set(tls_multi *multi)
{
    const cert_hash_set *chs = multi->session[TM_ACTIVE].cert_hash_set;
    if (chs && !multi->locked_cert_hashes)
        multi->locked_cert_hashes = cert_hash_copy(chs);
}

const char *tls_common_name(const tls_multi *multi, bool null_if_undef)
{
    return name_or_undef(multi->session[TM_ACTIVE].common_name, null_if_undef);
}

// Locks a copy of the first name; later calls do not replace it. An empty name is locked as well,
// since only null is passed over.
void tls_lock_common_name(tls_multi *multi)
{
    const char *cn = multi->session[TM_ACTIVE].common_name;
    if (cn && !multi->locked_common_name)
        multi->locked_common_name = string_alloc(cn, nullptr);
}

// Reports the locked name, so it stays undefined until a username has passed verify_user_pass.
const char *tls_username(const tls_multi *multi, bool null_if_undef)
{
    return name_or_undef(multi->locked_user, null_if_undef);
}

// Takes authentication from each key of each session, which stops the whole tunnel and not just
// the key under negotiation.
void tls_deauthenticate(tls_multi *multi)
{
    for (tls_session &session : multi->session)
        for (key_state &ks : session.key)
            ks.authenticated = false;
}

// ---- username and password verification

namespace {

// Verdicts of the management half of verify_user_pass.
constexpr int MGMT_AUTH_ERROR = 0;
// The controller was told about the client, and the key waits as deferred.
constexpr int MGMT_AUTH_ASKED = 1;
// No controller takes part, so the key is not deferred.
constexpr int MGMT_AUTH_NONE = 2;

// An empty username is acceptable only when the options make credentials optional.
bool blank_username_refused(const tls_options *o, const user_pass *up)
{
    return !up->username[0] && !(o->tls_flags & TLS_FLAG_AUTH_USER_PASS_OPTIONAL);
}

// Announces the client to the controller; its decision comes later
// through tls_authenticate_key.
int verify_user_pass_management(tls_session *session, const user_pass *up, const char *raw_username)
{
    const tls_options *o = session->options;
    if (blank_username_refused(o, up))
    {
        msg(D_TLS_ERRORS, "TLS Auth Error (verify_user_pass_management): peer provided a blank username");
        return MGMT_AUTH_ERROR;
    }
    env_set *es = o->env;
    // The controller gets the name before remapping when there is one. The cleaned name is put
    // back afterwards, because the script reads the same variable from the same environment.
    setenv_str(es, "username", raw_username ? raw_username : up->username);
    setenv_str(es, "password", up->password);
    setenv_str(es, "common_name", session->common_name);
    setenv_untrusted(session);
    management_notify_client_needing_auth(management, session->key[KS_PRIMARY].mgmt_key_id, o->mgmt_auth_context,
                                          es);
    // The password stays in the environment only for the duration of the notification, so that
    // scripts run later do not inherit it.
    setenv_del(es, "password");
    if (raw_username)
        setenv_str(es, "username", up->username);
    return MGMT_AUTH_ASKED;
}

// The two lines of a via-file script's argument; null when the file could
// not be made or filled (then it is gone again).
const char *write_credentials_file(const tls_options *o, const user_pass *up, gc_arena *gc)
{
    const char *path = create_temp_file_ex(o->tmp_dir, "up", D_TLS_ERRORS, gc);
    if (!path)
    {
        msg(D_TLS_ERRORS, "TLS Auth Error: could not create write username/password to temp file");
        return nullptr;
    }
    status_output *so = status_open(path, 0, -1, nullptr, STATUS_WRITE);
    status_printf(so, "%s", up->username);
    status_printf(so, "%s", up->password);
    if (!status_close(so))
    {
        msg(D_TLS_ERRORS, "TLS Auth Error: could not write username/password to file: %s", path);
        platform_unlink(path);
        return nullptr;
    }
    return path;
}

// Runs the configured script and takes its result as the verdict. Credentials travel either in a
// temporary file whose path is the argument, or in the environment with an empty path. Whichever
// was used is removed after the run: the file is unlinked or the password variable deleted.
bool verify_user_pass_script(tls_session *session, const user_pass *up)
{
    const tls_options *o = session->options;
    if (blank_username_refused(o, up))
    {
        msg(D_TLS_ERRORS, "TLS Auth Error: peer provided a blank username");
        return false;
    }
    gc_arena gc;
    env_set *es = o->env;
    setenv_str(es, "script_type", "user-pass-verify");
    const char *path = "";
    if (o->auth_user_pass_verify_via_file)
    {
        path = write_credentials_file(o, up, &gc);
        if (!path)
            return false;
    }
    else
    {
        setenv_str(es, "username", up->username);
        setenv_str(es, "password", up->password);
    }
    setenv_str(es, "common_name", session->common_name);
    setenv_untrusted(session);
    argv a = argv_new();
    argv_printf(&a, "%sc %s", o->auth_user_pass_verify_script, path);
    const bool ok = quorvel_run_script(&a, es, EXEC_SCRIPT, "--auth-user-pass-verify");
    argv_reset(&a);
    if (o->auth_user_pass_verify_via_file)
        platform_unlink(path);
    else
        setenv_del(es, "password");
    return ok;
}

// The first username verified binds every later key of the peer; only a
// verified name is locked, so a refused attempt cannot claim one.
bool username_lock_holds(tls_multi *multi, const char *username)
{
    if (!multi->locked_user)
        return true;
    if (!strcmp(username, multi->locked_user))
        return true;
    msg(D_TLS_ERRORS, "TLS Auth Error: username attempted to change from '%s' to '%s' -- tunnel disabled",
        multi->locked_user, username);
    tls_deauthenticate(multi);
    return false;
}

} // namespace

// Combines the verdicts of controller, script and name rules. True means the primary key is
// authenticated, though possibly still deferred; on refusal the username is not locked.
bool verify_user_pass(user_pass *up, tls_multi *multi, tls_session *session)
{
    const tls_options *o = session->options;
    key_state *ks = &session->key[KS_PRIMARY];
    const bool managed = management && management_client_auth_enabled(management);
    int mgmt_verdict = managed ? MGMT_AUTH_ASKED : MGMT_AUTH_NONE;

    char raw_username[USER_PASS_LEN];
    const bool legacy = compat_flag(COMPAT_LEGACY_NAMES);
    if (legacy)
    {
        // Saved before the remapping below overwrites up->username. Only line breaks and
        // unprintable characters are replaced, so the controller sees the name nearly as typed.
        snprintf(raw_username, sizeof(raw_username), "%s", up->username);
        string_mod(raw_username, CHARCLASS_PRINT, CRLF, '_');
    }
    string_mod_remap_name(up->username, COMMON_NAME_CHAR_CLASS);
    string_mod(up->password, CHARCLASS_PRINT, CRLF, '_');

    if (managed)
        mgmt_verdict = verify_user_pass_management(session, up, legacy ? raw_username : nullptr);
    // Without a script this half passes. The script also runs when the controller half has failed,
    // and the two results meet in the condition further down.
    const bool script_ok = !o->auth_user_pass_verify_script || verify_user_pass_script(session, up);
    secure_memzero(raw_username, sizeof(raw_username));

    bool name_fits = true;
    // The name is about to become the common name, so it must obey the same limit: 64 bytes pass,
    // 65 are refused.
    if ((o->tls_flags & TLS_FLAG_USERNAME_AS_COMMON_NAME) && strlen(up->username) > TLS_USERNAME_LEN)
    {
        msg(D_TLS_ERRORS,
            "TLS Auth Error: --username-as-common name specified and username is longer than the maximum permitted "
            "Common Name length of %d characters",
            TLS_USERNAME_LEN);
        name_fits = false;
    }

    // The order matters: username_lock_holds comes last because a mismatch there deauthenticates
    // the whole peer. A changed name with a wrong password thus fails this attempt alone and
    // leaves the running keys working.
    if (!script_ok || mgmt_verdict == MGMT_AUTH_ERROR || !name_fits || !username_lock_holds(multi, up->username))
    {
        msg(D_TLS_ERRORS, "TLS Auth Error: Auth Username/Password verification failed for peer");
        return false;
    }
    if (!multi->locked_user)
        multi->locked_user = string_alloc(up->username, nullptr);
    ks->authenticated = true;
    // An asked controller has not answered yet, so the key counts as authenticated but must wait
    // for tls_authenticate_key.
    ks->deferred_auth = mgmt_verdict == MGMT_AUTH_ASKED;
    const bool cn_set = o->tls_flags & TLS_FLAG_USERNAME_AS_COMMON_NAME;
    if (cn_set)
        set_common_name(session, up->username);
    msg(D_HANDSHAKE_AUTH, "TLS: Username/Password authentication %s for username '%s' %s",
        ks->deferred_auth ? "deferred" : "succeeded", up->username, cn_set ? "[CN SET]" : "");
    return true;
}

// Holds the finished key exchange against what was locked earlier. Each check acts only on a key
// that is already authenticated, so this must run after the certificate and password steps; it can
// withdraw authentication but does not grant it.
void verify_final_auth_checks(tls_multi *multi, tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    // Guarantees a non-null name for the strcmp calls below.
    if (!session->common_name)
        set_common_name(session, "");

    if (ks->authenticated && multi->locked_common_name && strcmp(multi->locked_common_name, session->common_name))
    {
        msg(D_TLS_ERRORS, "TLS Auth Error: TLS object CN attempted to change from '%s' to '%s' -- tunnel disabled",
            multi->locked_common_name, session->common_name);
        // Puts the locked name back, so the session does not go on under the name that was
        // refused.
        set_common_name(session, multi->locked_common_name);
        tls_deauthenticate(multi);
    }

    // Runs only when a chain was locked and this session recorded one. A changed, added or missing
    // certificate at any depth deauthenticates the peer.
    if (ks->authenticated && multi->locked_cert_hashes && session->cert_hash_set &&
        !cert_hash_set_equal(multi->locked_cert_hashes, session->cert_hash_set))
    {
        msg(D_TLS_ERRORS,
            "TLS Auth Error: TLS object CN=%s client-provided SSL certs unexpectedly changed during mid-session reauth",
            session->common_name);
        tls_deauthenticate(multi);
    }

    // In exclusive mode a client needs a file of its own, named after its common name. The name
    // "DEFAULT" is refused even if such a file exists, so a client cannot pass by means of it.
    // Here only the current key loses its authentication.
    const char *dir = session->options->ccd_exclusive_dir;
    if (ks->authenticated && dir)
    {
        gc_arena gc;
        // An empty name is as missing as none: "dir/" would pass as a
        // readable file.
        const char *cn = session->common_name;
        const char *path = *cn && strcmp(cn, "DEFAULT") ? gen_path(dir, cn, &gc) : nullptr;
        if (!path || !test_file(path))
        {
            ks->authenticated = false;
            msg(D_TLS_ERRORS, "TLS Auth Error: --client-config-dir authentication failed for common name '%s' file='%s'",
                cn, path ? path : "UNDEF");
        }
    }
}

// ---- deferred decisions

void man_def_auth_set_client_reason(tls_multi *multi, const char *client_reason)
{
    // The old reason is dropped even when no new one comes, so a stale text is not reported with a
    // later decision. Null and empty both store null.
    free(multi->client_reason);
    multi->client_reason = client_reason && *client_reason ? string_alloc(client_reason, nullptr) : nullptr;
}

// Delivers the controller's decision to the key it was asked about and returns whether such a key
// still exists. An id that matches nothing, for instance of a key already replaced, gives false,
// yet the client reason has been stored by then.
bool tls_authenticate_key(tls_multi *multi, unsigned int mgmt_key_id, bool auth, const char *client_reason)
{
    if (!multi)
        return false;
    man_def_auth_set_client_reason(multi, client_reason);
    bool found = false;
    for (key_state *ks : auth_scan_keys(multi))
    {
        if (ks->mgmt_key_id != mgmt_key_id)
            continue;
        // Recorded even for a key that is not authenticated; the decision is then just kept and
        // not applied here.
        ks->mgmt_auth_status = auth ? ACF_SUCCEEDED : ACF_FAILED;
        // Taken now: the state machine's own evaluation may be seconds
        // away, and a renegotiated key carries no data until it is taken.
        if (ks->authenticated)
            tls_take_key_decision(ks);
        found = true;
    }
    return found;
}
